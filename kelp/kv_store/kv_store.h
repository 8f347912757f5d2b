// KvStore: the interface of the engine's sorted byte key-value stores. The
// change store keeps its encoded blocks in one and the state store its
// encoded container states in another. An empty value marks a deleted key:
// every read treats it as absent and the next export drops it.
#ifndef KELP_KV_STORE_KV_STORE_H_
#define KELP_KV_STORE_KV_STORE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/kv_store/bytes.h"
#include "kelp/kv_store/sstable.h"

namespace kelp {

// A double-ended iterator of (key, value) pairs in ascending key order from
// the front, descending from the back.
class KvIterator {
 public:
  virtual ~KvIterator() = default;
  virtual std::optional<KvPair> next() = 0;
  virtual std::optional<KvPair> next_back() = 0;
};

struct LockedKvStore;
using SharedKvStore = std::shared_ptr<LockedKvStore>;

class KvStore {
 public:
  virtual ~KvStore() = default;

  virtual std::string debug_string() const = 0;
  // The value, or none when the key is missing or deleted.
  virtual std::optional<Bytes> get(ByteView key) const = 0;
  // Puts the pair; an empty value deletes the key.
  virtual void set(Bytes key, Bytes value) = 0;
  // When get(key) equals `expected` (both none, or the same bytes), sets the
  // key to `value` and returns true; otherwise changes nothing.
  virtual bool compare_and_swap(Bytes key, const std::optional<Bytes>& expected, Bytes value) = 0;
  // Writes a tombstone for the key and returns what get() gave before.
  virtual std::optional<Bytes> remove(Bytes key) = 0;
  virtual bool contains_key(ByteView key) const = 0;
  // What get() gives for each of `keys`, which must ascend (equal
  // neighbours allowed), into out[i] (`out` is resized). A store may read
  // each table block the keys fall in once instead of once per key.
  virtual void get_sorted(std::span<const ByteView> keys, std::vector<std::optional<Bytes>>& out) const {
    out.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) out[i] = get(keys[i]);
  }
  // Live pairs within the bounds. Requires start <= end and not the same key
  // excluded at both ends. The iterator reads the store directly: it must be
  // dropped before the store changes or its lock is released.
  virtual std::unique_ptr<KvIterator> scan(const Bound& start, const Bound& end) const = 0;
  // The same for one pass that keeps nothing: the table blocks it reads are
  // not kept for later lookups. Values it yields stay valid while held.
  virtual std::unique_ptr<KvIterator> scan_uncached(const Bound& start, const Bound& end) const {
    return scan(start, end);
  }
  // Calls f(key, value) for every live pair in ascending key order, in one
  // pass that keeps nothing, like scan_uncached; the views are valid during
  // the call. f returns false to stop.
  virtual void for_each_once(const std::function<bool(ByteView, ByteView)>& f) const {
    auto it = scan_uncached(Bound::unbounded(), Bound::unbounded());
    while (std::optional<KvPair> kv = it->next()) {
      if (!f(kv->first.view(), kv->second.view())) return;
    }
  }
  // Number of live pairs (a full scan).
  virtual size_t len() const = 0;
  virtual bool is_empty() const = 0;
  // Estimate in bytes: keys and values of the memory table plus the images.
  virtual size_t size() const = 0;
  // One table image of every live pair; compacts the store. An empty store
  // exports an empty byte string.
  virtual Bytes export_all() = 0;
  // Adds an image as the newest table; an empty byte string is ignored.
  // Fails with the reader's error text and leaves the store unchanged.
  virtual Result<void, std::string> import_all(Bytes image) = 0;
  // A new store with the same content and settings, independent from now on.
  virtual SharedKvStore clone_store() const = 0;
};

// The shared, mutex-guarded holder through which every store is used: the
// caller holds `mutex` for every operation on `store`.
struct LockedKvStore {
  explicit LockedKvStore(std::unique_ptr<KvStore> s) : store(std::move(s)) {}
  std::mutex mutex;
  std::unique_ptr<KvStore> store;
};

}  // namespace kelp

#endif  // KELP_KV_STORE_KV_STORE_H_
