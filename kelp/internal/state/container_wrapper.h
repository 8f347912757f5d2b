// ContainerWrapper: one container's state as any combination of its stored
// record, its shallow value and its decoded ContainerState, converted on
// demand and as late as possible: a container only read keeps its record
// (and is written back byte for byte), its value is read from the record's
// value part without decoding the state part, and the state is decoded on
// first use.
//
// Container-state record (the value stored under the container's key):
//
//   kind         1 byte, container type code: Map 0, List 1, Text 2,
//                Tree 3, MovableList 4, Unknown(k) k (5 and above)
//   depth        uleb128 (64-bit): 1 for a root, parent's depth + 1
//   parent flag  1 byte: 0 no parent (a root), 1 a parent follows
//   parent id    flag 1 only: the ContainerID compact record form
//   body         the rest, by kind:
//                  Map, List, MovableList: value part, then state part
//                  Text: value part (uleb128 length, UTF-8), state part
//                  Tree: the tree state only (no value part)
//                  Unknown: empty
//
//   An empty root map: 00 01 00 | 00 00 00.
//
// States move one way: record -> record + value -> record + value + state
// (read access) -> state alone (access for change, `flushed` cleared) ->
// state + fresh record (written back, `flushed` set by the store).
#ifndef KELP_INTERNAL_STATE_CONTAINER_WRAPPER_H_
#define KELP_INTERNAL_STATE_CONTAINER_WRAPPER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/container_value_visitor.h"
#include "kelp/common/error.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/state/container_state.h"
#include "kelp/kv_store/bytes.h"

namespace kelp {

struct RecordHeader {
  ContainerType kind;
  uint64_t depth = 0;
  std::optional<ContainerID> parent;
  size_t body_offset = 0;  // the header's length
};

// Reads a record header. Corrupt input (empty, cut short, a depth that
// overflows, a flag other than 0 or 1, a bad parent id) is DecodeError.
Result<RecordHeader> read_record_header(ByteView record);
// A record lies under the key of its container's id: one whose kind byte
// names another kind is corrupt (a map's readers take its state for a map
// state). DecodeError then.
Result<void> check_record_kind(const ContainerID& id, ContainerType record_kind);
// The same for a whole stored record, from its kind byte alone (an empty
// record is DecodeError too); nothing else of it is read.
Result<void> check_record_kind_of(const ContainerID& id, ByteView record);
// Hands the shallow value of the record stored under `id` to `v` as entries
// (see container_value_visitor.h), read in place (a tree's is decoded whole:
// its record has no value part). Errors: a record whose header or value part
// does not decode or whose kind is not the id's.
Result<void> visit_record_value(ByteView record, const ContainerID& id, ContainerValueVisitor& v);
// Appends a header.
void write_record_header(std::vector<uint8_t>& out, ContainerType kind, uint64_t depth,
                         const std::optional<ContainerID>& parent);

class ContainerWrapper {
 public:
  // A container without record: kind from its registered id (so Unknown
  // kinds keep their whole kind byte), parent and depth from the arena.
  // DecodeError when the arena cannot place it (no known depth: crafted data
  // naming a child that neither the history nor a record places).
  static Result<ContainerWrapper> new_empty(ContainerState state, ContainerIdx idx, const SharedArena& arena);
  // Over a stored record: reads the header only. `flushed` is set.
  static Result<ContainerWrapper> new_from_bytes(Bytes record);
  // A container refused (see refuse) that has neither a record whose
  // header reads nor a place in the arena: it holds only its error.
  static ContainerWrapper refused_placeholder(ContainerType kind, KelpError error);

  ContainerWrapper(ContainerWrapper&&) = default;
  ContainerWrapper& operator=(ContainerWrapper&&) = default;

