#pragma once
// What a crash leaves behind: the temporary files and folders our own writers make beside their
// targets and remove again once the write ends. A process killed mid-write leaves them for good, so
// start-up removes them, before anything that could write again (the IFX watcher, the listeners)
// runs. Only our writers' exact names, as each writer's own matcher knows them, only where they
// write them: a user's file that merely looks alike stays.
//
//   remove_crash_leftovers(config.data_dir, config.ifx_path);   // with the data folder locked

#include <chrono>
#include <filesystem>
#include <optional>

namespace qm::host {

// Another service on another data folder may be saving beside a shared IFX file: a leftover there
// is one only once it has not changed for this long.
inline constexpr std::chrono::minutes kSharedFolderLeftoverAge{10};

// Removes, where present:
//   the atomic writer's temporary folders in the data folder, credentials/, each
//     workspaces/<project>/ and its template-customisations/, and the folder of the IFX file
//     (outside the data folder only those older than kSharedFolderLeftoverAge);
//   an import's download file and the HTTP client's temporary of it in imports/;
//   the temporary of attribution.json in each imports/<sha-256>/;
//   the optimisation cache's work folders in optimization-cache/.
// Best effort: what cannot be read or removed stays (it is tried again at the next start).
// Blocking: run it on the blocking pool, and only while holding the data folder's lock.
void remove_crash_leftovers(const std::filesystem::path& data_dir,
                            const std::optional<std::filesystem::path>& ifx_path);

}  // namespace qm::host
