#include "platform/credential_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "persistence/atomic_write.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"

namespace qm::platform {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::error_code os_error(int code) { return {code, std::system_category()}; }
std::error_code last_error() { return os_error(errno); }

bool is_plain_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string encode_target(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (is_plain_name_byte(c) && !(i == 0 && c == '.')) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('%');
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 0x0F]);
    }
  }
  return name;
}

Unexpected<CredentialFileError> failure(CredentialFileError::Action action, std::error_code error) {
  return Unexpected(CredentialFileError{action, error});
}

// The folder must be a real folder: a symbolic link put in its place could send secrets elsewhere.
// Missing is reported as ENOENT.
std::error_code check_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return last_error();
  if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
  return {};
}

std::error_code flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  const int flushed = ::fsync(fd);
  const std::error_code error = flushed != 0 ? last_error() : std::error_code{};
  ::close(fd);
  return error;
}

std::error_code prepare_folder(const std::filesystem::path& folder) {
  std::filesystem::path parent = folder.parent_path();
  if (parent.empty()) parent = ".";
  if (auto error = persistence::create_document_folders(parent)) return error;
  if (::mkdir(folder.c_str(), kFolderMode) == 0) {
    if (auto error = flush_folder(parent)) return error;
  } else if (errno != EEXIST) {
    return last_error();
  }
  if (auto error = check_folder(folder)) return error;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return last_error();
  // Set exactly, whatever the umask made of the mkdir or whoever widened it since.
  if ((info.st_mode & 07777) != kFolderMode && ::chmod(folder.c_str(), kFolderMode) != 0) return last_error();
  return {};
}

}  // namespace

std::string CredentialFileError::display() const {
  std::string_view verb = "read";
  if (action == Action::Write) verb = "write";
  if (action == Action::Delete) verb = "delete";
  return "failed to " + std::string(verb) + " credential file: " + OsError::from(error).display();
}

CredentialFiles::CredentialFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path CredentialFiles::file_for(std::string_view target) const {
  return folder_ / encode_target(target);
}

Expected<std::optional<std::string>, CredentialFileError> CredentialFiles::read(
    std::string_view target) const {
  using Action = CredentialFileError::Action;
  if (target.empty()) return failure(Action::Read, os_error(EINVAL));
  if (auto error = check_folder(folder_)) {
    if (error.value() == ENOENT) return std::optional<std::string>{};
    return failure(Action::Read, error);
  }
  auto bytes = read_regular_file(
      file_for(target),
      RegularFileLimits{.follow_symlink = false, .regular_only = true, .max_bytes = kMaxBytes});
  if (!bytes) {
    if (bytes.error().value() == ENOENT) return std::optional<std::string>{};
    return failure(Action::Read, bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Expected<void, CredentialFileError> CredentialFiles::write(std::string_view target,
                                                           std::string_view blob) const {
  using Action = CredentialFileError::Action;
  if (target.empty()) return failure(Action::Write, os_error(EINVAL));
  if (blob.size() > kMaxBytes) return failure(Action::Write, os_error(EFBIG));
  if (auto error = prepare_folder(folder_)) return failure(Action::Write, error);
  if (auto error = persistence::run_atomic_document_write(file_for(target), blob, {}, kFileMode)) {
    return failure(Action::Write, error);
  }
  return {};
}

Expected<void, CredentialFileError> CredentialFiles::remove(std::string_view target) const {
  using Action = CredentialFileError::Action;
  if (target.empty()) return failure(Action::Delete, os_error(EINVAL));
  if (auto error = check_folder(folder_)) {
    if (error.value() == ENOENT) return {};
    return failure(Action::Delete, error);
  }
  if (::unlink(file_for(target).c_str()) != 0) {
    if (errno == ENOENT) return {};
    return failure(Action::Delete, last_error());
  }
  // The removal is durable before it is reported: a token the operator withdrew must not return.
  if (auto error = flush_folder(folder_)) return failure(Action::Delete, error);
  return {};
}

}  // namespace qm::platform
