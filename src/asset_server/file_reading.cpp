#include "asset_server/file_reading.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/os_error.hpp"
#include "text/sha256.hpp"

namespace qm::asset_server {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Calls `sink` with each chunk read until the end of the file.
template <class Sink>
Expected<void, std::string> read_chunks(const std::filesystem::path& file, Sink&& sink) {
  // Never waits: a FIFO put in place of a scanned file after the walk cannot hang the scan.
  FileHandle handle(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (handle.fd() < 0) return Unexpected(last_os_error_text());
  auto buffer = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    const ssize_t got = ::read(handle.fd(), buffer.get(), kReadChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Unexpected(last_os_error_text());
    }
    if (got == 0) return {};
    sink(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
  }
}

}  // namespace

std::string last_os_error_text() { return platform::OsError{errno}.display(); }

Expected<std::string, std::string> read_file_bytes(const std::filesystem::path& file) {
  std::string bytes;
  auto done = read_chunks(file, [&](std::string_view chunk) { bytes.append(chunk); });
  if (!done) return Unexpected(done.error());
  return bytes;
}

Expected<std::string, std::string> hash_file_sha256(const std::filesystem::path& file) {
  text::Sha256 digest;
  auto done = read_chunks(file, [&](std::string_view chunk) { digest.update(chunk); });
  if (!done) return Unexpected(done.error());
  return digest.finish_hex();
}

}  // namespace qm::asset_server
