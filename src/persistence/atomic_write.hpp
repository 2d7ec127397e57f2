#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace qm::persistence {

// The steps of one atomic replace, in the order they run. A test names a step to make it fail.
enum class AtomicWriteStep {
  CreateFolder,    // the ".atomicwrite" folder beside the target
  CreateFile,      // "tmpfile.tmp" inside it
  Write,           // one write call of the buffer
  FlushFile,       // fsync of the temporary file
  Rename,          // the move onto the target
  FlushFolder,     // fsync of the target's folder, which makes the move durable
  FlushNewFolder,  // fsync of the folder holding a folder that the save created on the path
};

// Consulted before each step; a non-empty error makes that step fail with it. Production passes
// none. This is the seam through which the failure of every step is tested.
using AtomicWriteFault = std::function<std::error_code(AtomicWriteStep)>;

// Replaces `target` with `bytes` so that a reader (or a crash at any moment) sees either the
// whole previous file or the whole new one. Blocking: run it on the blocking pool. On failure the
// target is as it was, and the temporary folder is removed on every outcome.
// Without `exact_mode` the new file is 0644 under the umask (documents are shared-readable); with
// it the file gets exactly those permission bits whatever the umask (secrets ask for 0600).
std::error_code run_atomic_document_write(const std::filesystem::path& target, std::string_view bytes,
                                          const AtomicWriteFault& fault = {},
                                          std::optional<mode_t> exact_mode = std::nullopt);

// Whether `name` is that of the temporary folder run_atomic_document_write makes beside its target
// (".atomicwrite" and six letters or digits): what a crash during a write leaves.
bool is_atomic_write_folder_name(std::string_view name);

// Creates `folder` with every missing ancestor and flushes each new folder's entry into its parent,
// so that a document saved into it does not vanish with its folder after a power loss. Folders
// that exist already are not an error. Blocking.
std::error_code create_document_folders(const std::filesystem::path& folder,
                                        const AtomicWriteFault& fault = {});

}  // namespace qm::persistence
