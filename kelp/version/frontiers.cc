/*
 * Keeps a set of ids, at most one per peer, as nothing, one inline id, or a shared map with a list
 * of later writes. Changes to the map form go through write, which appends to that list and, once
 * it is long enough, applies it to the map, copying the map first if others hold it. A reader must
 * therefore let a peer's last pending write override the map's entry. normalize returns sets of
 * fewer than two ids to the inline forms, and operator== relies on that.
 */
#include "kelp/version/frontiers.h"

#include <atomic>

#include "kelp/common/compact.h"

namespace kelp {

namespace {

// Ids reserved up front while decoding, whatever the count says.
constexpr size_t kMaxReservedIds = 65536;

bool id_less(const ID& a, const ID& b) {
  if (a.peer != b.peer) return a.peer < b.peer;
  return a.counter < b.counter;
}

// The writes the map form keeps pending: a copy of a shared map costs its
// size, and this many writes pay for one.
size_t pending_limit(size_t size) { return std::max<size_t>(16, size / 16); }

}  // namespace

Frontiers Frontiers::from_ids(std::vector<ID> ids) {
  Frontiers f;
  if (ids.empty()) return f;
  if (ids.size() == 1) return Frontiers(ids[0]);
  auto map = std::make_shared<Map>();
  map->reserve(ids.size());
  for (const ID& id : ids) {
    auto [it, inserted] = map->try_emplace(id.peer, id.counter);
    if (!inserted && it->second < id.counter) it->second = id.counter;
  }
  f.size_ = map->size();
  f.map_ = std::move(map);
  // Ids of one peer collapse into one entry, as [3@1, 5@1] does into 5@1, and the map form must
  // not stay with fewer than two.
  f.normalize();
  return f;
}

Frontiers::EditIndex::EditIndex(const std::vector<Edit>& edits) {
  entries_.reserve(edits.size());
  for (const Edit& e : edits) {
    entries_.emplace_back(e.peer, e.erase ? std::nullopt : std::optional<Counter>(e.counter));
  }
  // Stable, so the writes of one peer stay in the order they were made and the last of each run is
  // the one in force: set 4, erase, set 6 leaves 6.
  std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
}

const std::optional<Counter>* Frontiers::EditIndex::find(PeerID peer) const {
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), peer, [](const auto& e, PeerID p) { return e.first < p; });
  if (it == entries_.end() || it->first != peer) return nullptr;
  return &it->second;
}

std::optional<Counter> Frontiers::get(PeerID peer) const {
  if (has_one_) return one_.peer == peer ? std::optional<Counter>(one_.counter) : std::nullopt;
  if (map_) {
    // Newest first, since a later write overrides an earlier one. An erase ends the search here,
    // because the map may still hold the peer.
    for (size_t i = edits_.size(); i-- > 0;) {
      const Edit& e = edits_[i];
      if (e.peer == peer) return e.erase ? std::nullopt : std::optional<Counter>(e.counter);
    }
    auto it = map_->find(peer);
    if (it != map_->end()) return it->second;
  }
  return std::nullopt;
}

namespace {

// A template because Map and Edit are private to Frontiers and cannot be named out here.
template <typename Map, typename Edit>
void make_write(Map& map, const Edit& e) {
  if (e.erase) {
    map.erase(e.peer);
  } else {
    map[e.peer] = e.counter;
  }
}

}  // namespace

void Frontiers::write(Edit e) {
  // Unique over every frontiers of the process, which copies share until
  // they are written.
  static std::atomic<uint64_t> next_stamp{1};
  // A new stamp for each write keeps earlier copies, which hold the old stamp, from passing as
  // equal in operator==. Relaxed order is enough, as only uniqueness matters.
  stamp_ = next_stamp.fetch_add(1, std::memory_order_relaxed);
  edits_.push_back(e);
  // With 100 ids the limit is 16, so the 17th pending write goes on to the map; with 1600 ids it
  // is the 101st.
  if (edits_.size() <= pending_limit(size_)) return;
  // Copies of this frontiers and running iterations may hold the same map, and writing in place
  // would change the ids they see.
  if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
  for (const Edit& w : edits_) make_write(*map_, w);
  edits_.clear();
}

