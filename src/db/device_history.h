// What this device has issued, and the check that keeps it from issuing
// two different changes under one (peer, counter).
//
// Every process on a machine writes as the device's peer id (device_id.h),
// and the next change of a project takes its counters from what the
// project's document holds of that peer. When the document lacks changes
// the device already issued (a change file lost or unreadable, a data
// directory restored from a backup or copied to a second machine), the next
// change would reuse their ids: wherever the two meet, one of them is
// dropped for good. So before a project is changed, the device checks that
// it may go on, and otherwise moves to a fresh peer id, saved, before it
// writes anything. It may not go on when
//   - the data directory may be a copy (device_moved: device_id is not the
//     file the id was made in, or the data directory is not where it was),
//   - a change of the peer waits in the document for a missing one, or
//   - the project's mark names more counters of the peer than the document
//     holds.
//
// A copy that no local check tells from its original (a disk snapshot
// restored in place, keeping every inode, under the same boot) still
// issues ids its original issued too. A sync meets that: before anything is
// imported, find_peer_id_clash compares what the peer holds under the
// device's peer id with what the device issued under it, and the sync is
// refused when the peer holds more (ids issued elsewhere). Two copies that
// issued exactly as many ids since they parted show nothing of it in what
// a sync exchanges.
//
// A mark, <data dir>/device_marks/<project id>, is one line of 32 bytes:
//
//   <peer: 20 decimal digits> <counter end: 10 decimal digits>\n
//
// written in place before every change file of the project, unflushed: a
// mark lost in a crash only weakens the check, it never makes the device
// move without need. Only projects whose id is a ULID have a mark.
#ifndef KO_DB_DEVICE_HISTORY_H_
#define KO_DB_DEVICE_HISTORY_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kelp/api/kelp.h"
#include "src/error.h"

namespace ko {

// What a project's document holds of one peer.
struct PeerHistory {
  kelp::Counter end = 0;  // its version vector's end for the peer
  bool waiting = false;   // a change of the peer waits for missing ones
};

// The peer id to change project `project_id` with: the device's, read anew
// (another process may have moved it), or a fresh one, saved first, when the
// device may have issued ids the document lacks. Errors: those of the device
// id and of write_atomic.
AppResult<kelp::PeerID> peer_for_writing(const std::filesystem::path& root,
                                         std::string_view project_id,
                                         const std::function<PeerHistory(kelp::PeerID)>& history);

// A sync peer that holds changes under the device's peer id past every
// change the device issued under it in one project: another copy of the
// data directory issued them.
struct PeerIdClash {
  kelp::PeerID peer = 0;     // the device's
  kelp::Counter issued = 0;  // the end of what the device issued (document or mark)
  kelp::Counter held = 0;    // the end of what the peer holds
};

// Compares what the peer holds of project `project_id` (`peer`, its version
// vector) with what this device holds (`local`) and marked as issued. None
// when the data directory is a copy made since the device last took its id
// (DeviceWhereabouts::Moved): then it issued nothing under that id here, and
// it moves to a fresh id before it writes, so the peer's changes under it
// are the original's and safe to take. Errors: those of the device id and
// of write_atomic.
AppResult<std::optional<PeerIdClash>> find_peer_id_clash(const std::filesystem::path& root,
                                                         std::string_view project_id,
                                                         const kelp::VersionVector& local,
                                                         const kelp::VersionVector& peer);

// Records that `peer` issued the counters below `end` in the project.
// Error: "failed to write '{}'" (the mark) over the platform error.
AppResult<void> record_issued(const std::filesystem::path& root, std::string_view project_id,
                              kelp::PeerID peer, kelp::Counter end);

}  // namespace ko

#endif  // KO_DB_DEVICE_HISTORY_H_
