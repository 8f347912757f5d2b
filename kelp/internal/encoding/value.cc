/*
 * Turns op values into payload bytes and back, and converts tree ops to and from index-based
 * moves. On the way out, encode_value appends a payload and hands the kind back for the caller to
 * store; nested values go through write_nested_value, which fills the key register as it meets map
 * keys. On the way in, decode_value_into picks a reader by kind and moves one ValueReader cursor
 * forward, so payloads have to be read in the order they were written. Scalars take a short path
 * through read_scalar, while deeper values are rebuilt with an explicit stack. Strings and bytes
 * in a BorrowedValue still point into the input until OwnedValue copies them.
 */
#include "kelp/internal/encoding/value.h"

#include <limits>

#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/fractional_index/fractional_index.h"

namespace kelp {

namespace {

// The limit itself is allowed: both list readers refuse a count only when it is greater than this.
constexpr uint64_t kMaxCollection = 268435456;  // 0x10000000

KelpError corrupt() { return KelpError::DecodeDataCorruptionError(); }

// Adds a list position to a counter, stopping at the largest Counter instead of wrapping. The
// position is cut to 2^33 first, so that its cast to int64_t and the sum cannot overflow. With a
// 32-bit Counter, 2147483646 plus 5 gives 2147483647.
Counter sat_add_counter(Counter c, uint64_t i) {
  int64_t v = static_cast<int64_t>(c) + static_cast<int64_t>(std::min<uint64_t>(i, 1ull << 33));
  if (v > std::numeric_limits<Counter>::max()) return std::numeric_limits<Counter>::max();
  return static_cast<Counter>(v);
}

// Codes above 4 become an unknown type that remembers its code, so value_code_of can write the
// same byte again.
ContainerType type_from_value_code(uint8_t code) {
  if (code <= 4) return ContainerType::from_code(code);
  return ContainerType::unknown(code);
}

uint8_t value_code_of(ContainerType t) {
  if (t.kind == ContainerType::Unknown) return t.unknown_code;
  return t.to_code();
}

// Stores the bit pattern, not a converted number, so the sign of zero and NaN bits reach the
// output unchanged; read_f64 reverses it.
void write_f64_be(std::vector<uint8_t>& out, double d) { write_u64_be(out, std::bit_cast<uint64_t>(d)); }

// Writes one scalar (or the start of a collection) of a nested value.
void write_nested_head(std::vector<uint8_t>& out, const KelpValue& v, KeyRegister& keys) {
  (void)keys;
  if (v.is_null()) {
    write_u8(out, 0);
  } else if (v.is_bool()) {
    // True is 1 and false is 2, so the bool must not be written as its own number: 0 already means
    // null.
    write_u8(out, v.as_bool() ? 1 : 2);
  } else if (v.is_i64()) {
    write_u8(out, 3);
    write_sleb128(out, v.as_i64());
  } else if (v.is_double()) {
    write_u8(out, 4);
    write_f64_be(out, v.as_double());
  } else if (v.is_string()) {
    write_u8(out, 5);
    write_str(out, v.as_string());
  } else if (v.is_binary()) {
    write_u8(out, 6);
    write_len_bytes(out, v.as_binary().data(), v.as_binary().size());
  } else if (v.is_list()) {
    // For a list or map only the kind and count are written here. write_nested_value has to follow
    // with exactly that many children, since nothing marks the end of a collection.
    write_u8(out, 7);
    write_uleb128(out, v.as_list().size());
  } else if (v.is_map()) {
    write_u8(out, 8);
    write_uleb128(out, v.as_map().size());
  } else {
    write_u8(out, 9);
    // Only the type code goes out; the container's id is dropped, because the reader rebuilds it
    // from the op's id.
    write_u8(out, value_code_of(v.as_container().container_type()));
  }
}

// The kinds whose code and payload are the same in an op's value and in a
// nested value.
static_assert(static_cast<uint8_t>(EncodedValueKind::Null) == 0 && static_cast<uint8_t>(EncodedValueKind::True) == 1 &&
              static_cast<uint8_t>(EncodedValueKind::False) == 2 && static_cast<uint8_t>(EncodedValueKind::I64) == 3 &&
              static_cast<uint8_t>(EncodedValueKind::F64) == 4 && static_cast<uint8_t>(EncodedValueKind::Str) == 5 &&
              static_cast<uint8_t>(EncodedValueKind::Binary) == 6);

// The one reader of those kinds, 0 Null to 6 Binary, for both value forms:
// reads the payload of `kind` and hands it to `to` (to.null(), to.boolean(b),
// to.i64(i), to.f64(d), to.str(s), to.binary(b)). Any other kind is corrupt.
template <typename To>
[[gnu::always_inline]] inline Result<void> read_shared_kind(ValueReader& r, uint8_t kind, To to) {
  // Each payload is read completely before `to` is called, so a failed read leaves the target
  // untouched. `to` is passed by value but holds a reference, which is how the result reaches the
  // caller. Kinds 7, 8 and 9 differ between the two value forms and end in the default case.
  switch (kind) {
    case 0: to.null(); return {};
    case 1: to.boolean(true); return {};
    case 2: to.boolean(false); return {};
    case 3: {
      KELP_ASSIGN_OR_RETURN(int64_t i, r.read_i64());
      to.i64(i);
      return {};
    }
    case 4: {
      KELP_ASSIGN_OR_RETURN(double d, r.read_f64());
      to.f64(d);
      return {};
    }
    case 5: {
      KELP_ASSIGN_OR_RETURN(std::string_view s, r.read_str());
      to.str(s);
      return {};
    }
    case 6: {
      KELP_ASSIGN_OR_RETURN(std::span<const uint8_t> b, r.read_binary());
      to.binary(b);
      return {};
    }
    default: return corrupt();
  }
}

// A shared kind of a nested value: a KelpValue of its own.
struct IntoKelpValue {
  KelpValue& out;
  void null() { out = KelpValue(); }
  void boolean(bool b) { out = KelpValue::from_bool(b); }
  void i64(int64_t i) { out = KelpValue::from_i64(i); }
  void f64(double d) { out = KelpValue::from_double(d); }
  void str(std::string_view s) { out = KelpValue::from_text(s); }
  void binary(std::span<const uint8_t> b) { out = KelpValue::from_bytes(b); }
};

// A shared kind of an op's value: the field of its kind (Null, True and
// False are the kind alone).
struct IntoBorrowedValue {
  BorrowedValue& v;
  // Nothing to store for these two: decode_value_into has set v.kind before the read starts.
  void null() {}
  void boolean(bool) {}
  void i64(int64_t i) { v.i64 = i; }
  void f64(double d) { v.f64 = d; }
  void str(std::string_view s) { v.str = s; }
  void binary(std::span<const uint8_t> b) { v.bytes = b; }
};

// A nested value of `kind` that is no list or map, its kind byte read; a
// container takes `id`.
Result<void> read_scalar(ValueReader& r, uint8_t kind, ID id, KelpValue& out) {
  // A list or map kind passed here by mistake comes out as corrupt from read_shared_kind; callers
  // handle 7 and 8 first.
  if (kind != 9) return read_shared_kind(r, kind, IntoKelpValue{out});
  KELP_ASSIGN_OR_RETURN(uint8_t code, r.read_u8());
  if (code > ContainerType::kMaxKeyedCode) return corrupt();
  // The id comes wholly from the caller, so a wrong counter passed in yields a wrong container
  // without any error.
  out = KelpValue::from_container(ContainerID::new_normal(id, type_from_value_code(code)));
  return {};
}

}  // namespace

// Writes the value depth first, parents before children. The list [true, {"a": 5}], with "a" at
// key index 0, becomes 07 02 01 08 01 00 03 05: list of two, true, map of one, key 0, then I64 5.
size_t write_nested_value(std::vector<uint8_t>& out, const KelpValue& root, KeyRegister& keys) {
  size_t before = out.size();
  // Explicit work list: deep values cannot exhaust the call stack.
  struct Item {
    // Points into the tree under `root`, which must not change while the loop runs; the map
    // iterator below depends on that as well.
    const KelpValue* list_or_map;
    size_t next;  // list index
    KelpValueMap::const_iterator it;
  };
  std::vector<Item> stack;
  const KelpValue* v = &root;
  for (;;) {
    write_nested_head(out, *v, keys);
    // An empty collection is finished once its zero count is written, so it gets no work item.
    if ((v->is_list() && !v->as_list().empty()) || (v->is_map() && !v->as_map().empty())) {
      Item item{v, 0, {}};
      if (v->is_map()) item.it = v->as_map().begin();
      stack.push_back(item);
    }
    v = nullptr;
    while (!stack.empty()) {
      // This reference holds only until the stack changes. Both branches leave the inner loop
      // before the next push, and the pop below comes after its last use.
      Item& top = stack.back();
      if (top.list_or_map->is_list()) {
        const auto& l = top.list_or_map->as_list();
        if (top.next < l.size()) {
          // The index moves on before the child is written, so that returning to this item
          // continues with the next sibling.
          v = &l[top.next++];
          break;
        }
      } else {
        const auto& m = top.list_or_map->as_map();
        if (top.it != m.end()) {
          // The key index goes just before its value, where read_nested_value expects it. Map
          // iteration order therefore decides both the byte order and the order in which new keys
          // are registered.
          write_uleb128(out, keys.register_value(InternalString(top.it->first)));
          v = &top.it->second;
          ++top.it;
          break;
        }
      }
      stack.pop_back();
    }
    // No next value means that the stack has been emptied and the whole tree is written.
    if (!v) break;
  }
  return out.size() - before;
}

// The kind is not part of the appended bytes. It is returned beside the size, and a caller that
// loses it cannot decode the payload.
std::pair<EncodedValueKind, size_t> encode_value(std::vector<uint8_t>& out, const BorrowedValue& v, KeyRegister& keys) {
  size_t before = out.size();
  switch (v.kind) {
    case EncodedValueKind::Null:
    case EncodedValueKind::True:
    case EncodedValueKind::False:
    case EncodedValueKind::DeleteOnce:
    case EncodedValueKind::DeleteSeq: break;
    case EncodedValueKind::I64: write_sleb128(out, v.i64); break;
    case EncodedValueKind::DeltaInt: write_sleb128(out, v.delta_int); break;
    case EncodedValueKind::F64: write_f64_be(out, v.f64); break;
    case EncodedValueKind::Str: write_str(out, v.str); break;
    case EncodedValueKind::Binary:
    case EncodedValueKind::Future: write_len_bytes(out, v.bytes.data(), v.bytes.size()); break;
    case EncodedValueKind::ContainerIdx: write_uleb128(out, v.container_idx); break;
    case EncodedValueKind::KelpValue: write_nested_value(out, v.value, keys); break;
    case EncodedValueKind::MarkStart: {
      // Registering the mark's key before the nested value is written puts it ahead of any new map
      // keys inside that value. Its index is still written after info and len.
      uint64_t key = keys.register_value(v.mark_start.key);
      write_u8(out, v.mark_start.info);
      write_uleb128(out, v.mark_start.len);
      write_uleb128(out, key);
      write_nested_value(out, v.mark_start.value, keys);
      break;
    }
    case EncodedValueKind::TreeMove:
      write_uleb128(out, v.tree_move.target_idx);
      write_u8(out, v.tree_move.is_parent_null ? 1 : 0);
      write_uleb128(out, v.tree_move.position);
      // The flag written before tells the reader whether this last index follows, so the two must
      // agree.
      if (!v.tree_move.is_parent_null) write_uleb128(out, v.tree_move.parent_idx);
      break;
    case EncodedValueKind::RawTreeMove: {
      const RawTreeMove& m = v.raw_tree_move;
      write_uleb128(out, m.subject_peer_idx);
      // Going through int64_t sign-extends the counter. A counter of -1 becomes 64 one bits and
      // takes ten bytes, nine FF and a final 01; the decoder keeps the low 32 bits and gets -1
      // again.
      write_uleb128(out, static_cast<uint64_t>(static_cast<int64_t>(m.subject_cnt)));
      write_uleb128(out, m.position_idx);
      write_u8(out, m.is_parent_null ? 1 : 0);
      if (!m.is_parent_null) {
        write_uleb128(out, m.parent_peer_idx);
        write_uleb128(out, static_cast<uint64_t>(static_cast<int64_t>(m.parent_cnt)));
      }
      break;
    }
    case EncodedValueKind::ListMove:
      write_uleb128(out, v.list_move.from);
      write_uleb128(out, v.list_move.from_idx);
      write_uleb128(out, v.list_move.lamport);
      break;
    case EncodedValueKind::ListSet:
      write_uleb128(out, v.list_set.peer_idx);
      write_uleb128(out, v.list_set.lamport);
      write_nested_value(out, v.list_set.value, keys);
      break;
  }
  return {v.kind, out.size() - before};
}

// Reads an unsigned LEB128 number, seven bits per byte, lowest group first. AC 02 gives 44 + (2 <<
// 7) = 300. After an error `pos` stays behind the bytes already taken.
Result<uint64_t> ValueReader::read_usize() {
  uint64_t v = 0;
  for (int k = 0; k < 10; ++k) {
    if (pos >= end) return corrupt();
    uint8_t b = data[pos++];
    // Nine bytes carry 63 bits, so the tenth may add just bit 63. The test also refuses a tenth
    // byte with its continuation bit set, which bounds the length.
    if (k == 9 && b > 1) return corrupt();
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
    if (!(b & 0x80)) return v;
  }
  return corrupt();
}

// Reads a signed LEB128 number. The single byte 7F sets the low seven bits, and as its bit 0x40 is
// the sign, the bits above are filled with ones, giving -1.
Result<int64_t> ValueReader::read_i64() {
  uint64_t v = 0;
  for (int k = 0; k < 10; ++k) {
    if (pos >= end) return corrupt();
    uint8_t b = data[pos++];
    if (k == 9) {
      // Only the lowest bit of the tenth byte fits into the result. The other six value bits must
      // repeat it as sign bits, which leaves 00 and 7F as the accepted bytes.
      if (b != 0x00 && b != 0x7F) return corrupt();
      v |= static_cast<uint64_t>(b & 1) << 63;
      return static_cast<int64_t>(v);
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
    if (!(b & 0x80)) {
      int shift = 7 * (k + 1);
      // The tenth byte has returned above, so the shift is at most 63 here. Without the fill,
      // short negative numbers would come out positive.
      if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
      return static_cast<int64_t>(v);
    }
  }
  return corrupt();
}

Result<uint8_t> ValueReader::read_u8() {
  if (pos >= end) return corrupt();
  return data[pos++];
}

Result<double> ValueReader::read_f64() {
  // One check covers all eight bytes, so a short input fails with `pos` unmoved. remaining() is an
  // unsigned difference and relies on every read keeping `pos` at or below `end`.
  if (remaining() < 8) return corrupt();
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | data[pos++];
  return std::bit_cast<double>(bits);
}

Result<std::span<const uint8_t>> ValueReader::read_binary() {
  KELP_ASSIGN_OR_RETURN(uint64_t n, read_usize());
  // Comparing with what is left, rather than adding n to `pos`, keeps a huge length from wrapping
  // around and passing.
  if (n > remaining()) return corrupt();
  // The span refers to the reader's input and owns nothing; a length of zero gives an empty span.
  std::span<const uint8_t> out(data + pos, n);
  pos += n;
  return out;
}

Result<std::string_view> ValueReader::read_str() {
  KELP_ASSIGN_OR_RETURN(std::span<const uint8_t> b, read_binary());
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  // Checked after the bytes are consumed, so invalid text leaves `pos` behind the string.
  if (!is_valid_utf8(s)) return corrupt();
  return s;
}

// Tries the cheap forms first: a scalar, then a flat list, then the general reader. The kind is
// only peeked at until a path is chosen. Empty input falls through both tests, and
// read_nested_value reports it as corrupt.
Result<void> ValueReader::read_nested_value_into(std::span<const InternalString> keys, ID op_id, KelpValue& out) {
  // A value that is no list or map needs no stack.
  if (pos < end && data[pos] != 7 && data[pos] != 8) return read_scalar(*this, data[pos++], op_id, out);
  // Nor does a list of scalars, what a list insert holds.
  if (pos < end && data[pos] == 7) {
    KELP_ASSIGN_OR_RETURN(bool read, read_scalar_list(op_id, out));
    // When false comes back, `pos` is at the list's kind byte again, so the general reader starts
    // over and reads any leading scalars a second time.
    if (read) return {};
  }
  KELP_ASSIGN_OR_RETURN(out, read_nested_value(keys, op_id));
  return {};
}

Result<bool> ValueReader::read_scalar_list(ID op_id, KelpValue& out) {
  // Elements are gathered apart from `out`, so an error or a nested collection leaves the caller's
  // value as it was.
  std::vector<KelpValue> items;
  KELP_ASSIGN_OR_RETURN(bool read, read_scalars_into(op_id, items));
  if (read) out = KelpValue::from_list(std::move(items));
  return read;
}

// Reads a flat list and gives up at the first nested collection. The index i counts all elements,
// not just containers: with op counter 10, containers at places 1 and 2 get counters 11 and 12.
// After an error `out` may hold the elements read so far.
Result<bool> ValueReader::read_scalars_into(ID op_id, std::vector<KelpValue>& out) {
  out.clear();
  if (pos >= end || data[pos] != 7) return false;
  // Remembers the kind byte's place, so that giving up can rewind over the count and the elements
  // already read.
  const size_t start = pos++;
  KELP_ASSIGN_OR_RETURN(uint64_t n, read_usize());
  if (n > kMaxCollection) return corrupt();
  // Every element takes at least one byte: never reserve past the input.
  out.reserve(std::min<uint64_t>(std::min<uint64_t>(n, remaining()), kReserveValues));
  for (uint64_t i = 0; i < n; ++i) {
    if (pos >= end) return corrupt();
    const uint8_t kind = data[pos];
    if (kind == 7 || kind == 8) {
      pos = start;
      out.clear();
      return false;
    }
    ++pos;
    // A container element takes the counter of its place in the list.
    KELP_TRY(read_scalar(*this, kind, ID{op_id.peer, sat_add_counter(op_id.counter, i)}, out.emplace_back()));
  }
  return true;
}

// Builds the value without recursion. Each round reads one kind byte and either opens a collection
// or finishes a value and hands it to the innermost open one.
Result<KelpValue> ValueReader::read_nested_value(std::span<const InternalString> keys, ID op_id) {
  struct Frame {
    bool is_map = false;
    bool top_list = false;  // a list at the top level of the op's value
    Counter counter = 0;    // the counter in effect for this collection
    // Children still to be attached. It is above zero while the frame waits on the stack.
    uint64_t remaining = 0;
    uint64_t index = 0;
    std::vector<KelpValue> list;
    KelpValueMap map;
    // Holds a map entry's key from the time its index is read until the value is complete, which
    // may be many rounds later.
    std::string key;
  };
  std::vector<Frame> stack;
  for (;;) {
    Counter ctr = op_id.counter;
    if (!stack.empty()) {
      Frame& f = stack.back();
      if (f.is_map) {
        KELP_ASSIGN_OR_RETURN(uint64_t k, read_usize());
        if (k >= keys.size()) return corrupt();
        f.key = std::string(keys[k].as_str());
      }
      // Only the outermost list advances the counter; everything deeper inherits it. With op
      // counter 10 and the value [true, [c, c]] for two containers c, both get 11. Under a
      // top-level map all of them get 10.
      ctr = f.top_list ? sat_add_counter(f.counter, f.index) : f.counter;
    }
    KELP_ASSIGN_OR_RETURN(uint8_t kind, read_u8());
    KelpValue v;
    switch (kind) {
      case 7:
      case 8: {
        KELP_ASSIGN_OR_RETURN(uint64_t n, read_usize());
        if (n > kMaxCollection) return corrupt();
        // An empty collection must not get a frame: the loop would try to read a child for it, and
        // decrementing its zero `remaining` would wrap.
        if (n == 0) {
          v = kind == 7 ? KelpValue::from_list({}) : KelpValue::from_map({});
          break;
        }
        Frame f;
        f.is_map = kind == 8;
        // Evaluated before the push, so an empty stack means that this list is the op's whole
        // value.
        f.top_list = kind == 7 && stack.empty();
        f.counter = ctr;
        f.remaining = n;
        // Every element takes at least one byte: never reserve past the input.
        uint64_t hint = std::min<uint64_t>(std::min<uint64_t>(n, remaining()), kReserveValues);
        if (f.is_map) f.map.reserve(std::min<uint64_t>(hint, kReserveMapEntries));
        else f.list.reserve(hint);
        stack.push_back(std::move(f));
        // Goes back to the outer loop for the first child; the new collection is not attached to
        // its parent until it is full.
        continue;
      }
      default: KELP_TRY(read_scalar(*this, kind, ID{op_id.peer, ctr}, v)); break;
    }
    // Attach the finished value to its parents, closing full collections.
    bool more = false;
    while (!stack.empty()) {
      Frame& f = stack.back();
      // A repeated key replaces the earlier value but still uses up one of the counted entries, so
      // the map may end up smaller than its count.
      if (f.is_map) f.map.insert_or_assign(std::move(f.key), std::move(v));
      else f.list.push_back(std::move(v));
      ++f.index;
      if (--f.remaining > 0) {
        more = true;
        break;
      }
      // The full collection becomes the value to attach in the next turn, so one scalar can close
      // several levels at once. Its contents must be moved out before the pop destroys the frame.
      v = f.is_map ? KelpValue::from_map(std::move(f.map)) : KelpValue::from_list(std::move(f.list));
      stack.pop_back();
    }
    // No parent is waiting for more, so the stack is empty and `v` is the root.
    if (!more) return v;
  }
}

namespace {

// Gives the fields of `v.kind` their defaults back.
void clear_kind_fields(BorrowedValue& v) {
  // Resets the fields of one kind instead of the whole value. This suffices only while the fields
  // of other kinds are at their defaults, so a new kind needs a case here for each field its
  // decoder sets.
  switch (v.kind) {
    case EncodedValueKind::Null:
    case EncodedValueKind::True:
    case EncodedValueKind::False:
    case EncodedValueKind::DeleteOnce:
    case EncodedValueKind::DeleteSeq: break;
    case EncodedValueKind::I64: v.i64 = 0; break;
    case EncodedValueKind::DeltaInt: v.delta_int = 0; break;
    case EncodedValueKind::F64: v.f64 = 0; break;
    case EncodedValueKind::Str: v.str = {}; break;
    case EncodedValueKind::Binary:
    case EncodedValueKind::Future:
      v.bytes = {};
      v.future_kind = 0;
      break;
    case EncodedValueKind::ContainerIdx: v.container_idx = 0; break;
    case EncodedValueKind::KelpValue: v.value = KelpValue(); break;
    case EncodedValueKind::MarkStart: v.mark_start = MarkStart{}; break;
    case EncodedValueKind::TreeMove: v.tree_move = EncodedTreeMove{}; break;
    case EncodedValueKind::RawTreeMove: v.raw_tree_move = RawTreeMove{}; break;
    case EncodedValueKind::ListMove: v.list_move = ListMoveValue{}; break;
    case EncodedValueKind::ListSet: v.list_set = ListSetValue{}; break;
  }
}

}  // namespace

Result<BorrowedValue> decode_value(EncodedValueKind kind, uint8_t future_kind, ValueReader& r,
                                   std::span<const InternalString> keys, ID op_id) {
  // A new value has kind Null and default fields, which meets the entry condition of
  // decode_value_into. The result still refers to the reader's bytes.
  BorrowedValue v;
  KELP_TRY(decode_value_into(kind, future_kind, r, keys, op_id, v));
  return v;
}

Result<void> decode_value_into(EncodedValueKind kind, uint8_t future_kind, ValueReader& r,
                               std::span<const InternalString> keys, ID op_id, BorrowedValue& v) {
  // Must come before `kind` is overwritten, because the old kind selects the fields to clear.
  clear_kind_fields(v);
  v.kind = kind;
  switch (kind) {
    case EncodedValueKind::Null:
    case EncodedValueKind::True:
    case EncodedValueKind::False:
    case EncodedValueKind::I64:
    case EncodedValueKind::F64:
    case EncodedValueKind::Str:
    // The cast relies on the static_assert above, which ties these seven enum values to the
    // numbers in read_shared_kind.
    case EncodedValueKind::Binary: return read_shared_kind(r, static_cast<uint8_t>(kind), IntoBorrowedValue{v});
    case EncodedValueKind::DeleteOnce:
    case EncodedValueKind::DeleteSeq: break;
    case EncodedValueKind::DeltaInt: {
      KELP_ASSIGN_OR_RETURN(int64_t i, r.read_i64());
      // Keeps the low 32 bits, so a number outside that range wraps instead of failing.
      v.delta_int = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i)));
      break;
    }
    case EncodedValueKind::Future: {
      KELP_ASSIGN_OR_RETURN(v.bytes, r.read_binary());
      v.future_kind = future_kind;
      break;
    }
    case EncodedValueKind::ContainerIdx: {
      KELP_ASSIGN_OR_RETURN(v.container_idx, r.read_usize());
      break;
    }
    case EncodedValueKind::KelpValue: KELP_TRY(r.read_nested_value_into(keys, op_id, v.value)); break;
    case EncodedValueKind::MarkStart: {
      KELP_ASSIGN_OR_RETURN(uint8_t info, r.read_u8());
      KELP_ASSIGN_OR_RETURN(uint64_t len, r.read_usize());
      KELP_ASSIGN_OR_RETURN(uint64_t key, r.read_usize());
      KELP_TRY(r.read_nested_value_into(keys, op_id, v.mark_start.value));
      // The nested value sits behind the key index and has been stored by now, so a bad index
      // leaves `v` partly filled.
      if (key >= keys.size()) return corrupt();
      v.mark_start.len = static_cast<uint32_t>(len);
      v.mark_start.key = keys[key];
      v.mark_start.info = info;
      break;
    }
    case EncodedValueKind::TreeMove: {
      EncodedTreeMove& m = v.tree_move;
      KELP_ASSIGN_OR_RETURN(m.target_idx, r.read_usize());
      KELP_ASSIGN_OR_RETURN(uint8_t null_parent, r.read_u8());
      KELP_ASSIGN_OR_RETURN(m.position, r.read_usize());
      // Any byte other than zero means no parent, though the encoder writes only 1. `parent_idx`
      // then keeps its default 0, which the defaulted comparison of moves depends on.
      m.is_parent_null = null_parent != 0;
      if (!m.is_parent_null) {
        KELP_ASSIGN_OR_RETURN(m.parent_idx, r.read_usize());
      }
      break;
    }
    case EncodedValueKind::RawTreeMove: {
      RawTreeMove& m = v.raw_tree_move;
      KELP_ASSIGN_OR_RETURN(m.subject_peer_idx, r.read_usize());
      KELP_ASSIGN_OR_RETURN(uint64_t cnt, r.read_usize());
      // Undoes the encoder's sign extension by taking the low 32 bits: 64 one bits become
      // 0xFFFFFFFF and then -1.
      m.subject_cnt = static_cast<Counter>(static_cast<uint32_t>(cnt));
      KELP_ASSIGN_OR_RETURN(m.position_idx, r.read_usize());
      KELP_ASSIGN_OR_RETURN(uint8_t null_parent, r.read_u8());
      m.is_parent_null = null_parent != 0;
      if (!m.is_parent_null) {
        KELP_ASSIGN_OR_RETURN(m.parent_peer_idx, r.read_usize());
        KELP_ASSIGN_OR_RETURN(uint64_t parent_cnt, r.read_usize());
        m.parent_cnt = static_cast<Counter>(static_cast<uint32_t>(parent_cnt));
      }
      break;
    }
    case EncodedValueKind::ListMove: {
      KELP_ASSIGN_OR_RETURN(v.list_move.from, r.read_usize());
      KELP_ASSIGN_OR_RETURN(v.list_move.from_idx, r.read_usize());
      KELP_ASSIGN_OR_RETURN(v.list_move.lamport, r.read_usize());
      break;
    }
    case EncodedValueKind::ListSet: {
      KELP_ASSIGN_OR_RETURN(v.list_set.peer_idx, r.read_usize());
      KELP_ASSIGN_OR_RETURN(uint64_t lamport, r.read_usize());
      v.list_set.lamport = static_cast<uint32_t>(lamport);
      KELP_TRY(r.read_nested_value_into(keys, op_id, v.list_set.value));
      break;
    }
  }
  return {};
}

