// The device id: one ULID per machine, kept in <data dir>/device_id as its
// 26-character text with no line end. Its low 64 bits are the peer id of
// every project document opened, created or bootstrapped on this machine.
#ifndef KO_DB_DEVICE_ID_H_
#define KO_DB_DEVICE_ID_H_

#include <filesystem>

#include "kelp/api/kelp.h"
#include "src/error.h"

namespace ko {

// The device's peer id, creating the device_id file (and the data directory)
// on first use. White space around a stored id is ignored. Errors: "failed
// reading device id from '{}'" and "invalid persisted device id ULID" (over
// "invalid length" or "invalid character"); directory creation and
// write_atomic errors unchanged. A bad file is never replaced.
AppResult<kelp::PeerID> load_or_create_device_id(const std::filesystem::path& root);

}  // namespace ko

#endif  // KO_DB_DEVICE_ID_H_
