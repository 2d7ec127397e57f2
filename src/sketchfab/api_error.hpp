#pragma once
// The error answer of the model library's routes and the rule that cleans every message taken from
// an underlying error or from provider data before a client sees it.
//
//   co_return provider_error_to_api_error(failure).into_response();   // 502 {"error":"..."}

#include <string>
#include <string_view>

#include "net/response.hpp"

namespace qm::sketchfab {

// What the model library's handlers answer with status 403 (their own wording).
inline constexpr std::string_view kLoopbackAccessIsRequired = "Loopback access is required";

// Longest message a client is shown, in Unicode scalar values.
inline constexpr std::size_t kClientErrorTextLimit = 240;

// Each CR and each LF becomes one space (a CR LF pair two), nothing else changes, and the result
// is cut to its first 240 scalar values without splitting a character. Ill-formed UTF-8 is first
// made well-formed (U+FFFD), since the text ends up in JSON.
std::string client_error_text(std::string_view text);

struct OptimizationApiError {
  unsigned status = 500;
  std::string message;

  // The status, "application/json" and the compact body {"error":"..."}.
  net::Response into_response() const;
  // OptimizationApiError { status: 422, message: "..." } — for start-up failure texts only.
  std::string debug() const;
};

// 422 with the cleaned text.
OptimizationApiError make_optimization_request_error(std::string_view text);

// 403 {"error":"Loopback access is required"}.
net::Response loopback_refusal();

}  // namespace qm::sketchfab