std::shared_ptr<const Frontiers::Map> Frontiers::written_map() const {
  if (edits_.empty()) return map_;
  // map_ and edits_ stay as they are, so each call with writes pending pays for a full copy of the
  // map.
  auto map = std::make_shared<Map>(*map_);
  for (const Edit& w : edits_) make_write(*map, w);
  return map;
}

void Frontiers::normalize() {
  if (!map_ || size_ >= 2) return;
  if (size_ == 1) {
    // Must run while map_ and edits_ are intact and has_one_ is still false, since the walk picks
    // its form from them.
    for_each_unordered([&](ID id) { one_ = id; });
    has_one_ = true;
  }
  map_.reset();
  edits_.clear();
  stamp_ = 0;
  size_ = 0;
}

void Frontiers::push(ID id) {
  if (has_one_) {
    if (one_.peer == id.peer) {
      if (one_.counter < id.counter) one_.counter = id.counter;
      return;
    }
    auto map = std::make_shared<Map>();
    map->reserve(2);
    map->emplace(one_.peer, one_.counter);
    map->emplace(id.peer, id.counter);
    map_ = std::move(map);
    stamp_ = 0;
    size_ = 2;
    has_one_ = false;
    return;
  }
  if (!map_) {
    one_ = id;
    has_one_ = true;
    return;
  }
  std::optional<Counter> held = get(id.peer);
  if (held && *held >= id.counter) return;  // nothing to write
  // Counted before the write, because write derives its limit from size_.
  if (!held) ++size_;
  write(Edit{id.peer, id.counter, false});
}

void Frontiers::remove(ID id) {
  if (has_one_) {
    if (one_ == id) has_one_ = false;
    return;
  }
  if (!map_) return;
  std::optional<Counter> held = get(id.peer);
  // Only an exact match goes: with 9@1 held, removing 5@1 changes nothing.
  if (!held || *held != id.counter) return;
  --size_;
  write(Edit{id.peer, 0, true});
  normalize();
}

bool Frontiers::contains(ID id) const {
  std::optional<Counter> c = get(id.peer);
  return c && *c == id.counter;
}

void Frontiers::merge_max(const Frontiers& other) {
  if (empty()) {
    *this = other;
    return;
  }
  other.for_each([&](ID id) { push(id); });
}

void Frontiers::update_on_new_change_slow(ID id, const Frontiers& deps) {
  // The general steps below would also end with id alone; this skips their writes, and the size
  // bound keeps the comparison cheap.
  if (size() <= 8 && *this == deps) {
    *this = Frontiers(id);
    return;
  }
  // Heads that are not dependencies stay, being concurrent with the change: [5@1, 3@2] with deps
  // [5@1] and id 6@1 becomes [6@1, 3@2].
  deps.for_each([&](ID d) { remove(d); });
  push(id);
}

// Empty and one-id forms iterate over a shared empty map, so that end()
// needs no map of their own.
static const PeerCounterMap& empty_map() {
  static const PeerCounterMap m;
  return m;
}

Frontiers::Iterator Frontiers::begin() const {
  Iterator it;
  it.it_ = it.end_ = empty_map().end();
  if (has_one_) {
    // Points into this object, so the frontiers must outlive the iterator and stay unchanged
    // during the walk.
    it.single_ = &one_;
  } else if (map_) {
    // The iterator owns a reference to the map it walks, which may be a copy made just now that
    // nothing else holds.
    it.keep_ = written_map();
    it.it_ = it.keep_->begin();
    it.end_ = it.keep_->end();
  }
  return it;
}

Frontiers::Iterator Frontiers::end() const {
  Iterator it;
  it.it_ = it.end_ = empty_map().end();
  return it;
}

