# Small wrappers so each folder's CMakeLists.txt stays a few declarative lines.

include(GoogleTest)

# Warnings are errors in our own code; the fuzz build (clang) keeps them as warnings only.
if(QM_FUZZ)
  set(QM_WARNINGS -Wall -Wextra)
else()
  set(QM_WARNINGS -Wall -Wextra -Wpedantic -Werror)
endif()
# g++ 12 mistakes a coroutine frame's own operator delete for a mismatched one, and at -O3 takes
# `"literal" + std::string` for an overlapping copy (a known false -Wrestrict of that release).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QM_WARNINGS -Wno-mismatched-new-delete -Wno-restrict)
endif()

# The tests' own code builds without optimisation in the Debug (sanitizer) builds: optimising the
# instrumented test bodies took over a third of the whole test build, and the code under test keeps
# the build's own level.
set(QM_TEST_CODE_OPTIONS $<$<CONFIG:Debug>:-O0>)

# qm_library(<name> SOURCES ... [DEPS ...]) -> static library qm_<name>, include root src/
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(qm_${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(qm_${name} PUBLIC ${ARG_DEPS})
endfunction()

# qm_test(<name> SOURCES ... [DEPS ...] [SHARDS <n>] [ALONE <gtest filter>] [EACH_TEST_ALONE])
#   -> GoogleTest executable registered with ctest.
# An executable runs as one process (or <n> shards of one), since a process per test case spends most
# of its time starting the sanitizer runtime and building the tables of every test in the file. Tests
# that change process-wide state (the descriptor limit, signals, the umask, the working folder, the
# console log, the child subreaper) each get a process of their own: name them with ALONE (a
# --gtest_filter expression), or mark the whole executable EACH_TEST_ALONE.
function(qm_test name)
  cmake_parse_arguments(ARG "EACH_TEST_ALONE" "SHARDS;ALONE" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${QM_WARNINGS} ${QM_TEST_CODE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(environment "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_EACH_TEST_ALONE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "${environment}")
    return()
  endif()
  set(together "*")
  if(ARG_ALONE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      TEST_FILTER "${ARG_ALONE}" PROPERTIES ENVIRONMENT "${environment}")
    set(together "-${ARG_ALONE}")
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(ARG_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=${together})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  else()
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}/shard${shard} COMMAND ${name} --gtest_filter=${together})
      set_tests_properties(${name}/shard${shard} PROPERTIES ENVIRONMENT
        "${environment};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  endif()
endfunction()

# qm_fuzz(<name> SOURCES ... [DEPS ...] CORPUS <dir>) -> libFuzzer target run over its seed corpus by ctest
function(qm_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 ${ARG_CORPUS})
endfunction()

# qm_bench(<name> SOURCES ... [DEPS ...]) -> Google Benchmark executable (not part of ctest)
function(qm_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# Adds every immediate sub-folder of the current source dir that has a CMakeLists.txt.
macro(qm_add_subfolders)
  file(GLOB _qm_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qm_children)
  foreach(_qm_child IN LISTS _qm_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_qm_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qm_child}/CMakeLists.txt)
      add_subdirectory(${_qm_child})
    endif()
  endforeach()
endmacro()
