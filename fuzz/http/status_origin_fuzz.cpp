// Where a /status caller is sent, from attacker-controlled Host, x-forwarded-proto and query.
// Input: Host value, x-forwarded-proto value and query, separated by NUL bytes (a missing part is
// an absent header).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/status_origin.hpp"
#include "nul_fields.hpp"
#include "workspace/identity.hpp"

namespace {

bool is_hex_upper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only unreserved bytes and %XX escapes: a component can never end the query or the URL early.
bool is_encoded_component(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) continue;
    if (c != '%' || i + 2 >= text.size() || !is_hex_upper(text[i + 1]) || !is_hex_upper(text[i + 2]))
      return false;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts =
      qm::fuzz::nul_fields(std::string_view(reinterpret_cast<const char*>(data), size), 3);

  qm::net::Headers headers;
  if (parts.size() > 1) headers.add("host", std::string(parts[0]));
  if (parts.size() > 2) headers.add("x-forwarded-proto", std::string(parts[1]));
  const std::string_view query = parts.back();

  for (const qm::http::AuthoringAddress& address :
       {qm::http::AuthoringAddress{"0.0.0.0", 8790}, qm::http::AuthoringAddress{"::", 0}}) {
    const qm::http::RequestOrigin origin = qm::http::request_origin(headers, address);
    if (origin.scheme != "http" && origin.scheme != "https") __builtin_trap();
    // The host lands in a URL handed back to the caller: never empty, never a control byte but tab.
    if (origin.host.empty()) __builtin_trap();
    for (const char c : origin.host) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) __builtin_trap();
    }

    const auto named = qm::http::parse_status_query(query);
    std::optional<qm::workspace::ProjectIdentity> identity;
    if (named) {
      auto parsed =
          qm::workspace::parse_project_identity(named->project_id.value_or(""), named->project_name);
      if (parsed) identity = std::move(parsed).value();
    }
    const std::string url = qm::http::build_authoring_url(origin, identity);
    const std::string prefix = origin.scheme + "://" + origin.host + "/authoring/";
    if (url.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
    if (identity) {
      const std::string_view rest = std::string_view(url).substr(prefix.size());
      const std::string_view id_key = "?projectId=";
      if (rest.substr(0, id_key.size()) != id_key) __builtin_trap();
      const std::string_view after_id = rest.substr(id_key.size());
      const std::size_t name_at = after_id.find("&projectName=");
      if (!is_encoded_component(after_id.substr(0, name_at))) __builtin_trap();
      if (name_at != std::string_view::npos &&
          !is_encoded_component(after_id.substr(name_at + std::string_view("&projectName=").size())))
        __builtin_trap();
    } else if (url != prefix) {
      __builtin_trap();
    }
  }
  return 0;
}
