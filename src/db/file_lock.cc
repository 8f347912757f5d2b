#include "src/db/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/db/data_dir.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"

namespace ko {

AppResult<FileLock> FileLock::acquire(const std::filesystem::path& path, const char* lock_error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return os_error(errno).context("failed to open lock file '" + path.string() + "'");
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return os_error(err).context(lock_error);
  }
  return FileLock(fd);
}

AppResult<FileLock> FileLock::lock_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  return FileLock(fd);
}

std::optional<FileLock> FileLock::try_lock_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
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
  std::filesystem::path base = base_snapshot_path(dir);
  auto not_initialized = [&] {
    std::string n(name);
    return AppError("project '" + n + "' is not initialized. Run 'ko project init " + n + "'");
  };
  if (!path_exists(base)) return not_initialized();
  auto lock = lock_project(dir);
  if (!lock.ok()) return lock;
  if (!path_exists(base)) return not_initialized();  // deleted while we waited
  return lock;
}

}  // namespace ko
