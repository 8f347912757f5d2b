// The fast updates body: the body of an export blob of mode 4, a run of
// encoded change blocks, each one a run of consecutive changes of one peer.
//
//   repeated until the body ends (no count, no terminator):
//     block length  uleb128, 1..10 bytes (the tenth byte only 0 or 1)
//     block bytes   that many bytes: one encoded change block
//
// An empty body holds no block. The reader relies only on the framing, not
// on the order of the blocks: it sorts the decoded changes by Lamport time.
#ifndef KELP_INTERNAL_CODEC_FAST_UPDATES_H_
#define KELP_INTERNAL_CODEC_FAST_UPDATES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/oplog/pending_changes.h"
#include "kelp/version/version_vector.h"

namespace kelp {

// What an import of changes reports: per peer the counters that entered the
// op log, and the ranges of changes that wait for dependencies.
struct UpdatesOutcome {
  CounterSpanMap imported;
  CounterSpanMap pending;  // empty when nothing waits
};

// What apply_decoded_changes did with each change.
struct ApplyResult {
  std::vector<ID> latest_ids;           // last op id of each change not known already, while changes wait
  std::vector<Change> pending_changes;  // waiting for dependencies, input order
  std::vector<Change> changes_before_shallow_root;
  CounterSpanMap imported;
  std::optional<KelpError> refused;  // the first change dropped for its Lamport time
};

// Feeds the blob's changes into the op log (caller holds the op-log lock).
// Mode 3 takes the changes of a snapshot body's op-log part; mode 4 the
// blocks of an update body. Modes 1 and 2: ImportUnsupportedEncodingMode.
// A block that does not decode, framing that runs past the body, or a
// change that touches a container kind this build keeps no state for
// (kind_is_importable: NotImplemented), is refused before any change enters the
// op log. Changes that depend on
// trimmed history give ImportUpdatesThatDependsOnOutdatedVersion after the
// others were taken in; so does a change whose Lamport time does not follow
// from its dependencies (OpLog::check_change_lamport), which is dropped.
Result<UpdatesOutcome> decode_fast_updates(OpLog& oplog, const ParsedBlob& blob);

// The import step that update bundles and JSON documents share, for changes
// decoded and checked each on its own: refuses the whole list, before any
// change enters the op log, when a change touches a container kind this
// build keeps no state for (kind_is_importable: NotImplemented) or fails
// check_sequence_ops or check_child_containers; then applies the changes in
// Lamport order (stable) as decode_fast_updates does.
Result<UpdatesOutcome> import_changes_into_oplog(std::vector<Change> changes, OpLog& oplog);
// Those checks alone, for changes not yet applied: the values of a list
// insert whose range is a placeholder are not looked at.
Result<void> check_changes_for_import(const std::vector<Change>& changes, const SharedArena& arena);
// The same without the kinds: whether the ops are ones the merge can hold
// and the encoding reads back (check_sequence_ops, check_child_containers).
Result<void> check_changes_encodable(const std::vector<Change>& changes, const SharedArena& arena);
// Whether import takes ops on, or values naming, containers of `kind`.
bool kind_can_be_imported(ContainerType kind);

// Applies the changes in list order: known ones dropped, ready ones inserted
// (their known prefix cut) unless their Lamport time is refused, the others
// put aside as pending.
ApplyResult apply_decoded_changes(std::vector<Change> changes, OpLog& oplog);

// Splits an update body into its blocks (views of `body`); a length that
// runs past the body, or a varint longer than 10 bytes, is
// DecodeDataCorruptionError.
Result<std::vector<std::span<const uint8_t>>> split_update_blocks(std::span<const uint8_t> body);

// Appends the update body of every change that `from` lacks (never below
// where a trimmed history starts). Caller holds the op-log lock. Error: a
// stored block it must copy does not decode.
Result<void> write_updates_body(const OpLog& oplog, const VersionVector& from, std::vector<uint8_t>& out);

}  // namespace kelp

#endif  // KELP_INTERNAL_CODEC_FAST_UPDATES_H_
