#include "src/db/change_file_reader.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <string_view>
#include <system_error>

#include "src/db/files.h"

namespace ko {

namespace fs = std::filesystem;

ChangeDirs::~ChangeDirs() {
  for (const auto& [dir, fd] : dirs_) {
    if (fd >= 0) ::close(fd);
  }
}

AppResult<std::vector<uint8_t>> ChangeDirs::read(const DeltaFile& f) {
  std::string_view name = f.name();
  std::string_view dir = std::string_view(f.path).substr(0, f.path.size() - name.size());
  int fd = -1;
  for (const auto& [d, open_fd] : dirs_) {
    if (d == dir) fd = open_fd;
  }
  if (fd < 0 && !dir.empty()) {
    fd = ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dirs_.emplace_back(std::string(dir), fd);
  }
  if (fd < 0) return read_file_bytes(fs::path(f.path));
  return read_file_bytes_at(fd, f.path.c_str() + dir.size());
}

namespace {

// The processors this process may run on (1 when that cannot be told).
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// The read of a helper thread: nothing may escape it (an exception would end
// the process), so running out of memory becomes the file's error.
AppResult<std::vector<uint8_t>> read_guarded(ChangeDirs& dirs, const DeltaFile& f) {
  try {
    return dirs.read(f);
  } catch (const std::bad_alloc&) {
    return AppError("out of memory");
  } catch (const std::exception& e) {
    return AppError(e.what());
  }
}

}  // namespace

ChangeFileReader::ChangeFileReader(std::vector<const DeltaFile*> files, int helpers)
    : files_(std::move(files)) {
  if (files_.size() < kMinFilesForHelpers) return;
  const int n = std::min(helpers, usable_cpus() - 1);
  if (n <= 0) return;
  slots_.reset(new Slot[files_.size()]);
  try {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run_helper(); });
  } catch (const std::system_error&) {
    // No thread could be started (or no more): those running share the work.
  }
  if (threads_.empty()) slots_.reset();
}

ChangeFileReader::~ChangeFileReader() {
  // Past any window: a helper waiting for one wakes, sees nothing left to
  // claim and ends.
  next_claim_.store(files_.size());
  taken_.store(kStopping);
  taken_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ChangeFileReader::run_helper() {
  ChangeDirs dirs;
  for (;;) {
    const size_t k = next_claim_.fetch_add(1);
    if (k >= files_.size()) return;
    for (size_t taken = taken_.load(); k >= taken + kWindow; taken = taken_.load()) {
      taken_.wait(taken);
    }
    if (taken_.load() >= kStopping) return;
    Slot& slot = slots_[k];
    auto r = read_guarded(dirs, *files_[k]);
    if (r.ok()) {
      slot.bytes = std::move(*r);
    } else {
      slot.error.emplace(std::move(r).error());
    }
    slot.ready.store(1, std::memory_order_release);
    slot.ready.notify_one();
  }
}

AppResult<std::vector<uint8_t>> ChangeFileReader::take(size_t i) {
  if (!slots_) return own_dirs_.read(*files_[i]);
  Slot& slot = slots_[i];
  while (slot.ready.load(std::memory_order_acquire) == 0)
    slot.ready.wait(0, std::memory_order_acquire);
  taken_.store(i + 1);
  taken_.notify_all();
  if (slot.error) return std::move(*slot.error);
  return std::move(slot.bytes);
}

}  // namespace ko
