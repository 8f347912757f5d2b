/*
 * Moves a project's change files aside with one rename, and later counts and deletes everything
 * moved aside. Each staging directory gets a new ULID, so one left by an earlier compaction is not
 * in the way and is removed along with the newer ones. Removal deletes the files for good, so it
 * must come after base.kelp has been written with their contents.
 */
#include "src/db/compaction_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "kelp/base/utf8.h"
#include "src/db/data_dir.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"
#include "src/db/ulid.h"

namespace ko {

namespace fs = std::filesystem;

namespace {

// A link counts as what it points to; a failed stat, as on a dangling link, is false.
bool stat_is(const fs::path& p, mode_t kind) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

}  // namespace

AppResult<void> stage_changes(const fs::path& project) {
  fs::path changes = changes_dir(project);
  if (path_exists(changes)) {
    fs::path staging = staging_dir(project, new_ulid());
    if (::rename(changes.c_str(), staging.c_str()) != 0) {
      return os_error(errno).context("failed to rename '" + changes.string() + "' to '" +
                                     staging.string() + "'");
    }
  }
  // Runs even when there was no changes/ to move. If it fails, the files moved above stay in
  // staging.
  auto made = create_dir_all(changes);
  if (!made.ok()) return std::move(made).error().context("failed to create fresh changes/");
  return {};
}

AppResult<uint64_t> remove_staging_dirs(const fs::path& project) {
  std::error_code ec;
  fs::directory_iterator it(project, ec);
  if (ec) return os_error(ec).context("failed to read project dir '" + project.string() + "'");
  // Collected before any removal, so the project directory does not change while it is being
  // listed.
  std::vector<fs::path> staged;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.starts_with(kStagingPrefix) && kelp::is_valid_utf8(name) && stat_is(p, S_IFDIR)) {
      staged.push_back(p);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and the
  // error shows only here.
  if (ec) return os_error(ec).context("failed to read project dir '" + project.string() + "'");

  uint64_t count = 0;
  for (const fs::path& dir : staged) {
    fs::directory_iterator files(dir, ec);
    if (ec) return os_error(ec).context("failed to read '" + dir.string() + "'");
    for (; files != fs::directory_iterator(); files.increment(ec)) {
      if (stat_is(files->path(), S_IFREG)) ++count;
    }
    if (ec) return os_error(ec).context("failed to read '" + dir.string() + "'");
    auto removed = remove_tree(dir);
    if (!removed.ok()) {
      return std::move(removed).error().context("failed to remove compacting dir '" + dir.string() +
                                                "'");
    }
  }
  return count;
}

}  // namespace ko
