#include "persistence/document.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::persistence {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

DocumentResult<std::optional<std::string>> read_document_bytes(const std::filesystem::path& path) {
  // Opened without waiting: a named pipe or a device left at a document path must not hang the
  // load (and start-up with it); only a regular file is read, a folder fails on its first read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Unexpected(DocumentError(DocumentError::Io{last_error()}));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
    ::close(fd);
    return Unexpected(DocumentError(DocumentError::Io{std::error_code(EINVAL, std::system_category())}));
  }
  std::string bytes;
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      ::close(fd);
      return Unexpected(DocumentError(DocumentError::Io{error}));
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}


DocumentResult<std::monostate> write_document_bytes(const std::filesystem::path& path, std::string_view bytes,
                                                    const AtomicWriteFault& fault) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return Unexpected(DocumentError(DocumentError::Io{error}));
  }
  if (const std::error_code error = run_atomic_document_write(path, bytes, fault)) {
    return Unexpected(DocumentError(DocumentError::Io{error}));
  }
  return std::monostate{};
}


}  // namespace qm::persistence
