// The value encoding of change blocks: per op a one-byte value kind (kept in
// a column of the block) and a payload appended to the block's value bytes.
// Payloads have no framing: each is found by reading all before it.
//
//  kind  payload
//   0 Null, 1 True, 2 False, 8 DeleteOnce, 9 DeleteSeq: nothing
//   3 I64        sleb128 (64-bit)
//   4 F64        8 bytes, big-endian
//   5 Str        uleb128 length, UTF-8 bytes
//   6 Binary     uleb128 length, bytes
//   7 ContainerIdx  uleb128 index into the block's container table
//  10 DeltaInt   sleb128 (32-bit)
//  11 KelpValue  one nested value
//  12 MarkStart  info byte, len uleb128, key index uleb128, nested value
//  13 TreeMove   target_idx, is_parent_null byte, position, [parent_idx]
//  14 ListMove   from, from_idx, lamport (uleb128 each)
//  15 ListSet    peer_idx, lamport (uleb128), nested value
//  16 RawTreeMove  subject_peer_idx, subject_cnt, position_idx,
//                is_parent_null byte, [parent_peer_idx, parent_cnt]
//                (counters: uleb128 of the 64-bit sign extension)
//  k | 0x80 (k = 17..127): a future kind; uleb128 length, bytes kept as is
//
// Nested value: kind byte, then
//   0 Null, 1 True, 2 False: nothing; 3 I64 sleb128; 4 F64 8 bytes BE;
//   5 Str, 6 Binary: uleb128 length, bytes; 7 List: uleb128 count, values;
//   8 Map: uleb128 count, per entry key index (uleb128) and value;
//   9 Container: one byte, the container type code (Map 0, List 1, Text 2,
//     Tree 3, MovableList 4, other: unknown). Its id is rebuilt from the
//     op's id: element i of a top-level list takes counter + i.
// Counts above 268435456 are refused before anything is reserved; nesting
// is read with an explicit stack.
#ifndef KELP_INTERNAL_ENCODING_VALUE_H_
#define KELP_INTERNAL_ENCODING_VALUE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/internal/encoding/encoding_arenas.h"
#include "kelp/internal/op/tree_op.h"

namespace kelp {

enum class EncodedValueKind : uint8_t {
  Null = 0,
  True = 1,
  False = 2,
  I64 = 3,
  F64 = 4,
  Str = 5,
  Binary = 6,
  ContainerIdx = 7,
  DeleteOnce = 8,
  DeleteSeq = 9,
  DeltaInt = 10,
  KelpValue = 11,
  MarkStart = 12,
  TreeMove = 13,
  ListMove = 14,
  ListSet = 15,
  RawTreeMove = 16,
  Future = 17,  // with `future_kind` holding the 7-bit number
};

// The stored kind byte to a kind: the high bit is cleared; 0..16 are known,
// anything above is a future kind with that 7-bit number.
inline EncodedValueKind kind_from_stored_byte(uint8_t b, uint8_t* future_kind) {
  uint8_t k = b & 0x7F;
  *future_kind = k;
  return k <= 16 ? static_cast<EncodedValueKind>(k) : EncodedValueKind::Future;
}
// The byte stored for a kind: known kinds as they are, future kinds with the
// high bit set.
inline uint8_t stored_kind_byte(EncodedValueKind kind, uint8_t future_kind) {
  return kind == EncodedValueKind::Future ? static_cast<uint8_t>(future_kind | 0x80) : static_cast<uint8_t>(kind);
}

struct MarkStart {
  uint32_t len = 0;
  InternalString key;
  KelpValue value;
  uint8_t info = 0;
  bool operator==(const MarkStart& o) const {
    return len == o.len && key == o.key && value == o.value && info == o.info;
  }
};

struct EncodedTreeMove {
  uint64_t target_idx = 0;
  bool is_parent_null = false;
  uint64_t parent_idx = 0;  // 0 and meaningless when is_parent_null
  uint64_t position = 0;
  bool operator==(const EncodedTreeMove&) const = default;
};

struct RawTreeMove {
  uint64_t subject_peer_idx = 0;
  Counter subject_cnt = 0;
  bool is_parent_null = false;
  uint64_t parent_peer_idx = 0;
  Counter parent_cnt = 0;
  uint64_t position_idx = 0;
  bool operator==(const RawTreeMove&) const = default;
};

struct ListMoveValue {
  uint64_t from = 0;
  uint64_t from_idx = 0;
  uint64_t lamport = 0;
  bool operator==(const ListMoveValue&) const = default;
};

struct ListSetValue {
  uint64_t peer_idx = 0;
  uint32_t lamport = 0;
  KelpValue value;
  bool operator==(const ListSetValue& o) const {
    return peer_idx == o.peer_idx && lamport == o.lamport && value == o.value;
  }
};

// One op's decoded value. `kind` says which fields hold it. The borrowed
// form refers to the bytes being read (valid while they are); the owned form
// shares its own copies.
template <typename Text, typename Bytes>
struct EncodedValue {
  EncodedValueKind kind = EncodedValueKind::Null;
  int64_t i64 = 0;             // I64
  double f64 = 0;              // F64
  int32_t delta_int = 0;       // DeltaInt
  uint64_t container_idx = 0;  // ContainerIdx
  Text str{};                  // Str
  Bytes bytes{};               // Binary, Future
  uint8_t future_kind = 0;     // Future: the kind with the high bit cleared
  KelpValue value;             // KelpValue
  MarkStart mark_start;
  EncodedTreeMove tree_move;
  RawTreeMove raw_tree_move;
  ListMoveValue list_move;
  ListSetValue list_set;
};

using BorrowedValue = EncodedValue<std::string_view, std::span<const uint8_t>>;

struct OwnedValue : EncodedValue<std::shared_ptr<const std::string>, std::shared_ptr<const std::vector<uint8_t>>> {
  // Copies each referred payload into a new shared buffer.
  static OwnedValue from_borrowed(const BorrowedValue& v);
  // A borrowed view of this value, valid while it lives.
  BorrowedValue as_borrowed() const;
  bool operator==(const OwnedValue& o) const;
};

// A cursor over the value bytes of one block.
struct ValueReader {
  const uint8_t* data = nullptr;
  size_t pos = 0;
  size_t end = 0;

