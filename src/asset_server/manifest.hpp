#pragma once
// The player asset manifest: built fresh for each request so its URLs follow the `host` header
// the headset used.

#include <string>
#include <string_view>

#include "asset_server/catalog.hpp"
#include "text/rfc3339.hpp"

namespace qm::asset_server {

inline constexpr std::string_view kBaseUrlPlaceholder = "http://<PLAYER_PC_LAN_IP>:8788";

// "http://" + the trimmed host value, or the placeholder when it is absent, blank or not
// printable ASCII.
std::string player_asset_base_url(const std::string* host_header);

// The manifest as compact JSON.
std::string write_player_asset_manifest(const PlayerAssetCatalog& catalog, const std::string* host_header,
                                        text::UtcTime generated_at);

}  // namespace qm::asset_server