OwnedValue OwnedValue::from_borrowed(const BorrowedValue& b) {
  OwnedValue o;
  o.kind = b.kind;
  o.i64 = b.i64;
  o.f64 = b.f64;
  o.delta_int = b.delta_int;
  o.container_idx = b.container_idx;
  // Buffers are allocated only for the kinds that use them, so these pointers stay null for other
  // kinds. An empty string still gets its own buffer.
  if (b.kind == EncodedValueKind::Str) o.str = std::make_shared<const std::string>(b.str);
  if (b.kind == EncodedValueKind::Binary || b.kind == EncodedValueKind::Future)
    o.bytes = std::make_shared<const std::vector<uint8_t>>(b.bytes.begin(), b.bytes.end());
  o.future_kind = b.future_kind;
  o.value = b.value;
  o.mark_start = b.mark_start;
  o.tree_move = b.tree_move;
  o.raw_tree_move = b.raw_tree_move;
  o.list_move = b.list_move;
  o.list_set = b.list_set;
  return o;
}

BorrowedValue OwnedValue::as_borrowed() const {
  BorrowedValue b;
  b.kind = kind;
  b.i64 = i64;
  b.f64 = f64;
  b.delta_int = delta_int;
  b.container_idx = container_idx;
  // Null for a kind without text, which leaves the view empty. Otherwise the view points into the
  // buffer this value keeps alive.
  if (str) b.str = *str;
  if (bytes) b.bytes = std::span<const uint8_t>(*bytes);
  b.future_kind = future_kind;
  b.value = value;
  b.mark_start = mark_start;
  b.tree_move = tree_move;
  b.raw_tree_move = raw_tree_move;
  b.list_move = list_move;
  b.list_set = list_set;
  return b;
}

