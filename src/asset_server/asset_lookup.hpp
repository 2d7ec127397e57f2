#pragma once
// Resolving a normalized request path to a file that may be served.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "asset_server/catalog.hpp"
#include "asset_server/open_file.hpp"

namespace qm::asset_server {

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
// and ".." segments, segments with ':' and control characters.
AssetLookup resolve_asset_request(const PlayerAssetCatalog& catalog, std::string_view path);

// Forbidden when the candidate resolves outside all the catalogue's roots, whatever lies there;
// found for an existing regular file inside one that can be opened for reading; not found
// otherwise. The file served is the one opened beneath the root, so a link swapped in after the
// check cannot lead outside.
AssetLookup check_asset_file(const PlayerAssetCatalog& catalog, const std::filesystem::path& candidate);

}  // namespace qm::asset_server
