#pragma once
// The source as the service hands it over: the imported archive's bytes unchanged. A ZIP is opened
// here; anything else must be a GLB.

#include <cstdint>
#include <filesystem>
#include <string>

#include "expected/expected.hpp"

namespace qm::optimizer {

struct UnpackedSource {
  std::filesystem::path model;           // what gltfpack reads
  std::filesystem::path private_folder;  // empty when nothing was extracted
};

struct UnpackLimits {
  std::uint64_t entry_bytes = 512ULL * 1024 * 1024;
  std::uint64_t total_bytes = 2048ULL * 1024 * 1024;
};

// A GLB must pass the import's GLB check on its own (no files beside it). A ZIP must pass the import
// check as a whole; then the regular files that check listed are inflated by their index (CRC
// checked, each held to its declared size, the real bytes counted against the limits) under the
// paths it gave them, into `work_folder`/kUnpackFolderName, and the model, its buffer and image URIs
// rewritten to the entries they resolved to, is written beside that folder. The caller removes both
// with remove_unpacked_source when it is done with them.
inline constexpr const char* kUnpackFolderName = ".source-unpacked";
inline constexpr const char* kRewrittenGlbName = ".source-model.glb";
inline constexpr const char* kRewrittenGltfName = ".source-model.gltf";
Expected<UnpackedSource, std::string> unpack_source(const std::filesystem::path& source,
                                                    const std::filesystem::path& work_folder,
                                                    UnpackLimits limits = {});

// Removes whatever unpack_source wrote into `work_folder`.
void remove_unpacked_source(const std::filesystem::path& work_folder);

}  // namespace qm::optimizer