// Compares only the fields that belong to the kind. Going through the borrowed form makes text and
// bytes compare by content; comparing the shared pointers would test identity.
bool OwnedValue::operator==(const OwnedValue& o) const {
  if (kind != o.kind) return false;
  BorrowedValue a = as_borrowed(), b = o.as_borrowed();
  switch (kind) {
    case EncodedValueKind::I64: return a.i64 == b.i64;
    // Comparing bits makes a NaN equal to the same NaN and keeps 0.0 apart from -0.0, matching
    // what would be encoded.
    case EncodedValueKind::F64: return std::bit_cast<uint64_t>(a.f64) == std::bit_cast<uint64_t>(b.f64);
    case EncodedValueKind::DeltaInt: return a.delta_int == b.delta_int;
    case EncodedValueKind::ContainerIdx: return a.container_idx == b.container_idx;
    case EncodedValueKind::Str: return a.str == b.str;
    case EncodedValueKind::Binary: return std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
    case EncodedValueKind::Future:
      return a.future_kind == b.future_kind &&
             std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
    case EncodedValueKind::KelpValue: return a.value == b.value;
    case EncodedValueKind::MarkStart: return a.mark_start == b.mark_start;
    case EncodedValueKind::TreeMove: return a.tree_move == b.tree_move;
    case EncodedValueKind::RawTreeMove: return a.raw_tree_move == b.raw_tree_move;
    case EncodedValueKind::ListMove: return a.list_move == b.list_move;
    case EncodedValueKind::ListSet: return a.list_set == b.list_set;
    // The remaining kinds carry no payload, so equal kinds are enough.
    default: return true;
  }
}

