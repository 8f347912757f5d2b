// The file operations of the store: whole-file reads, atomic replacement of a
// file, and removal of a directory tree that never follows a symbolic link.
//
// write_atomic writes through a temporary file beside its target:
//
//   <dir>/<file name>.<ULID>.tmp   created exclusively, written, fsync'd
//        | rename(2)
//   <dir>/<file name>              then <dir> itself is fsync'd
//
// so a reader sees the old content or the new one, never a mixture. A failed
// write leaves its temporary file behind; no reader takes a name ending in
// ".tmp" for one of the store's files.
#ifndef KO_DB_FILES_H_
#define KO_DB_FILES_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace ko {

// The most any one file of the store may hold.
inline constexpr uint64_t kMaxFileBytes = uint64_t{1} << 30;

// The whole content of the regular file at `path`. Errors: the platform
// error, "not a regular file" (a FIFO or a device is never opened for
// waiting or read without end), "file is larger than 1073741824 bytes".
AppResult<std::string> read_file(const std::filesystem::path& path);

// The same as bytes, read straight into the buffer returned (large base
// files are not copied on the way).
AppResult<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path);
// The same for the file `name` of the directory open as `dir_fd`
// (AT_FDCWD: the current directory): a lookup of one name, not of a
// whole path, for readers of many files of one directory.
AppResult<std::vector<uint8_t>> read_file_bytes_at(int dir_fd, const char* name);

// As read_file, but the content must be UTF-8 ("stream did not contain valid
// UTF-8" otherwise).
AppResult<std::string> read_text_file(const std::filesystem::path& path);

// Creates `dir` and every missing ancestor. Error: "failed to create
// directory '{}'" over the platform error.
AppResult<void> create_dir_all(const std::filesystem::path& dir);

// True when the metadata of `path` can be read (links followed).
bool path_exists(const std::filesystem::path& path);
// Whether `path` names something (links followed): false when it, or a
// directory on the way to it, is missing; the platform error for every
// other failed lookup (a loop of links, a folder it may not search).
AppResult<bool> path_present(const std::filesystem::path& path);

// Which file `path` names now (device, inode, size, modification time), or
// "" when it cannot be read: a file replaced by a rename gets a new one.
std::string file_identity(const std::filesystem::path& path);

// Replaces the file at `target` with `bytes` atomically, creating missing
// parent directories. Errors: "cannot atomically write root path '{}'",
// "failed to open temp file '{}'", "failed to atomically rename '{}' to '{}'",
// "failed opening dir '{}'", "failed fsync on dir '{}'", those of
// create_dir_all and "failed to write temp file '{}'" for the write, flush
// or close (each over the platform error).
AppResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The steps of write_atomic, for writers that order them otherwise
// (write_batch.h). A temporary file written beside its target:
struct TempFile {
  std::filesystem::path temp;    // <dir>/<file name>.<ULID>.tmp
  std::filesystem::path target;  // <dir>/<file name>
};
// Creates a fresh temporary file beside `target` (and missing parent
// directories), writes `bytes` and, with `flush`, flushes them to stable
// storage. Errors: "cannot atomically write root path '{}'", "failed to
// open temp file '{}'", "failed to write temp file '{}'", those of
// create_dir_all.
AppResult<TempFile> write_temp_beside(const std::filesystem::path& target, std::string_view bytes,
                                      bool flush);
// Renames the temporary file onto its target, replacing it. Error: "failed
// to atomically rename '{}' to '{}'".
AppResult<void> rename_into_place(const TempFile& file);
// Flushes the directory itself (its entries) to stable storage. Errors:
// "failed opening dir '{}'", "failed fsync on dir '{}'".
AppResult<void> fsync_dir(const std::filesystem::path& dir);

// Removes `path` and, when it is a directory, everything below it. A symbolic
// link anywhere in the tree, `path` included, is removed itself: its target
// is never touched, so the removal cannot leave the tree it was given.
// Errors: the platform error of the first step that failed.
AppResult<void> remove_tree(const std::filesystem::path& path);

}  // namespace ko

#endif  // KO_DB_FILES_H_
