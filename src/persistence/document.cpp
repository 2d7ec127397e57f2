#include "persistence/document.hpp"

#include "platform/regular_file.hpp"

namespace qm::persistence {

DocumentResult<std::optional<std::string>> read_document_bytes(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
  return Unexpected(DocumentError(DocumentError::Io{bytes.error()}));
}

DocumentResult<std::monostate> write_document_bytes(const std::filesystem::path& path, std::string_view bytes,
                                                    const AtomicWriteFault& fault) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (const std::error_code error = create_document_folders(parent, fault)) {
      return Unexpected(DocumentError(DocumentError::Io{error}));
    }
  }
  if (const std::error_code error = run_atomic_document_write(path, bytes, fault)) {
    return Unexpected(DocumentError(DocumentError::Io{error}));
  }
  return std::monostate{};
}

}  // namespace qm::persistence
