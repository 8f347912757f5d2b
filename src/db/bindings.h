// Directory bindings: bindings.json in the data directory maps the canonical
// path of a working directory to the project that commands run there use.
//
// bindings.json as written (two-space indentation, no line end at the end):
//
//   {
//     "bindings": {
//       "/home/me/app": "app",
//       "/home/me/site": "web"
//     }
//   }
//
// and, with no bindings, the second line reads   "bindings": {}
// Keys come in ascending byte order; strings use the standard JSON escapes.
// Reading takes any JSON object: a missing "bindings" is no bindings, other
// members are ignored, a repeated "bindings" is an error.
//
// Every read-modify-write of the file runs under the bindings lock
// (file_lock.h), so two commands binding at once both keep their change.
#ifndef KO_DB_BINDINGS_H_
#define KO_DB_BINDINGS_H_

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/file_lock.h"
#include "src/error.h"

namespace ko {

struct BindingsFile {
  std::map<std::string, std::string> bindings;  // canonical directory -> project name
};

// The JSON text of `file` in the form drawn above.
std::string format_bindings(const BindingsFile& file);
// Reads the JSON text of a bindings file; the error is the JSON reader's.
AppResult<BindingsFile> parse_bindings(std::string_view text);

// The bindings of the data directory `root`; none when bindings.json is
// missing. Errors: "failed reading bindings from '{}'", "invalid bindings
// file '{}'".
AppResult<BindingsFile> load_bindings(const std::filesystem::path& root);
// Writes bindings.json with write_atomic. Caller holds the bindings lock.
AppResult<void> save_bindings(const std::filesystem::path& root, const BindingsFile& file);

// The canonical form of `dir` (absolute, links resolved) as a binding key;
// bytes that are not UTF-8 become U+FFFD. Error: "failed to canonicalize
// '{}'" (the directory as given) over the platform error.
AppResult<std::string> canonical_dir_key(const std::filesystem::path& dir);

// Binds the canonical `key` to `name` under the held bindings lock (the sync
// bootstrap holds the lock while it creates the project and binds).
AppResult<void> set_binding_locked(const FileLock& held, const std::filesystem::path& root,
                                   const std::string& key, const std::string& name);

// Binds `dir` to project `name` whether or not the project exists, replacing
// an earlier binding of the same directory.
AppResult<void> bind_directory(const std::filesystem::path& dir, std::string_view name);

// bind_directory for an existing project; else "project '{}' not found. Run
// 'ko project list' to list known projects".
AppResult<void> bind_project(const std::filesystem::path& dir, std::string_view name);

// Removes the binding of exactly `dir` and returns its canonical key. Error:
// "path '{}' is not bound to any project" (the canonical path).
AppResult<std::string> unbind_directory(const std::filesystem::path& dir);

// Removes the project's directory with all its files (symbolic links inside
// are removed, never followed) and every binding naming it. Errors: "project
// '{}' not found" (no base.kelp), "failed to remove project directory '{}'".
AppResult<void> delete_project(std::string_view name);

// Names of the initialized projects of `root` (directories under projects/
// holding a base.kelp), ascending in byte order. Error: "failed to read
// '{}'" (projects/) over the platform error of listing.
AppResult<std::vector<std::string>> list_projects(const std::filesystem::path& root);

}  // namespace ko

#endif  // KO_DB_BINDINGS_H_
