/*
 * Keeps the pairs in one map and turns them into a prefix-compressed image and back. Each later
 * key is stored relative to the one before it, so the image can only be read from the front, with
 * the previous key at hand. The reader checks lengths before it takes bytes, and the import
 * inserts each pair as soon as it is read. Scans reuse the memory-table iterator with no tables
 * beside it.
 */
#include "kelp/kv_store/ordered_map_store.h"

#include <utility>
#include <vector>

#include "kelp/common/compact.h"
#include "kelp/kv_store/iter.h"

namespace kelp {

namespace {

constexpr const char* kFillError = "failed to fill whole buffer";
constexpr const char* kOverflowError = "The number being read is larger than can be represented";

// The P byte of `key` after `prev`.
uint8_t shared_prefix(ByteView prev, ByteView key) {
  // {1, 2, 3} then {1, 2, 4} gives 2, the index of the first difference. {1, 2} then {1, 2, 3}
  // gives 0, as the first key ends without one.
  for (size_t i = 0; i < 255; ++i) {
    if (i >= prev.size() || i >= key.size()) return 0;
    if (prev[i] != key[i]) return static_cast<uint8_t>(i);
  }
  return 255;
}

// Reads an image front to back.
class ImageReader {
 public:
  explicit ImageReader(ByteView image) : b_(image) {}
  bool done() const { return pos_ == b_.size(); }

  Result<uint8_t, std::string> byte() {
    if (pos_ == b_.size()) return std::string(kFillError);
    return b_[pos_++];
  }
  // Unsigned LEB128; past ten bytes, or a tenth byte above 1, the number
  // overflows, and its remaining continuation bytes are passed over first.
  Result<uint64_t, std::string> varint() {
    uint64_t v = 0;
    for (int i = 0;; ++i) {
      KELP_ASSIGN_OR_RETURN(uint8_t b, byte());
      // Nine bytes carry 63 bits, so the tenth has room for one more. A tenth byte with its
      // continuation bit set is above 1 too, so the shift below never exceeds 63.
      if (i == 9 && b > 1) {
        while (b & 0x80) {
          KELP_ASSIGN_OR_RETURN(b, byte());
        }
        return std::string(kOverflowError);
      }
      // The low group comes first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return v;
    }
  }
  // The next n bytes, checked against the image's end before anything is
  // allocated.
  Result<ByteView, std::string> bytes(uint64_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a huge
    // n.
    if (n > b_.size() - pos_) return std::string(kFillError);
    ByteView out = b_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

void append_bytes(std::string& s, ByteView b) {
  s += "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
  s += "]";
}

}  // namespace

std::string OrderedMapKvStore::debug_string() const {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : map_) {
    if (!first) s += ", ";
    first = false;
    append_bytes(s, k);
    s += ": ";
    append_bytes(s, v);
  }
  return s + "}";
}

std::optional<Bytes> OrderedMapKvStore::get(ByteView key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void OrderedMapKvStore::set(Bytes key, Bytes value) { map_.insert_or_assign(std::move(key), std::move(value)); }

bool OrderedMapKvStore::compare_and_swap(Bytes key, const std::optional<Bytes>& expected, Bytes value) {
  std::optional<Bytes> cur = get(key);
  // A stored empty value is still a value here, so an `expected` of none does not match it.
  if (cur.has_value() != expected.has_value() || (cur && !(*cur == *expected))) return false;
  set(std::move(key), std::move(value));
  return true;
}

std::optional<Bytes> OrderedMapKvStore::remove(Bytes key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // The value is moved out first, since erase destroys it.
  Bytes old = std::move(it->second);
  map_.erase(it);
  return old;
}

bool OrderedMapKvStore::contains_key(ByteView key) const { return map_.find(key) != map_.end(); }

std::unique_ptr<KvIterator> OrderedMapKvStore::scan(const Bound& start, const Bound& end) const {
  if (bounds_are_empty(start, end)) {
    // skip_empty is false in both scans, so that pairs with empty values are returned.
    return std::make_unique<MemScan>(MemStoreIterator(map_.end(), map_.end(), MergeIterator({}), false));
  }
  auto [lo, hi] = mem_table_range(map_, start, end);
  return std::make_unique<MemScan>(MemStoreIterator(lo, hi, MergeIterator({}), false));
}

size_t OrderedMapKvStore::size() const {
  size_t n = 0;
  for (const auto& [k, v] : map_) n += k.size() + v.size();
  return n;
}

Bytes OrderedMapKvStore::export_all() {
  std::vector<uint8_t> out;
  // Three extra bytes a pair cover P and two one-byte lengths; longer lengths make the vector
  // grow.
  out.reserve(size() + 3 * map_.size());
  const Bytes* prev = nullptr;
  for (const auto& [k, v] : map_) {
    size_t p = 0;
    // The first pair has no P. {1, 2, 3}: {9} and {1, 2, 4}: {8} become 3 1 2 3 1 9, then 2 1 4 1
    // 8.
    if (prev) {
      p = shared_prefix(*prev, k);
      out.push_back(static_cast<uint8_t>(p));
    }
    write_len_bytes(out, k.data() + p, k.size() - p);
    write_len_bytes(out, v.data(), v.size());
    prev = &k;
  }
  return Bytes(std::move(out));
}

Result<void, std::string> OrderedMapKvStore::import_all(Bytes image) {
  ImageReader r(image);
  Bytes prev;
  for (bool first = true; !r.done(); first = false) {
    uint8_t p = 0;
    if (!first) {
      KELP_ASSIGN_OR_RETURN(p, r.byte());
      // first(p) below needs p to be within the previous key.
      if (p > prev.size()) return std::string("key prefix longer than the previous key");
    }
    KELP_ASSIGN_OR_RETURN(uint64_t rest_len, r.varint());
    KELP_ASSIGN_OR_RETURN(ByteView rest, r.bytes(rest_len));
    KELP_ASSIGN_OR_RETURN(uint64_t value_len, r.varint());
    KELP_ASSIGN_OR_RETURN(ByteView value, r.bytes(value_len));
    Bytes key = Bytes::concat(prev.view().first(p), rest);
    // Values are slices of the image: they share its buffer.
    size_t value_at = static_cast<size_t>(value.data() - image.data());
    // The key is copied into the map because it is still needed as `prev` for the next pair.
    map_.insert_or_assign(key, image.slice(value_at, value_at + value.size()));
    prev = std::move(key);
  }
  return Result<void, std::string>();
}

SharedKvStore OrderedMapKvStore::clone_store() const {
  auto s = std::make_unique<OrderedMapKvStore>();
  s->map_ = map_;
  return std::make_shared<LockedKvStore>(std::move(s));
}

}  // namespace kelp
