#include "net/file_descriptor.hpp"

#include <unistd.h>

namespace qm::net {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qm::net
