#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace qm::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  return read_regular_file(path, RegularFileLimits{});
}

Expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                         const RegularFileLimits& limits) {
  const int fd = ::open(
      path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (limits.follow_symlink ? 0 : O_NOFOLLOW));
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
  if (limits.regular_only && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return Unexpected(std::error_code(EISDIR, std::system_category()));
  }
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > limits.max_bytes) {
    ::close(fd);
    return Unexpected(std::error_code(EFBIG, std::system_category()));
  }
  std::string bytes;
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    // One byte past the cap is enough to know the file grew beyond it.
    const std::size_t room =
        limits.max_bytes - bytes.size() >= chunk.size() ? chunk.size() : limits.max_bytes - bytes.size() + 1;
    const ssize_t n = ::read(fd, chunk.data(), room);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      ::close(fd);
      return Unexpected(error);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limits.max_bytes - bytes.size()) {
      ::close(fd);
      return Unexpected(std::error_code(EFBIG, std::system_category()));
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Expected<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      const std::error_code error = last_error();
      ::close(fd);
      return Unexpected(error);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return Unexpected(error);
  }
  if (::close(fd) != 0) return Unexpected(last_error());
  return {};
}

}  // namespace qm::platform
