// The device id: one ULID per machine, kept in <data dir>/device_id as its
// 26-character text with no line end. Its low 64 bits are the peer id of
// every project document opened, created or bootstrapped on this machine.
//
// Beside it, <data dir>/device_origin tells which device_id file the id was
// made in: "<inode> <birth time sec>.<nsec>" of that file ("-" for a birth
// time the file system does not keep), one line. A data directory copied to
// another machine or restored from a backup holds a device_id file of
// another inode and birth time, so the id may be in use elsewhere as well.
#ifndef KO_DB_DEVICE_ID_H_
#define KO_DB_DEVICE_ID_H_

#include <filesystem>

#include "kelp/common/id.h"
#include "src/error.h"

namespace ko {

// The device's peer id, creating the device_id file (and the data directory)
// on first use, with its device_origin. White space around a stored id is
// ignored. Errors: "failed reading device id from '{}'" and "invalid
// persisted device id ULID" (over "invalid length" or "invalid character");
// directory creation and write_atomic errors unchanged. A bad file is never
// replaced.
AppResult<kelp::PeerID> load_or_create_device_id(const std::filesystem::path& root);

// True when device_id is not the file the id was made in (device_origin
// names another, or cannot be read). A missing device_origin (a data
// directory older than it) is written now and counts as the same file.
// Errors: write_atomic's.
AppResult<bool> device_id_file_moved(const std::filesystem::path& root);

// Replaces the device id by a fresh one, with its device_origin, and
// returns its peer id. Errors: write_atomic's.
AppResult<kelp::PeerID> renew_device_id(const std::filesystem::path& root);

}  // namespace ko

#endif  // KO_DB_DEVICE_ID_H_
