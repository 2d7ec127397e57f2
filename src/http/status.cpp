#include "http/status.hpp"

#include <utility>

#include "json/writer.hpp"
#include "net/query.hpp"
#include "runtime_pairing/pairing_state.hpp"
#include "workspace/manager.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;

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

json::Value identity_value(const std::optional<workspace::ProjectIdentity>& identity) {
  if (!identity) return nullptr;
  return json::Object{
      {"projectId", identity->project_id},
      {"projectName", identity->project_name ? json::Value(*identity->project_name) : json::Value(nullptr)}};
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

json::Value health_value() {
  return json::Object{{"ok", true}, {"runtime", std::string(kServiceRuntime)}, {"service", "quillmere"}};
}

net::Handler health_handler() {
  return [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::json(200, json::write_compact(health_value()));
  };
}

net::Handler status_handler(app_state::AppState state, AuthoringAddress address) {
  return [state = std::move(state),
          address = std::move(address)](net::Request& req) -> asio::awaitable<net::Response> {
    auto query = parse_status_query(req.query);
    if (!query) co_return net::query_rejection(query.error());

    // A query identity is only reported: an invalid one falls back to the active workspace, and
    // neither switches anything.
    std::optional<workspace::ProjectIdentity> reported;
    if (auto named = workspace::parse_project_identity(query->project_id.value_or(""), query->project_name)) {
      reported = std::move(named).value();
    } else {
      reported = co_await workspace::current_workspace_identity(state);
    }

    const RequestOrigin origin = request_origin(req.headers, address);
    const runtime_pairing::RuntimePairingStatus pairing = co_await state.pairing->status();

    json::Object answer = health_value().as_object();
    answer.insert_or_assign("address", json::Object{{"demoRoomUrl", origin.scheme + "://" + origin.host},
                                                    {"host", address.bind_ip},
                                                    {"port", static_cast<std::uint64_t>(address.port)}});
    answer.insert_or_assign("authoringUrl", build_authoring_url(origin, reported));
    answer.insert_or_assign("endpoints", json::Object{{"autosave", "/api/autosave"},
                                                      {"devices", "/api/devices"},
                                                      {"health", "/health"},
                                                      {"status", "/status"}});
    answer.insert_or_assign("runtimePairing", pairing.to_value());
    answer.insert_or_assign("workspace", identity_value(reported));
    co_return net::Response::json(200, json::write_compact(json::Value(std::move(answer))));
  };
}

}  // namespace qm::http
