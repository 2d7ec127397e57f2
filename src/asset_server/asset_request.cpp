#include "asset_server/asset_request.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "asset_server/asset_path.hpp"
#include "asset_server/byte_range.hpp"
#include "asset_server/content_type.hpp"
#include "asset_server/manifest.hpp"
#include "asset_server/request_path.hpp"

namespace qm::asset_server {

namespace {

constexpr std::string_view kNotFound = "Not found.";
constexpr std::string_view kForbidden = "Forbidden.";
constexpr std::string_view kUnavailable = "Service unavailable.";
constexpr std::string_view kMethodNotAllowed = "Only GET, HEAD, and OPTIONS are supported.";
// Answers up to this size are read at once and sent with their headers in one write; larger ones
// are streamed by the session with a buffer of its own.
constexpr std::uint64_t kInlineBodyLimit = 64 * 1024;

// Headers every answer carries, after content-length and content-type.
void add_common_headers(net::Headers& headers, std::optional<std::string> content_range) {
  headers.add("cache-control", "no-store");
  headers.add("access-control-allow-origin", "*");
  headers.add("access-control-allow-methods", "GET, HEAD, OPTIONS");
  headers.add("access-control-allow-headers", "*");
  headers.add("accept-ranges", "bytes");
  if (content_range) headers.add("content-range", std::move(*content_range));
}

net::Response text_answer(unsigned status, std::string_view text) {
  return build_asset_response(status, net::kTextPlainUtf8, std::string(text));
}

}  // namespace

net::Response build_asset_response(unsigned status, std::string_view content_type, std::string body,
                                   std::optional<std::string> content_range) {
  net::Response response;
  response.status = status;
  response.headers.add("content-length", std::to_string(body.size()));
  response.headers.add("content-type", std::string(content_type));
  add_common_headers(response.headers, std::move(content_range));
  response.body = std::move(body);
  return response;
}

net::Response serve_asset_file(const AssetLookup& found, const net::Headers& headers, bool head) {
  const std::filesystem::path& file = found.file;
  const std::uint64_t length = found.size;

  std::optional<ByteRange> range;
  if (const std::string* value = headers.find("range")) range = parse_byte_range(*value, length);
  const std::uint64_t first = range ? range->first : 0;
  const std::uint64_t count = range ? range->last - range->first + 1 : length;

  net::Response response;
  response.status = range ? 206 : 200;
  response.headers.add("content-length", std::to_string(count));
  response.headers.add("content-type",
                       std::string(lookup_asset_content_type(lowercase_path_extension(file))));
  std::optional<std::string> content_range;
  if (range) {
    content_range = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                    std::to_string(length);
  }
  add_common_headers(response.headers, std::move(content_range));
  if (!head && count <= kInlineBodyLimit) {
    response.body.resize(static_cast<std::size_t>(count));
    std::size_t done = 0;
    while (done < response.body.size()) {
      const ssize_t got = ::pread(found.open_file.fd(), response.body.data() + done,
                                  response.body.size() - done, static_cast<off_t>(first + done));
      if (got < 0 && errno == EINTR) continue;
      // Shrunk or unreadable since the lookup: nothing has been promised yet.
      if (got <= 0) return text_answer(404, kNotFound);
      done += static_cast<std::size_t>(got);
    }
    return response;
  }
  std::shared_ptr<const net::FileDescriptor> descriptor;
  if (!head) {
    // The session sends from the file this lookup opened and checked, so a path swapped for a
    // link in the meantime cannot lead it outside the roots. Out of descriptors, it falls back
    // to opening the canonical path itself.
    const int fd = ::fcntl(found.open_file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) descriptor = std::make_shared<const net::FileDescriptor>(fd);
  }
  response.file = net::FileBody{file, first, count, std::move(descriptor)};
  return response;
}

net::Response handle_asset_request(const PlayerAssetCatalog& catalog, const net::Request& request,
                                   text::UtcTime now) {
  if (request.method == net::Method::Options) return build_asset_response(204, net::kTextPlainUtf8, {});
  if (request.method != net::Method::Get && request.method != net::Method::Head) {
    return text_answer(405, kMethodNotAllowed);
  }
  const std::optional<std::string> path =
      normalize_asset_request_path(request.path.empty() ? "/" : request.path);
  if (!path) return text_answer(403, kForbidden);
  if (*path == "/" || *path == "/manifest.json") {
    return build_asset_response(200, "application/json; charset=utf-8",
                                write_player_asset_manifest(catalog, request.headers.find("host"), now));
  }
  const AssetLookup lookup = resolve_asset_request(catalog, *path);
  switch (lookup.kind) {
    case AssetLookup::Kind::Found:
      return serve_asset_file(lookup, request.headers, request.method == net::Method::Head);
    case AssetLookup::Kind::Forbidden:
      return text_answer(403, kForbidden);
    case AssetLookup::Kind::Unavailable:
      return text_answer(503, kUnavailable);
    case AssetLookup::Kind::NotFound:
      break;
  }
  return text_answer(404, kNotFound);
}

}  // namespace qm::asset_server
