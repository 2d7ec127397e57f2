#include "platform/service_control.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {

std::string notify_message(const ServiceStatus& status) {
  switch (status.state) {
    case ServiceState::start_pending: {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(status.wait_hint).count();
      return "STATUS=starting\nEXTEND_TIMEOUT_USEC=" + std::to_string(micros);
    }
    case ServiceState::running:
      return "READY=1";
    case ServiceState::stop_pending:
      return "STOPPING=1";
    case ServiceState::stopped: {
      if (!status.failure_text) return "STATUS=stopped";
      std::string text = *status.failure_text;
      for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      std::string message = "STATUS=" + text;
      if (status.failure_errno) message += "\nERRNO=" + std::to_string(*status.failure_errno);
      return message;
    }
  }
  return {};
}

Expected<ServiceManagerLink, std::error_code> ServiceManagerLink::from_environment(const EnvLookup& env) {
  auto name = env("NOTIFY_SOCKET");
  if (!name || name->empty()) return Unexpected(std::error_code(ENOTCONN, std::generic_category()));
  return ServiceManagerLink(std::move(*name));
}

std::error_code ServiceManagerLink::report(const ServiceStatus& status) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_name_.size() >= sizeof address.sun_path) return {ENAMETOOLONG, std::generic_category()};
  std::memcpy(address.sun_path, socket_name_.data(), socket_name_.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract name
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name_.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, std::generic_category()};
  const auto message = notify_message(status);
  std::error_code error;
  if (::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
               length) < 0) {
    error = {errno, std::generic_category()};
  }
  ::close(fd);
  return error;
}

}  // namespace qm::platform
