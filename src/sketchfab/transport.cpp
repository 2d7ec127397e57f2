#include "sketchfab/transport.hpp"

#include <utility>

namespace qm::sketchfab {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequests = 4;

ProviderError deadline_exceeded() { return {"provider request deadline exceeded"}; }

ProviderError from_client_error(const net::ClientError& error) {
  switch (error.kind) {
    case net::ClientErrorKind::Timeout:
      return deadline_exceeded();
    case net::ClientErrorKind::BodyTooLarge:
      return {"provider response exceeds size limit"};
    default:
      return {error.message};
  }
}

// The URL parser reads only http and https; a well-formed URL of any other scheme comes back as
// this refusal, which the trust rule turns into its own text.
bool is_other_scheme_refusal(std::string_view parser_error) { return parser_error.starts_with("scheme \""); }

bool is_visible_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

}  // namespace

net::ClientResult<net::HttpClient> build_sketchfab_http_client(const net::HttpClientOptions& options) {
  return net::HttpClient::create(options);
}

namespace {

// The hops of one provider operation: `send(wire)` makes one request and answers a response with a
// status and headers (in memory or written to a file). Returns the first answer that is not a
// redirect.
template <class Answer, class Send>
boost::asio::awaitable<ProviderResult<Answer>> follow_provider_hops(const ProviderRequest& request,
                                                                    std::chrono::milliseconds time_limit,
                                                                    std::uint64_t size_bound, Send send) {
  // One deadline for the whole operation, never renewed per hop.
  const Clock::time_point deadline = Clock::now() + time_limit;

  if (auto trusted = check_provider_url_trust(request.auth_origin); !trusted)
    co_return Unexpected(trusted.error());
  auto api_origin = compute_provider_origin(request.auth_origin);
  if (!api_origin) co_return Unexpected(std::move(api_origin).error());
  bool token_allowed = true;

  text::HttpUrl hop_url = request.target;
  for (std::size_t hop = 0; hop < kMaxRequests; ++hop) {
    if (auto trusted = check_provider_url_trust(hop_url); !trusted) co_return Unexpected(trusted.error());
    auto origin = compute_provider_origin(hop_url);
    if (!origin) co_return Unexpected(std::move(origin).error());

    net::ClientRequest wire;
    wire.method = "GET";
    wire.url = hop_url.href();
    wire.max_body_bytes = size_bound;
    // A redirect is discarded unread: the bound is the final answer's, and a redirect's body or
    // announced length must not fail the operation.
    wire.skip_redirect_body = true;
    // Once the token has been withheld it stays withheld, even back on the API's origin.
    if (*origin != *api_origin) token_allowed = false;
    if (token_allowed) {
      // Built where it stays, so that no temporary copy of the token is left unwiped.
      net::ClientHeader& authorization = wire.headers.emplace_back();
      authorization.name = "Authorization";
      authorization.value = "Bearer ";
      authorization.value.append(request.token.view());
    }

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      for (auto& header : wire.headers) wipe(header.value);
      co_return Unexpected(deadline_exceeded());
    }
    wire.timeout = left;
    auto answer = co_await send(wire);
    for (auto& header : wire.headers) wipe(header.value);
    if (!answer) co_return Unexpected(from_client_error(answer.error()));

    if (answer->status < 300 || answer->status > 399) co_return std::move(answer).value();

    if (hop + 1 == kMaxRequests) co_return Unexpected(ProviderError{"provider redirect limit exceeded"});
    const auto location = answer->header("location");
    if (!location) co_return Unexpected(ProviderError{"provider redirect missing location"});
    if (!is_visible_text(*location))
      co_return Unexpected(ProviderError{"provider redirect location is invalid"});
    auto next = text::resolve_http_url(hop_url, *location);
    // Another scheme is a URL all the same, just not one the provider may send us to.
    if (!next && is_other_scheme_refusal(next.error())) {
      co_return Unexpected(ProviderError{"provider redirected to an untrusted URL"});
    }
    if (!next) co_return Unexpected(ProviderError{std::move(next).error()});
    hop_url = std::move(next).value();
  }
  co_return Unexpected(ProviderError{"provider redirect limit exceeded"});
}

template <class Answer>
std::optional<std::string> visible_content_type(const Answer& answer) {
  if (const auto type = answer.header("content-type"); type && is_visible_text(*type))
    return std::string(*type);
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<ProviderResult<ProviderResponse>> send_sketchfab_request(
    const net::HttpClient& client, const ProviderRequest& request, std::chrono::milliseconds time_limit,
    std::uint64_t size_bound) {
  auto send = [&client](const net::ClientRequest& wire) { return client.send(wire); };
  auto answer = co_await follow_provider_hops<net::ClientResponse>(request, time_limit, size_bound, send);
  if (!answer) co_return Unexpected(std::move(answer).error());
  ProviderResponse response;
  response.status = answer->status;
  response.content_type = visible_content_type(*answer);
  // The client has held the body to the bound and to the time left.
  response.body = std::move(answer->body);
  co_return response;
}

boost::asio::awaitable<ProviderResult<ProviderDownload>> download_sketchfab_request(
    const net::HttpClient& client, const ProviderRequest& request, std::chrono::milliseconds time_limit,
    std::uint64_t size_bound, std::filesystem::path destination,
    std::shared_ptr<async::BlockingPool> file_pool) {
  auto send = [&client, &destination, &file_pool](const net::ClientRequest& wire) {
    return client.download_to_file(wire, destination, file_pool);
  };
  auto answer = co_await follow_provider_hops<net::DownloadResponse>(request, time_limit, size_bound, send);
  if (!answer) co_return Unexpected(std::move(answer).error());
  co_return ProviderDownload{answer->status, visible_content_type(*answer), answer->body_bytes};
}

std::optional<OptimizationApiError> check_provider_status(unsigned status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  return OptimizationApiError{
      502, client_error_text("Sketchfab provider request failed (" + std::to_string(status) + ")")};
}

OptimizationApiError provider_error_to_api_error(const ProviderError& error) {
  return {502, client_error_text(error.message)};
}

ProviderResult<ProviderRequest> build_sketchfab_download_request(std::string_view archive_url,
                                                                 SecretText token) {
  auto url = text::parse_http_url(archive_url);
  if (!url && is_other_scheme_refusal(url.error())) {
    return Unexpected(ProviderError{"provider returned an untrusted download URL"});
  }
  if (!url) return Unexpected(ProviderError{std::move(url).error()});
  // User information is left to the first hop's trust check.
  if (!is_trusted_provider_host(*url))
    return Unexpected(ProviderError{"provider returned an untrusted download URL"});
  return ProviderRequest{std::move(url).value(), api_base_url(), std::move(token)};
}

}  // namespace qm::sketchfab
