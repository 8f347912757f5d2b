// Container kinds and container ids, with their text, byte, compact record
// and diagnostic forms.
//
// A kind has two numberings that are never mixed:
//   byte code (to_code/from_code):   Map 0, List 1, Text 2, Tree 3,
//                                    MovableList 4, Unknown(k) k
//   compact index (serialize):       Text 0, Map 1, List 2, MovableList 3,
//                                    Tree 4, Unknown(k) k
//
// Byte form (ContainerID::to_bytes), the key of a container's stored state:
//
//   Normal:  [code (high bit 0)] [peer: u64 LE] [counter: i32 LE]   13 bytes
//   Root:    [0x80 | code] [name length: uleb128] [name: UTF-8]
//
// Compact record form (ContainerID::serialize), inside values and cursors:
//
//   Root:    [0] [name length: uleb128] [name: UTF-8] [compact index byte]
//   Normal:  [1] [peer: uleb128] [counter: zigzag uleb128] [index byte]
#ifndef KELP_COMMON_CONTAINER_ID_H_
#define KELP_COMMON_CONTAINER_ID_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/compact.h"
#include "kelp/common/hash.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"

namespace kelp {

class KelpValue;

// A container's kind. Where each kind takes an arm of its own (bottom up by
// folder; giving a kind its state means an arm, or a file, at each):
//   encoding/op_content.cc          decode_content
//   op/op.cc, op/raw_op.cc          OpContent::estimated_size,
//                                   visit_op_child_containers
//   change_store/block_codec.cc     op_value
//   change_store/change_store.cc    counts_per_byte
//   change/sequence_op_check.cc     check_sequence_ops (lists)
//   oplog/op_log.cc                 OpLog::get_change_by_value_at
//   event/state_diff.h              state_diff_is_empty
//   event/diff_compose.cc           diff_compose, diff_try_compose
//   event/diff_transform.cc         transform_arm (diff_transform),
//                                   diff_is_empty
//   event/apply_diffs.cc            apply_diffs_as (one arm per value
//                                   kind), apply_diffs_at_path's hints
//   state/container_state.cc        kind_has_state, create_container_state,
//                                   each ContainerState method
//   state/container_wrapper.cc      visit_body_value, ContainerWrapper::
//                                   decode_value, decode_state, map_record_with
//   state/doc_state.cc              ScannedValues::entry and end,
//                                   DocState::get_value_by_path (root kinds),
//                                   DocState::apply_local_op
//   state/doc_state_apply.cc        may_link_child, writes_for_record
//   diff_calc/diff_calculator.cc    DiffCalculator::calculator_for, begin_span,
//                                   feed_op, wants_versions, calculate,
//                                   set_mode, end_span, load_map_histories
//   diff_calc/history_cache.cc      HistoryCache::build_from_shallow_root,
//                                   insert_op
//   diff_calc/map_import_batch.cc   map_import_batch (maps)
//   codec/fast_updates.cc           refuse_kinds_without_state
//   json_schema/json_op_content.cc  read_json_op_content (the readers by kind)
//   json_schema/json_change_writer.cc, json_change_import.cc   content_of
//   doc/transaction.cc              raw_atom_len, empty_local_diff,
//                                   add_local_event
//   doc/snapshot_state.cc           import_snapshot_state
//   handler/handler.cc              Handler::new_attached, new_detached (and
//                                   the Handler variant, Handler::Kind)
//   handler/root_containers.cc      KelpDocImpl::get_map, get_list,
//                                   delete_root_container
//   api/kelp_container.cc           KelpContainer::from_handler,
//                                   KelpValueOrContainer::get_deep_value (and
//                                   the KelpContainer variant)
//   api/kelp_event.cc               public_diff
struct ContainerType {
  // Declaration order; also the compact index of the known kinds.
  enum Kind : uint8_t { Text = 0, Map = 1, List = 2, MovableList = 3, Tree = 4, Unknown = 5 };

  Kind kind = Map;
  uint8_t unknown_code = 0;  // kind byte of an Unknown kind, else 0

  constexpr ContainerType() = default;
  constexpr ContainerType(Kind k) : kind(k) {}  // NOLINT: implicit by design
  static constexpr ContainerType unknown(uint8_t code) {
    ContainerType t(Unknown);
    t.unknown_code = code;
    return t;
  }

  friend constexpr bool operator==(ContainerType a, ContainerType b) {
    return a.kind == b.kind && a.unknown_code == b.unknown_code;
  }
  friend constexpr auto operator<=>(ContainerType a, ContainerType b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    return a.unknown_code <=> b.unknown_code;
  }

