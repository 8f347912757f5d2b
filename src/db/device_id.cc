/*
 * Keeps the device id and two fingerprints as small text files under the data directory, and
 * judges from them whether the id still sits where it was made. Nothing is cached in memory, so
 * each call reads the files afresh and sees what another process wrote. Loading an id does not
 * check the fingerprints: peer_for_writing loads first, then asks device_moved, and calls
 * renew_device_id when the answer or its own history check says so. Fingerprints are compared as
 * whole strings, so their format must stay stable between writing and checking.
 */
#include "src/db/device_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "src/db/data_dir.h"
#include "src/db/files.h"
#include "src/db/ulid.h"

namespace ko {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's text, which must outlive it; text of white space alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Which file `path` is: "<inode> <birth sec>.<nsec>" or "<inode> -"; empty
// when it cannot be looked at.
std::string file_origin(const std::filesystem::path& path) {
  struct statx st;
  // With flags 0 a symbolic link is followed, so a linked device_id is described by its target.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return {};
  std::string out = std::to_string(st.stx_ino) + " ";
  if ((st.stx_mask & STATX_BTIME) != 0) {
    // Nanoseconds are not padded: inode 12 born at 5 s and 7 ns gives "12 5.7", fit for comparing
    // as equal but not for ordering.
    out += std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
  } else {
    out += "-";
  }
  return out;
}

// The kernel's id of the running boot, "-" when it cannot be read or is not
// what the kernel writes there (hex digits and dashes).
std::string boot_id() {
  char buf[64];
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "-";
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "-";
  std::string_view text = trim(std::string_view(buf, static_cast<std::size_t>(n)));
  if (text.empty()) return "-";
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return "-";
  }
  return std::string(text);
}

// Where the data directory is now: "<boot id> <device> <inode>"; empty when
// it cannot be looked at.
std::string current_place(const std::filesystem::path& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return {};
  return boot_id() + " " + std::to_string(static_cast<uint64_t>(st.st_dev)) + " " +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

// Describes the device_id file present at the time of the call, so a new id must be written before
// this runs.
AppResult<void> record_origin(const std::filesystem::path& root) {
  return write_atomic(device_origin_path(root), file_origin(device_id_path(root)) + "\n");
}

AppResult<void> record_place(const std::filesystem::path& root) {
  return write_atomic(device_place_path(root), current_place(root) + "\n");
}

}  // namespace

AppResult<kelp::PeerID> load_or_create_device_id(const std::filesystem::path& root) {
  std::filesystem::path path = device_id_path(root);
  KELP_TRY(create_dir_all(root));
  if (!path_exists(path)) return renew_device_id(root);
  auto text = read_text_file(path);
  if (!text.ok()) {
    return std::move(text).error().context("failed reading device id from '" + path.string() + "'");
  }
  auto id = parse_ulid(trim(*text));
  if (!id.ok()) return std::move(id).error().context("invalid persisted device id ULID");
  return id->low64();
}

AppResult<bool> device_id_file_moved(const std::filesystem::path& root) {
  std::filesystem::path origin = device_origin_path(root);
  if (!path_exists(origin)) {
    KELP_TRY(record_origin(root));
    return false;
  }
  auto recorded = read_text_file(origin);
  if (!recorded.ok()) return true;
  std::string now = file_origin(device_id_path(root));
  // The empty check matters when neither side is known: a record of just a line end trims to empty
  // and would otherwise equal a failed lookup.
  return now.empty() || trim(*recorded) != now;
}

AppResult<DeviceWhereabouts> device_whereabouts(const std::filesystem::path& root) {
  std::filesystem::path origin = device_origin_path(root);
  bool known = true;
  if (!path_exists(origin)) {
    KELP_TRY(record_origin(root));
  } else if (auto recorded = read_text_file(origin); !recorded.ok()) {
    // An unreadable origin does not end the check, since a changed place can still prove the move;
    // only a matching place leaves the answer Unknown.
    known = false;
  } else if (trim(*recorded) != file_origin(device_id_path(root))) {
    return DeviceWhereabouts::Moved;
  }
  std::string now = current_place(root);
  auto recorded = read_text_file(device_place_path(root));
  // A missing place is not filled in here, unlike a missing origin; it stays Unknown until
  // renew_device_id writes one.
  if (!recorded.ok() || now.empty()) return DeviceWhereabouts::Unknown;
  if (trim(*recorded) != now) return DeviceWhereabouts::Moved;
  return known ? DeviceWhereabouts::Kept : DeviceWhereabouts::Unknown;
}

AppResult<bool> device_moved(const std::filesystem::path& root) {
  auto where = device_whereabouts(root);
  if (!where.ok()) return std::move(where).error();
  return *where != DeviceWhereabouts::Kept;
}

AppResult<kelp::PeerID> renew_device_id(const std::filesystem::path& root) {
  Ulid id = new_ulid();
  KELP_TRY(write_atomic(device_id_path(root), id.to_string()));
  KELP_TRY(record_origin(root));
  // If a first creation stops before this write, device_place is missing, so device_moved answers
  // true and the next peer_for_writing takes another id.
  KELP_TRY(record_place(root));
  return id.low64();
}

}  // namespace ko
