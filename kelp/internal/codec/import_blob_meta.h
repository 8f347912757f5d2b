// What an export blob holds, read without importing it into a document:
// the versions it starts from and reaches, its time span, its number of
// changes and its kind. Batch import orders its blobs by it.
//
//   field            snapshot (mode 3)                 updates (mode 4)
//   start_vv         the recorded shallow start;       per peer the lowest
//                    empty for a full snapshot         counter of its changes
//   end_vv           the op-log part's version         per peer the highest
//                                                      end counter
//   start_frontiers  the recorded shallow start        dependencies outside
//                                                      the blob
//   start_timestamp  greatest timestamp at the start   first change by Lamport
//   end_timestamp    greatest timestamp at the latest  last change by Lamport
//   change_count     changes of the op-log part        changes of the body
//   kind             0 full, 2 shallow snapshot        4
#ifndef KELP_INTERNAL_CODEC_IMPORT_BLOB_META_H_
#define KELP_INTERNAL_CODEC_IMPORT_BLOB_META_H_

#include <cstdint>
#include <span>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/version_vector.h"

namespace kelp {

struct ImportBlobMeta {
  // Kind codes, in the order batch import takes the blobs.
  static constexpr uint8_t kFullSnapshot = 0;
  static constexpr uint8_t kShallowSnapshot = 2;
  static constexpr uint8_t kUpdates = 4;

  VersionVector start_vv;
  VersionVector end_vv;
  Frontiers start_frontiers;
  int64_t start_timestamp = 0;
  int64_t end_timestamp = 0;
  uint32_t change_count = 0;
  uint8_t kind = kFullSnapshot;
};

// The blob's metadata; the checksum is verified only when asked. Errors:
// those of the header check, ImportUnsupportedEncodingMode for modes 1 and
// 2, IncompatibleFutureEncodingError(255) for mode 255 (no body rule),
// DecodeDataCorruptionError for snapshot lengths that run past the body,
// and the op-log part's or a block's decoding error. No document is
// touched: the reading is done on a private op log.
Result<ImportBlobMeta> decode_import_blob_meta(std::span<const uint8_t> blob, bool check_checksum);

}  // namespace kelp

#endif  // KELP_INTERNAL_CODEC_IMPORT_BLOB_META_H_
