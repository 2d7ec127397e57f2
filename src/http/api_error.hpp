#pragma once
// The error answer of the authoring listener's JSON handlers: a status and a message for the
// author, sent as {"error": message}. Built where a failure is found, moved into the answer.
//
//   if (!is_loopback_peer(req.peer)) co_return ApiError{403,
//   std::string(kLoopbackAccessRequired)}.into_response();

#include <string>
#include <string_view>

#include "net/response.hpp"

namespace qm::http {

// What admin handlers that check the loopback rule themselves answer with status 403.
inline constexpr std::string_view kLoopbackAccessRequired = "loopback access required";

struct ApiError {
  unsigned status = 500;  // 100 to 999
  std::string message;

  // The status, content-type "application/json" and the compact body {"error":"..."}; no other
  // header (the router's layers add theirs).
  net::Response into_response() &&;

  // ApiError { status: 502, message: "abc" } — for start-up failure texts, never for an answer.
  std::string debug() const;
};

}  // namespace qm::http
