#include "registry/watcher/autowire_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "persistence/atomic_write.hpp"
#include "persistence/document_error.hpp"
#include "platform/regular_file.hpp"
#include "registry/autowire/autowire.hpp"
#include "registry/ifx_text.hpp"

namespace qm::registry {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The file's permission bits, and whether the service may write it: an author who made the file
// read-only keeps it so, even from a process the system would let replace it.
Expected<mode_t, std::error_code> writable_file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Unexpected(last_error());
  if (::access(path.c_str(), W_OK) != 0) return Unexpected(last_error());
  if ((info.st_mode & 0222) == 0) return Unexpected(std::error_code(EACCES, std::generic_category()));
  return info.st_mode & 07777;
}

}  // namespace

std::string AutowireFileError::display() const {
  struct Visitor {
    std::string operator()(const Io& failed) const {
      return "IFX read/write failed: " + persistence::io_error_display(failed.error);
    }
    std::string operator()(const Decode& failed) const { return std::string(message(failed.error)); }
    std::string operator()(const WriteTask& failed) const {
      return "IFX atomic write task failed: " + failed.failure;
    }
    std::string operator()(const Verify& failed) const { return failed.message; }
  };
  return std::visit(Visitor{}, variant_);
}

std::filesystem::path ifx_backup_path(const std::filesystem::path& ifx_path) {
  std::filesystem::path backup = ifx_path;
  backup += ".quillmere.bak";
  return backup;
}

Expected<AutowireFileReport, AutowireFileError> run_autowire_file_step(
    const std::filesystem::path& ifx_path, const std::optional<IfxFingerprint>& settled,
    const IfxFingerprintReader& read_fingerprint, const AutowireFileHooks& hooks) {
  auto bytes = platform::read_regular_file(ifx_path);
  if (!bytes) return Unexpected(AutowireFileError(AutowireFileError::Io{bytes.error()}));
  if (hooks.after_read) hooks.after_read();
  auto decoded = decode_ifx_text(*bytes);
  if (!decoded) return Unexpected(AutowireFileError(AutowireFileError::Decode{decoded.error()}));

  AutowireFileReport report;
  const std::optional<std::string> bridge = find_bridge_name_id(decoded->text);
  AutowireOutcome outcome = autowire_ifx_buttons(decoded->text, bridge.value_or(""));
  report.eligible_buttons =
      bridge ? outcome.eligible_buttons : outcome.eligible_buttons - outcome.self_closing_buttons;
  report.bridge_found = bridge.has_value();
  report.skipped_buttons = std::move(outcome.skipped_buttons);
  if (!bridge || outcome.wired_buttons == 0) return report;

  auto verified = verify_autowired_text(decoded->text, outcome);
  if (!verified) return Unexpected(AutowireFileError(AutowireFileError::Verify{std::move(verified).error()}));

  // Still the file the settling wait saw, byte count included? A save that landed since must win.
  auto still_settled = [&]() -> Expected<bool, std::error_code> {
    if (!settled || settled->length != bytes->size()) return false;
    auto now = read_fingerprint(ifx_path);
    if (!now) return Unexpected(now.error());
    return *now == *settled;
  };
  auto skip = [&report]() -> Expected<AutowireFileReport, AutowireFileError> {
    report.skipped = true;
    return report;
  };

  auto mode = writable_file_mode(ifx_path);
  if (!mode) return Unexpected(AutowireFileError(AutowireFileError::Io{mode.error()}));

  auto before_backup = still_settled();
  if (!before_backup) return Unexpected(AutowireFileError(AutowireFileError::Io{before_backup.error()}));
  if (!*before_backup) return skip();
  if (hooks.before_write) {
    if (auto refused = hooks.before_write(true))
      return Unexpected(AutowireFileError(AutowireFileError::Io{refused}));
  }
  if (auto failed = persistence::run_atomic_document_write(ifx_backup_path(ifx_path), *bytes, {}, *mode)) {
    return Unexpected(AutowireFileError(AutowireFileError::Io{failed}));
  }

  const std::string new_bytes = encode_ifx_text(outcome.text, decoded->encoding);
  if (hooks.before_write) {
    if (auto refused = hooks.before_write(false))
      return Unexpected(AutowireFileError(AutowireFileError::Io{refused}));
  }
  // The last look before the new file takes the old one's place.
  bool moved = false;
  std::error_code look_failed;
  auto check_before_rename = [&](persistence::AtomicWriteStep step) -> std::error_code {
    if (step != persistence::AtomicWriteStep::Rename) return {};
    auto unchanged = still_settled();
    if (!unchanged) return look_failed = unchanged.error();
    if (*unchanged) return {};
    moved = true;
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  };
  if (auto failed = persistence::run_atomic_document_write(ifx_path, new_bytes, check_before_rename, *mode)) {
    if (moved) return skip();
    return Unexpected(AutowireFileError(AutowireFileError::Io{look_failed ? look_failed : failed}));
  }

  report.wired_buttons = outcome.wired_buttons;
  report.ifx_rewritten = true;
  if (auto after = read_fingerprint(ifx_path)) report.fingerprint_after_rewrite = *after;
  return report;
}

}  // namespace qm::registry
