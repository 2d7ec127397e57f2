#pragma once

#include <optional>

#include "net/client/client_error.hpp"
#include "net/client/client_message.hpp"

namespace qm::net {

// Refuses what must not reach the wire: a method or header name that is not an HTTP token, a
// header value with a control character other than tab (CR and LF would split the request, NUL
// truncates it in many peers), and the framing headers the client writes itself (Host,
// Content-Length, Transfer-Encoding, Connection), whose caller-made copies could contradict it.
std::optional<ClientError> check_request(const ClientRequest& request);

}  // namespace qm::net
