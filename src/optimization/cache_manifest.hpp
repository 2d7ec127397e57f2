#pragma once
// The manifest each cache entry carries: the inputs it was made from and the size and digest of
// its two result files. Read by member name; written pretty, `bytes` before `sha256`.

#include <cstdint>
#include <string>
#include <type_traits>

#include "json/record.hpp"

namespace qm::optimization {

inline constexpr const char* kManifestMismatch = "cached derivative integrity manifest mismatch";
inline constexpr const char* kManifestFile = "optimization-cache-manifest.json";
inline constexpr const char* kWorkFolderPrefix = ".tmp-";

struct CacheFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const CacheFile&, const CacheFile&) = default;
};

struct CacheManifest {
  std::uint32_t schema = 3;
  std::string source_sha256;
  std::string config_sha256;
  std::string optimizer_identity;
  CacheFile derivative;
  CacheFile metrics;
};

const json::Record<CacheFile>& json_description(std::type_identity<CacheFile>);
const json::Record<CacheManifest>& json_description(std::type_identity<CacheManifest>);

// The pretty form written into each entry.
std::string write_manifest_json(const CacheManifest& manifest);

}  // namespace qm::optimization
