// Reads arbitrary bytes as an outgoing request's URL (the runtime URL and provider URLs come from
// the command line and from peers). What it accepts must be safe to put on the wire as it is, and
// must read back to the same destination from its own pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/client/client_url.hpp"

namespace {

// A byte that may stand in a request line or a Host header without encoding.
bool is_wire_safe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F;
}

bool all_wire_safe(std::string_view text) {
  for (const char c : text) {
    if (!is_wire_safe(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = qm::net::parse_client_url(text);
  if (!url) {
    if (url.error().kind != qm::net::ClientErrorKind::InvalidUrl || url.error().message.empty()) std::abort();
    return 0;
  }
  if (url->host.empty() || url->port == 0) std::abort();
  if (url->target.empty() || url->target.front() != '/') std::abort();
  if (url->target.find('#') != std::string::npos) std::abort();
  if (!all_wire_safe(url->target) || !all_wire_safe(url->host_header)) std::abort();

  const std::string again_text = (url->tls ? "https://" : "http://") + url->host_header + url->target;
  const auto again = qm::net::parse_client_url(again_text);
  if (!again || again->tls != url->tls || again->host != url->host || again->port != url->port ||
      again->target != url->target || again->host_header != url->host_header ||
      again->host_is_ip != url->host_is_ip)
    std::abort();
  return 0;
}
