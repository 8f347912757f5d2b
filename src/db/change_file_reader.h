// ChangeFileReader: the bytes of a project's listed change files, handed out
// in replay order while the load imports them.
//
// Opening a project reads every change file, and on a virtual machine the
// open, stat, read and close of a small file cost about as much as its
// import. With many files and more than one processor, helper threads read
// ahead of the import (never more than a window of files ahead), so those
// calls run beside it; the document itself is only ever used by the caller's
// thread. Otherwise the files are read on the caller's thread as they are
// taken.
#ifndef KO_DB_CHANGE_FILE_READER_H_
#define KO_DB_CHANGE_FILE_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/db/delta_files.h"
#include "src/error.h"

namespace ko {

// The directories of change files, each opened once: a file is then read by
// its name in its directory, a lookup of one name rather than of its whole
// path for each of many thousand files. Used by one thread.
class ChangeDirs {
 public:
  ChangeDirs() = default;
  ChangeDirs(const ChangeDirs&) = delete;
  ChangeDirs& operator=(const ChangeDirs&) = delete;
  ~ChangeDirs();

  // The bytes of `f`, as read_file_bytes(f.path) reads them.
  AppResult<std::vector<uint8_t>> read(const DeltaFile& f);

 private:
  std::vector<std::pair<std::string, int>> dirs_;  // "<dir>/", its descriptor or -1
};

class ChangeFileReader {
 public:
  // Fewer files than this are read on the caller's thread: starting helpers
  // costs more than they save.
  static constexpr size_t kMinFilesForHelpers = 64;
  // The most files read ahead of the last one taken.
  static constexpr size_t kWindow = 4096;

  // Reads `files` (each must outlive the reader). `helpers`: the most helper
  // threads to start; none start for fewer than kMinFilesForHelpers files
  // or when this process may run on one processor only.
  explicit ChangeFileReader(std::vector<const DeltaFile*> files, int helpers = kDefaultHelpers);
  ChangeFileReader(const ChangeFileReader&) = delete;
  ChangeFileReader& operator=(const ChangeFileReader&) = delete;
  // Stops and joins the helpers; files not taken are dropped.
  ~ChangeFileReader();

  size_t size() const { return files_.size(); }
  const DeltaFile& file(size_t i) const { return *files_[i]; }
  // The helper threads started (0 when the caller's thread reads).
  int helpers() const { return static_cast<int>(threads_.size()); }

  // The bytes of file i, as ChangeDirs::read reads them. Requires: i < size(),
  // and each i taken at most once, in increasing order.
  AppResult<std::vector<uint8_t>> take(size_t i);

 private:
  // A helper pays four system calls a file, which on a virtual machine take
  // about twice as long as the import of a file: two helpers fall behind it
  // and leave it waiting; four keep ahead.
  static constexpr int kDefaultHelpers = 4;
  static constexpr size_t kStopping = SIZE_MAX / 2;  // taken_ once the reader stops

  struct Slot {
    std::atomic<uint32_t> ready{0};  // 1 once the read is done
    std::vector<uint8_t> bytes;      // what it read
    std::optional<AppError> error;   // or why it failed
  };

  void run_helper();

  std::vector<const DeltaFile*> files_;
  std::unique_ptr<Slot[]> slots_;      // one per file while helpers read
  std::atomic<size_t> next_claim_{0};  // the next file a helper reads
  std::atomic<size_t> taken_{0};       // files taken so far; huge once stopping
  ChangeDirs own_dirs_;                // the caller's, when no helper reads
  std::vector<std::thread> threads_;
};

}  // namespace ko

#endif  // KO_DB_CHANGE_FILE_READER_H_
