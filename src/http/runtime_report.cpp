#include "http/runtime_report.hpp"

#include "net/json_body.hpp"
#include "runtime_pairing/runtime_probe.hpp"

namespace qm::http {
namespace {

bool is_visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// Lengths first; equal lengths are compared over every byte, so the time taken does not tell how
// much of a guess was right.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differences = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    differences |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return differences == 0;
}

ApiError forbidden() { return ApiError{403, std::string(kLoopbackAccessRequired)}; }

net::Response answer(Expected<void, dispatch::RuntimeReportError> applied) {
  if (!applied) return runtime_report_error(applied.error()).into_response();
  return net::Response::json(200, R"({"ok":true})");
}

template <class Report, class Apply>
net::Handler report_handler(app_state::AppState state, Apply apply) {
  return [state = std::move(state), apply](net::Request& req) -> boost::asio::awaitable<net::Response> {
    net::Extracted<Report> report = net::extract_json<Report>(req);
    if (!report) co_return std::move(report).rejection();
    auto verified =
        co_await verify_runtime_report_credentials(*state.pairing, req.headers, report->controller_id);
    if (!verified) co_return std::move(verified).error().into_response();
    dispatch::DispatchTrackerSlot& slot = *state.dispatcher->tracker;
    auto holding = co_await slot.lock.lock();
    co_return answer(apply(slot.tracker, std::move(*report)));
  };
}

}  // namespace

boost::asio::awaitable<Expected<void, ApiError>> verify_runtime_report_credentials(
    const runtime_pairing::RuntimePairing& pairing, const net::Headers& headers,
    std::string_view body_controller_id) {
  // The snapshot holds the read lock only while copying, so it is released before the tracker's.
  const runtime_pairing::RuntimePairingState paired = co_await pairing.snapshot();
  if (!paired.controller_id || !paired.trust_token) co_return Unexpected(forbidden());
  const std::string* controller = headers.find(runtime_pairing::kControllerIdHeader);
  const std::string* token = headers.find(runtime_pairing::kTrustTokenHeader);
  if (controller == nullptr || token == nullptr || !is_visible_ascii(*controller) ||
      !is_visible_ascii(*token))
    co_return Unexpected(forbidden());
  // All three are compared whatever the first gives.
  const bool controller_matches = constant_time_equal(*controller, *paired.controller_id);
  const bool body_matches = constant_time_equal(body_controller_id, *paired.controller_id);
  const bool token_matches = constant_time_equal(*token, *paired.trust_token);
  if (!(controller_matches && body_matches && token_matches)) co_return Unexpected(forbidden());
  co_return Expected<void, ApiError>{};
}

ApiError runtime_report_error(dispatch::RuntimeReportError error) {
  using dispatch::RuntimeReportError;
  switch (error) {
    case RuntimeReportError::UnsupportedContract:
      return ApiError{400, "unsupported Tessaly ACK/state contract kind or version"};
    case RuntimeReportError::MissingDispatchId:
      return ApiError{400, "observed state must include a dispatchId for correlation"};
    case RuntimeReportError::UnknownDispatch:
      return ApiError{404, "dispatchId is unknown or no longer retained"};
    case RuntimeReportError::RevisionMismatch:
      return ApiError{400, "graph revision or sequence does not match the original dispatch"};
    case RuntimeReportError::Replay:
      return ApiError{409, "duplicate Tessaly ACK/state report rejected as replay"};
  }
  return ApiError{500, "unknown report refusal"};
}

net::Router build_runtime_report_router(app_state::AppState state) {
  net::Router router;
  router.post("/v1/runtime/ack",
              report_handler<dispatch::RuntimeAckRequest>(
                  state.clone(), [](dispatch::DispatchTracker& tracker, dispatch::RuntimeAckRequest report) {
                    return tracker.apply_runtime_ack(std::move(report));
                  }));
  router.post("/v1/runtime/state", report_handler<dispatch::RuntimeStateRequest>(
                                       std::move(state), [](dispatch::DispatchTracker& tracker,
                                                            dispatch::RuntimeStateRequest report) {
                                         return tracker.apply_runtime_state(std::move(report));
                                       }));
  return router;
}

}  // namespace qm::http
