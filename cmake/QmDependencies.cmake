# Every dependency comes from Debian 12 packages (see scripts/install-deps), linked as the system's
# shared libraries: a security update of OpenSSL, ICU, zlib or libbz2 reaches the service at its
# next start, without a rebuild.

# A build folder configured when OpenSSL and ICU linked from their archives keeps those in its
# cache: find the shared libraries instead.
foreach(found OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY ICU_UC_LIBRARY_RELEASE
        ICU_I18N_LIBRARY_RELEASE ICU_DATA_LIBRARY_RELEASE)
  if(DEFINED CACHE{${found}} AND "${${found}}" MATCHES "\\.a$")
    unset(${found} CACHE)
  endif()
endforeach()
unset(QM_STATIC_DEPENDENCIES CACHE)

find_package(Threads REQUIRED)
find_package(Boost 1.81...<1.82 CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
if(QM_TESTS AND NOT QM_FUZZ)
  find_package(GTest CONFIG REQUIRED)
endif()
if(QM_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# The service's relative relocations packed, where the linker can (glibc 2.36 reads them): some
# thirty thousand, 0.7 MB to read at each start in the usual form. Checked with warnings fatal: a
# linker that does not know the option (lld 14) only warns and ignores it.
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:--fatal-warnings,-z,pack-relative-relocs" QM_LINKER_PACKS_RELOCATIONS)
if(QM_LINKER_PACKS_RELOCATIONS)
  set(QM_PROGRAM_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
endif()
