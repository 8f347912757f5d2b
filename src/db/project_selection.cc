/*
 * Finds the project for a directory by comparing paths component by component, not as raw text.
 * select_project passes the data directory and the environment value to resolve_project_name,
 * which reads the bindings only when no value was given. Finding no project is a success with an
 * empty name, left to the caller to judge.
 */
#include "src/db/project_selection.h"

#include <algorithm>
#include <cstdlib>

#include "kelp/base/utf8.h"
#include "src/db/bindings.h"
#include "src/db/data_dir.h"

namespace ko {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  // Only a path without a leading slash may keep a first ".": "./a/./b" gives ".", "a", "b", while
  // "/./a" gives "/", "a".
  bool first = out.empty();
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || first)) out.push_back(part);
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return out;
}

AppResult<std::optional<std::string>> resolve_project_name(
    const std::filesystem::path& dir, const std::filesystem::path& root,
    std::optional<std::string_view> ko_project) {
  if (ko_project) {
    KELP_TRY(validate_project_name(*ko_project));
    return std::optional<std::string>(std::string(*ko_project));
  }
  auto key = canonical_dir_key(dir);
  if (!key.ok()) return std::move(key).error();
  auto file = load_bindings(root);
  if (!file.ok()) return std::move(file).error();
  std::vector<std::string_view> here = path_components(*key);
  const std::string* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [bound, name] : file->bindings) {
    std::vector<std::string_view> parts = path_components(bound);
    // The size test must come first: std::equal reads parts.size() entries of here and would run
    // past its end for a deeper bound path.
    if (parts.size() > here.size() || !std::equal(parts.begin(), parts.end(), here.begin())) {
      continue;
    }
    // For /a/b, a binding of / counts 1 component and one of /a counts 2, so /a wins in either
    // order.
    if (best == nullptr || parts.size() > best_len) {
      best = &name;
      best_len = parts.size();
    }
  }
  if (best == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(*best);
}

std::optional<std::string> ko_project_env() {
  const char* v = std::getenv("KO_PROJECT");
  // Text that is not UTF-8 counts as unset, so selection falls back to the bindings instead of
  // failing.
  if (v == nullptr || !kelp::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

AppResult<ProjectSelection> select_project(const std::filesystem::path& dir) {
  auto root = data_dir();
  if (!root.ok()) return std::move(root).error();
  std::optional<std::string> env = ko_project_env();
  auto name =
      resolve_project_name(dir, *root, env ? std::optional<std::string_view>(*env) : std::nullopt);
  if (!name.ok()) return std::move(name).error();
  return ProjectSelection{std::move(*root), std::move(*name)};
}

}  // namespace ko
