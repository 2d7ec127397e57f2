# Every dependency comes from Debian 12 packages (see scripts/install-deps).

# Each shared library costs the service's start several milliseconds and pages of its own, more
# than the service spends getting ready. So OpenSSL and ICU link from Debian's archives, spdlog and
# fmt from their headers, the service also links its C++ runtime, and libzip loads on first use
# (sketchfab/zip_library.hpp). Sanitizer and fuzz builds keep the shared libraries their runtimes
# expect. An update of these packages takes effect at the next build, which scripts/run makes.
if(QM_SANITIZE OR QM_FUZZ)
  set(qm_static_default OFF)
else()
  set(qm_static_default ON)
endif()
option(QM_STATIC_DEPENDENCIES "Link OpenSSL, ICU, spdlog, fmt and the C++ runtime statically"
  ${qm_static_default})

# A build folder configured the other way keeps its found libraries in the cache: find them again.
if(QM_STATIC_DEPENDENCIES)
  set(qm_library_suffix "\\.a$")
else()
  set(qm_library_suffix "\\.so$")
endif()
foreach(found OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY ICU_UC_LIBRARY_RELEASE
        ICU_I18N_LIBRARY_RELEASE ICU_DATA_LIBRARY_RELEASE)
  if(DEFINED CACHE{${found}} AND NOT "${${found}}" MATCHES "${qm_library_suffix}")
    unset(${found} CACHE)
  endif()
endforeach()

find_package(Threads REQUIRED)
find_package(Boost 1.81...<1.82 CONFIG REQUIRED COMPONENTS json url)
if(QM_STATIC_DEPENDENCIES)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
if(QM_STATIC_DEPENDENCIES)
  set(qm_saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()
find_package(ICU REQUIRED COMPONENTS uc i18n data)
if(QM_STATIC_DEPENDENCIES)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${qm_saved_suffixes})
  # Archives name no dependencies of their own: the common library needs its data and the loader.
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data ${CMAKE_DL_LIBS})
  set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(QM_TESTS AND NOT QM_FUZZ)
  find_package(GTest CONFIG REQUIRED)
endif()
if(QM_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# The console log's spdlog: compiled into its one source file when static, else Debian's shared one.
add_library(qm_spdlog INTERFACE)
if(QM_STATIC_DEPENDENCIES)
  target_compile_definitions(qm_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
  target_include_directories(qm_spdlog INTERFACE
    $<TARGET_PROPERTY:spdlog::spdlog_header_only,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(qm_spdlog INTERFACE fmt::fmt-header-only Threads::Threads)
  # Only for the service: tests, benchmarks and the optimizer program link Debian's C++ libraries
  # (GoogleTest, Google Benchmark, meshoptimizer), which bring the shared C++ runtime, and one
  # process must not hold two. Its relative relocations are packed (glibc 2.36 reads them): some
  # thirty thousand, 0.7 MB to read at each start in the usual form.
  set(QM_PROGRAM_LINK_OPTIONS -static-libstdc++ -static-libgcc -Wl,-z,pack-relative-relocs)
else()
  target_link_libraries(qm_spdlog INTERFACE spdlog::spdlog)
endif()
