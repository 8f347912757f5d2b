#include "src/db/delta_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "src/db/data_dir.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"
#include "kelp/base/utf8.h"

namespace ko {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The ULID of the stem (the name without its last extension), as the sort
// key of a path.
std::optional<Ulid> stem_ulid(const fs::path& p) {
  std::string stem = p.stem().string();
  auto r = parse_ulid(stem);
  if (!r.ok()) return std::nullopt;
  return *r;
}

bool is_regular_followed(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_followed(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<Ulid> change_file_ulid(std::string_view name) {
  if (!ends_with(name, kChangeFileSuffix)) return std::nullopt;
  auto r = parse_ulid(name.substr(0, name.size() - kChangeFileSuffix.size()));
  if (!r.ok()) return std::nullopt;
  return *r;
}

AppResult<void> collect_delta_files(const fs::path& dir, std::vector<fs::path>& out) {
  if (!path_exists(dir)) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return os_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (change_file_ulid(name) && is_regular_followed(p)) out.push_back(p);
  }
  if (ec) return os_error(ec);
  return {};
}

AppResult<std::vector<fs::path>> list_delta_files(const fs::path& project) {
  std::vector<fs::path> out;
  KELP_TRY(collect_delta_files(changes_dir(project), out));
  std::error_code ec;
  fs::directory_iterator it(project, ec);
  if (ec) return os_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.starts_with(kStagingPrefix) && kelp::is_valid_utf8(name) && is_dir_followed(p)) {
      KELP_TRY(collect_delta_files(p, out));
    }
  }
  if (ec) return os_error(ec);
  return out;
}

bool compare_delta_files(const fs::path& a, const fs::path& b) {
  return stem_ulid(a) < stem_ulid(b);  // none sorts before every value
}

void sort_delta_files(std::vector<fs::path>& files) {
  // Parse each key once rather than at every comparison.
  std::vector<std::pair<std::optional<Ulid>, std::size_t>> keys;
  keys.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) keys.emplace_back(stem_ulid(files[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<fs::path> sorted;
  sorted.reserve(files.size());
  for (const auto& k : keys) sorted.push_back(std::move(files[k.second]));
  files = std::move(sorted);
}

AppResult<fs::path> write_delta_file(const fs::path& root, std::string_view name,
                                     std::string_view bytes) {
  fs::path path = changes_dir(project_dir(root, name)) /
                  (new_ulid().to_string() + std::string(kChangeFileSuffix));
  KELP_TRY(write_atomic(path, bytes));
  return path;
}

AppResult<void> replay_delta_files(const fs::path& project, const ImportDelta& import) {
  auto files = list_delta_files(project);
  if (!files.ok()) return std::move(files).error();
  sort_delta_files(*files);
  for (const fs::path& path : *files) {
    auto bytes = read_file(path);
    if (!bytes.ok()) {
      return std::move(bytes).error().context("failed to read kelp delta '" + path.string() + "'");
    }
    if (std::optional<std::string> err = import(path, *bytes)) {
      std::string line = "warning: skipping unreadable delta '" + path.string() + "': " + *err + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return {};
}

}  // namespace ko