  ContainerType kind() const { return kind_; }
  uint64_t depth() const { return depth_; }
  const std::optional<ContainerID>& parent() const;
  bool flushed() const { return flushed_; }
  void set_flushed(bool f) { flushed_ = f; }
  // The state when it is decoded and not refused, for reading (nothing is
  // marked); else nullptr.
  const ContainerState* decoded_state() const { return state_ && !refused_ ? &*state_ : nullptr; }
  // What get_state_mut gives when the state is decoded and holds neither
  // its record nor a value read from it (every edit after a container's
  // first): the state, marked changed. Else nullptr.
  ContainerState* decoded_state_mut() {
    if (!state_ || refused_ || record_ || value_) return nullptr;
    flushed_ = false;
    return &*state_;
  }
  // The document's text style table, which a text record is decoded with
  // (the store sets it on every wrapper it keeps).
  void set_text_styles(StyleConfigRef styles) { text_styles_ = std::move(styles); }

  // Fills the value from the record's value part (no-op when a value or a
  // state is present). DecodeError "Decode map value failed" and the like.
  Result<void> decode_value(ContainerIdx idx);
  // Fills the state from the record (no-op when present).
  Result<void> decode_state(ContainerIdx idx);
  // The state for reading; record and value are kept.
  Result<const ContainerState*> get_state(ContainerIdx idx);
  // The state for change: record and value are dropped (they would go
  // stale) and `flushed` is cleared. Valid until the wrapper is dropped.
  Result<ContainerState*> get_state_mut(ContainerIdx idx);
  // A copy of the shallow value (computed from the state, and not kept, once
  // the record is gone).
  Result<KelpValue> get_value(ContainerIdx idx);
  // The shallow value without keeping it: a held value is handed over (the
  // record stays, a later read decodes it again). A one-pass reader that
  // changes the value (the deep read replaces children) then owns the only
  // reference and copies nothing.
  Result<KelpValue> take_value(ContainerIdx idx);
  // Hands the shallow value to `v` as entries, from what is held (value,
  // state or record, in that order of preference); nothing is kept.
  Result<void> visit_value(ContainerValueVisitor& v) const;
  // The record this map's record becomes with `writes` (last writer
  // wins, no removal; MapState::merge_into_body) merged in, when the
  // wrapper holds a map's record and no decoded state; none otherwise (the
  // writes then go to the state). Changes nothing. Errors: those of
  // decoding the state for change.
  Result<std::optional<Bytes>> map_record_with(const MapDelta& writes) const;
  // Takes a record that map_record_with made from the record held: the
  // wrapper holds it alone, `flushed` cleared.
  void replace_record(Bytes record);

  // The record: the stored bytes when still held, else encoded from the
  // state and kept.
  Bytes encode();
  // With a state, the state's answer; without, a record of at most 10 bytes
  // counts as empty. A refused container is never empty.
  bool is_state_empty() const;

  // Refuses the container for good: every read of its value or state
  // returns `error` from now on. A catch-up refuses a container whose state
  // could not take its part of a new version (its record does not decode,
  // or its diff could not be computed), so that the rest of the state
  // moves on while this one never passes for that version. What it holds
  // stays as it is and is never written back.
  void refuse(KelpError error);
  const std::optional<KelpError>& refused() const { return refused_; }

  // For tests: which forms are held.
  bool has_record() const { return record_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  bool has_state() const { return state_.has_value(); }
  std::optional<size_t> value_offset() const { return value_offset_; }
  std::optional<size_t> state_offset() const { return state_offset_; }

 private:
  ContainerWrapper() = default;
  // decode_state; for a change the value is not needed and not made.
  Result<void> decode_state(ContainerIdx idx, bool for_change);
  // A tree's record is its state alone: decoding it (for its value or its
  // state) decodes the state, from which the value is read.
  Result<void> decode_tree(ContainerIdx idx);

  ContainerType kind_;
  uint64_t depth_ = 0;
  // Decoded from the record on first use (parent_at_: where it starts).
  mutable std::optional<ContainerID> parent_;
  mutable std::optional<size_t> parent_at_;
  std::optional<Bytes> record_;
  std::optional<KelpValue> value_;
  std::optional<size_t> value_offset_;
  std::optional<size_t> state_offset_;
  std::optional<ContainerState> state_;
  std::optional<KelpError> refused_;
  bool flushed_ = false;
  StyleConfigRef text_styles_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_CONTAINER_WRAPPER_H_
