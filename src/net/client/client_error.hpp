#pragma once

#include <string>

namespace qm::net {

// Why an outgoing request produced no usable response. Callers word their own messages around
// `message` (for example "Quest pairing request failed: " + message) and may branch on `kind`,
// e.g. to tell an unreachable runtime from one that accepted the connection and went silent.
enum class ClientErrorKind {
  InvalidUrl,      // not an absolute http or https URL the client can send to
  InvalidRequest,  // a method or header name or value that cannot go on the wire
  Resolve,         // the host name did not resolve
  Connect,         // no connection (refused, unreachable)
  Tls,             // handshake failed: unknown authority, wrong host, protocol
  Timeout,         // the request's deadline passed (connect, write or read)
  Protocol,        // the peer's answer is not valid HTTP, or it closed before the end
  BodyTooLarge,    // the announced or received body is larger than the caller's cap
  File,            // a download could not be written to its file
};

struct ClientError {
  ClientErrorKind kind;
  std::string message;
};

}  // namespace qm::net
