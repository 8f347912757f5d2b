// Change files: one update of a project per file, named "<ULID>.kelp", kept
// in the project's changes/ and in any staging directory
// "changes.compacting.<ULID>/" of an unfinished compaction. They are
// replayed in the order of the ULIDs in their names.
//
// A change file is a regular file (links followed) whose name is UTF-8, ends
// in ".kelp" exactly and whose stem reads as a ULID in either case. Readers
// ignore everything else: temporary files "<name>.<ULID>.tmp", other names,
// subdirectories.
#ifndef KO_DB_DELTA_FILES_H_
#define KO_DB_DELTA_FILES_H_

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/ulid.h"
#include "src/error.h"

namespace ko {

// The ULID of a change file's name, or none when `file_name` does not name a
// change file.
std::optional<Ulid> change_file_ulid(std::string_view file_name);
// As above, and sets `*lower_case` (unless null) to the lower-case letters
// of the name's stem (bit i for character i) when it names a change file.
std::optional<Ulid> change_file_ulid(std::string_view file_name, uint32_t* lower_case);

// Appends the paths of the change files of `dir` to `out`, in listing order.
// A directory whose metadata cannot be read adds nothing and is no error.
// Error: "failed to read '{}'" (the directory) over the platform error of
// listing.
AppResult<void> collect_delta_files(const std::filesystem::path& dir,
                                    std::vector<std::filesystem::path>& out);

// The change files of a project: those of changes/, then those of every
// staging directory in listing order, then (when there is a staging
// directory) those new in changes/ since the first look, so a file a
// compaction moves meanwhile is listed at least once. Unsorted; see
// sort_delta_files.
AppResult<std::vector<std::filesystem::path>> list_delta_files(
    const std::filesystem::path& project_dir);

// True when `a` replays before `b`: by the ULID of the file stem as a 128-bit
// number, a path without one first.
bool compare_delta_files(const std::filesystem::path& a, const std::filesystem::path& b);

// Stable sort under compare_delta_files: for one ULID, a file of changes/
// stays before its copy in a staging directory.
void sort_delta_files(std::vector<std::filesystem::path>& files);

// A change file as the load finds it: its path and the ULID of its name,
// which with the name's lower-case letters spells the name again.
struct DeltaFile {
  std::string path;
  Ulid ulid;
  uint32_t lower_case = 0;  // the stem's lower-case letters, bit i for character i
  // The file name: what follows the last separator of `path`.
  std::string_view name() const {
    const void* slash = ::memrchr(path.data(), '/', path.size());
    if (slash == nullptr) return path;
    return std::string_view(path).substr(static_cast<const char*>(slash) - path.data() + 1);
  }
};

// The change files of a project in replay order: list_delta_files, then
// sort_delta_files, without a path object for each (a project may hold
// many thousand change files). Errors: those of list_delta_files.
AppResult<std::vector<DeltaFile>> sorted_delta_files(const std::filesystem::path& project_dir);

// Stable sort by ULID, as sort_delta_files sorts paths.
void sort_delta_files(std::vector<DeltaFile>& files);

// Where a listing of a project's change files stands: about to open a
// folder found there, that folder found gone as it was opened, past
// changes/, done.
enum class ListingStep { Opening, Vanished, ChangesListed, Listed };

// Test hook: `hook` is called at each step of every later listing (empty:
// none). For tests that move files between a listing's looks.
void set_listing_hook_for_testing(std::function<void(ListingStep)> hook);

// The path of a new change file of project `name`:
// <root>/projects/<name>/changes/<ULID>.kelp under a fresh ULID.
std::filesystem::path new_delta_file_path(const std::filesystem::path& root, std::string_view name);

// Writes `bytes` as a new change file <root>/projects/<name>/changes/<ULID>.kelp
// under a fresh ULID (creating changes/ when missing) and returns its path.
// Errors: those of write_atomic, unchanged.
AppResult<std::filesystem::path> write_delta_file(const std::filesystem::path& root,
                                                  std::string_view name, std::string_view bytes);

// Imports one change file's bytes into the caller's document; returns the
// document's error message when the import failed.
using ImportDelta =
    std::function<std::optional<std::string>(const std::filesystem::path&, std::string_view)>;

// Replays the change files of a project (list_delta_files, sort_delta_files)
// through `import`. A file that cannot be read ends the replay with "failed
// to read kelp delta '{}'" over the platform error, before any later file is
// read; a file that fails to import is reported on standard error as
// "warning: skipping unreadable delta '{}': {}" and passed over.
AppResult<void> replay_delta_files(const std::filesystem::path& project_dir,
                                   const ImportDelta& import);

}  // namespace ko

#endif  // KO_DB_DELTA_FILES_H_
