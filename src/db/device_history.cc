#include "src/db/device_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "src/db/data_dir.h"
#include "src/db/device_id.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"
#include "src/db/ulid.h"

namespace ko {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMarkBytes = 32;

struct Mark {
  kelp::PeerID peer = 0;
  kelp::Counter end = 0;
};

// The mark file of a project, none when its id is no ULID (then it could
// not name a file safely).
std::optional<fs::path> mark_path(const fs::path& root, std::string_view project_id) {
  auto id = parse_ulid(project_id);
  if (!id.ok()) return std::nullopt;
  return device_marks_dir(root) / id->to_string();
}

// The project's mark: none when there is none; a mark that does not read
// (torn by a crash, written by hand) is unknown, an error.
AppResult<std::optional<Mark>> read_mark(const fs::path& path) {
  if (!path_exists(path)) return std::optional<Mark>();
  auto text = read_file(path);
  if (!text.ok()) return std::move(text).error();
  Mark m;
  const char* p = text->data();
  const char* end = p + text->size();
  auto peer = std::from_chars(p, end, m.peer);
  if (peer.ec != std::errc() || peer.ptr == end || *peer.ptr != ' ') return AppError("bad mark");
  auto counter = std::from_chars(peer.ptr + 1, end, m.end);
  if (counter.ec != std::errc() || counter.ptr == end || *counter.ptr != '\n') {
    return AppError("bad mark");
  }
  return std::optional<Mark>(m);
}

}  // namespace

AppResult<kelp::PeerID> peer_for_writing(const fs::path& root, std::string_view project_id,
                                         const std::function<PeerHistory(kelp::PeerID)>& history) {
  auto peer = load_or_create_device_id(root);
  if (!peer.ok()) return peer;
  auto moved = device_moved(root);
  if (!moved.ok()) return std::move(moved).error();
  bool go_on = !*moved;
  if (go_on) {
    PeerHistory held = history(*peer);
    go_on = !held.waiting;
    if (go_on) {
      if (std::optional<fs::path> path = mark_path(root, project_id)) {
        auto mark = read_mark(*path);
        go_on = mark.ok() && (!*mark || (*mark)->peer != *peer || (*mark)->end <= held.end);
      }
    }
  }
  if (go_on) return peer;
  return renew_device_id(root);
}

AppResult<std::optional<PeerIdClash>> find_peer_id_clash(const fs::path& root,
                                                         std::string_view project_id,
                                                         const kelp::VersionVector& local,
                                                         const kelp::VersionVector& peer) {
  auto device = load_or_create_device_id(root);
  if (!device.ok()) return std::move(device).error();
  auto where = device_whereabouts(root);
  if (!where.ok()) return std::move(where).error();
  if (*where == DeviceWhereabouts::Moved) return std::optional<PeerIdClash>();
  PeerIdClash clash{*device, local.end_of(*device), peer.end_of(*device)};
  if (std::optional<fs::path> path = mark_path(root, project_id)) {
    // A mark that does not read tells nothing: the document alone counts.
    auto mark = read_mark(*path);
    if (mark.ok() && *mark && (*mark)->peer == *device) {
      clash.issued = std::max(clash.issued, (*mark)->end);
    }
  }
  if (clash.held <= clash.issued) return std::optional<PeerIdClash>();
  return std::optional<PeerIdClash>(clash);
}

AppResult<void> record_issued(const fs::path& root, std::string_view project_id, kelp::PeerID peer,
                              kelp::Counter end) {
  std::optional<fs::path> path = mark_path(root, project_id);
  if (!path) return {};
  KELP_TRY(create_dir_all(path->parent_path()));
  char line[kMarkBytes + 1];
  std::snprintf(line, sizeof line, "%020llu %010d\n", static_cast<unsigned long long>(peer),
                static_cast<int>(end));
  auto failed = [&](int err) {
    return os_error(err).context("failed to write '" + path->string() + "'");
  };
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  // The same length every time: written in place, the mark is never seen
  // half replaced by a shorter one.
  ssize_t n = ::pwrite(fd, line, kMarkBytes, 0);
  int err = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return failed(err);
  if (static_cast<std::size_t>(n) != kMarkBytes) return failed(EIO);
  return {};
}

}  // namespace ko
