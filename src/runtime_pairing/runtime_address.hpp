#pragma once
// Which runtime addresses an operator may pair with, and the plain normalisation used to compare
// configured addresses.

#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "text/http_url.hpp"

namespace qm::runtime_pairing {

inline constexpr std::string_view kInvalidRuntimeUrl =
    "runtimeUrl must be https, or http on loopback/private/link-local local-network addresses; query "
    "strings, "
    "fragments, credentials, and non-root paths are not allowed";

// https with any host, or http to a local-network host; no credentials, query, fragment or path
// other than "/". Answers the URL's standard serialisation without its trailing "/", or the rule's
// one error text for every kind of refusal.
Expected<std::string, std::string> validate_runtime_url(std::string_view text);

// localhost, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, ::1, fc00::/7, fe80::/10.
bool is_local_network_host(const text::HttpUrl& url);

// White space trimmed at both ends, then every trailing "/" removed; no URL parsing.
std::string trim_runtime_url(std::string_view text);

}  // namespace qm::runtime_pairing
