// WriteBatch: many new files written atomically and made durable together,
// for a command that saves thousands of change files in one run (import).
// write_atomic pays two flushes to stable storage per file; a batch pays
// one flush of the file system and one per directory for all its files:
//
//   stage(target, bytes)   <dir>/<file name>.<ULID>.tmp created exclusively
//                          and written, not flushed
//   commit()               syncfs on the file system of the first target's
//                          directory: every staged file is on stable storage
//                          | then each staged file renamed onto its target
//                          | then each directory of a target fsync'd once
//
// Whatever a crash interrupts, no half-written file is seen under a target
// name: until its rename a staged file has a name ending in ".tmp", which no
// reader of the store takes for one of its files, and it is renamed only
// after its data is on stable storage. commit() returns success only once
// the renames are durable. A failed commit leaves the files not yet renamed
// as temporary files, as a failed write_atomic does.
//
// Every target must lie on the file system of the first one (the change
// files of one project do). syncfs reports a failed write-back of any file
// of that file system (Linux 5.8 and later).
#ifndef KO_DB_WRITE_BATCH_H_
#define KO_DB_WRITE_BATCH_H_

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "src/db/files.h"
#include "src/error.h"

namespace ko {

class WriteBatch {
 public:
  WriteBatch() = default;
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Writes `bytes` as a temporary file beside `target` (creating missing
  // parent directories); `target` gets them at commit(). Errors: those of
  // write_atomic before its flush: "cannot atomically write root path
  // '{}'", "failed to open temp file '{}'", "failed to write temp file
  // '{}'", "failed to create directory '{}'".
  AppResult<void> stage(const std::filesystem::path& target, std::string_view bytes);

  // Makes every staged file durable and visible under its target, then
  // starts empty. Errors: "failed to sync the file system of '{}'"; "failed to
  // atomically rename '{}' to '{}'"; "failed opening dir '{}'", "failed
  // fsync on dir '{}'". The batch is empty after a failure too.
  AppResult<void> commit();

  size_t size() const { return staged_.size(); }
  bool empty() const { return staged_.empty(); }

 private:
  std::vector<TempFile> staged_;  // in staging order
};

}  // namespace ko

#endif  // KO_DB_WRITE_BATCH_H_
