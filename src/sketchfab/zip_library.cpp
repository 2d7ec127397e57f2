#include "sketchfab/zip_library.hpp"

#include <dlfcn.h>

namespace qm::sketchfab {
namespace {

template <typename Function>
bool resolve(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

}  // namespace

Expected<ZipLibrary, std::string> load_zip_library(const char* file) {
  // Local: its symbols stay out of the process's global scope, so nothing else binds to them.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Unexpected(std::string(why != nullptr ? why : file));
  }
  ZipLibrary zip{};
  const char* missing = nullptr;
  const auto need = [&](const char* name, auto& function) {
    if (missing == nullptr && !resolve(handle, name, function)) missing = name;
  };
  need("zip_discard", zip.discard);
  need("zip_error_code_zip", zip.error_code_zip);
  need("zip_error_fini", zip.error_fini);
  need("zip_error_init", zip.error_init);
  need("zip_error_set", zip.error_set);
  need("zip_error_to_data", zip.error_to_data);
  need("zip_fclose", zip.fclose);
  need("zip_file_strerror", zip.file_strerror);
  need("zip_fopen_index", zip.fopen_index);
  need("zip_fread", zip.fread);
  need("zip_get_error", zip.get_error);
  need("zip_get_num_entries", zip.get_num_entries);
  need("zip_open_from_source", zip.open_from_source);
  need("zip_source_free", zip.source_free);
  need("zip_source_function_create", zip.source_function_create);
  need("zip_source_make_command_bitmap", zip.source_make_command_bitmap);
  need("zip_source_seek_compute_offset", zip.source_seek_compute_offset);
  need("zip_stat_index", zip.stat_index);
  need("zip_stat_init", zip.stat_init);
  if (missing != nullptr) {
    dlclose(handle);
    return Unexpected(std::string(file) + " lacks " + missing);
  }
  return zip;
}

const Expected<ZipLibrary, std::string>& zip_library() {
  static const Expected<ZipLibrary, std::string> loaded = load_zip_library(kZipLibraryName);
  return loaded;
}

}  // namespace qm::sketchfab
