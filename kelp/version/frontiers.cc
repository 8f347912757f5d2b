#include "kelp/version/frontiers.h"

#include "kelp/common/compact.h"

namespace kelp {

namespace {

// Ids reserved up front while decoding, whatever the count says.
constexpr size_t kMaxReservedIds = 65536;

bool id_less(const ID& a, const ID& b) {
  if (a.peer != b.peer) return a.peer < b.peer;
  return a.counter < b.counter;
}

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
  f.map_ = std::move(map);
  f.normalize();
  return f;
}

std::optional<Counter> Frontiers::get(PeerID peer) const {
  if (has_one_) return one_.peer == peer ? std::optional<Counter>(one_.counter) : std::nullopt;
  if (map_) {
    auto it = map_->find(peer);
    if (it != map_->end()) return it->second;
  }
  return std::nullopt;
}

Frontiers::Map& Frontiers::unique_map() {
  if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
  return *map_;
}

void Frontiers::normalize() {
  if (!map_) return;
  if (map_->size() == 1) {
    auto it = map_->begin();
    one_ = ID{it->first, it->second};
    has_one_ = true;
    map_.reset();
  } else if (map_->empty()) {
    map_.reset();
  }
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
    has_one_ = false;
    return;
  }
  if (!map_) {
    one_ = id;
    has_one_ = true;
    return;
  }
  auto it = map_->find(id.peer);
  if (it != map_->end() && it->second >= id.counter) return;  // nothing to write
  unique_map()[id.peer] = id.counter;
}

void Frontiers::remove(ID id) {
  if (has_one_) {
    if (one_ == id) has_one_ = false;
    return;
  }
  if (!map_) return;
  auto it = map_->find(id.peer);
  if (it == map_->end() || it->second != id.counter) return;
  unique_map().erase(id.peer);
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

void Frontiers::update_on_new_change(ID id, const Frontiers& deps) {
  if (size() <= 8 && *this == deps) {
    *this = Frontiers(id);
    return;
  }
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
  if (has_one_) {
    it.single_ = &one_;
    it.it_ = empty_map().end();
  } else {
    it.it_ = map_ ? map_->begin() : empty_map().end();
  }
  return it;
}

Frontiers::Iterator Frontiers::end() const {
  Iterator it;
  it.it_ = map_ ? map_->end() : empty_map().end();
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
  if (has_one_) return one_ == o.one_;
  if (!map_) return true;
  if (map_ == o.map_) return true;
  return *map_ == *o.map_;
}

std::vector<uint8_t> Frontiers::encode() const {
  std::vector<uint8_t> out;
  encode_to(out);
  return out;
}

void Frontiers::encode_to(std::vector<uint8_t>& out) const {
  std::vector<ID> ids = to_vec();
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

bool same_ids(std::vector<ID> a, std::vector<ID> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end(), id_less);
  std::sort(b.begin(), b.end(), id_less);
  return a == b;
}

}  // namespace kelp
