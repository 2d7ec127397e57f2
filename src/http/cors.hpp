#pragma once
// The authoring listener's CORS policy. Every OPTIONS request is answered here (200, empty, the
// allowed methods and headers, vary); other answers get the vary value appended. Only an Origin
// equal to an allowed origin is echoed in access-control-allow-origin; a foreign or missing Origin
// is not refused here (the admin gate does that for admin paths).
//
//   router.layer(cors_layer(AllowedOrigins(port)));

#include <string_view>

#include "http/allowed_origins.hpp"
#include "net/handler.hpp"

namespace qm::http {

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders =
    "content-type,x-quillmere-csrf,x-quillmere-native-token,x-quillmere-project-id,x-quillmere-project-name";
inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

net::Layer cors_layer(AllowedOrigins origins);

}  // namespace qm::http
