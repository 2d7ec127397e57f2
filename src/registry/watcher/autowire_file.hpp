#pragma once
// The file step of one watcher pass: read the experience file, wire its missing button triggers
// and, when something was wired, write the backup and the new file. Blocking: run it on the pool.
//
// The author's file is never damaged: nothing is written unless the file was settled (two equal
// readings) and is still exactly that file before the backup and before the rename, and unless the
// new text reads with the button parser and lists the expected buttons.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "expected/expected.hpp"
#include "registry/autowire/autowire.hpp"
#include "registry/ifx_error.hpp"
#include "registry/watcher/ifx_fingerprint.hpp"

namespace qm::registry {

struct AutowireFileReport {
  // Without a bridge, self-closing button assets are left out: no trigger could go into them.
  std::uint64_t eligible_buttons = 0;
  std::uint64_t wired_buttons = 0;  // 0 unless the file was rewritten
  bool bridge_found = false;
  bool ifx_rewritten = false;
  // Buttons the wiring left alone for their shape, so the author can be told why they stay silent.
  std::vector<SkippedButton> skipped_buttons;
  // Wiring was due but the file moved (or never settled): nothing was written, so a later pass
  // must try again.
  bool skipped = false;
  // Taken right after the rename when the file was rewritten.
  std::optional<IfxFingerprint> fingerprint_after_rewrite;
};

class AutowireFileError {
 public:
  struct Io {
    std::error_code error;
  };
  struct Decode {
    IfxDecodeError error;
  };
  struct WriteTask {
    std::string failure;
  };
  // The wired text did not read back as the expected buttons: the parser's message.
  struct Verify {
    std::string message;
  };

  template <class Variant>
  AutowireFileError(Variant variant) : variant_(std::move(variant)) {}  // NOLINT: each case converts

  // "IFX read/write failed: " + the system's text; the decode message; "IFX atomic write task
  // failed: " + the failure; the parser's message.
  std::string display() const;
  const std::variant<Io, Decode, WriteTask, Verify>& variant() const { return variant_; }

 private:
  std::variant<Io, Decode, WriteTask, Verify> variant_;
};

// Test seams; production passes none.
struct AutowireFileHooks {
  // Runs after the file was read, before anything else is checked or written.
  std::function<void()> after_read;
  // Consulted before each write of the backup (`backup` true) and of the file; an error fails it.
  std::function<std::error_code(bool backup)> before_write;
};

// `settled`: the reading the settling wait ended on when it saw two equal readings in a row, none
// when it gave up; without it nothing is written.
Expected<AutowireFileReport, AutowireFileError> run_autowire_file_step(
    const std::filesystem::path& ifx_path, const std::optional<IfxFingerprint>& settled,
    const IfxFingerprintReader& read_fingerprint, const AutowireFileHooks& hooks = {});

// The IFX path with ".quillmere.bak" appended to the whole path.
std::filesystem::path ifx_backup_path(const std::filesystem::path& ifx_path);

}  // namespace qm::registry
