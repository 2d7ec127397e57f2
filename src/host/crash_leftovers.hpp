#pragma once
// What a crash leaves behind: the temporary files and folders our own writers make beside their
// targets and remove again once the write ends. A process killed mid-write leaves them for good, so
// start-up removes them, before anything that could write again (the IFX watcher, the listeners)
// runs. Only our writers' exact names, only where they write them: a user's file that merely looks
// alike stays.
//
//   remove_crash_leftovers(config.data_dir, config.ifx_path);

#include <filesystem>
#include <optional>

namespace qm::host {

// Removes, where present:
//   ".atomicwrite" + 6 letters or digits (folders of a document's atomic replace) in the data
//     folder, credentials/, each workspaces/<project>/ and its template-customisations/, and the
//     folder of the IFX file (beside it and its backup);
//   ".download-<job id>" and its ".XXXXXX" temporary (files) in imports/;
//   "attribution.json.XXXXXX" (files) in each imports/<sha-256>/;
//   ".tmp-<cache key>-<uuid>" (folders) in optimization-cache/.
// Best effort: what cannot be read or removed stays (it is tried again at the next start).
// Blocking: run it on the blocking pool.
void remove_crash_leftovers(const std::filesystem::path& data_dir,
                            const std::optional<std::filesystem::path>& ifx_path);

}  // namespace qm::host
