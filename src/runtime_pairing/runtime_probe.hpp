#pragma once
// Talking to the headset runtime: the JSON GET with or without the pairing headers, the
// unauthenticated probe, reading its loosely shaped headset and status documents, and building a
// pairing state from what it reported.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "expected/expected.hpp"
#include "json/value.hpp"
#include "net/client/client_error.hpp"
#include "net/client/http_client.hpp"
#include "runtime_pairing/pairing_state.hpp"

namespace qm::runtime_pairing {

inline constexpr std::string_view kControllerIdHeader = "X-Halvex-Controller-Id";
inline constexpr std::string_view kTrustTokenHeader = "X-Halvex-Trust-Token";

inline constexpr std::string_view kNoMasterHeadsetReason =
    "Quest runtime is paired, but it did not report a selected master headset. Select a master headset in "
    "the "
    "headset runtime, then refresh pairing.";

// Every request to the runtime has one: the pairing request waits for the operator to approve it
// on the headset, everything else is a quick exchange. Tests shorten them.
struct RuntimeDeadlines {
  std::chrono::milliseconds pairing_request{120'000};
  std::chrono::milliseconds request{5'000};
  // Each request of a discovery probe: the known addresses are probed one after another, so one
  // runtime that accepts and never answers must not hold the answer back for long.
  std::chrono::milliseconds discovery_probe{2'000};
};

// A 2xx body larger than this is a failed request.
inline constexpr std::size_t kMaxRuntimeBodyBytes = 1024 * 1024;
// How much of an error answer's body is kept to quote.
inline constexpr std::size_t kMaxQuotedErrorBodyBytes = 4 * 1024;

// The body of an error answer as it is quoted to the operator: at most 4 KiB, cut back to a whole
// UTF-8 character, ill-formed bytes replaced.
std::string quote_error_body(std::string_view body);

// A request to the runtime with its deadline and body caps.
net::ClientRequest runtime_request(std::string method, std::string url, std::chrono::milliseconds timeout);

struct RuntimeCredentials {
  std::string controller_id;
  std::string trust_token;
};

struct RuntimeRequestError {
  // No answer (connection, deadline, protocol), an unreadable body, or a 2xx body that is not one
  // JSON document.
  struct Request {
    net::ClientError error;
  };
  // A status other than 2xx and 404, with (the quoted part of) its body.
  struct Status {
    unsigned code = 0;
    std::string body;
  };
  std::variant<Request, Status> cause;

  const Status* status() const { return std::get_if<Status>(&cause); }
};

// GET runtime_url + path. 404 gives none; a 2xx gives its one JSON document.
boost::asio::awaitable<Expected<std::optional<json::Value>, RuntimeRequestError>> get_runtime_json(
    const net::HttpClient& client, std::string_view runtime_url, std::string_view path,
    const std::optional<RuntimeCredentials>& credentials, std::chrono::milliseconds timeout);

struct RuntimeProbe {
  std::vector<RuntimeHeadset> headsets;
  std::optional<json::Value> status;
};

// "/api/headsets" then "/api/status", without pairing headers; every failure is swallowed.
boost::asio::awaitable<RuntimeProbe> probe_runtime(const net::HttpClient& client,
                                                   std::string_view runtime_url,
                                                   std::chrono::milliseconds timeout);

// A JSON array, or the "headsets" array of an object; elements that are no headset are skipped.
std::vector<RuntimeHeadset> parse_runtime_headsets(const json::Value& document);
std::optional<RuntimeHeadset> parse_runtime_headset(const json::Value& element);

// The master named by the status document (top level, then "runtime" or else "session"), else
// the first headset marked as master.
std::optional<std::string> select_master_headset(const std::vector<RuntimeHeadset>& headsets,
                                                 const std::optional<json::Value>& status);

// A state from the credential fields and what the probe reported; without a master the blocked
// reason asks the operator to select one.
RuntimePairingState build_paired_runtime_state(const PairingCredential& credential,
                                               std::vector<RuntimeHeadset> headsets,
                                               const std::optional<json::Value>& status,
                                               CredentialStatus credential_status,
                                               std::optional<std::string> expires_at);

}  // namespace qm::runtime_pairing