// Replaces ids and position with register indexes. Create and Move are written alike; the reverse
// function tells them apart by the op's id.
EncodedTreeMove encoded_tree_move_from_tree_op(const TreeOp& op, PeerRegister& peers, TreeIdRegister& ids,
                                               PositionRegister& positions) {
  auto id_index = [&](TreeID t) {
    // The peer goes first, because the tree id entry stores the peer's index rather than the peer
    // itself.
    uint64_t p = peers.register_value(t.peer);
    return ids.register_value({p, t.counter});
  };
  EncodedTreeMove m;
  m.target_idx = id_index(op.target);
  // A deletion is written as a move under the deleted root. It returns before the position lookup,
  // so a deleted node needs no registered position; the 0 is a filler.
  if (op.kind == TreeOp::Delete) {
    m.is_parent_null = false;
    m.parent_idx = id_index(kDeletedTreeRoot);
    m.position = 0;
    return m;
  }
  auto pos = positions.find(op.position.to_vec());
  if (!pos) fatal("tree position is not registered");
  m.position = *pos;
  if (op.parent) {
    m.parent_idx = id_index(*op.parent);
  } else {
    m.is_parent_null = true;
  }
  return m;
}

Result<TreeOp> encoded_tree_move_to_tree_op(const EncodedTreeMove& m, std::span<const PeerID> peers,
                                            std::span<const std::vector<uint8_t>> positions,
                                            std::span<const std::pair<uint64_t, Counter>> tree_ids, ID op_id) {
  // Two bounds are checked: the index into the id table, and the peer index stored in that entry,
  // which comes from decoded data too.
  auto lookup = [&](uint64_t idx) -> Result<TreeID> {
    if (idx >= tree_ids.size()) return corrupt();
    const auto& [peer_idx, counter] = tree_ids[idx];
    if (peer_idx >= peers.size()) return corrupt();
    return TreeID{peers[peer_idx], counter};
  };
  std::optional<TreeID> parent;
  if (!m.is_parent_null) {
    KELP_ASSIGN_OR_RETURN(parent, lookup(m.parent_idx));
  }
  TreeOp op;
  KELP_ASSIGN_OR_RETURN(op.target, lookup(m.target_idx));
  // Tested before the position index, so a deletion decodes even when the position table is empty.
  if (parent && *parent == kDeletedTreeRoot) {
    op.kind = TreeOp::Delete;
    return op;
  }
  if (m.position >= positions.size()) return corrupt();
  op.position = FractionalIndex::from_bytes(positions[m.position]);
  op.parent = parent;
  // A node's id is the id of the op that created it. If peer and counter both match this op, it is
  // a Create; any other target already has its own id, so it is a Move.
  op.kind = (op.target.peer == op_id.peer && op.target.counter == op_id.counter) ? TreeOp::Create : TreeOp::Move;
  return op;
}

// Unlike the indexed form, this keeps counters in the move itself and uses indexes only for peers
// and positions, so no tree id register is needed.
RawTreeMove raw_tree_move_from_tree_op(const TreeOp& op, PeerRegister& peers, PositionRegister& positions) {
  RawTreeMove m;
  m.subject_peer_idx = peers.register_value(op.target.peer);
  m.subject_cnt = op.target.counter;
  if (op.kind == TreeOp::Delete) {
    m.parent_peer_idx = peers.register_value(kDeletedTreeRoot.peer);
    m.parent_cnt = kDeletedTreeRoot.counter;
    m.is_parent_null = false;
    m.position_idx = 0;
    return m;
  }
  // Registers the position if needed, where encoded_tree_move_from_tree_op only looks it up and
  // stops when it is absent.
  m.position_idx = positions.register_value(op.position.to_vec());
  if (op.parent) {
    m.parent_peer_idx = peers.register_value(op.parent->peer);
    m.parent_cnt = op.parent->counter;
  } else {
    m.is_parent_null = true;
  }
  return m;
}

}  // namespace kelp
