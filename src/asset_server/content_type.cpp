#include "asset_server/content_type.hpp"

#include <array>
#include <utility>

namespace qm::asset_server {

std::string_view lookup_asset_content_type(std::string_view lowercase_extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      // DOC wrappers hold raw JSON.
      {"doc", "application/json; charset=utf-8"},
      {"gltf", "model/gltf+json"},
      {"glb", "model/gltf-binary"},
      {"hxscene", "application/zip"},
      {"zip", "application/zip"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml; charset=utf-8"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (extension == lowercase_extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace qm::asset_server
