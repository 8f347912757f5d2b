// KelpValue: the engine's dynamic value (what a map entry, a list element, a
// style value or a whole document reads as).
//
// Binary, String, List and Map payloads live in reference-counted blocks:
// copying a value is O(1) and never copies a payload. A payload is never
// changed while another holder can see it; the *_mut() accessors make it
// unique first (copy on write).
//
// Deep values are safe: teardown, equality, hashing, printing, JSON
// conversion and the compact writer use explicit work lists, never the call
// stack, so no nesting depth can overflow it. Readers of outside input
// (compact bytes, JSON text) also refuse nesting deeper than
// kMaxDecodeDepth with an error.
//
// Compact form (serialize / deserialize_compact): the variant number as
// uleb128, then the payload; a value has no length prefix of its own.
//
//   0 Null       nothing
//   1 Bool       one byte, 0 or 1
//   2 Double     8 bytes, IEEE 754 binary64 little-endian
//   3 I64        zigzag uleb128 (1..10 bytes)
//   4 String     uleb128 byte length, UTF-8 bytes
//   5 List       uleb128 count, then each element as a value
//   6 Map        uleb128 count, then per entry: uleb128 key length, key
//                bytes, value (entries in the map's iteration order)
//   7 Container  the ContainerID compact record form (container_id.h)
//   8 Binary     uleb128 byte length, the bytes
#ifndef KELP_COMMON_VALUE_H_
#define KELP_COMMON_VALUE_H_

#include <atomic>
#include <cstdint>
#include <new>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/compact.h"
#include "kelp/common/container_id.h"
#include "kelp/common/debug.h"
#include "kelp/common/hash.h"

namespace kelp {

class KelpValue;

// Map payload: owned text keys, no key order.
using KelpValueMap = std::unordered_map<std::string, KelpValue, TextHash, std::equal_to<>>;

// Depth above which a value is too deep for a document (128 is allowed).
inline constexpr size_t MAX_VALUE_DEPTH = 128;
// Nesting limit of the readers of outside input.
inline constexpr size_t kMaxDecodeDepth = 512;

// A reference-counted, immutable-while-shared payload block.
template <typename T>
class SharedPayload {
 public:
  struct Box {
    std::atomic<int64_t> refs;
    T data;
  };

