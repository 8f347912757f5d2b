// The file steps of compacting a project, around the document work (import
// the staged change files, export a snapshot, write base.kelp) that the
// project store does in between:
//
//   stage_changes:       changes/ --rename--> changes.compacting.<ULID>/
//                        then a fresh, empty changes/
//   ... replay_delta_files, export, write_atomic(base.kelp) ...
//   remove_staging_dirs: every changes.compacting.* directory removed
//
// Until base.kelp holds everything, every change file is in changes/ or in
// a staging directory, and opening reads both, so a stop at any step loses
// nothing.
#ifndef KO_DB_COMPACTION_FILES_H_
#define KO_DB_COMPACTION_FILES_H_

#include <cstdint>
#include <filesystem>

#include "src/error.h"

namespace ko {

// Moves changes/ (when present) to a fresh staging directory and creates a
// new, empty changes/. Errors: "failed to rename '{}' to '{}'", "failed to
// create fresh changes/", each over the platform error.
AppResult<void> stage_changes(const std::filesystem::path& project_dir);

// Removes every staging directory of the project, older ones included, and
// returns how many regular files (links followed) they held. Errors: "failed
// to read project dir '{}'", "failed to read '{}'", "failed to remove
// compacting dir '{}'"; the directories not yet removed stay for the next
// compaction.
AppResult<uint64_t> remove_staging_dirs(const std::filesystem::path& project_dir);

}  // namespace ko

#endif  // KO_DB_COMPACTION_FILES_H_
