#include "asset_server/asset_lookup.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "asset_server/asset_path.hpp"
#include "asset_server/request_path.hpp"

namespace qm::asset_server {

namespace {

// Opening proves the file readable, and without blocking: a FIFO opens at once and, like a folder
// or a device, then fails the regular-file test.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

AssetLookup forbidden() { return AssetLookup{AssetLookup::Kind::Forbidden, {}, 0, {}}; }
AssetLookup not_found() { return AssetLookup{AssetLookup::Kind::NotFound, {}, 0, {}}; }

// A failed open: the service's own shortage of descriptors or memory says nothing about the file.
AssetLookup failed_open() {
  if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
    return AssetLookup{AssetLookup::Kind::Unavailable, {}, 0, {}};
  return not_found();
}

// Opens `relative` beneath the folder `root_fd` without following any link: the kernel refuses a
// step out of the folder (EXDEV) and a link on the way (ELOOP). ENOSYS before Linux 5.6; some
// container filters answer EPERM instead.
int open_beneath_without_links(int root_fd, const char* relative) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kOpenFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root_fd, relative, &how, sizeof how));
}

// Found when the open file is a regular one: a FIFO or a device would hang the request or never end.
AssetLookup found_if_regular(OpenFile file, std::filesystem::path real) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return not_found();
  return AssetLookup{AssetLookup::Kind::Found, std::move(real), static_cast<std::uint64_t>(info.st_size),
                     std::move(file)};
}

// The text of `path` after `root` and its separator; empty when `path` is not below `root` by its
// text alone.
std::string_view text_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string_view p = path.native();
  std::string_view r = root.native();
  if (r.ends_with('/')) r.remove_suffix(1);
  if (p.size() <= r.size() + 1 || !p.starts_with(r) || p[r.size()] != '/') return {};
  return p.substr(r.size() + 1);
}

// What the descriptor's /proc entry points to; empty without /proc or for a file since deleted.
std::filesystem::path real_path_of(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  const auto length = static_cast<std::size_t>(n);
  if (n <= 0 || length >= sizeof target || target[0] != '/' ||
      std::string_view(target, length).ends_with(" (deleted)")) {
    return {};
  }
  return std::filesystem::path(std::string(target, length));
}

// The path spelled with links, "." or "..": the roots are checked against where it leads before
// anything there is opened.
AssetLookup check_resolved(const PlayerAssetCatalog& catalog, const std::filesystem::path& candidate) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(candidate.c_str(), nullptr), &std::free);
  if (!resolved) return failed_open();
  std::filesystem::path real(resolved.get());
  for (std::size_t i = 0; i < catalog.allowed_roots.size(); ++i) {
    const std::filesystem::path& root = catalog.allowed_roots[i];
    if (!path_is_inside(real, root)) continue;
    const OpenFile* root_folder = i < catalog.root_folders.size() ? catalog.root_folders[i].get() : nullptr;
    const std::string_view below = text_below(real, root);
    if (root_folder != nullptr && !below.empty()) {
      // The resolved path has no links left; one swapped in since makes this open fail.
      const int fd = open_beneath_without_links(root_folder->fd(), std::string(below).c_str());
      if (fd >= 0) return found_if_regular(OpenFile(fd), std::move(real));
      if (errno != ENOSYS && errno != EPERM) return failed_open();
    }
    // No openat2: open the resolved path and check again where the descriptor really leads
    // (without /proc, where the path led a moment ago).
    const int fd = ::open(real.c_str(), kOpenFlags | O_NOFOLLOW);
    if (fd < 0) return failed_open();
    OpenFile file(fd);
    std::filesystem::path opened = real_path_of(fd);
    if (opened.empty()) opened = real;
    for (const auto& allowed : catalog.allowed_roots) {
      if (path_is_inside(opened, allowed)) return found_if_regular(std::move(file), opened);
    }
    return forbidden();
  }
  return forbidden();
}

}  // namespace

AssetLookup resolve_asset_request(const PlayerAssetCatalog& catalog, std::string_view path) {
  // `path` was decoded once by the normalization; decoding it again would make a file whose name
  // holds "%41" unreachable and give "%252e" a second chance to become "."
  if (const auto mapped = catalog.url_map.find(std::string(path)); mapped != catalog.url_map.end()) {
    return check_asset_file(catalog, mapped->second);
  }
  // Control characters never name a file a path lookup should serve and confuse file-system calls;
  // a catalogue entry whose name holds one was served above by its exact key.
  if (holds_control_character(path)) return forbidden();
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  for (std::string_view segments = rest;;) {
    const std::size_t slash = segments.find('/');
    const std::string_view segment = segments.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." || segment.find(':') != std::string_view::npos) {
      return forbidden();
    }
    if (slash == std::string_view::npos) break;
    segments.remove_prefix(slash + 1);
  }
  return check_asset_file(catalog, catalog.player_asset_root / rest);
}

AssetLookup check_asset_file(const PlayerAssetCatalog& catalog, const std::filesystem::path& candidate) {
  // The usual case, one system call: a path below a root that reaches its file through real
  // folders only. Anything else (a link, a step out) is resolved in full and checked first.
  for (std::size_t i = 0; i < catalog.allowed_roots.size() && i < catalog.root_folders.size(); ++i) {
    const std::string_view below = text_below(candidate, catalog.allowed_roots[i]);
    if (below.empty() || !catalog.root_folders[i]) continue;
    const int fd = open_beneath_without_links(catalog.root_folders[i]->fd(), std::string(below).c_str());
    if (fd >= 0) return found_if_regular(OpenFile(fd), candidate);
    if (errno == ENOENT || errno == ENOTDIR || errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
      return failed_open();
    }
    break;
  }
  return check_resolved(catalog, candidate);
}

}  // namespace qm::asset_server