  explicit SharedPayload(T data) : box_(new Box{{1}, std::move(data)}) {}
  SharedPayload(const SharedPayload& o) : box_(o.box_) {
    if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedPayload(SharedPayload&& o) noexcept : box_(o.box_) { o.box_ = nullptr; }
  SharedPayload& operator=(SharedPayload o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~SharedPayload() {
    if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(box_);
  }

  const T& get() const { return box_->data; }
  const T& operator*() const { return box_->data; }
  const T* operator->() const { return &box_->data; }
  // Same block (identity, not equal contents).
  bool same(const SharedPayload& o) const { return box_ == o.box_; }
  bool unique() const { return box_->refs.load(std::memory_order_acquire) == 1; }
  // The payload for change: copied first when another holder shares it.
  T& make_mut() {
    if (!unique()) *this = SharedPayload(T(box_->data));
    return box_->data;
  }
  // Takes the block out of this handle, reference included (for teardown).
  Box* take_box() {
    Box* b = box_;
    box_ = nullptr;
    return b;
  }

 private:
  static void destroy(Box* b);  // defined below; iterative for lists and maps
  Box* box_;
};

template <typename T>
void SharedPayload<T>::destroy(Box* b) {
  delete b;
}
template <>
void SharedPayload<std::vector<KelpValue>>::destroy(Box* b);
template <>
void SharedPayload<KelpValueMap>::destroy(Box* b);

class KelpBinaryValue : public SharedPayload<std::vector<uint8_t>> {
 public:
  explicit KelpBinaryValue(std::vector<uint8_t> v) : SharedPayload(std::move(v)) {}
};

class KelpStringValue : public SharedPayload<std::string> {
 public:
  explicit KelpStringValue(std::string s) : SharedPayload(std::move(s)) {}
  static KelpStringValue from_text(std::string_view s) { return KelpStringValue(std::string(s)); }
  std::string_view as_str() const { return get(); }
};

class KelpListValue : public SharedPayload<std::vector<KelpValue>> {
 public:
  explicit KelpListValue(std::vector<KelpValue> v);
};

class KelpMapValue : public SharedPayload<KelpValueMap> {
 public:
  explicit KelpMapValue(KelpValueMap m);
  // A new map payload from (key, value) entries; a repeated key keeps the
  // later value.
  static KelpMapValue from_entries(std::vector<std::pair<std::string, KelpValue>> entries);
  // The Map value holding the entries of `m`.
  static KelpValue from_iter(KelpValueMap&& m);
};

class KelpValue {
 public:
  // Declaration order; the index is also the hashing variant index.
  enum class Kind : uint8_t { Null, Bool, Double, I64, Binary, String, List, Map, Container };

  KelpValue() {}  // Null
  KelpValue(const KelpValue& o) { copy_from(o); }
  KelpValue(KelpValue&& o) noexcept { move_from(o); }
  KelpValue& operator=(const KelpValue& o) {
    if (this != &o) {
      KelpValue tmp(o);
      reset();
      move_from(tmp);
    }
    return *this;
  }
  KelpValue& operator=(KelpValue&& o) noexcept {
    if (this != &o) {
      reset();
      move_from(o);
    }
    return *this;
  }
  ~KelpValue() { reset(); }

  explicit KelpValue(KelpBinaryValue v) : kind_(Kind::Binary) { new (&u_.bin) KelpBinaryValue(std::move(v)); }
  explicit KelpValue(KelpStringValue v) : kind_(Kind::String) { new (&u_.str) KelpStringValue(std::move(v)); }
  explicit KelpValue(KelpListValue v) : kind_(Kind::List) { new (&u_.list) KelpListValue(std::move(v)); }
  explicit KelpValue(KelpMapValue v) : kind_(Kind::Map) { new (&u_.map) KelpMapValue(std::move(v)); }
  explicit KelpValue(ContainerID id) : kind_(Kind::Container) { new (&u_.cid) ContainerID(std::move(id)); }

  static KelpValue null() { return KelpValue(); }
  static KelpValue from_bool(bool b) { return KelpValue(Tag{}, b); }
  static KelpValue from_double(double d) { return KelpValue(Tag{}, d); }
  static KelpValue from_i64(int64_t i) { return KelpValue(Tag{}, i); }
  // String from borrowed text (copied) or owned text (taken over).
  static KelpValue from_text(std::string_view s) { return KelpValue(KelpStringValue(std::string(s))); }
  static KelpValue from_string(std::string&& s) { return KelpValue(KelpStringValue(std::move(s))); }
  // Binary from borrowed bytes (copied) or an owned vector.
  static KelpValue from_bytes(std::span<const uint8_t> b) {
    return KelpValue(KelpBinaryValue(std::vector<uint8_t>(b.begin(), b.end())));
  }
  static KelpValue from_binary(std::vector<uint8_t>&& b) { return KelpValue(KelpBinaryValue(std::move(b))); }
  // List of clones of `vs`, or of an owned vector (no copy).
  static KelpValue from_values(std::span<const KelpValue> vs) {
    return KelpValue(KelpListValue(std::vector<KelpValue>(vs.begin(), vs.end())));
  }
  static KelpValue from_list(std::vector<KelpValue>&& vs) { return KelpValue(KelpListValue(std::move(vs))); }
  static KelpValue from_map(KelpValueMap&& m) { return KelpValue(KelpMapValue(std::move(m))); }
  static KelpValue from_container(ContainerID id) { return KelpValue(std::move(id)); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_binary() const { return kind() == Kind::Binary; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_container() const { return kind() == Kind::Container; }

  // Payload reads. Each requires the matching kind (a fatal stop otherwise).
  bool as_bool() const { return check(Kind::Bool), u_.b; }
  double as_double() const { return check(Kind::Double), u_.d; }
  int64_t as_i64() const { return check(Kind::I64), u_.i; }
  const std::string& as_string() const { return string_value().get(); }
  const std::vector<uint8_t>& as_binary() const { return binary_value().get(); }
  const std::vector<KelpValue>& as_list() const { return list_value().get(); }
  const KelpValueMap& as_map() const { return map_value().get(); }
  const ContainerID& as_container() const { return check(Kind::Container), u_.cid; }
  const KelpStringValue& string_value() const { return check(Kind::String), u_.str; }
  const KelpBinaryValue& binary_value() const { return check(Kind::Binary), u_.bin; }
  const KelpListValue& list_value() const { return check(Kind::List), u_.list; }
  const KelpMapValue& map_value() const { return check(Kind::Map), u_.map; }

  // Payloads for change, made unique first (copy on write).
  std::string& string_mut() { return check(Kind::String), u_.str.make_mut(); }
  std::vector<uint8_t>& binary_mut() { return check(Kind::Binary), u_.bin.make_mut(); }
  std::vector<KelpValue>& list_mut() { return check(Kind::List), u_.list.make_mut(); }
  KelpValueMap& map_mut() { return check(Kind::Map), u_.map.make_mut(); }

  // Conversions that take the value apart; the error is the fixed text.
  Result<double, std::string> into_f64() const;                    // "not a double"
  Result<int32_t, std::string> into_i32() const;                   // low 32 bits; "not a i32"
  Result<bool, std::string> into_bool() const;                     // "not a bool"
  Result<KelpStringValue, std::string> into_string_value() const;  // "not a string"
  Result<KelpBinaryValue, std::string> into_binary_value() const;  // "not a binary"
  Result<KelpListValue, std::string> into_list_value() const;      // "not a list"
  Result<KelpMapValue, std::string> into_map_value() const;        // "not a map"

  // The entry under `key` of a Map value; nullptr when absent or not a map.
  const KelpValue* get_by_key(std::string_view key) const;
  // The same, but a shared Null value instead of nullptr.
  const KelpValue& get_by_key_or_null(std::string_view key) const;

  // True when every string of the value, map keys included, is valid
  // UTF-8: what the compact form's reader accepts.
  bool has_valid_text() const;

  // List/Map levels on the deepest path (scalars 0, empty list 1).
  size_t depth() const;
  bool is_too_deep() const { return depth() > MAX_VALUE_DEPTH; }
  // Calls f(child) for each list element or map entry value (one level).
  template <typename F>
  void visit_children(F&& f) const {
    if (is_list()) {
      for (const KelpValue& c : as_list()) f(c);
    } else if (is_map()) {
      for (const auto& [k, c] : as_map()) f(c);
    }
  }

  // Equality: same kind and equal payloads; Double by IEEE (0.0 == -0.0,
  // NaN equals nothing); a shared payload block is equal to itself without
  // a look inside; maps ignore entry order.
  friend bool operator==(const KelpValue& a, const KelpValue& b);

  // Feeds the value into `h`. Equal values feed equal sequences: -0.0 is fed
  // as 0.0 and map entries in key order.
  void hash(Hasher& h) const;
  size_t hash() const {
    Hasher h;
    hash(h);
    return h.finish();
  }

  // "Null", "I64(-3)", "List(KelpListValue([...]))", ...
  std::string debug_string() const;

  // JSON form: Double NaN/inf as null, Binary as an array of byte values,
  // Map keys in byte order, Container as "🌿:" + the id's text form.
  nlohmann::json to_json_value() const;
  // Reads a value from JSON text: integers as I64 (one above the largest
  // I64 as the nearest Double), other numbers as Double, "🌿:cid..."
  // strings as Container ("Invalid container id" when the rest is not one),
  // repeated keys keep the later value. Errors: DecodeError with the reader's message; nesting deeper
  // than kMaxDecodeDepth is refused.
  static Result<KelpValue> from_json_text(std::string_view text);

  // Appends the compact form drawn at the top.
  void serialize(std::vector<uint8_t>& out) const;
  void serialize(std::string& out) const;
  // Reads one value at the reader's position and leaves it just behind.
  // Failures: UnexpectedEnd, BadVarint, BadBool, BadUtf8, BadVariant, and
  // TooDeep for nesting deeper than kMaxDecodeDepth. Declared counts never
  // reserve more than about 1 MiB ahead of the data.
  static CompactResult<KelpValue> deserialize_compact(CompactReader& r);
  static CompactResult<KelpValue> deserialize_compact(std::span<const uint8_t> bytes);

 private:
  friend struct ValueAccess;  // value.cc internals
  struct Tag {};
  KelpValue(Tag, bool b) : kind_(Kind::Bool) { u_.b = b; }
  KelpValue(Tag, double d) : kind_(Kind::Double) { u_.d = d; }
  KelpValue(Tag, int64_t i) : kind_(Kind::I64) { u_.i = i; }

  void check(Kind k) const {
    if (kind_ != k) wrong_kind();
  }
  [[noreturn]] void wrong_kind() const;
  void copy_from(const KelpValue& o);
  void move_from(KelpValue& o) noexcept;  // leaves `o` Null
  void reset() noexcept;                  // releases the payload, becomes Null

  Kind kind_ = Kind::Null;
  union Payload {
    bool b;
    double d;
    int64_t i;
    KelpBinaryValue bin;
    KelpStringValue str;
    KelpListValue list;
    KelpMapValue map;
    ContainerID cid;
    Payload() : i(0) {}
    ~Payload() {}
  } u_;
};

inline void KelpValue::copy_from(const KelpValue& o) {
  kind_ = o.kind_;
  switch (o.kind_) {
    case Kind::Null: break;
    case Kind::Bool: u_.b = o.u_.b; break;
    case Kind::Double: u_.d = o.u_.d; break;
    case Kind::I64: u_.i = o.u_.i; break;
    case Kind::Binary: new (&u_.bin) KelpBinaryValue(o.u_.bin); break;
    case Kind::String: new (&u_.str) KelpStringValue(o.u_.str); break;
    case Kind::List: new (&u_.list) KelpListValue(o.u_.list); break;
    case Kind::Map: new (&u_.map) KelpMapValue(o.u_.map); break;
    case Kind::Container: new (&u_.cid) ContainerID(o.u_.cid); break;
  }
}

inline void KelpValue::move_from(KelpValue& o) noexcept {
  kind_ = o.kind_;
  switch (o.kind_) {
    case Kind::Null: break;
    case Kind::Bool: u_.b = o.u_.b; break;
    case Kind::Double: u_.d = o.u_.d; break;
    case Kind::I64: u_.i = o.u_.i; break;
    case Kind::Binary: new (&u_.bin) KelpBinaryValue(std::move(o.u_.bin)); break;
    case Kind::String: new (&u_.str) KelpStringValue(std::move(o.u_.str)); break;
    case Kind::List: new (&u_.list) KelpListValue(std::move(o.u_.list)); break;
    case Kind::Map: new (&u_.map) KelpMapValue(std::move(o.u_.map)); break;
    case Kind::Container: new (&u_.cid) ContainerID(std::move(o.u_.cid)); break;
  }
  // Every payload type leaves its source owning nothing when moved from, so
  // `o` drops it without running its destructor.
  o.kind_ = Kind::Null;
  o.u_.i = 0;
}

inline void KelpValue::reset() noexcept {
  switch (kind_) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::Double:
    case Kind::I64: break;
    case Kind::Binary: u_.bin.~KelpBinaryValue(); break;
    case Kind::String: u_.str.~KelpStringValue(); break;
    case Kind::List: u_.list.~KelpListValue(); break;
    case Kind::Map: u_.map.~KelpMapValue(); break;
    case Kind::Container: u_.cid.~ContainerID(); break;
  }
  kind_ = Kind::Null;
  u_.i = 0;
}

// Converts a parsed JSON document: null, booleans; integers up to INT64_MAX
// and negative ones as I64, larger unsigned ones as the nearest Double;
// floats as Double; strings as String (the container marker is not looked
// at on this route); arrays as List; objects as Map. Never fails.
KelpValue json_value_to_kelp_value(const nlohmann::json& j);

struct KelpValueHash {
  size_t operator()(const KelpValue& v) const { return v.hash(); }
};

}  // namespace kelp

template <>
struct std::hash<kelp::KelpValue> {
  size_t operator()(const kelp::KelpValue& v) const { return v.hash(); }
};

#endif  // KELP_COMMON_VALUE_H_
