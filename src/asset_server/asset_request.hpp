#pragma once
// The one handler of the asset listener: CORS preflight, the manifest, and files by the catalogue
// or by path under the player asset root. Pure: it reads the file system but touches no socket;
// large file bodies are sent by the session from the descriptor opened here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "asset_server/asset_lookup.hpp"
#include "asset_server/catalog.hpp"
#include "net/request.hpp"
#include "net/response.hpp"
#include "text/rfc3339.hpp"

namespace qm::asset_server {

// `now` stamps the manifest.
net::Response handle_asset_request(const PlayerAssetCatalog& catalog, const net::Request& request,
                                   text::UtcTime now);

// A found file (check_asset_file), whole or as the one range the `range` header asks for. A small
// answer is read here from the lookup's open file and goes out with the headers in one write;
// a larger one is a file region the session sends from a copy of the lookup's descriptor, and a
// HEAD answer is a file region without one (the session sends no body for it).
net::Response serve_asset_file(const AssetLookup& found, const net::Headers& headers, bool head);

// The common headers around a body held in memory. The body stays in the response for HEAD too;
// the session sends the headers only, with the length GET would have had.
net::Response build_asset_response(unsigned status, std::string_view content_type, std::string body,
                                   std::optional<std::string> content_range = std::nullopt);

}  // namespace qm::asset_server
