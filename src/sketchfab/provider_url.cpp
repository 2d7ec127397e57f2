#include "sketchfab/provider_url.hpp"

#include <stdexcept>

namespace qm::sketchfab {

namespace {

bool is_subdomain_of(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

const text::HttpUrl& api_base_url() {
  static const text::HttpUrl base = [] {
    auto parsed = text::parse_http_url(kApiBaseUrl);
    if (!parsed) throw std::logic_error("the provider's API base URL does not parse");
    return std::move(parsed).value();
  }();
  return base;
}

bool is_trusted_provider_host(const text::HttpUrl& url) {
  if (url.scheme != "https" || url.host_kind != text::UrlHostKind::Domain) return false;
  const std::string_view host = url.host;
  return host == kProviderDomain || is_subdomain_of(host, kProviderDomain) ||
         is_subdomain_of(host, kUserContentDomain);
}

ProviderResult<void> check_provider_url_trust(const text::HttpUrl& url) {
  if (!url.username.empty() || !url.password.empty()) {
    return Unexpected(ProviderError{"provider URL must not contain userinfo"});
  }
  if (!is_trusted_provider_host(url))
    return Unexpected(ProviderError{"provider redirected to an untrusted URL"});
  return {};
}

ProviderResult<ProviderOrigin> compute_provider_origin(const text::HttpUrl& url) {
  if (url.host.empty()) return Unexpected(ProviderError{"provider URL missing host"});
  ProviderOrigin origin{url.scheme, url.host, 0};
  if (url.port) {
    origin.port = *url.port;
  } else if (url.scheme == "https" || url.scheme == "wss") {
    origin.port = 443;
  } else if (url.scheme == "http" || url.scheme == "ws") {
    origin.port = 80;
  } else if (url.scheme == "ftp") {
    origin.port = 21;
  } else {
    return Unexpected(ProviderError{"provider URL missing port"});
  }
  return origin;
}

}  // namespace qm::sketchfab
