#pragma once
// Every request to the model provider goes through send_sketchfab_request: redirects are followed
// by hand (at most three), each hop's URL must be trusted, the token goes only to the API's own
// origin (and never again once a hop has left it), one deadline covers every hop and the body,
// and a body is refused above the caller's bound.
//
//   auto answer = co_await send_sketchfab_request(client, request, std::chrono::seconds(15), 2 << 20);
//   if (!answer) co_return provider_error_to_api_error(answer.error()).into_response();
//   if (auto refused = check_provider_status(answer->status)) co_return refused->into_response();

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/blocking_pool.hpp"
#include "net/client/http_client.hpp"
#include "sketchfab/api_error.hpp"
#include "sketchfab/provider_url.hpp"
#include "sketchfab/token.hpp"
#include "text/http_url.hpp"

namespace qm::sketchfab {

// One GET to the provider.
struct ProviderRequest {
  text::HttpUrl target;       // the first hop
  text::HttpUrl auth_origin;  // always the API base URL: the token goes only to its origin
  SecretText token;
};

// The final hop's answer (never a 3xx).
struct ProviderResponse {
  unsigned status = 0;
  std::optional<std::string> content_type;  // only when every byte is tab or visible ASCII
  std::string body;                         // at most the bound
};

// The final hop's answer when its body went to a file (only a 2xx body is kept there).
struct ProviderDownload {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::uint64_t body_bytes = 0;
};

// The client all provider requests share: no redirects followed, no client-wide time limit (each
// request brings its deadline). `options` stay at their defaults outside tests.
net::ClientResult<net::HttpClient> build_sketchfab_http_client(const net::HttpClientOptions& options = {});

boost::asio::awaitable<ProviderResult<ProviderResponse>> send_sketchfab_request(
    const net::HttpClient& client, const ProviderRequest& request, std::chrono::milliseconds time_limit,
    std::uint64_t size_bound);

// As send_sketchfab_request, with the same hops, trust, token and deadline rules, but a 2xx body is
// streamed to `destination` instead of memory: written beside it, flushed and renamed over it only
// when complete, so the destination is either absent or whole.
boost::asio::awaitable<ProviderResult<ProviderDownload>> download_sketchfab_request(
    const net::HttpClient& client, const ProviderRequest& request, std::chrono::milliseconds time_limit,
    std::uint64_t size_bound, std::filesystem::path destination,
    std::shared_ptr<async::BlockingPool> file_pool);

// None for 2xx; otherwise 502 "Sketchfab provider request failed (<status>)".
std::optional<OptimizationApiError> check_provider_status(unsigned status);

// 502 with the error's text cleaned for the client.
OptimizationApiError provider_error_to_api_error(const ProviderError& error);

// The archive request: the URL must parse and be https on a trusted host ("provider returned an
// untrusted download URL"); its auth origin is the API's, so a download host never gets the token.
ProviderResult<ProviderRequest> build_sketchfab_download_request(std::string_view archive_url,
                                                                 SecretText token);

}  // namespace qm::sketchfab
