#include "src/db/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "kelp/base/utf8.h"
#include "src/db/fs_error.h"
#include "src/db/ulid.h"

namespace ko {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (0 or an errno value).
  int close_now() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of `bytes`; 0 or the errno value of the failed write.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Deepest directory nesting remove_tree descends into.
constexpr int kMaxRemoveDepth = 256;

// Removes entry `name` of the open directory `dir_fd`, without following it.
AppResult<void> remove_entry_at(int dir_fd, const char* name, int depth) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name, 0) != 0) return os_error(errno);
    return {};
  }
  if (depth >= kMaxRemoveDepth) return os_error(ELOOP);
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  // Names first, removal after: the listing is not disturbed by the removal.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int list_err = errno;
  AppResult<void> result;
  if (list_err != 0) result = os_error(list_err);
  for (std::size_t i = 0; result.ok() && i < names.size(); ++i) {
    result = remove_entry_at(::dirfd(d), names[i].c_str(), depth + 1);
  }
  ::closedir(d);
  KELP_TRY(std::move(result));
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return os_error(errno);
  return {};
}

}  // namespace

std::string file_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

namespace {

AppError too_large() {
  return AppError("file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
}

// The whole file into a string or a byte vector: the size it had, read in
// place, then whatever follows (a file that grew meanwhile). Only a regular
// file is read: the open does not wait (a FIFO would block it until a
// writer came), and a device or FIFO is refused.
template <class Buffer>
AppResult<Buffer> read_whole_file(int dir_fd, const char* path) {
  Fd fd(::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular_file_error();
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return too_large();
  Buffer out;
  // Room for one byte more than the file holds: a read that returns less
  // than it was asked for has met the end of the (regular) file, so no
  // further read is needed to learn it.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  bool at_end = false;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    got += static_cast<std::size_t>(n);
    if (n == 0 || got < out.size()) {
      at_end = true;
      break;
    }
  }
  out.resize(got);
  if (at_end) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) return too_large();
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace

AppResult<std::string> read_file(const fs::path& path) {
  return read_whole_file<std::string>(AT_FDCWD, path.c_str());
}

AppResult<std::vector<uint8_t>> read_file_bytes(const fs::path& path) {
  return read_whole_file<std::vector<uint8_t>>(AT_FDCWD, path.c_str());
}

AppResult<std::vector<uint8_t>> read_file_bytes_at(int dir_fd, const char* name) {
  return read_whole_file<std::vector<uint8_t>>(dir_fd, name);
}

AppResult<std::string> read_text_file(const fs::path& path) {
  auto r = read_file(path);
  if (r.ok() && !kelp::is_valid_utf8(*r)) return AppError("stream did not contain valid UTF-8");
  return r;
}

AppResult<void> create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec).context("failed to create directory '" + dir.string() + "'");
  return {};
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

AppResult<bool> path_present(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return os_error(errno);
}

AppResult<TempFile> write_temp_beside(const fs::path& target_in, std::string_view bytes,
                                      bool flush) {
  fs::path target = target_in;
  if (!target.has_relative_path()) {
    return AppError("cannot atomically write root path '" + target_in.string() + "'");
  }
  if (!target.has_filename()) target = target.parent_path();  // trailing separator
  fs::path parent = target.parent_path();
  KELP_TRY(create_dir_all(parent));

  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !kelp::is_valid_utf8(name)) name = "write";
  fs::path tmp = parent / (name + "." + new_ulid().to_string() + ".tmp");

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return os_error(errno).context("failed to open temp file '" + tmp.string() + "'");
  }
  auto failed_write = [&](int err) {
    return os_error(err).context("failed to write temp file '" + tmp.string() + "'");
  };
  if (int err = write_all(fd.get(), bytes); err != 0) return failed_write(err);
  if (flush && ::fsync(fd.get()) != 0) return failed_write(errno);
  if (int err = fd.close_now(); err != 0) return failed_write(err);
  return TempFile{std::move(tmp), std::move(target)};
}

AppResult<void> rename_into_place(const TempFile& file) {
  if (::rename(file.temp.c_str(), file.target.c_str()) != 0) {
    return os_error(errno).context("failed to atomically rename '" + file.temp.string() + "' to '" +
                                   file.target.string() + "'");
  }
  return {};
}

AppResult<void> fsync_dir(const fs::path& dir_in) {
  fs::path dir = dir_in.empty() ? fs::path(".") : dir_in;
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) {
    return os_error(errno).context("failed opening dir '" + dir.string() + "'");
  }
  if (::fsync(dfd.get()) != 0) {
    return os_error(errno).context("failed fsync on dir '" + dir.string() + "'");
  }
  return {};
}

AppResult<void> write_atomic(const fs::path& target, std::string_view bytes) {
  auto tmp = write_temp_beside(target, bytes, true);
  if (!tmp.ok()) return std::move(tmp).error();
  KELP_TRY(rename_into_place(*tmp));
  return fsync_dir(tmp->target.parent_path());
}

AppResult<void> remove_tree(const fs::path& path_in) {
  fs::path path = path_in;
  if (!path.has_filename()) path = path.parent_path();    // trailing separator
  if (!path.has_relative_path()) return os_error(EBUSY);  // never a root
  fs::path parent = path.parent_path();
  std::string name = path.filename().string();
  if (name == "." || name == "..") return os_error(EINVAL);
  Fd dfd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return os_error(errno);
  return remove_entry_at(dfd.get(), name.c_str(), 0);
}

}  // namespace ko
