#include "persistence/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

namespace qm::persistence {
namespace {

// The one failure of the replace that the operating system does not name: a write that accepts
// no bytes at all would otherwise loop for ever.
class AtomicWriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "atomic write"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

const std::error_category& atomic_write_category() {
  static const AtomicWriteCategory category;
  return category;
}

std::error_code last_error() { return {errno, std::system_category()}; }

constexpr std::string_view kTemporaryPrefix = ".atomicwrite";
constexpr std::string_view kSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 6;

std::string random_suffix() {
  static constexpr std::string_view alphabet = kSuffixAlphabet;
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string suffix(kSuffixLength, ' ');
  for (char& c : suffix) c = alphabet[pick(engine)];
  return suffix;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code flush_folder(const std::filesystem::path& folder) {
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return last_error();
  if (::fsync(dir.get()) != 0) return last_error();
  return dir.close();
}

// What stood at the target before the move, so that a move that cannot be made durable can be
// taken back and the failed save leaves the previous document in place.
enum class Previous { Missing, Kept, Unknown };

class Replace {
 public:
  Replace(const std::filesystem::path& target, const std::filesystem::path& folder,
          const std::filesystem::path& temp_folder, const AtomicWriteFault& fault,
          std::optional<mode_t> exact_mode)
      : target_(target), folder_(folder), temp_folder_(temp_folder), fault_(fault), exact_mode_(exact_mode) {}

  std::error_code run(std::string_view bytes) {
    const auto temp_file = temp_folder_ / "tmpfile.tmp";
    if (auto ec = step(AtomicWriteStep::CreateFile)) return ec;
    FileDescriptor file(::open(temp_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                               exact_mode_ ? *exact_mode_ & 0600 : 0644));
    if (file.get() < 0) return last_error();
    // Created no wider than owner-only, then set exactly: the umask neither opens nor closes it.
    if (exact_mode_ && ::fchmod(file.get(), *exact_mode_) != 0) return last_error();

    while (!bytes.empty()) {
      if (auto ec = step(AtomicWriteStep::Write)) return ec;
      const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (written == 0) return {1, atomic_write_category()};
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }

    if (auto ec = step(AtomicWriteStep::FlushFile)) return ec;
    if (::fsync(file.get()) != 0) return last_error();
    if (auto ec = file.close()) return ec;

    const auto previous_copy = temp_folder_ / "previous.tmp";
    Previous previous = Previous::Kept;
    if (::link(target_.c_str(), previous_copy.c_str()) != 0) {
      previous = errno == ENOENT ? Previous::Missing : Previous::Unknown;
    }

    if (auto ec = step(AtomicWriteStep::Rename)) return ec;
    if (::rename(temp_file.c_str(), target_.c_str()) != 0) return last_error();

    std::error_code flushed = step(AtomicWriteStep::FlushFolder);
    if (!flushed) flushed = flush_folder(folder_);
    if (flushed) {
      // The move is not known to be on the disk, so the save is reported as failed; put the
      // previous document back so that what the caller keeps and what the file holds agree.
      if (previous == Previous::Kept) {
        ::rename(previous_copy.c_str(), target_.c_str());
      } else if (previous == Previous::Missing) {
        ::unlink(target_.c_str());
      }
      (void)flush_folder(folder_);
    }
    return flushed;
  }

 private:
  std::error_code step(AtomicWriteStep which) const { return fault_ ? fault_(which) : std::error_code{}; }

  const std::filesystem::path& target_;
  const std::filesystem::path& folder_;
  const std::filesystem::path& temp_folder_;
  const AtomicWriteFault& fault_;
  std::optional<mode_t> exact_mode_;
};

}  // namespace

std::error_code create_document_folders(const std::filesystem::path& folder, const AtomicWriteFault& fault) {
  // The folders missing now, innermost first; each is flushed into its parent once created.
  std::vector<std::filesystem::path> missing;
  std::error_code probe;
  for (std::filesystem::path at = folder; !at.empty() && !std::filesystem::exists(at, probe);
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return error;
  for (auto created = missing.rbegin(); created != missing.rend(); ++created) {
    std::filesystem::path parent = created->parent_path();
    if (parent.empty()) parent = ".";
    if (fault) {
      if (auto ec = fault(AtomicWriteStep::FlushNewFolder)) return ec;
    }
    if (auto ec = flush_folder(parent)) return ec;
  }
  return {};
}

bool is_atomic_write_folder_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  return name.size() == kSuffixLength && name.find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

std::error_code run_atomic_document_write(const std::filesystem::path& target, std::string_view bytes,
                                          const AtomicWriteFault& fault, std::optional<mode_t> exact_mode) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  std::filesystem::path temp_folder;
  for (;;) {
    if (fault) {
      if (auto ec = fault(AtomicWriteStep::CreateFolder)) return ec;
    }
    temp_folder = folder / (std::string(kTemporaryPrefix) + random_suffix());
    if (::mkdir(temp_folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return last_error();
  }

  std::error_code ignored;
  try {
    const std::error_code result = Replace(target, folder, temp_folder, fault, exact_mode).run(bytes);
    std::filesystem::remove_all(temp_folder, ignored);
    return result;
  } catch (...) {
    std::filesystem::remove_all(temp_folder, ignored);
    throw;
  }
}

}  // namespace qm::persistence
