// OrderedMapKvStore: a KvStore whose whole state is one ordered map from key
// to value (unsigned bytewise order, a proper prefix first). Unlike
// MemKvStore it keeps no tables, and an empty value is a value like any
// other, never a deletion mark. Nothing in the engine creates one; it
// serves callers that want a plain map behind the store interface.
//
// Its image (export_all) is the pairs in ascending key order, nothing
// before, between or after them; an empty map is an empty image:
//   first pair:  key_len uleb128 | key | value_len uleb128 | value
//   later pairs: P u8 | rest_len uleb128 | rest | value_len uleb128 | value
// where the key is the first P bytes of the previous pair's key followed by
// `rest`. P counts the equal leading bytes of the two keys, at most 255, and
// is 0 when one key ends inside its first 255 bytes without a difference.
// It is not MemKvStore's table image; neither store reads the other's.
#ifndef KELP_KV_STORE_ORDERED_MAP_STORE_H_
#define KELP_KV_STORE_ORDERED_MAP_STORE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kelp/kv_store/bytes.h"
#include "kelp/kv_store/kv_store.h"

namespace kelp {

class OrderedMapKvStore : public KvStore {
 public:
  OrderedMapKvStore() = default;
  OrderedMapKvStore(const OrderedMapKvStore&) = delete;
  OrderedMapKvStore& operator=(const OrderedMapKvStore&) = delete;

  // "{[1, 2]: [3], ...}": the pairs in key order, bytes as numbers.
  std::string debug_string() const override;
  std::optional<Bytes> get(ByteView key) const override;
  void set(Bytes key, Bytes value) override;
  bool compare_and_swap(Bytes key, const std::optional<Bytes>& expected, Bytes value) override;
  // Takes the pair out of the map; its value, if it had one.
  std::optional<Bytes> remove(Bytes key) override;
  bool contains_key(ByteView key) const override;
  std::unique_ptr<KvIterator> scan(const Bound& start, const Bound& end) const override;
  size_t len() const override { return map_.size(); }
  bool is_empty() const override { return map_.empty(); }
  // The bytes of every key and value.
  size_t size() const override;
  // The image of every pair; the map is left as it is.
  Bytes export_all() override;
  // Inserts the image's pairs in order, a key already held taking the new
  // value. A varint cut short, or a length reaching past the image, fails
  // with "failed to fill whole buffer"; a varint beyond 64 bits with "The
  // number being read is larger than can be represented"; a P beyond the
  // previous key with "key prefix longer than the previous key". Pairs read
  // before a failure stay.
  Result<void, std::string> import_all(Bytes image) override;
  // A new store of the same pairs (the bytes shared), behind a new lock.
  SharedKvStore clone_store() const override;

 private:
  std::map<Bytes, Bytes, BytesLess> map_;
};

}  // namespace kelp

#endif  // KELP_KV_STORE_ORDERED_MAP_STORE_H_
