#include "runtime_pairing/runtime_probe.hpp"

#include <array>

#include "json/reader.hpp"
#include "text/unicode.hpp"

namespace qm::runtime_pairing {
namespace {

const std::string* first_string(const json::Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* value = object.find(key);
    if (value && value->is_string()) return &value->as_string();
  }
  return nullptr;
}

std::optional<std::string> optional_copy(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

constexpr std::array<std::string_view, 6> kMasterKeys = {"selectedMasterHeadset", "selectedMasterHeadsetId",
                                                         "masterHeadset",         "masterHeadsetId",
                                                         "currentMasterHeadset",  "currentMasterHeadsetId"};

const std::string* master_key_in(const json::Value& object) {
  for (std::string_view key : kMasterKeys) {
    const json::Value* value = object.find(key);
    if (value && value->is_string()) return &value->as_string();
  }
  return nullptr;
}

}  // namespace

std::string quote_error_body(std::string_view body) {
  std::size_t cut = std::min(body.size(), kMaxQuotedErrorBodyBytes);
  if (cut < body.size()) {
    // Back to the first byte of the character the limit falls into (at most three steps).
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++step)
      --cut;
  }
  return text::to_well_formed_utf8(body.substr(0, cut));
}

net::ClientRequest runtime_request(std::string method, std::string url, std::chrono::milliseconds timeout) {
  net::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = timeout;
  request.max_body_bytes = kMaxRuntimeBodyBytes;
  request.max_error_body_bytes = kMaxQuotedErrorBodyBytes + 3;  // room to finish the last character
  return request;
}

boost::asio::awaitable<Expected<std::optional<json::Value>, RuntimeRequestError>> get_runtime_json(
    const net::HttpClient& client, std::string_view runtime_url, std::string_view path,
    const std::optional<RuntimeCredentials>& credentials, std::chrono::milliseconds timeout) {
  using Result = Expected<std::optional<json::Value>, RuntimeRequestError>;
  net::ClientRequest request = runtime_request("GET", std::string(runtime_url) + std::string(path), timeout);
  if (credentials) {
    request.headers.push_back({std::string(kControllerIdHeader), credentials->controller_id});
    request.headers.push_back({std::string(kTrustTokenHeader), credentials->trust_token});
  }
  auto answer = co_await client.send(std::move(request));
  if (!answer)
    co_return Result(Unexpected(RuntimeRequestError{RuntimeRequestError::Request{answer.error()}}));
  if (answer->status == 404) co_return Result(std::optional<json::Value>{});
  if (answer->status < 200 || answer->status > 299) {
    co_return Result(Unexpected(
        RuntimeRequestError{RuntimeRequestError::Status{answer->status, quote_error_body(answer->body)}}));
  }
  auto document = json::parse(answer->body);
  if (!document) {
    co_return Result(Unexpected(RuntimeRequestError{RuntimeRequestError::Request{net::ClientError{
        net::ClientErrorKind::Protocol, "invalid JSON from the runtime: " + document.error().display()}}}));
  }
  co_return Result(std::optional<json::Value>(std::move(*document)));
}

boost::asio::awaitable<RuntimeProbe> probe_runtime(const net::HttpClient& client,
                                                   std::string_view runtime_url,
                                                   std::chrono::milliseconds timeout) {
  RuntimeProbe probe;
  auto headsets = co_await get_runtime_json(client, runtime_url, "/api/headsets", std::nullopt, timeout);
  if (headsets && *headsets) probe.headsets = parse_runtime_headsets(**headsets);
  auto status = co_await get_runtime_json(client, runtime_url, "/api/status", std::nullopt, timeout);
  if (status && *status) probe.status = std::move(**status);
  co_return probe;
}

std::optional<RuntimeHeadset> parse_runtime_headset(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  const std::string* id = first_string(element, {"id", "headsetId", "serial", "serialNumber"});
  if (!id) return std::nullopt;
  RuntimeHeadset headset;
  headset.id = *id;
  headset.label = optional_copy(first_string(element, {"label", "name", "displayName"}));
  headset.status = optional_copy(first_string(element, {"status", "connectionStatus", "state"}));
  for (std::string_view key : {"isMaster", "master", "selected", "isSelectedMaster"}) {
    const json::Value* value = element.find(key);
    if (value && value->is_bool() && value->as_bool()) headset.is_master = true;
  }
  return headset;
}

std::vector<RuntimeHeadset> parse_runtime_headsets(const json::Value& document) {
  const json::Array* elements = nullptr;
  if (document.is_array()) {
    elements = &document.as_array();
  } else if (const json::Value* member = document.find("headsets"); member && member->is_array()) {
    elements = &member->as_array();
  }
  std::vector<RuntimeHeadset> headsets;
  if (!elements) return headsets;
  for (const json::Value& element : *elements) {
    if (auto headset = parse_runtime_headset(element)) headsets.push_back(std::move(*headset));
  }
  return headsets;
}

std::optional<std::string> select_master_headset(const std::vector<RuntimeHeadset>& headsets,
                                                 const std::optional<json::Value>& status) {
  if (status && status->is_object()) {
    if (const std::string* master = master_key_in(*status)) return *master;
    const json::Value* nested = status->find("runtime");
    if (!nested) nested = status->find("session");
    if (nested && nested->is_object()) {
      if (const std::string* master = master_key_in(*nested)) return *master;
    }
  }
  for (const RuntimeHeadset& headset : headsets) {
    if (headset.is_master) return headset.id;
  }
  return std::nullopt;
}

RuntimePairingState build_paired_runtime_state(const PairingCredential& credential,
                                               std::vector<RuntimeHeadset> headsets,
                                               const std::optional<json::Value>& status,
                                               CredentialStatus credential_status,
                                               std::optional<std::string> expires_at) {
  RuntimePairingState state;
  state.master_headset = select_master_headset(headsets, status);
  state.headsets = std::move(headsets);
  state.runtime_url = credential.runtime_url;
  state.label = credential.label;
  state.controller_id = credential.controller_id;
  state.trust_token = credential.trust_token;
  state.expires_at = std::move(expires_at);
  if (!state.master_headset) state.blocked_reason = std::string(kNoMasterHeadsetReason);
  state.credential_status = credential_status;
  return state;
}

}  // namespace qm::runtime_pairing
