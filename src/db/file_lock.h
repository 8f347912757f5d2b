// FileLock: an exclusive flock(2) on a whole lock file, held from acquire()
// until the FileLock is destroyed. The lock files are empty, created when
// first needed, never written or removed.
//
// Two lock files exist (and a project being built holds a lock on its
// building directory itself, so a stale one can be told from a live one):
// - <data dir>/.bindings.lock guards every read-modify-write of
//   bindings.json and the creation of a project from a sync peer;
// - <project dir>/.project.lock guards one project from open to save: every
//   process on this machine writes changes under the same peer id, so two
//   writers that both loaded the same version would give their changes the
//   same ids and one of the two edits would be dropped on merge.
//
// flock locks belong to the open file: taking the same lock twice in one
// process through two FileLocks waits forever. Callers that already hold a
// lock pass it down instead of locking again.
#ifndef KO_DB_FILE_LOCK_H_
#define KO_DB_FILE_LOCK_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "src/error.h"

namespace ko {

// How long a writer waits for a held lock before it says on standard error
// which lock it waits for.
inline constexpr std::chrono::milliseconds kLockQuietWait{1000};

class FileLock {
 public:
  // Opens `path` for writing (created when missing, never truncated) and
  // waits until the exclusive lock is granted; after `quiet_wait` without
  // it, writes "info: waiting for the lock on '{}'" to standard error once.
  // The open never waits and only a regular file is locked. Errors: "failed
  // to open lock file '{}'" over the platform error or "not a regular file"
  // (a FIFO, a device), and `lock_error` (the message of a failed flock)
  // over the platform error.
  static AppResult<FileLock> acquire(const std::filesystem::path& path, const char* lock_error,
                                     std::chrono::milliseconds quiet_wait = kLockQuietWait);
  // Locks the directory `dir` itself, waiting without a word. Error:
  // "failed to lock directory '{}'" over the platform error.
  static AppResult<FileLock> lock_directory(const std::filesystem::path& dir);
  // The same without waiting: none when another open file holds the lock or
  // the directory cannot be opened.
  static std::optional<FileLock> try_lock_directory(const std::filesystem::path& dir);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock by closing the file

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;  // open lock file, -1 once moved from
};

// The bindings lock of the data directory `root` (created with its
// directory when missing). Error on lock failure: "failed to acquire
// exclusive lock on bindings".
AppResult<FileLock> lock_bindings(const std::filesystem::path& root);

// The write lock of one project directory, which must exist. Error on lock
// failure: "failed to acquire exclusive lock on project".
AppResult<FileLock> lock_project(const std::filesystem::path& project_dir);

// The write lock of project `name` (validated) under the data directory
// `root`, taken before a changing command, a compaction or a sync import
// opens the project, and held until its change file is written. Fails with
// "project '{}' is not initialized. Run 'ko project init {}'" when there is
// no base snapshot, also when the project was deleted while this process
// waited for the lock; "failed to read kelp snapshot '{}'" when base.kelp
// cannot be looked up (base_snapshot_present).
AppResult<FileLock> lock_project_for_write(const std::filesystem::path& root,
                                           std::string_view name);

}  // namespace ko

#endif  // KO_DB_FILE_LOCK_H_
