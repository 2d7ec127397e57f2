#pragma once

#include <string_view>

namespace qm::asset_server {

// Content type by a lower-case file extension ("glb" -> "model/gltf-binary"); unknown or empty
// extensions are "application/octet-stream".
std::string_view lookup_asset_content_type(std::string_view lowercase_extension);

}  // namespace qm::asset_server
