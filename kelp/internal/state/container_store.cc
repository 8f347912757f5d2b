/*
 * Keeps a document's containers in two layers: encoded records in a key-value table, and wrappers
 * in memory that are made from those records on demand. InnerStore looks in memory first, then at
 * the indices marked absent, then in the table, and what it loads or creates goes through put.
 * Changes stay in the wrappers until flush_to_kv writes them back, so encode flushes before it
 * exports, and fork goes through encode. ContainerStore sits on top and turns wrappers into states
 * and values. Where the arena tables and the table's lock are held together, the arena tables are
 * locked first.
 */
#include "kelp/internal/state/container_store.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kelp/common/debug.h"
#include "kelp/internal/state/prefix_sort.h"

namespace kelp {

namespace {

// The frontiers share the table with the container records. This entry has to be taken out before
// a scan, because the scans parse each key they meet as a container id.
const Bytes& frontiers_key() {
  static const Bytes k = Bytes::from_str("fr");
  return k;
}

Bytes id_key(const ContainerID& id) { return Bytes(id.to_bytes()); }

// The key of `id` for a lookup, in a buffer of this thread reused from one
// lookup to the next; valid until the next call.
ByteView lookup_key(const ContainerID& id) {
  thread_local std::vector<uint8_t> key;
  key.clear();
  id.append_bytes(key);
  return ByteView(key);
}

KelpError bad_key() { return KelpError::DecodeError("Invalid container id key in the state table"); }
KelpError bad_image(const std::string& why) { return KelpError::DecodeError("Decode state image failed: " + why); }

// The wrapper over the record stored under `id`.
Result<ContainerWrapper> wrapper_of_record(const ContainerID& id, Bytes record) {
  auto w = ContainerWrapper::new_from_bytes(std::move(record));
  if (!w) return w;  // the Result as it is: the wrapper is not moved
  // The kind is checked against the id here, so that a record stored under the wrong kind of key
  // ends as an error instead of a wrapper of another kind.
  KELP_TRY(check_record_kind(id, w->kind()));
  return w;
}

}  // namespace

InnerStore::InnerStore(SharedArena arena, StateConfig config) : arena_(std::move(arena)), config_(std::move(config)) {}

// Three outcomes: the wrapper, null when the table has no record, or an error when the record does
// not decode. A miss is marked, so the next call for this index returns before the table lookup.
Result<ContainerWrapper*> InnerStore::load_one(ContainerIdx idx) {
  if (known_absent(idx)) return static_cast<ContainerWrapper*>(nullptr);
  std::optional<ContainerID> id = arena_.idx_to_id(idx);
  if (!id) fatal("container store: " + idx.to_string() + " is not registered");
  std::optional<Bytes> record = kv_.get(lookup_key(*id));
  if (!record) {
    mark_absent(idx);
    return static_cast<ContainerWrapper*>(nullptr);
  }
  KELP_ASSIGN_OR_RETURN(auto&& w, wrapper_of_record(*id, std::move(*record)));
  return put(idx, std::move(w));
}

// Loads a batch with one sorted table lookup instead of one lookup per container. It reports no
// errors: what it could not load is left for get_mut to find.
void InnerStore::load_many(std::span<const ContainerIdx> idxs) {
  if (all_loaded_) return;
  // The containers to look up, each with where its key lies in `keys`.
  struct Wanted {
    // An offset and not a pointer, because `keys` may move its bytes when it grows past the
    // reserved size.
    uint32_t key_at = 0, key_len = 0;
    ContainerIdx idx;
  };
  std::vector<uint8_t> keys;
  std::vector<Wanted> wanted;
  std::vector<ContainerID> ids;  // by place in `wanted`
  keys.reserve(idxs.size() * 13);
  wanted.reserve(idxs.size());
  ids.reserve(idxs.size());
  {
    // The arena tables are locked only while the keys are gathered. The ids are copied into `ids`
    // because `by_index` may not be read after this block.
    ArenaTableGuards g = arena_.lock_all_tables();
    const std::vector<ContainerID>& by_index = g.arena().container_idx_to_id;
    for (ContainerIdx idx : idxs) {
      const uint32_t i = idx.to_index();
      // Containers already in memory must not be read again: put would replace a wrapper that may
      // hold changes not yet flushed.
      if (find(idx) || known_absent(idx)) continue;
      if (i >= by_index.size()) fatal("container store: " + idx.to_string() + " is not registered");
      Wanted w;
      w.key_at = static_cast<uint32_t>(keys.size());
      by_index[i].append_bytes(keys);
      w.key_len = static_cast<uint32_t>(keys.size() - w.key_at);
      w.idx = idx;
      wanted.push_back(w);
      ids.push_back(by_index[i]);
    }
  }
  if (wanted.empty()) return;
  auto key_of = [&](const Wanted& w) { return ByteView(keys.data() + w.key_at, w.key_len); };
  // By key: by the first 16 bytes, then whole where those are equal.
  std::vector<KeyPrefix> order;
  order.reserve(wanted.size());
  for (uint32_t k = 0; k < wanted.size(); ++k) order.push_back(key_prefix(key_of(wanted[k]), k));
  sort_by_prefix(order);
  for (size_t i = 0; i < order.size();) {
    size_t end = i + 1;
    while (end < order.size() && order[end].hi == order[i].hi && order[end].lo == order[i].lo) ++end;
    // Only a run of equal prefixes needs the whole keys compared. With prefixes P, Q, Q, R the run
    // at 1 ends at 3, so just those two entries are sorted again.
    if (end - i > 1) {
      std::sort(order.begin() + i, order.begin() + end, [&](const KeyPrefix& x, const KeyPrefix& y) {
        return compare_bytes(key_of(wanted[x.k]), key_of(wanted[y.k])) < 0;
      });
    }
    i = end;
  }
  std::vector<ByteView> sorted_keys;
  sorted_keys.reserve(order.size());
  for (const KeyPrefix& p : order) sorted_keys.push_back(key_of(wanted[p.k]));
  std::vector<std::optional<Bytes>> found;
  kv_.get_sorted(sorted_keys, found);
  std::vector<std::optional<Bytes>> records(wanted.size());  // by place in `wanted`
  // Brings the answers from key order back to the order of `wanted`. If the sorted entries have k
  // = 2, 0, 1, then found[0] goes to records[2], found[1] to records[0] and found[2] to
  // records[1].
  for (size_t k = 0; k < order.size(); ++k) records[order[k].k] = std::move(found[k]);
  for (size_t k = 0; k < wanted.size(); ++k) {
    const ContainerIdx idx = wanted[k].idx;
    if (find(idx)) continue;  // named twice
    if (!records[k]) {
      mark_absent(idx);
      continue;
    }
    auto w = wrapper_of_record(ids[k], std::move(*records[k]));
    // A record that does not decode ends the batch without a mark. This container and those after
    // it stay unloaded, so a later get_mut reads the record through load_one and returns the error
    // to its caller.
    if (!w) break;
    put(idx, std::move(*w));
  }
}

// Files a wrapper under its index, replacing one already there. by_index_ points into states_, so
// the two must be filled and cleared together. The slot also keeps the raw index beside the
// pointer, and slots skipped by the resize hold null: a first put at index 5 makes six slots, five
// of them null.
ContainerWrapper* InnerStore::put(ContainerIdx idx, ContainerWrapper w) {
  w.set_text_styles(config_.text_style_config);
  ContainerWrapper* p = &states_.insert_or_assign(idx, std::move(w)).first->second;
  uint32_t i = idx.to_index();
  if (i >= by_index_.size()) by_index_.resize(i + 1, {0, nullptr});
  by_index_[i] = {idx.raw, p};
  return p;
}

Result<ContainerWrapper*> InnerStore::get_mut(ContainerIdx idx) {
  if (ContainerWrapper* w = find(idx)) return w;
  // Once everything is loaded, a container missing from memory has no record either, so the table
  // need not be asked.
  if (all_loaded_) return static_cast<ContainerWrapper*>(nullptr);
  return load_one(idx);
}

// Unlike get_mut, this never returns null on success. The new wrapper lives only in memory until
// the next flush. An absent mark left by the lookup does no harm, since get_mut looks in memory
// before load_one reads the marks.
Result<ContainerWrapper*> InnerStore::get_or_create_mut(ContainerIdx idx, PeerID peer) {
  KELP_ASSIGN_OR_RETURN(ContainerWrapper * w, get_mut(idx));
  if (w) return w;
  if (!kind_has_state(idx.get_type())) {
    return KelpError::NotImplemented("a state for " + idx.get_type().to_string() + " containers");
  }
  KELP_ASSIGN_OR_RETURN(auto&& fresh, ContainerWrapper::new_empty(
                                          create_container_state(idx, config_.text_style_config, peer), idx, arena_));
  return put(idx, std::move(fresh));
}

// A record found here is also loaded, so the lookup may add a wrapper. A record that does not
// decode counts as not contained.
bool InnerStore::contains_id(const ContainerID& id) {
  if (std::optional<ContainerIdx> idx = arena_.id_to_idx(id)) {
    if (find(*idx)) return true;
  }
  if (all_loaded_) return false;
  std::optional<Bytes> record = kv_.get(lookup_key(id));
  if (!record) return false;
  auto w = wrapper_of_record(id, std::move(*record));
  if (!w) return false;
  // The id is registered only after its record has decoded, so asking for an unknown id adds
  // nothing to the arena. An id new to the arena can still have a record, because decode registers
  // none.
  ContainerIdx idx = arena_.register_container(id);
  put(idx, std::move(*w));
  return true;
}

void InnerStore::refuse(ContainerIdx idx, const KelpError& error) {
  auto w = get_mut(idx);
  if (w.ok() && *w) {
    (*w)->refuse(error);
    return;
  }
  std::optional<ContainerID> id = arena_.idx_to_id(idx);
  if (!id) fatal("container store: " + idx.to_string() + " is not registered");
  // Reached when there is no record or when it failed to decode. With the placeholder in memory,
  // later calls find it and do not read the record again.
  put(idx, ContainerWrapper::refused_placeholder(id->container_type(), error));
}

// On an error all_loaded_ stays false and the wrappers made so far are kept. Another call scans
// from the start and skips them.
Result<void> InnerStore::load_all() {
  if (all_loaded_) return {};
  // Arena tables first, then the table's lock.
  ArenaTableGuards g = arena_.lock_all_tables();
  Result<void> result = kv_.with_kv([&](const KvStore& kv) -> Result<void> {
    // Room for about one wrapper per 24 stored bytes (a small record's
    // share of a compressed table), so the map does not rehash as it fills.
    states_.reserve(std::min<size_t>(states_.size() + kv.size() / 24, size_t{1} << 20));
    auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
    while (std::optional<KvPair> kvp = it->next()) {
      auto id = ContainerID::from_bytes(kvp->first.view());
      if (!id) return bad_key();
      ContainerIdx idx = g.register_container(*id);
      // The wrapper in memory may be newer than its record, so it stays.
      if (find(idx)) continue;
      KELP_ASSIGN_OR_RETURN(auto&& w, wrapper_of_record(*id, std::move(kvp->second)));
      put(idx, std::move(w));
    }
    return {};
  });
  if (result.ok()) all_loaded_ = true;
  return result;
}

// Checks the kinds of the root records without making wrappers or registering ids, so it leaves
// states_ and the arena as they were.
Result<void> InnerStore::check_root_records() {
  // A root's key starts with its kind code with the top bit set: above
  // every normal container's key.
  static const uint8_t kFirstRootKey[1] = {0x80};
  return kv_.with_kv([&](const KvStore& kv) -> Result<void> {
    auto it = kv.scan_uncached(Bound::included(Bytes::copy_from(ByteView(kFirstRootKey, 1))), Bound::unbounded());
    while (std::optional<KvPair> kvp = it->next()) {
      auto id = ContainerID::from_bytes(kvp->first.view());
      if (!id) return bad_key();
      KELP_TRY(check_record_kind_of(*id, kvp->second.view()));
    }
    return {};
  });
}

// Reports each container once, from three sources in turn: the table, wrappers without a record,
// and roots with neither. Ids are looked up but not registered, so `seen`, sized at the start,
// still covers the arena's indices.
Result<void> InnerStore::scan_values(ContainerValueVisitor& v) {
  // Arena tables first, then the table's lock.
  ArenaTableGuards g = arena_.lock_all_tables();
  InnerSharedArena& a = g.arena();
  std::vector<bool> seen(a.container_idx_to_id.size(), false);  // by index: reported already
  auto report = [&v](const ContainerID& id, auto&& entries) -> Result<void> {
    Result<void> r;
    // When begin returns false the entries are skipped and this counts as success. The call to end
    // follows in every case, also after an error.
    if (v.begin(id)) r = entries();
    v.end();
    return r;
  };
  Result<void> result = kv_.with_kv([&](const KvStore& kv) -> Result<void> {
    Result<void> r;
    kv.for_each_once([&](ByteView key, ByteView record) {
      auto id = ContainerID::from_bytes(key);
      if (!id) {
        r = bad_key();
        // Returning false only stops the walk; the error itself travels out through `r`.
        return false;
      }
      ContainerWrapper* w = nullptr;
      if (const ContainerIdx* idx = a.container_id_to_idx.find(*id)) {
        w = find(*idx);
        seen[idx->to_index()] = true;
      }
      r = report(*id, [&]() -> Result<void> {
        // A wrapper in memory wins over the record, which may be older than unflushed changes.
        if (w) return w->visit_value(v);
        return visit_record_value(record, *id, v);
      });
      return r.ok();
    });
    return r;
  });
  KELP_TRY(result);
  // Containers that exist only in memory.
  for (size_t i = 0; i < by_index_.size(); ++i) {
    ContainerWrapper* w = by_index_[i].second;
    if (!w || seen[i]) continue;
    seen[i] = true;
    KELP_TRY(report(a.container_idx_to_id[i], [&]() { return w->visit_value(v); }));
  }
  // A root the document names without any state reads as empty.
  for (ContainerIdx root : a.root_c_idx) {
    if (seen[root.to_index()]) continue;
    seen[root.to_index()] = true;
    KELP_TRY(report(a.container_idx_to_id[root.to_index()], []() { return Result<void>(); }));
  }
  return {};
}

bool InnerStore::is_empty() const {
  // Any key in the table makes the store non-empty, whatever the wrappers hold. Only with an empty
  // table do the states in memory decide.
  if (!kv_.is_empty()) return false;
  for (const auto& [idx, w] : states_) {
    if (!w.is_state_empty()) return false;
  }
  return true;
}

// Collects the unflushed wrappers and writes them in one call. The lock on the deleted roots is
// held throughout, so the set cannot change between two containers.
void InnerStore::flush_to_kv() {
  std::lock_guard<std::mutex> deleted_lock(config_.deleted_root_containers->mu);
  const auto& deleted = config_.deleted_root_containers->ids;
  std::vector<KvPair> pairs;
  for (auto& [idx, w] : states_) {
    if (w.flushed()) continue;
    std::optional<ContainerID> id = arena_.idx_to_id(idx);
    if (!id) fatal("container store: " + idx.to_string() + " is not registered");
    if (id->container_type().to_code() > 0x7f) {
      // The key keeps 7 bits of the kind: a container of a code above that
      // (an Unknown one a stored value names) keeps no record, which would
      // read back as the record of another kind's container.
      w.set_flushed(true);
      continue;
    }
    if (w.is_state_empty() && id->is_root() && deleted.count(*id)) {
      // An empty value removes the record the table may still hold, so a
      // deleted root that was cleared does not come back from a snapshot.
      pairs.emplace_back(id_key(*id), Bytes());
    } else {
      pairs.emplace_back(id_key(*id), w.encode());
    }
    w.set_flushed(true);
  }
  if (!pairs.empty()) {
    kv_.set_all(std::move(pairs));
    // Containers marked absent may have a record now, so the marks no longer hold.
    absent_.clear();
  }
}

namespace {

// Takes the state's frontiers, when an image held them, out of its table
// into `out`.
Result<void> take_frontiers(KvWrapper& kv, std::optional<Frontiers>& out) {
  std::optional<Bytes> fr = kv.remove(frontiers_key());
  if (!fr) return {};
  auto f = Frontiers::decode(fr->view());
  if (!f) return KelpError::DecodeError("Decode Frontiers error");
  out = std::move(*f);
  return {};
}

}  // namespace

Bytes InnerStore::encode() {
  flush_to_kv();
  return kv_.export_all();
}

// Takes an image into an empty table and returns the frontiers if it held them. No wrapper is made
// here; records are decoded when asked for, and until then the arena can learn a container's
// parent through the resolver.
Result<std::optional<Frontiers>> InnerStore::decode(Bytes image) {
  if (!kv_.is_empty()) fatal("assertion failed: self.kv.is_empty()");
  absent_.clear();
  KELP_TRY_MAP(kv_.import(std::move(image)), bad_image);
  std::optional<Frontiers> frontiers;
  KELP_TRY(take_frontiers(kv_, frontiers));
  // The resolver holds its own share of the table, so it does not depend on this object's address
  // or lifetime. It locks the table's mutex itself and therefore must not run on a thread that
  // already holds it.
  SharedKvStore table = kv_.shared();
  arena_.install_parent_resolver([table](ContainerID id) -> std::optional<ContainerID> {
    std::optional<Bytes> record;
    {
      std::lock_guard<std::mutex> l(table->mutex);
      record = table->store->get(lookup_key(id));
    }
    if (!record) return std::nullopt;
    auto h = read_record_header(record->view());
    if (!h) return std::nullopt;
    return std::move(h->parent);
  });
  states_.clear();
  by_index_.clear();
  all_loaded_ = false;
  return frontiers;
}

// Loads two images into one table and, unlike decode, makes all wrappers at once. Parents and
// depths are written to the arena directly, so no resolver is installed.
Result<std::optional<Frontiers>> InnerStore::decode_images(Bytes first, Bytes second) {
  if (!kv_.is_empty()) fatal("assertion failed: self.kv.is_empty()");
  absent_.clear();
  KELP_TRY_MAP(kv_.import(std::move(first)), bad_image);
  KELP_TRY_MAP(kv_.import(std::move(second)), bad_image);
  std::optional<Frontiers> frontiers;
  KELP_TRY(take_frontiers(kv_, frontiers));
  ArenaTableGuards g = arena_.lock_all_tables();
  Result<void> result = kv_.with_kv([&](const KvStore& kv) -> Result<void> {
    // Room for about one wrapper per 24 stored bytes (a small record's
    // share of a compressed table), so the map does not rehash as it fills.
    states_.reserve(std::min<size_t>(states_.size() + kv.size() / 24, size_t{1} << 20));
    auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
    while (std::optional<KvPair> kvp = it->next()) {
      auto id = ContainerID::from_bytes(kvp->first.view());
      if (!id) return bad_key();
      KELP_ASSIGN_OR_RETURN(auto&& w, wrapper_of_record(*id, std::move(kvp->second)));
      ContainerIdx idx = g.register_container(*id);
      InnerSharedArena& t = g.arena();
      if (const std::optional<ContainerID>& parent = w.parent()) {
        // A root's key sorts after those of normal containers, so a child can be scanned before
        // its parent. The parent is registered here to have an index to point to.
        ContainerIdx p = g.register_container(*parent);
        t.parents.set(idx, p);
        uint16_t pd = g.depth_walk(p);
        // A root has depth 1, so its child gets 2. A parent depth of 0 or 65535 gives 0, which
        // also keeps the sum from wrapping.
        t.depth[idx.to_index()] = (pd == 0 || pd == UINT16_MAX) ? 0 : static_cast<uint16_t>(pd + 1);
      } else {
        t.parents.set(idx, std::nullopt);
        t.depth[idx.to_index()] = 1;
      }
      put(idx, std::move(w));
    }
    return {};
  });
  KELP_TRY(result);
  all_loaded_ = true;
  return frontiers;
}

// Copies through the encoded form, which flushes this store first. The new store starts with an
// empty table, as decode requires, and loads its wrappers on demand. A failure is fatal because
// the image was exported just above.
InnerStore InnerStore::fork(SharedArena arena, StateConfig config) {
  Bytes image = encode();
  InnerStore out(std::move(arena), std::move(config));
  auto r = out.decode(std::move(image));
  if (!r) fatal("forking the container store: " + r.error().to_string());
  return out;
}

// The arguments are copied into arena_ and config_ and then moved into store_. Members are
// initialised in the order the class declares them, so store_ has to be declared after those two.
ContainerStore::ContainerStore(SharedArena arena, StateConfig config, SharedPeer peer)
    : arena_(arena), config_(config), peer_(std::move(peer)), store_(std::move(arena), std::move(config)) {}

// Null means the container has neither a wrapper nor a record; nothing is created for it. An error
// means its record or state could not be read.
Result<const ContainerState*> ContainerStore::get_container(ContainerIdx idx) {
  KELP_ASSIGN_OR_RETURN(ContainerWrapper * w, store_.get_mut(idx));
  if (!w) return static_cast<const ContainerState*>(nullptr);
  return w->get_state(idx);
}

Result<ContainerState*> ContainerStore::get_container_mut_slow(ContainerIdx idx) {
  KELP_ASSIGN_OR_RETURN(ContainerWrapper * w, store_.get_mut(idx));
  if (!w) return static_cast<ContainerState*>(nullptr);
  return w->get_state_mut(idx);
}

Result<ContainerState*> ContainerStore::get_or_create_mut_slow(ContainerIdx idx) {
  KELP_ASSIGN_OR_RETURN(ContainerWrapper * w, store_.get_or_create_mut(idx, peer()));
  return w->get_state_mut(idx);
}

// Registration comes first because the store finds containers by index, not by id.
Result<void> ContainerStore::ensure_container(const ContainerID& id) {
  ContainerIdx idx = arena_.register_container(id);
  KELP_TRY(store_.get_or_create_mut(idx, peer()));
  return {};
}

// An empty optional means there is no such container, which differs from a container whose value
// is empty or Null.
Result<std::optional<KelpValue>> ContainerStore::get_value(ContainerIdx idx) {
  KELP_ASSIGN_OR_RETURN(ContainerWrapper * w, store_.get_mut(idx));
  if (!w) return std::optional<KelpValue>();
  KELP_ASSIGN_OR_RETURN(auto&& v, w->get_value(idx));
  return std::optional<KelpValue>(std::move(v));
}

Result<std::optional<KelpValue>> ContainerStore::take_value(ContainerIdx idx) {
  KELP_ASSIGN_OR_RETURN(ContainerWrapper * w, store_.get_mut(idx));
  if (!w) return std::optional<KelpValue>();
  KELP_ASSIGN_OR_RETURN(auto&& v, w->take_value(idx));
  return std::optional<KelpValue>(std::move(v));
}

void ContainerStore::set_shallow_root_store(std::shared_ptr<ShallowRootStore> s) {
  if (shallow_root_store_) fatal("assertion failed: self.shallow_root_store.is_none()");
  shallow_root_store_ = std::move(s);
}

// The constructor gives `out` an empty store, which the forked one then replaces; both use the
// same new arena and config. The shallow root store is not carried over, so it can still be set
// once on the fork.
ContainerStore ContainerStore::fork(SharedArena arena, SharedPeer peer, StateConfig config) {
  ContainerStore out(arena, config, std::move(peer));
  out.store_ = store_.fork(std::move(arena), std::move(config));
  return out;
}

}  // namespace kelp
