#pragma once
// What the IFX watcher compares to notice that the experience file changed: its length and its
// last-write time to the nanosecond, read from the file's metadata without opening it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "expected/expected.hpp"

namespace qm::registry {

struct IfxFingerprint {
  std::uint64_t length = 0;
  std::optional<std::int64_t> modified_ns;  // since the epoch

  friend bool operator==(const IfxFingerprint&, const IfxFingerprint&) = default;
};

// Blocking (one stat). A missing or unreadable path is an error.
Expected<IfxFingerprint, std::error_code> read_ifx_fingerprint(const std::filesystem::path& path);

// The watcher reads fingerprints through this, so tests can script what it sees.
using IfxFingerprintReader =
    std::function<Expected<IfxFingerprint, std::error_code>(const std::filesystem::path&)>;

}  // namespace qm::registry
