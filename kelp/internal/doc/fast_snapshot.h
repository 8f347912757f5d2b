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
#ifndef KELP_INTERNAL_DOC_FAST_SNAPSHOT_H_
#define KELP_INTERNAL_DOC_FAST_SNAPSHOT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/internal/doc/export_header.h"
#include "kelp/internal/doc/kelp_doc.h"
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

// Checked before an export moves the state to another version: every
// stored change block decodes, since the history a move replays is read
// where no error can be returned. CorruptedData with the decode error
// otherwise. Takes the op-log lock.
Result<void, KelpEncodeError> check_history_decodes(KelpDocImpl& doc);

// The document's parts: the op log and the state at the op log's latest
// version, whatever version a detached document shows (it is moved there
// and back, the events of the moves dropped); for a shallow history, the
// shallow snapshot at its own start (shallow_snapshot.h). The caller holds
// the transaction slot, empty. Error: CorruptedData when a stored state
// record the export must read does not decode, a container it names cannot
// be placed, or the history it replays does not decode; the shallow
// snapshot's own errors unchanged.
Result<SnapshotParts, KelpEncodeError> encode_fast_snapshot(KelpDocImpl& doc);

// Loads a snapshot body into the empty document `doc`: mode 3 only (mode 2
// is ImportUnsupportedEncodingMode). On success `success` covers [0, end)
// of every peer. On failure the document is left as it was.
Result<ImportStatus> decode_fast_snapshot(KelpDocImpl& doc, EncodeMode mode, std::span<const uint8_t> body,
                                          std::string_view origin);
// The same over a body already held in a shared byte string, which the
// loaded document then shares instead of copying it.
Result<ImportStatus> decode_fast_snapshot(KelpDocImpl& doc, EncodeMode mode, Bytes body, std::string_view origin);
// Installs the parts into the empty document (its op log and state are
// replaced only once every part has been read). A shallow snapshot keeps
// its root state beside the document's store and in the history; when the
// state part is "E" (shallow or not) the latest state is rebuilt from the
// history by a move to the latest version, which needs the caller to hold
// the document's slot. DecodeError for a shallow-root part without "fr" or
// standing elsewhere than the history's start, and for a trimmed history
// without a shallow-root part.
Result<void> load_fast_snapshot(KelpDocImpl& doc, const SnapshotParts& parts, std::string_view origin);

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_FAST_SNAPSHOT_H_
