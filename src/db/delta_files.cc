#include "src/db/delta_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <unordered_set>

#include "kelp/base/utf8.h"
#include "src/db/data_dir.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"

namespace ko {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The file name of `p`: what follows its last separator.
std::string_view file_name_of(const fs::path& p) {
  std::string_view s = p.native();
  size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// The ULID of the stem (the name without its last extension), as the sort
// key of a path; read in place, as fs::path::stem() cuts it.
std::optional<Ulid> stem_ulid(const fs::path& p) {
  std::string_view name = file_name_of(p);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name != "..") name = name.substr(0, dot);
  auto r = parse_ulid(name);
  if (!r.ok()) return std::nullopt;
  return *r;
}

enum class EntryKind { Regular, Directory, Other };

// What the entry `e` of `dir` is, links followed: its own type when the
// file system tells one, else stat's.
EntryKind entry_kind(const fs::path& dir, const dirent& e) {
  switch (e.d_type) {
    case DT_REG: return EntryKind::Regular;
    case DT_DIR: return EntryKind::Directory;
    case DT_LNK:
    case DT_UNKNOWN: {
      struct stat st;
      if (::stat((dir / e.d_name).c_str(), &st) != 0) return EntryKind::Other;
      if (S_ISREG(st.st_mode)) return EntryKind::Regular;
      if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
      return EntryKind::Other;
    }
    default: return EntryKind::Other;
  }
}

// Calls `each(name, kind)` for every entry of `dir` but "." and "..", in
// listing order; `kind()` tells the entry's kind (a stat only where the
// listing does not). Error: "failed to read '{}'" (the directory) over
// the platform error of opening or reading it. With `vanished`, a folder
// that is not there when it is opened lists nothing and sets it instead.
// (readdir, not fs::directory_iterator: a project may hold many thousand
// change files.)
template <class Each>
AppResult<void> for_each_entry(const fs::path& dir, Each&& each, bool* vanished = nullptr) {
  auto failed = [&](int err) {
    return os_error(err).context("failed to read '" + dir.string() + "'");
  };
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT && vanished != nullptr) {
      *vanished = true;
      return {};
    }
    return failed(errno);
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    each(name, [&] { return entry_kind(dir, *e); });
  }
  ::closedir(d);
  if (err != 0) return failed(err);
  return {};
}

}  // namespace

std::optional<Ulid> change_file_ulid(std::string_view name) {
  return change_file_ulid(name, nullptr);
}

std::optional<Ulid> change_file_ulid(std::string_view name, uint32_t* lower_case) {
  if (!ends_with(name, kChangeFileSuffix)) return std::nullopt;
  return read_ulid(name.substr(0, name.size() - kChangeFileSuffix.size()), lower_case);
}

