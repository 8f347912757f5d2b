// KvWrapper: a handle that offers a shared store's operations one call at a
// time, each under the store's mutex, plus bulk operations that run under one
// lock hold. The state store keeps its encoded container states in one.
#ifndef KELP_KV_STORE_KV_WRAPPER_H_
#define KELP_KV_STORE_KV_WRAPPER_H_

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "kelp/kv_store/kv_store.h"
#include "kelp/kv_store/mem_store.h"

namespace kelp {

class KvWrapper {
 public:
  // A handle over a fresh default MemKvStore.
  KvWrapper() : kv_(MemKvStore::new_default()) {}
  explicit KvWrapper(SharedKvStore kv) : kv_(std::move(kv)) {}
  KvWrapper(const KvWrapper&) = delete;
  KvWrapper& operator=(const KvWrapper&) = delete;
  KvWrapper(KvWrapper&&) = default;
  KvWrapper& operator=(KvWrapper&&) = default;

  // A deep copy: a new handle over a clone of the store.
  KvWrapper clone() const;
  // Adds a table image; on failure the store is unchanged and the reader's
  // text is returned, so that a snapshot load can fail as a whole.
  Result<void, std::string> import(Bytes image);
  // The table image of all live pairs (compacts the store).
  Bytes export_all();
  std::optional<Bytes> get(ByteView key) const;
  // KvStore::get_sorted under one lock hold.
  void get_sorted(std::span<const ByteView> keys, std::vector<std::optional<Bytes>>& out) const;
  // Runs `f` with the locked store and returns its result.
  template <typename F>
  auto with_kv(F&& f) const {
    std::lock_guard<std::mutex> lock(kv_->mutex);
    return f(static_cast<const KvStore&>(*kv_->store));
  }
  // Sets every pair under one lock hold, in order.
  void set_all(std::vector<KvPair> pairs);
  // For every pair of `other`, removes the key here when its value here is
  // equal. `other` must hold a different store.
  void remove_same(const KvWrapper& other);
  std::optional<Bytes> remove(Bytes key);
  // Removes every live key that is not in `keys`.
  void retain_keys(const std::set<Bytes, BytesLess>& keys);
  // Removes every live key for which `keep` answers false.
  void retain_if(const std::function<bool(ByteView key)>& keep);
  void set(Bytes key, Bytes value);
  bool is_empty() const;

  const SharedKvStore& shared() const { return kv_; }

 private:
  SharedKvStore kv_;
};

}  // namespace kelp

#endif  // KELP_KV_STORE_KV_WRAPPER_H_
