#pragma once
// A response body produced as it goes (an event stream). The session pulls pieces and writes each
// at once; an empty optional ends the body. The session stops pulling when the peer goes away,
// and cancels a pending next() as soon as it sees the peer close or send more bytes: next() must
// lose nothing when cancelled.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qm::net {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

}  // namespace qm::net