namespace {

std::function<void(ListingStep)>& listing_hook() {
  static std::function<void(ListingStep)> hook;
  return hook;
}

void at_step(ListingStep step) {
  if (listing_hook()) listing_hook()(step);
}

// Appends the change files of `dir` to `out`, in listing order. A folder
// that vanishes before it is opened lists nothing, whatever is made under
// its name right after: a compaction moved it into a staging directory,
// which the listing reads next, or removed one after writing the
// base.kelp a load takes again.
AppResult<void> collect_into(const fs::path& dir, std::vector<DeltaFile>& out) {
  if (!path_exists(dir)) return {};
  at_step(ListingStep::Opening);
  const std::string& prefix = dir.native();
  bool vanished = false;
  auto listed = for_each_entry(
      dir,
      [&](std::string_view name, const auto& kind) {
        uint32_t lower_case = 0;
        std::optional<Ulid> ulid = change_file_ulid(name, &lower_case);
        if (!ulid || kind() != EntryKind::Regular) return;
        std::string path;
        path.reserve(prefix.size() + 1 + name.size());
        path.append(prefix);
        if (!prefix.empty() && prefix.back() != '/') path += '/';
        path.append(name);
        out.push_back(DeltaFile{std::move(path), *ulid, lower_case});
      },
      &vanished);
  if (vanished) at_step(ListingStep::Vanished);
  return listed;
}

// Those of changes/, then those of every staging directory, then those
// that came back to changes/ meanwhile. A compaction moves changes/ into
// a staging directory and then files it could not fold back one by one;
// whichever comes between two looks, the other look sees the file.
AppResult<void> list_into(const fs::path& project, std::vector<DeltaFile>& out) {
  const fs::path changes = changes_dir(project);
  KELP_TRY(collect_into(changes, out));
  const size_t first_look = out.size();
  at_step(ListingStep::ChangesListed);
  std::vector<fs::path> staging;
  KELP_TRY(for_each_entry(project, [&](std::string_view name, const auto& kind) {
    if (name.starts_with(kStagingPrefix) && kelp::is_valid_utf8(name) &&
        kind() == EntryKind::Directory) {
      staging.push_back(project / name);
    }
  }));
  for (const fs::path& dir : staging) KELP_TRY(collect_into(dir, out));
  if (!staging.empty()) {
    // Files go back only from a staging directory: with none, no second look.
    std::vector<DeltaFile> again;
    KELP_TRY(collect_into(changes, again));
    std::unordered_set<std::string_view> seen;
    seen.reserve(first_look);
    for (size_t i = 0; i < first_look; ++i) seen.insert(out[i].path);
    // (Views into `out`: filtered in place before anything is appended.)
    std::erase_if(again, [&](const DeltaFile& f) { return seen.count(f.path) != 0; });
    for (DeltaFile& f : again) out.push_back(std::move(f));
  }
  at_step(ListingStep::Listed);
  return {};
}

std::vector<fs::path> as_paths(std::vector<DeltaFile>& files) {
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (DeltaFile& f : files) out.emplace_back(std::move(f.path));
  return out;
}

}  // namespace

void set_listing_hook_for_testing(std::function<void(ListingStep)> hook) {
  listing_hook() = std::move(hook);
}

AppResult<void> collect_delta_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::vector<DeltaFile> files;
  KELP_TRY(collect_into(dir, files));
  for (fs::path& p : as_paths(files)) out.push_back(std::move(p));
  return {};
}

AppResult<std::vector<fs::path>> list_delta_files(const fs::path& project) {
  std::vector<DeltaFile> files;
  KELP_TRY(list_into(project, files));
  return as_paths(files);
}

AppResult<std::vector<DeltaFile>> sorted_delta_files(const fs::path& project) {
  std::vector<DeltaFile> files;
  KELP_TRY(list_into(project, files));
  sort_delta_files(files);
  return files;
}

void sort_delta_files(std::vector<DeltaFile>& files) {
  auto by_ulid = [](const DeltaFile& a, const DeltaFile& b) { return a.ulid < b.ulid; };
  if (std::is_sorted(files.begin(), files.end(), by_ulid)) return;
  // Some file systems list a directory newest first: with no two ids alike,
  // reversed is the stable order.
  auto not_above = [](const DeltaFile& a, const DeltaFile& b) { return !(b.ulid < a.ulid); };
  if (std::adjacent_find(files.begin(), files.end(), not_above) == files.end()) {
    std::reverse(files.begin(), files.end());
    return;
  }
  // Else the ids are sorted with their places, which breaks ties as a stable
  // sort does, and each file is moved once.
  std::vector<std::pair<Ulid, size_t>> keys;
  keys.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) keys.emplace_back(files[i].ulid, i);
  std::sort(keys.begin(), keys.end());
  std::vector<DeltaFile> sorted;
  sorted.reserve(files.size());
  for (const auto& k : keys) sorted.push_back(std::move(files[k.second]));
  files = std::move(sorted);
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

fs::path new_delta_file_path(const fs::path& root, std::string_view name) {
  return changes_dir(project_dir(root, name)) /
         (new_ulid().to_string() + std::string(kChangeFileSuffix));
}

AppResult<fs::path> write_delta_file(const fs::path& root, std::string_view name,
                                     std::string_view bytes) {
  fs::path path = new_delta_file_path(root, name);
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
      std::string line =
          "warning: skipping unreadable delta '" + path.string() + "': " + *err + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return {};
}

}  // namespace ko
