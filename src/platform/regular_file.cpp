#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace qm::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  return read_regular_file(path, UINT64_MAX);
}

Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Unexpected(last_error());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return Unexpected(error);
  }
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    ::close(fd);
    return Unexpected(std::error_code(EINVAL, std::system_category()));
  }
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return Unexpected(std::error_code(EFBIG, std::system_category()));
  }
  std::string bytes;
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    // One byte past the cap is enough to know the file grew beyond it.
    const std::uint64_t room = max_bytes == UINT64_MAX ? chunk.size() : max_bytes + 1 - bytes.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), room));
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      ::close(fd);
      return Unexpected(error);
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes) {
      ::close(fd);
      return Unexpected(std::error_code(EFBIG, std::system_category()));
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace qm::platform
