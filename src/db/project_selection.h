// Project selection: which project a command works on. KO_PROJECT (set by
// --project) wins; else the binding of the current directory or of its
// nearest bound ancestor, by whole path components (a binding of /a/app
// selects in /a/app/src, never in /a/apple); else none.
#ifndef KO_DB_PROJECT_SELECTION_H_
#define KO_DB_PROJECT_SELECTION_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace ko {

inline constexpr const char* kNoProjectSelected =
    "no project selected. Use --project/KO_PROJECT, run 'ko project bind <name>', or run 'ko "
    "project init <name>'";

// The components of a path text: "/" for the root, then the names and ".."
// entries; repeated separators and inner "." entries are dropped, a leading
// "." of a relative path is kept. Views into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// The project selected for `dir` under the data directory `root`. When
// `ko_project` is given it is validated and returned, and nothing else is
// looked at. Otherwise the longest bound ancestor of the canonical `dir` wins
// (on equal length the first in key order). Errors: those of
// validate_project_name, "failed to canonicalize '{}'", those of
// load_bindings.
AppResult<std::optional<std::string>> resolve_project_name(
    const std::filesystem::path& dir, const std::filesystem::path& root,
    std::optional<std::string_view> ko_project);

// The value of KO_PROJECT; unset or not UTF-8 gives none, empty is a value.
std::optional<std::string> ko_project_env();

struct ProjectSelection {
  std::filesystem::path root;       // the data directory
  std::optional<std::string> name;  // the selected project, if any
};

// data_dir(), KO_PROJECT and resolve_project_name for `dir`: the first
// steps of opening the selected project.
AppResult<ProjectSelection> select_project(const std::filesystem::path& dir);

}  // namespace ko

#endif  // KO_DB_PROJECT_SELECTION_H_
