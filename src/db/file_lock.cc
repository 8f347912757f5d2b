#include "src/db/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "src/db/data_dir.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"
#include "src/output/palette.h"

namespace ko {

namespace {

// The lock without waiting: 0 when granted, EWOULDBLOCK while another open
// file holds it, else the errno value of the failure.
int try_flock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Waits for the lock: 0 once granted, else the errno value of the failure.
int wait_flock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

AppResult<FileLock> FileLock::acquire(const std::filesystem::path& path, const char* lock_error,
                                      std::chrono::milliseconds quiet_wait) {
  auto open_failed = [&](AppError cause) {
    return std::move(cause).context("failed to open lock file '" + path.string() + "'");
  };
  // O_NONBLOCK: opening a FIFO would otherwise wait for a reader. A FIFO
  // without one fails with ENXIO, as does a device without its driver.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    return open_failed(err == ENXIO ? not_regular_file_error() : os_error(err));
  }
  FileLock lock(fd);  // closed on every return below that does not hand it out
  struct stat st;
  if (::fstat(fd, &st) != 0) return open_failed(os_error(errno));
  if (!S_ISREG(st.st_mode)) return open_failed(not_regular_file_error());

  int err = try_flock(fd);
  if (err == EWOULDBLOCK) {
    // Most holders finish within the quiet wait; a longer one is named
    // once, so a writer that seems stuck tells what it waits for.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + quiet_wait;
    while (err == EWOULDBLOCK && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      err = try_flock(fd);
    }
    if (err == EWOULDBLOCK) {
      const Palette& p = stderr_palette();
      std::string line = std::string(p.blue) + "info:" + p.reset + " waiting for the lock on '" +
                         path.string() + "'\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      err = wait_flock(fd);
    }
  }
  if (err != 0) return os_error(err).context(lock_error);
  return lock;
}

AppResult<FileLock> FileLock::lock_directory(const std::filesystem::path& dir) {
  auto failed = [&](int err) {
    return os_error(err).context("failed to lock directory '" + dir.string() + "'");
  };
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  FileLock lock(fd);
  if (int err = wait_flock(fd); err != 0) return failed(err);
  return lock;
}

std::optional<FileLock> FileLock::try_lock_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileLock lock(fd);
  if (try_flock(fd) != 0) return std::nullopt;
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

AppResult<FileLock> lock_bindings(const std::filesystem::path& root) {
  KELP_TRY(create_dir_all(root));
  return FileLock::acquire(bindings_lock_path(root),
                           "failed to acquire exclusive lock on bindings");
}

AppResult<FileLock> lock_project(const std::filesystem::path& project_dir) {
  return FileLock::acquire(project_lock_path(project_dir),
                           "failed to acquire exclusive lock on project");
}

AppResult<FileLock> lock_project_for_write(const std::filesystem::path& root,
                                           std::string_view name) {
  std::filesystem::path dir = project_dir(root, name);
  auto not_initialized = [&] {
    std::string n(name);
    return AppError("project '" + n + "' is not initialized. Run 'ko project init " + n + "'");
  };
  auto present = base_snapshot_present(dir);
  if (!present.ok()) return std::move(present).error();
  if (!*present) return not_initialized();
  auto lock = lock_project(dir);
  if (!lock.ok()) return lock;
  present = base_snapshot_present(dir);  // deleted while we waited?
  if (!present.ok()) return std::move(present).error();
  if (!*present) return not_initialized();
  return lock;
}

}  // namespace ko
