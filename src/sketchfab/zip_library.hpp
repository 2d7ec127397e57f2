#pragma once
// The ZIP reader (libzip), loaded on the first archive check instead of at start-up: it brings
// libcrypto, libbz2 and libz with it, and most runs never open an archive.
//
//   const auto& zip = zip_library();
//   if (!zip) return refuse("the ZIP reader could not be loaded: " + zip.error());
//   zip->stat_init(&stat);

#include <zip.h>

#include <string>

#include "expected/expected.hpp"

namespace qm::sketchfab {

// The ABI of the headers this is built with (Debian 12's libzip4).
inline constexpr const char* kZipLibraryName = "libzip.so.4";

struct ZipLibrary {
  decltype(&::zip_discard) discard;
  decltype(&::zip_error_code_zip) error_code_zip;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_set) error_set;
  decltype(&::zip_error_to_data) error_to_data;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_file_strerror) file_strerror;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_get_error) get_error;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_source_function_create) source_function_create;
  decltype(&::zip_source_make_command_bitmap) source_make_command_bitmap;
  decltype(&::zip_source_seek_compute_offset) source_seek_compute_offset;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_stat_init) stat_init;
};

// Loads `file` and resolves every function above, or says why not ("<loader's text>" or
// "<file> lacks <function>"). The library stays loaded.
Expected<ZipLibrary, std::string> load_zip_library(const char* file);

// kZipLibraryName, loaded once for the process; a failure is kept too, so each check reports it.
const Expected<ZipLibrary, std::string>& zip_library();

}  // namespace qm::sketchfab
