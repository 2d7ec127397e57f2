#pragma once
// Resolving a normalized request path to a file that may be served.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "asset_server/catalog.hpp"

namespace qm::asset_server {

// A file descriptor owned by one lookup, closed with it.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct AssetLookup {
  // Unavailable: the file could not be opened for lack of descriptors or memory (answered 503).
  enum class Kind { Found, NotFound, Forbidden, Unavailable };
  Kind kind = Kind::NotFound;
  std::filesystem::path file;  // canonical; set when found
  std::uint64_t size = 0;      // when found: the length at the time it was opened
  OpenFile open_file;          // when found: the file, open for reading
};

// `path` is the normalized request path (normalize_asset_request_path). The URL map is tried by
// exact key; otherwise the path is taken relative to the player asset root, refusing empty, "."
// and ".." segments and segments with ':'.
AssetLookup resolve_asset_request(const PlayerAssetCatalog& catalog, std::string_view path);

// Found only for an existing regular file that can be opened for reading and whose canonical path
// lies inside one of the roots; forbidden when it lies outside all of them; not found otherwise.
AssetLookup check_asset_file(const std::filesystem::path& candidate,
                             const std::vector<std::filesystem::path>& allowed_roots);

}  // namespace qm::asset_server
