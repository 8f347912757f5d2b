/*
 * Holds the store's mutex for the length of a method, so two calls in a row are two separate
 * steps, between which another holder of the store may write. The filtering removals do all their
 * work under one hold: they scan, collect the keys to drop, then remove them. The clone gets a
 * holder, and so a mutex, of its own.
 */
#include "kelp/kv_store/kv_wrapper.h"

namespace kelp {

KvWrapper KvWrapper::clone() const {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  return KvWrapper(kv_->store->clone_store());
}

Result<void, std::string> KvWrapper::import(Bytes image) {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  return kv_->store->import_all(std::move(image));
}

Bytes KvWrapper::export_all() {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  return kv_->store->export_all();
}

std::optional<Bytes> KvWrapper::get(ByteView key) const {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  return kv_->store->get(key);
}

void KvWrapper::get_sorted(std::span<const ByteView> keys, std::vector<std::optional<Bytes>>& out) const {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  kv_->store->get_sorted(keys, out);
}

void KvWrapper::set_all(std::vector<KvPair> pairs) {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  for (auto& [k, v] : pairs) kv_->store->set(std::move(k), std::move(v));
}

void KvWrapper::remove_same(const KvWrapper& other) {
  std::lock_guard<std::mutex> other_lock(other.kv_->mutex);
  std::lock_guard<std::mutex> lock(kv_->mutex);
  auto it = other.kv_->store->scan(Bound::unbounded(), Bound::unbounded());
  std::vector<Bytes> same;
  while (auto kv = it->next()) {
    auto mine = kv_->store->get(kv->first);
    // A key missing or deleted here gives none and is passed over. With a=1, b=2 in `other` and
    // a=1, b=3 here, a alone is collected.
    if (mine && *mine == kv->second) same.push_back(kv->first);
  }
  for (auto& k : same) kv_->store->remove(std::move(k));
}

std::optional<Bytes> KvWrapper::remove(Bytes key) {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  return kv_->store->remove(std::move(key));
}

void KvWrapper::retain_keys(const std::set<Bytes, BytesLess>& keys) {
  retain_if([&](ByteView key) { return keys.contains(key); });
}

// `keep` runs while the mutex is held and must not call back into this wrapper: the mutex is not
// recursive.
void KvWrapper::retain_if(const std::function<bool(ByteView key)>& keep) {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  std::vector<Bytes> drop;
  {
    // The inner block ends the iterator before the removals below, since a scan must be gone
    // before its store changes.
    auto it = kv_->store->scan(Bound::unbounded(), Bound::unbounded());
    while (auto kv = it->next()) {
      if (!keep(kv->first.view())) drop.push_back(std::move(kv->first));
    }
  }
  for (auto& k : drop) kv_->store->remove(std::move(k));
}

void KvWrapper::set(Bytes key, Bytes value) {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  kv_->store->set(std::move(key), std::move(value));
}

bool KvWrapper::is_empty() const {
  std::lock_guard<std::mutex> lock(kv_->mutex);
  return kv_->store->is_empty();
}

}  // namespace kelp