std::vector<ID> Frontiers::to_vec() const {
  std::vector<ID> out;
  out.reserve(size());
  for_each([&](ID id) { out.push_back(id); });
  return out;
}

bool Frontiers::operator==(const Frontiers& o) const {
  if (size() != o.size()) return false;
  // Equal sizes mean equal forms, as the map form holds at least two ids; one_ and map_ of the
  // other side can be read without a check.
  if (has_one_) return one_ == o.one_;
  if (!map_) return true;
  if (stamp_ != 0 && stamp_ == o.stamp_ && map_ == o.map_) return true;  // copies of one write
  if (edits_.empty() && o.edits_.empty()) return map_ == o.map_ || *map_ == *o.map_;
  if (map_ == o.map_) {
    auto same_edit = [](const Edit& a, const Edit& b) {
      return a.peer == b.peer && a.counter == b.counter && a.erase == b.erase;
    };
    if (std::equal(edits_.begin(), edits_.end(), o.edits_.begin(), o.edits_.end(), same_edit)) return true;
    // Only the written peers can differ.
    auto same_at = [&](const Edit& e) { return get(e.peer) == o.get(e.peer); };
    return std::all_of(edits_.begin(), edits_.end(), same_at) && std::all_of(o.edits_.begin(), o.edits_.end(), same_at);
  }
  // With sizes equal and one id per peer, finding each id of this side in the other is enough; no
  // reverse pass is needed.
  EditIndex written(o.edits_);
  bool same = true;
  for_each_unordered([&](ID id) {
    if (!same) return;
    std::optional<Counter> held;
    if (const std::optional<Counter>* w = written.find(id.peer)) {
      held = *w;
    } else if (auto it = o.map_->find(id.peer); it != o.map_->end()) {
      held = it->second;
    }
    same = held == id.counter;
  });
  return same;
}

std::vector<uint8_t> Frontiers::encode() const {
  std::vector<uint8_t> out;
  encode_to(out);
  return out;
}

void Frontiers::encode_to(std::vector<uint8_t>& out) const {
  std::vector<ID> ids;
  ids.reserve(size());
  for_each_unordered([&](ID id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end(), id_less);
  write_uleb128(out, ids.size());
  for (const ID& id : ids) {
    write_uleb128(out, id.peer);
    write_zigzag32(out, id.counter);
  }
}

Result<Frontiers> Frontiers::decode(std::span<const uint8_t> bytes) {
  // Whatever read fails, the decode has this one error.
  auto bad = [](CompactError) { return KelpError::DecodeError("Decode Frontiers error"); };
  CompactReader r(bytes);
  KELP_ASSIGN_OR_RETURN_MAP(uint64_t count, r.read_leb128_u64(), bad);
  std::vector<ID> ids;
  ids.reserve(capped_reserve(count, kMaxReservedIds));
  for (uint64_t i = 0; i < count; ++i) {
    KELP_ASSIGN_OR_RETURN_MAP(PeerID peer, r.read_leb128_u64(), bad);
    KELP_ASSIGN_OR_RETURN_MAP(Counter counter, r.read_zigzag32(), bad);
    ids.push_back(ID{peer, counter});
  }
  // The input need not be sorted, and a repeated peer is accepted with its larger counter.
  return from_ids(std::move(ids));
}

std::string Frontiers::debug_string() const {
  std::string s = "Frontiers([";
  bool first = true;
  for_each([&](ID id) {
    if (!first) s += ", ";
    first = false;
    s += id.to_string();
  });
  s += "])";
  return s;
}

// Taken by value, so sorting leaves the callers' lists alone. Sorted lists also compare repeats:
// [a, a, b] differs from [a, b, b].
bool same_ids(std::vector<ID> a, std::vector<ID> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end(), id_less);
  std::sort(b.begin(), b.end(), id_less);
  return a == b;
}

// Assigning a fresh value drops the map, its pending writes, the size and the stamp together.
void Frontiers::leave_many_for(ID id) { *this = Frontiers(id); }

}  // namespace kelp