  // Byte code: Map 0, List 1, Text 2, Tree 3, MovableList 4, Unknown(k) k.
  uint8_t to_code() const;
  // Reads the low 7 bits of `b`: 0..4 are the known kinds, k is Unknown(k).
  static ContainerType from_code(uint8_t b);
  // Compact index: Text 0, Map 1, List 2, MovableList 3, Tree 4, Unknown k.
  uint8_t to_compact_index() const;
  // Byte b below 5 is that known kind; 5..255 is Unknown(b).
  static ContainerType from_compact_index(uint8_t b);
  // The highest code the state table can key: it keys a container by the
  // byte form, which holds 7 bits of it, so a container of a higher code
  // would share its key with another kind's. The decoders of ops refuse a
  // container of a higher code; the compact form holds any.
  static constexpr uint8_t kMaxKeyedCode = 127;

  // "Text", "Map", ..., "Unknown(7)"; also the diagnostic form.
  std::string to_string() const;
  // Parses a kind name (see the operation rules); DecodeError otherwise.
  static Result<ContainerType> try_from_str(std::string_view text);

  // The value an empty container of this kind reads as. Unknown is a fatal
  // stop ("internal error: entered unreachable code").
  KelpValue empty_value() const;
};

// A root id {name, type} or a normal id {peer, counter, type}: a small value;
// copying a root id takes one more reference on its interned name.
class ContainerID {
 public:
  ContainerID() = default;  // the root "" of kind Map; only as a placeholder

  // The name is taken as given (7 bytes or less inline, longer interned).
  static ContainerID new_root(InternalString name, ContainerType type) {
    return ContainerID(true, std::move(name), 0, 0, type);
  }
  static ContainerID new_normal(ID id, ContainerType type) {
    return ContainerID(false, InternalString(), id.peer, id.counter, type);
  }

  bool is_root() const { return is_root_; }
  bool is_normal() const { return !is_root_; }
  ContainerType container_type() const { return type_; }
  // Root ids only (empty for normal ids).
  const InternalString& name() const { return name_; }
  // Normal ids only (zero for root ids).
  PeerID peer() const { return peer_; }
  Counter counter() const { return counter_; }
  ID id() const { return ID{peer_, counter_}; }

  friend bool operator==(const ContainerID& a, const ContainerID& b) {
    if (a.is_root_ != b.is_root_ || a.type_ != b.type_) return false;
    if (a.is_root_) return a.name_ == b.name_;
    return a.peer_ == b.peer_ && a.counter_ == b.counter_;
  }
  // Root before Normal; roots by (name, type), normals by (peer, counter, type).
  friend std::strong_ordering operator<=>(const ContainerID& a, const ContainerID& b);

  // "cid:root-{name}:{type}" or "cid:{counter}@{peer}:{type}".
  std::string to_string() const;
  // Parses the text form; nothing when the text is not a container id.
  static std::optional<ContainerID> try_from_str(std::string_view text);
  // The JSON reference form: kMarker then the text form.
  static constexpr std::string_view kMarker = "\xF0\x9F\x8C\xBF:";  // the leaf marker and ':'
  std::string to_marked_string() const;
  // Reads the reference form; nothing when it is not one.
  static std::optional<ContainerID> from_marked_string(std::string_view text);
  // "Root(\"name\" Map)" or "Normal(List 3@42)".
  std::string debug_string() const;
  // The id held by a Container value; "not a container" otherwise.
  static Result<ContainerID, std::string> try_from_value(const KelpValue& v);

  // Byte form (drawn at the top). A kind code of 128 or more cannot be told
  // apart from the root flag: only its low 7 bits are written.
  std::vector<uint8_t> to_bytes() const;
  void append_bytes(std::vector<uint8_t>& out) const;
  // Reads the byte form; trailing bytes are ignored. Malformed input (empty,
  // short, bad length, non-UTF-8 name) gives DecodeError.
  static Result<ContainerID> from_bytes(std::span<const uint8_t> bytes);

  // Appends the compact record form (drawn at the top).
  template <typename Buf>
  void serialize(Buf& out) const {
    if (is_root_) {
      write_u8(out, 0);
      write_str(out, name_.as_str());
    } else {
      write_u8(out, 1);
      write_uleb128(out, peer_);
      write_zigzag32(out, counter_);
    }
    write_u8(out, type_.to_compact_index());
  }
  // Reads the compact record form. A variant other than 0 or 1 is BadVariant.
  static CompactResult<ContainerID> deserialize(CompactReader& r);

  // Feeds the id into `h`: variant (root 0, normal 1), the name as text or
  // peer and counter, the kind's index (Unknown 5) and an Unknown kind byte.
  void hash(Hasher& h) const;
  size_t hash() const;

 private:
  ContainerID(bool root, InternalString name, PeerID peer, Counter counter, ContainerType type)
      : name_(std::move(name)), peer_(peer), counter_(counter), type_(type), is_root_(root) {}

  InternalString name_;
  PeerID peer_ = 0;
  Counter counter_ = 0;
  ContainerType type_;
  bool is_root_ = true;
};

struct ContainerIDHash {
  size_t operator()(const ContainerID& id) const { return id.hash(); }
};

}  // namespace kelp

template <>
struct std::hash<kelp::ContainerID> {
  size_t operator()(const kelp::ContainerID& id) const { return id.hash(); }
};

#endif  // KELP_COMMON_CONTAINER_ID_H_
