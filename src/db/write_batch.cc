/*
 * Collects temporary files as they are written, then flushes them together, renames them in
 * staging order and syncs their directories. Flushing after a rename would let a crash expose a
 * target with incomplete data.
 */
#include "src/db/write_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "src/db/fs_error.h"

namespace ko {

namespace fs = std::filesystem;

AppResult<void> WriteBatch::stage(const fs::path& target, std::string_view bytes) {
  auto tmp = write_temp_beside(target, bytes, /*flush=*/false);
  if (!tmp.ok()) return std::move(tmp).error();
  staged_.push_back(std::move(*tmp));
  return {};
}

AppResult<void> WriteBatch::commit() {
  // The list is taken out first, so each return below, errors included, leaves the batch empty.
  std::vector<TempFile> staged = std::move(staged_);
  staged_.clear();
  if (staged.empty()) return {};
  // One flush of the file system for every staged file's data and inode.
  {
    fs::path dir = staged.front().target.parent_path();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno).context("failed opening dir '" + dir.string() + "'");
    int rc = ::syncfs(fd);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      return os_error(err).context("failed to sync the file system of '" + dir.string() + "'");
    }
  }
  // As a set, a directory shared by many targets is synced once.
  std::set<fs::path> dirs;
  for (const TempFile& f : staged) {
    KELP_TRY(rename_into_place(f));
    dirs.insert(f.target.parent_path());
  }
  for (const fs::path& dir : dirs) KELP_TRY(fsync_dir(dir));
  return {};
}

}  // namespace ko
