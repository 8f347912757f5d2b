// The device id: one ULID per machine, kept in <data dir>/device_id as its
// 26-character text with no line end. Its low 64 bits are the peer id of
// every project document opened, created or bootstrapped on this machine.
//
// Beside it, <data dir>/device_origin tells which device_id file the id was
// made in: "<inode> <birth time sec>.<nsec>" of that file ("-" for a birth
// time the file system does not keep), one line. A data directory copied to
// another machine or restored from a backup holds a device_id file of
// another inode and birth time, so the id may be in use elsewhere as well.
//
// A clone that keeps every file's inode and birth time (overlay mounts of
// one lower directory, as containers started from one image are; a disk
// snapshot; a copy made of hard links) is told by <data dir>/device_place:
// where the data directory was when the id was made, "<boot id> <device>
// <inode>" of the data directory itself (the kernel's boot id, "-" where
// it cannot be read), one line. Each overlay mount and each snapshot is a
// device of its own, a hard-linked copy a directory of its own, and a disk
// booted twice runs under two boot ids. The same directory after a reboot
// or a remount looks moved too, which costs the device one fresh id at its
// first write since: one per boot or mount, never one per command.
#ifndef KO_DB_DEVICE_ID_H_
#define KO_DB_DEVICE_ID_H_

#include <filesystem>

#include "kelp/api/kelp.h"
#include "src/error.h"

namespace ko {

// The device's peer id, creating the device_id file (and the data directory)
// on first use, with its device_origin and device_place. White space around
// a stored id is ignored. Errors: "failed reading device id from '{}'" and
// "invalid persisted device id ULID" (over "invalid length" or "invalid
// character"); directory creation and write_atomic errors unchanged. A bad
// file is never replaced.
AppResult<kelp::PeerID> load_or_create_device_id(const std::filesystem::path& root);

// True when device_id is not the file the id was made in (device_origin
// names another, or cannot be read). A missing device_origin (a data
// directory older than it) is written now and counts as the same file.
// Errors: write_atomic's.
AppResult<bool> device_id_file_moved(const std::filesystem::path& root);

// Whether the id is where it was made: Kept; Moved when device_id is not the
// file it was made in or the data directory is not where it was (a copy made
// since); Unknown when device_place is missing (a data directory older than
// it, or a device_id linked or copied in alone) or a record does not read.
// A missing device_origin is written as device_id_file_moved does. Errors:
// write_atomic's.
enum class DeviceWhereabouts { Kept, Moved, Unknown };
AppResult<DeviceWhereabouts> device_whereabouts(const std::filesystem::path& root);

// True unless Kept: the id may be in use in another copy of the data
// directory. Errors: write_atomic's.
AppResult<bool> device_moved(const std::filesystem::path& root);

// Replaces the device id by a fresh one, with its device_origin and
// device_place, and returns its peer id. Errors: write_atomic's.
AppResult<kelp::PeerID> renew_device_id(const std::filesystem::path& root);

}  // namespace ko

#endif  // KO_DB_DEVICE_ID_H_
