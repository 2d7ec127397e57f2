#include "net/static_folder.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "net/query.hpp"

namespace qm::net {

namespace {

namespace fs = std::filesystem;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kContentTypes{
    ContentType{"html", "text/html; charset=utf-8"},
    ContentType{"htm", "text/html; charset=utf-8"},
    ContentType{"js", "text/javascript; charset=utf-8"},
    ContentType{"mjs", "text/javascript; charset=utf-8"},
    ContentType{"css", "text/css; charset=utf-8"},
    ContentType{"json", "application/json"},
    ContentType{"map", "application/json"},
    ContentType{"txt", "text/plain; charset=utf-8"},
    ContentType{"svg", "image/svg+xml"},
    ContentType{"png", "image/png"},
    ContentType{"jpg", "image/jpeg"},
    ContentType{"jpeg", "image/jpeg"},
    ContentType{"gif", "image/gif"},
    ContentType{"webp", "image/webp"},
    ContentType{"ico", "image/x-icon"},
    ContentType{"woff", "font/woff"},
    ContentType{"woff2", "font/woff2"},
    ContentType{"wasm", "application/wasm"},
    ContentType{"glb", "model/gltf-binary"},
    ContentType{"gltf", "model/gltf+json"},
};

// Whole components: a root /a/b holds /a/b/c but not /a/bc.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// The canonical file to serve, or none for anything missing or outside the folder.
std::optional<fs::path> resolve(const fs::path& root, std::string_view rest) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = canonical_root;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (raw.empty()) continue;
    std::optional<std::string> segment = percent_decode_segment(raw);
    if (!segment || *segment == "." || *segment == ".." ||
        segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return std::nullopt;
    candidate /= *segment;
  }
  fs::path found = fs::canonical(candidate, ec);
  if (ec || !inside(canonical_root, found)) return std::nullopt;
  if (fs::is_directory(found, ec)) {
    found = fs::canonical(found / "index.html", ec);
    if (ec || !inside(canonical_root, found)) return std::nullopt;
  }
  if (!fs::is_regular_file(found, ec)) return std::nullopt;
  return found;
}

}  // namespace

std::string_view static_content_type(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const ContentType& t : kContentTypes) {
    if (t.extension == ext) return t.type;
  }
  return "application/octet-stream";
}

Handler static_folder_handler(fs::path root, std::string mount_prefix) {
  return [root = std::move(root), prefix = std::move(mount_prefix)](Request& req) -> boost::asio::awaitable<Response> {
    if (req.method != Method::Get && req.method != Method::Head) {
      Response r = Response::empty(405);
      r.headers.set("allow", "GET,HEAD");
      co_return r;
    }
    std::string_view rest = req.path;
    rest.remove_prefix(std::min(prefix.size(), rest.size()));
    std::optional<fs::path> file = resolve(root, rest);
    if (!file) co_return Response::empty(404);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(*file, ec);
    if (ec) co_return Response::empty(404);
    co_return Response::file_region(*file, 0, size, std::string(static_content_type(*file)));
  };
}

}  // namespace qm::net
