#pragma once
// The browser origins whose pages may call the authoring listener: the admin gate refuses any
// other Origin, and CORS echoes only these. Fixed at start-up.
//
//   AllowedOrigins origins(listener.local_port());
//   if (origins.contains(*req.headers.find("origin"))) ...

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::http {

class AllowedOrigins {
 public:
  // The four fixed origins (http on 127.0.0.1 and localhost, ports 8765 and 8790, in that order),
  // then the same two hosts on the port the authoring listener actually serves, so that the
  // authoring application it serves is never refused when the port is not the default.
  explicit AllowedOrigins(std::uint16_t authoring_port);

  // Exact byte comparison: letter case matters, nothing is trimmed, no trailing slash.
  bool contains(std::string_view origin) const;
  const std::vector<std::string>& list() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

}  // namespace qm::http
