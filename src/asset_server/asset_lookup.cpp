#include "asset_server/asset_lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "asset_server/asset_path.hpp"

namespace qm::asset_server {

namespace {

AssetLookup forbidden() { return AssetLookup{AssetLookup::Kind::Forbidden, {}, 0, {}}; }
AssetLookup not_found() { return AssetLookup{AssetLookup::Kind::NotFound, {}, 0, {}}; }

// The canonical path of an open file: what the descriptor's /proc entry points to, else (no /proc)
// the canonical form of the path it was opened by. Empty when neither works.
std::filesystem::path real_path_of(int fd, const std::filesystem::path& opened) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  // A deleted file reads as "<path> (deleted)", which is not absolute-and-real: fall back.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target && target[0] == '/' &&
      !std::string_view(target, static_cast<std::size_t>(n)).ends_with(" (deleted)")) {
    return std::filesystem::path(std::string(target, static_cast<std::size_t>(n)));
  }
  std::error_code ec;
  auto real = std::filesystem::canonical(opened, ec);
  return ec ? std::filesystem::path() : real;
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AssetLookup resolve_asset_request(const PlayerAssetCatalog& catalog, std::string_view path) {
  // `path` was decoded once by the normalization; decoding it again would make a file whose name
  // holds "%41" unreachable and give "%252e" a second chance to become "."
  if (const auto mapped = catalog.url_map.find(std::string(path)); mapped != catalog.url_map.end()) {
    return check_asset_file(mapped->second, catalog.allowed_roots);
  }
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::filesystem::path candidate = catalog.player_asset_root;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." || segment.find(':') != std::string_view::npos) {
      return forbidden();
    }
    candidate /= segment;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return check_asset_file(candidate, catalog.allowed_roots);
}

AssetLookup check_asset_file(const std::filesystem::path& candidate,
                             const std::vector<std::filesystem::path>& allowed_roots) {
  // The kernel resolves the path once when opening; the descriptor then names the real file, so
  // the check below sees where the links really lead. Opening also proves the file readable, and
  // without blocking: a FIFO opens at once and, like a folder or a device, fails the check below.
  // No stat of the path before: walking it twice costs small answers a good share of their time.
  const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // The service's own shortage says nothing about the file.
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return AssetLookup{AssetLookup::Kind::Unavailable, {}, 0, {}};
    return not_found();
  }
  OpenFile file(fd);
  struct stat info {};
  // Only regular files: a FIFO or a device under a root would hang the request or never end.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return not_found();
  std::filesystem::path real = real_path_of(fd, candidate);
  if (real.empty()) return not_found();
  for (const auto& root : allowed_roots) {
    if (path_is_inside(real, root)) {
      return AssetLookup{AssetLookup::Kind::Found, std::move(real), static_cast<std::uint64_t>(info.st_size),
                         std::move(file)};
    }
  }
  return forbidden();
}

}  // namespace qm::asset_server