  explicit ValueReader(std::span<const uint8_t> b) : data(b.data()), pos(0), end(b.size()) {}
  size_t remaining() const { return end - pos; }

  Result<uint64_t> read_usize();
  Result<int64_t> read_i64();
  Result<uint8_t> read_u8();
  Result<double> read_f64();
  Result<std::string_view> read_str();
  Result<std::span<const uint8_t>> read_binary();
  // One nested value; containers take `op_id`'s peer and, at the top level
  // of a list, its counter plus the element's place.
  Result<KelpValue> read_nested_value(std::span<const InternalString> keys, ID op_id);
  // The same into `out` (left as it was on an error).
  Result<void> read_nested_value_into(std::span<const InternalString> keys, ID op_id, KelpValue& out);
  // A top-level list whose elements are all scalars, read into `out`; false
  // with nothing read when an element is a list or a map.
  Result<bool> read_scalar_list(ID op_id, KelpValue& out);
  // The same list's elements into `out` (cleared first, its storage
  // reused), without making a list value; false with nothing read also
  // when the value is no list.
  Result<bool> read_scalars_into(ID op_id, std::vector<KelpValue>& out);
};

// Appends one nested value, kind byte first; returns the bytes appended.
size_t write_nested_value(std::vector<uint8_t>& out, const KelpValue& v, KeyRegister& keys);

// Appends the payload; returns the kind (a future kind with the high bit
// clear) and the number of bytes appended.
std::pair<EncodedValueKind, size_t> encode_value(std::vector<uint8_t>& out, const BorrowedValue& v, KeyRegister& keys);

// Reads one payload of `kind` (for a future kind, `future_kind` is its
// number). Malformed input is DecodeDataCorruptionError.
Result<BorrowedValue> decode_value(EncodedValueKind kind, uint8_t future_kind, ValueReader& r,
                                   std::span<const InternalString> keys, ID op_id);
// The same into `out`, so that one value serves a block's ops in turn. Only
// the fields of `out.kind` may differ from their defaults on entry (as this
// leaves them); after an error `out` is meaningless.
Result<void> decode_value_into(EncodedValueKind kind, uint8_t future_kind, ValueReader& r,
                               std::span<const InternalString> keys, ID op_id, BorrowedValue& out);

// Registers used to store tree ops as TreeMove values.
struct PairHash {
  size_t operator()(const std::pair<uint64_t, Counter>& p) const {
    return static_cast<size_t>(p.first * 0x9E3779B97F4A7C15ull) ^ static_cast<uint32_t>(p.second);
  }
};
struct BytesHash {
  size_t operator()(const std::vector<uint8_t>& b) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
using TreeIdRegister = ValueRegister<std::pair<uint64_t, Counter>, PairHash>;
using PositionRegister = ValueRegister<std::vector<uint8_t>, BytesHash>;

// Requires every position to be registered already (a fatal stop otherwise).
EncodedTreeMove encoded_tree_move_from_tree_op(const TreeOp& op, PeerRegister& peers, TreeIdRegister& ids,
                                               PositionRegister& positions);
// Index errors are DecodeDataCorruptionError.
Result<TreeOp> encoded_tree_move_to_tree_op(const EncodedTreeMove& m, std::span<const PeerID> peers,
                                            std::span<const std::vector<uint8_t>> positions,
                                            std::span<const std::pair<uint64_t, Counter>> tree_ids, ID op_id);
// A tree op as a RawTreeMove over the peer and position registers (a
// deletion's parent is the deleted root).
RawTreeMove raw_tree_move_from_tree_op(const TreeOp& op, PeerRegister& peers, PositionRegister& positions);

}  // namespace kelp

#endif  // KELP_INTERNAL_ENCODING_VALUE_H_
