// Exporting a document as a fast snapshot and loading one into an empty
// document; the body's three parts and their framing are
// codec/snapshot_parts.h.
#ifndef KELP_INTERNAL_DOC_FAST_SNAPSHOT_H_
#define KELP_INTERNAL_DOC_FAST_SNAPSHOT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/snapshot_parts.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/kv_store/bytes.h"

namespace kelp {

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
