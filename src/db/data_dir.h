// The data directory and every path inside it, and the names a project may
// have. Layout, relative to the data directory $HOME/.local/share/ko:
//
//   projects/<name>/base.kelp                       base snapshot
//   projects/<name>/changes/<ULID>.kelp             one update per saved change
//   projects/<name>/changes.compacting.<ULID>/      change files of a compaction
//   projects/<name>/.project.lock                   held by writers of the project
//   .creating.<ULID>/                               a project being built, locked
//                                                   by its creator until moved
//                                                   to projects/<name>
//   bindings.json                                   directory -> project name
//   .bindings.lock                                  held by writers of bindings.json
//   device_id                                       this machine's ULID, 26 chars
//   device_origin                                   which device_id file it is
//   device_place                                    where the data directory was
//                                                   when device_id was made
//   device_marks/<project id>                       counters issued per project
//                                                   (see device_history.h)
//
// Nothing here creates a directory; the writers create what they need.
#ifndef KO_DB_DATA_DIR_H_
#define KO_DB_DATA_DIR_H_

#include <filesystem>
#include <string_view>

#include "src/db/ulid.h"
#include "src/error.h"

namespace ko {

inline constexpr std::string_view kStagingPrefix = "changes.compacting.";
inline constexpr std::string_view kChangeFileSuffix = ".kelp";

// $HOME joined with ".local", "share", "ko". Fails with "HOME is not set"
// when HOME is unset or not UTF-8, "HOME is empty" when it is empty (which
// would put the data below whatever directory the command runs in).
AppResult<std::filesystem::path> data_dir();

// Succeeds when `name` can name a project: one plain path component under
// projects/. Errors: "project name cannot be empty"; "invalid project name
// '{}'" for a name holding "/" or "\", the names "." and "..", a name with a
// control character (below U+0020, U+007F to U+009F) or not UTF-8.
AppResult<void> validate_project_name(std::string_view name);

// Paths of the layout above. `root` is the data directory; `name` a
// validated project name.
std::filesystem::path projects_dir(const std::filesystem::path& root);
std::filesystem::path project_dir(const std::filesystem::path& root, std::string_view name);
std::filesystem::path base_snapshot_path(const std::filesystem::path& project_dir);
std::filesystem::path changes_dir(const std::filesystem::path& project_dir);
std::filesystem::path staging_dir(const std::filesystem::path& project_dir, const Ulid& id);
std::filesystem::path project_lock_path(const std::filesystem::path& project_dir);
std::filesystem::path bindings_path(const std::filesystem::path& root);
std::filesystem::path bindings_lock_path(const std::filesystem::path& root);
std::filesystem::path device_id_path(const std::filesystem::path& root);
std::filesystem::path device_origin_path(const std::filesystem::path& root);
std::filesystem::path device_place_path(const std::filesystem::path& root);
std::filesystem::path device_marks_dir(const std::filesystem::path& root);

// Whether the project directory holds its base snapshot, the mark of an
// initialized project. Error: "failed to read kelp snapshot '{}'" over the
// platform error when the lookup fails otherwise than on a missing file
// (a loop of links at base.kelp is not a missing project).
AppResult<bool> base_snapshot_present(const std::filesystem::path& project_dir);

}  // namespace ko

#endif  // KO_DB_DATA_DIR_H_
