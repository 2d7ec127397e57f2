#pragma once
// One probed runtime address as discovery and the device scan report it: where the address came
// from, whether the runtime answered, its headsets and master, and the label and sentence shown to
// the operator.
//
//   RuntimeCandidate one = co_await probe_candidate(client, "http://127.0.0.1:8080",
//                                                   CandidateSource::Configured, timeout);
//   std::string body = runtime_candidates_json({one});

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client/http_client.hpp"
#include "runtime_pairing/pairing_state.hpp"
#include "runtime_pairing/runtime_probe.hpp"

namespace qm::runtime_pairing {

enum class CandidateSource { Configured, Stored, Current, LanScan };

// "configured", "stored", "current", "lanScan".
std::string_view candidate_source_text(CandidateSource source);

// An address the service knows of, before normalisation.
struct KnownAddress {
  std::string runtime_url;
  CandidateSource source = CandidateSource::Configured;
};

struct RuntimeCandidate {
  std::string runtime_url;
  std::string label;
  CandidateSource source = CandidateSource::Configured;
  bool reachable = false;
  std::string status;
  std::optional<std::string> master_headset;
  std::vector<RuntimeHeadset> headsets;  // headsetCount is their number

  // Compact; members runtimeUrl, label, source, reachable, status, masterHeadset, headsetCount,
  // headsets in that order.
  std::string to_json() const;
};

// A compact JSON array of the candidates, in list order.
std::string runtime_candidates_json(const std::vector<RuntimeCandidate>& candidates);

// The label of a known address by its source (discovery).
std::string runtime_candidate_label(CandidateSource source);
// The label of a listed device: a scanned runtime is named by its master headset when it has one.
std::string device_candidate_label(CandidateSource source, const std::optional<std::string>& master);

inline constexpr std::string_view kCandidateNotReachable =
    "Configured runtime did not answer on loopback/private address.";
inline constexpr std::string_view kCandidateNoHeadsets = "Runtime answered, but no headsets were reported.";
inline constexpr std::string_view kCandidateNoMaster = "Runtime answered, but no master headset is selected.";

// The sentence for a runtime that answered.
std::string device_candidate_status_message(std::size_t headset_count,
                                            const std::optional<std::string>& master);
std::string runtime_candidate_status_message(bool reachable, std::size_t headset_count,
                                             const std::optional<std::string>& master);

// The candidate for what a probe of the (already normalised) address gave.
RuntimeCandidate candidate_from_probe(std::string runtime_url, CandidateSource source, RuntimeProbe probe,
                                      bool device_label);

// Probes the (already normalised) address: headsets, then status, each request under `timeout`;
// every failure only leaves that part out. The client is a copy, so a probe that an abandoned scan
// leaves to wind down never refers to the scan's own. Labelled as discovery labels known addresses, or as the
// device scan does when `device_label` is set.
boost::asio::awaitable<RuntimeCandidate> probe_candidate(net::HttpClient client, std::string runtime_url,
                                                         CandidateSource source,
                                                         std::chrono::milliseconds timeout,
                                                         bool device_label = false);

}  // namespace qm::runtime_pairing
