#pragma once
// An open file handed to the session with a response. Sending from the descriptor the handler
// opened and checked means the bytes that go out are that file's, even if the path is replaced
// or relinked before the body is written. Closed when its last owner lets go.

namespace qm::net {

class FileDescriptor {
 public:
  // Takes ownership of `fd`.
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace qm::net
