#pragma once
// The first pass: the Debian gltfpack, run as a plain child of this program.

#include <filesystem>
#include <string>

#include "expected/expected.hpp"

namespace qm::optimizer {

// Absolute, so neither PATH nor the working folder chooses what runs.
inline constexpr const char* kGltfpackPath = "/usr/bin/gltfpack";

// Runs `program -i input -o output -noq` and waits for it. The child stays in this program's process
// group (so the service's kill of the group reaches it), gets the null device for standard input
// and output, keeps standard error, and inherits no other descriptor. Positions stay floats and
// buffers plain (-noq, no -c/-cc): the level-of-detail pass reads them directly.
Expected<void, std::string> run_gltfpack(const std::filesystem::path& program,
                                         const std::filesystem::path& input,
                                         const std::filesystem::path& output);

}  // namespace qm::optimizer
