#include "http/status_origin.hpp"

#include <utility>

#include "net/query.hpp"

namespace qm::http {
namespace {

bool usable_host(std::string_view value) {
  bool blank = true;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    if (byte != '\t' && byte != ' ') blank = false;
  }
  // A blank Host would give "http:///authoring/", a URL that leads nowhere.
  return !blank;
}

std::string fallback_host(const AuthoringAddress& address) {
  const std::string port = ":" + std::to_string(address.port);
  if (address.bind_ip.find(':') == std::string::npos) {
    return (address.bind_ip == "0.0.0.0" ? std::string("127.0.0.1") : address.bind_ip) + port;
  }
  return "[" + (address.bind_ip == "::" ? std::string("::1") : address.bind_ip) + "]" + port;
}

}  // namespace

Expected<StatusQuery, std::string> parse_status_query(std::string_view raw_query) {
  StatusQuery query;
  for (net::QueryPair& pair : net::parse_query(raw_query)) {
    std::optional<std::string>* slot = pair.key == "projectId"     ? &query.project_id
                                       : pair.key == "projectName" ? &query.project_name
                                                                   : nullptr;
    if (!slot) continue;
    if (*slot) return Unexpected("duplicate field `" + pair.key + "`");
    *slot = std::move(pair.value);
  }
  return query;
}

RequestOrigin request_origin(const net::Headers& headers, const AuthoringAddress& address) {
  RequestOrigin origin;
  const std::string* proto = headers.find("x-forwarded-proto");
  origin.scheme = proto && *proto == "https" ? "https" : "http";
  const std::string* host = headers.find("host");
  origin.host = host && usable_host(*host) ? *host : fallback_host(address);
  return origin;
}

std::string build_authoring_url(const RequestOrigin& origin,
                                const std::optional<workspace::ProjectIdentity>& identity) {
  std::string url = origin.scheme + "://" + origin.host + "/authoring/";
  if (identity) {
    url += "?projectId=" + percent_encode_component(identity->project_id);
    if (identity->project_name) url += "&projectName=" + percent_encode_component(*identity->project_name);
  }
  return url;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace qm::http
