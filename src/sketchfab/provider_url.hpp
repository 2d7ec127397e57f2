#pragma once
// Which addresses belong to the model provider, and which of them may receive the author's token.
// The host names are fixed here and nowhere else: tests reach them through the HTTP client's
// connect-to option, never by changing them.

#include <cstdint>
#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "text/http_url.hpp"

namespace qm::sketchfab {

// Every model, download-information and search request resolves against this; the token may
// travel only to its origin.
inline constexpr std::string_view kApiBaseUrl = "https://api.sketchfab.com/v3/";
// The provider's web domain: itself and every subdomain are trusted.
inline constexpr std::string_view kProviderDomain = "sketchfab.com";
// The download hosts' domain: its subdomains are trusted, the bare domain is not.
inline constexpr std::string_view kUserContentDomain = "sketchfabusercontent.com";

// An error of the provider side, shown through its text.
struct ProviderError {
  std::string message;
};

template <class T>
using ProviderResult = Expected<T, ProviderError>;

struct ProviderOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::uint16_t port = 0;
  friend bool operator==(const ProviderOrigin&, const ProviderOrigin&) = default;
};

// The parsed API base URL.
const text::HttpUrl& api_base_url();

// https on the provider domain, one of its subdomains, or a subdomain of the user-content domain.
// IP hosts never pass; the port plays no part.
bool is_trusted_provider_host(const text::HttpUrl& url);

// No user name or password ("provider URL must not contain userinfo", checked first), then https
// on a trusted host ("provider redirected to an untrusted URL").
ProviderResult<void> check_provider_url_trust(const text::HttpUrl& url);

// Scheme, host and port (explicit, else the scheme's default).
ProviderResult<ProviderOrigin> compute_provider_origin(const text::HttpUrl& url);

}  // namespace qm::sketchfab
