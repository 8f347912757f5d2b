// The fast snapshot body: the body of an export blob of mode 3, a whole
// document in three parts (all integers little-endian):
//
//   op-log length        u32   L1
//   op-log bytes         L1    the change store's table image: every block
//                              plus its version keys
//   state length         u32   L2
//   state bytes          L2    the container store's table image, one entry
//                              per container by its id's binary form; or the
//                              single byte "E": no state
//   shallow-root length  u32   L3
//   shallow-root bytes   L3    the container states at a shallow root with
//                              its frontiers under "fr"; empty for a full
//                              snapshot
//
// Bytes after the third part are ignored.
#ifndef KELP_INTERNAL_CODEC_SNAPSHOT_PARTS_H_
#define KELP_INTERNAL_CODEC_SNAPSHOT_PARTS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/kv_store/bytes.h"

namespace kelp {

// The three parts in memory; each shares its bytes.
struct SnapshotParts {
  Bytes oplog_bytes;
  std::optional<Bytes> state_bytes;  // none: the body held "E"
  Bytes shallow_root_state_bytes;    // empty for a full snapshot
};

// Appends the body: each part's u32 length and bytes ("E" for no state).
void write_snapshot_parts(const SnapshotParts& parts, std::vector<uint8_t>& out);
// Cuts a body into its parts (views of `body`). A length field cut off by
// the end, or a part longer than what follows, is DecodeDataCorruptionError.
Result<SnapshotParts> read_snapshot_parts(const Bytes& body);

}  // namespace kelp

#endif  // KELP_INTERNAL_CODEC_SNAPSHOT_PARTS_H_
