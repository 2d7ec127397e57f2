#include "runtime_pairing/runtime_candidate.hpp"

#include "json/writer.hpp"
#include "runtime_pairing/runtime_probe.hpp"

namespace qm::runtime_pairing {

std::string_view candidate_source_text(CandidateSource source) {
  switch (source) {
    case CandidateSource::Configured:
      return "configured";
    case CandidateSource::Stored:
      return "stored";
    case CandidateSource::Current:
      return "current";
    case CandidateSource::LanScan:
      return "lanScan";
  }
  return "configured";
}

std::string RuntimeCandidate::to_json() const {
  std::string out = "{\"runtimeUrl\":";
  json::append_string(out, runtime_url);
  out += ",\"label\":";
  json::append_string(out, label);
  out += ",\"source\":\"";
  out += candidate_source_text(source);
  out += "\",\"reachable\":";
  out += reachable ? "true" : "false";
  out += ",\"status\":";
  json::append_string(out, status);
  out += ",\"masterHeadset\":";
  if (master_headset) {
    json::append_string(out, *master_headset);
  } else {
    out += "null";
  }
  out += ",\"headsetCount\":";
  out += std::to_string(headsets.size());
  out += ",\"headsets\":";
  out += runtime_headsets_json(headsets);
  out += '}';
  return out;
}

std::string runtime_candidates_json(const std::vector<RuntimeCandidate>& candidates) {
  std::string out = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += ',';
    out += candidates[i].to_json();
  }
  out += ']';
  return out;
}

std::string runtime_candidate_label(CandidateSource source) {
  switch (source) {
    case CandidateSource::Configured:
      return "Configured Quest runtime";
    case CandidateSource::Stored:
      return "Previously paired Quest runtime";
    case CandidateSource::Current:
      return "Current Quest runtime";
    case CandidateSource::LanScan:
      return "Quest runtime on LAN";
  }
  return "Configured Quest runtime";
}

std::string device_candidate_label(CandidateSource source, const std::optional<std::string>& master) {
  if (source != CandidateSource::LanScan) return runtime_candidate_label(source);
  if (master) return "Quest runtime (" + *master + ")";
  return "Quest runtime on LAN";
}

std::string device_candidate_status_message(std::size_t headset_count,
                                            const std::optional<std::string>& master) {
  if (headset_count == 0) return std::string(kCandidateNoHeadsets);
  if (!master) return std::string(kCandidateNoMaster);
  return "Runtime ready with " + std::to_string(headset_count) + " headset(s).";
}

std::string runtime_candidate_status_message(bool reachable, std::size_t headset_count,
                                             const std::optional<std::string>& master) {
  if (!reachable) return std::string(kCandidateNotReachable);
  return device_candidate_status_message(headset_count, master);
}

RuntimeCandidate candidate_from_probe(std::string runtime_url, CandidateSource source, RuntimeProbe probe,
                                      bool device_label) {
  RuntimeCandidate candidate;
  candidate.master_headset = select_master_headset(probe.headsets, probe.status);
  candidate.reachable = probe.status.has_value() || !probe.headsets.empty();
  candidate.label = device_label ? device_candidate_label(source, candidate.master_headset)
                                 : runtime_candidate_label(source);
  candidate.status =
      runtime_candidate_status_message(candidate.reachable, probe.headsets.size(), candidate.master_headset);
  candidate.runtime_url = std::move(runtime_url);
  candidate.source = source;
  candidate.headsets = std::move(probe.headsets);
  return candidate;
}

boost::asio::awaitable<RuntimeCandidate> probe_candidate(net::HttpClient client, std::string runtime_url,
                                                         CandidateSource source,
                                                         std::chrono::milliseconds timeout,
                                                         bool device_label) {
  RuntimeProbe probe = co_await probe_runtime(client, runtime_url, timeout);
  co_return candidate_from_probe(std::move(runtime_url), source, std::move(probe), device_label);
}

}  // namespace qm::runtime_pairing
