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

# qm_library(<name> SOURCES ... [DEPS ...]) -> static library qm_<name>, include root src/
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(qm_${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(qm_${name} PUBLIC ${ARG_DEPS})
endfunction()

# qm_test(<name> SOURCES ... [DEPS ...]) -> GoogleTest executable registered with ctest
function(qm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_BINARY_DIR=${PROJECT_BINARY_DIR}")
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
