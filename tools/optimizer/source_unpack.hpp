#pragma once
// The source as the service hands it over: the imported archive's bytes unchanged. A ZIP is opened
// here; anything else must be a GLB.

#include <cstdint>
#include <filesystem>
#include <string>

#include "expected/expected.hpp"

namespace qm::optimizer {

struct UnpackedSource {
  std::filesystem::path model;           // what gltfpack reads: the source itself or a rewritten copy
  std::filesystem::path private_folder;  // empty when nothing was extracted
};

struct UnpackLimits {
  std::uint64_t entry_bytes = 512ULL * 1024 * 1024;
  std::uint64_t total_bytes = 2048ULL * 1024 * 1024;
};

// A GLB must pass the import's GLB check on its own (no files beside it). A ZIP must pass the import
// check as a whole; then only the files its model's buffer and image URIs name are inflated, as the
// check resolved them (CRC checked, each held to its declared size, the model's and their real
// bytes counted against the limits), each once under a flat numbered name that keeps its extension,
// into `work_folder`/kUnpackFolderName; the model, those URIs rewritten to the copies, is written
// beside that folder. So the work follows the bytes the model uses, and no entry's path makes a
// folder. In either model, data URIs are spelled as gltfpack reads them and images with the same
// bytes become one (textures follow), since gltfpack embeds a copy for every image; a bare GLB that
// needs neither is handed on as it is, otherwise its rewritten copy (other chunks unchanged) is
// written beside the folder too. The caller removes what was written with remove_unpacked_source
// when it is done with it.
inline constexpr const char* kUnpackFolderName = ".source-unpacked";
inline constexpr const char* kRewrittenGlbName = ".source-model.glb";
inline constexpr const char* kRewrittenGltfName = ".source-model.gltf";
Expected<UnpackedSource, std::string> unpack_source(const std::filesystem::path& source,
                                                    const std::filesystem::path& work_folder,
                                                    UnpackLimits limits = {});

// Removes whatever unpack_source wrote into `work_folder`.
void remove_unpacked_source(const std::filesystem::path& work_folder);

}  // namespace qm::optimizer
