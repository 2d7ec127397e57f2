#pragma once
// The machine's store of small secrets (a pairing token, a provider token): one file per
// credential target in a folder that only the service's user can enter.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "expected/expected.hpp"

namespace qm::platform {

struct CredentialFileError {
  enum class Action { Read, Write, Delete };
  Action action = Action::Read;
  std::error_code error;

  // "failed to read credential file: Permission denied (os error 13)"
  std::string display() const;
};

// One file per credential target in a folder (<data folder>/credentials), the file name the target
// percent-encoded outside [A-Za-z0-9._-] (a leading "." too, so no target names "." or ".." or
// the atomic replace's hidden folders); folder 0700 and files 0600 whatever the umask; no symbolic
// link is followed, only regular files are read, and a credential holds at most 64 KiB. Writes go
// through the document store's atomic replace, so a reader or a crash sees the old or the new
// bytes, never a mix. Blocking calls: run them on the blocking pool.
class CredentialFiles {
 public:
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  explicit CredentialFiles(std::filesystem::path folder);

  // The stored bytes, or none when the file or its folder is missing.
  Expected<std::optional<std::string>, CredentialFileError> read(std::string_view target) const;
  Expected<void, CredentialFileError> write(std::string_view target, std::string_view blob) const;
  // Removing what is not there succeeds.
  Expected<void, CredentialFileError> remove(std::string_view target) const;

  const std::filesystem::path& folder() const { return folder_; }
  // The file that holds `target` (an empty target has none: its calls fail with EINVAL).
  std::filesystem::path file_for(std::string_view target) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace qm::platform
