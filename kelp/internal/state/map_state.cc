#include "kelp/internal/state/map_state.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "kelp/common/compact.h"
#include "kelp/common/debug.h"

namespace kelp {

namespace {

bool is_live_container(const std::optional<MapValue>& e) {
  return e && e->value && e->value->is_container();
}

KelpError map_value_failed() { return KelpError::DecodeError("Decode map value failed"); }

// The `n` entries of part 1 (after its count), each key and value read by
// read_value handed to `each`. DecodeError "Decode map value failed".
template <class ReadValue, class Each>
Result<void> read_entries(CompactReader& r, uint64_t n, ReadValue&& read_value, Each&& each) {
  for (uint64_t i = 0; i < n; ++i) {
    auto key = r.read_str();
    if (!key) return map_value_failed();
    auto value = read_value(r);
    if (!value) return map_value_failed();
    each(*key, std::move(*value));
  }
  return {};
}

CompactResult<KelpValue> read_owned(CompactReader& r) { return KelpValue::deserialize_compact(r); }

// Part 2: the keys of deleted entries, each handed to `each`.
// DecodeError "Decode map keys_with_none_value failed".
template <class Each>
Result<void> read_tombstones(CompactReader& r, Each&& each) {
  auto failed = [] { return KelpError::DecodeError("Decode map keys_with_none_value failed"); };
  auto d = r.read_leb128_u64();
  if (!d) return failed();
  for (uint64_t i = 0; i < *d; ++i) {
    auto key = r.read_str();
    if (!key) return failed();
    each(*key);
  }
  return {};
}

// One key of a body being read: its value as `read_value` gave it, none
// for a tombstone.
template <class V>
struct BodyKey {
  std::string_view key;
  std::optional<V> value;
};

// Parts 3 and 4 of a body over the keys of parts 1 and 2 (sorted here when
// needed; a key given twice counts once, a tombstone winning over a live
// entry and the later live entry over an earlier one): `each(key, value,
// peer, lamport)` for every distinct key, ascending.
template <class V, class Each>
Result<void> read_identities(std::vector<BodyKey<V>>& keys, CompactReader& r, Each&& each) {
  auto bad = [] { return KelpError::DecodeError("Decode map entry identities failed"); };
  auto p = r.read_leb128_u64();
  if (!p || *p > r.remaining() / 8) return bad();
  std::vector<PeerID> peers;
  peers.reserve(static_cast<size_t>(*p));
  for (uint64_t i = 0; i < *p; ++i) peers.push_back(*r.read_u64_le());
  // Bodies are written in key order, so the sort is a check.
  auto by_key = [](const BodyKey<V>& a, const BodyKey<V>& b) { return a.key < b.key; };
  if (!std::is_sorted(keys.begin(), keys.end(), by_key)) std::stable_sort(keys.begin(), keys.end(), by_key);
  for (size_t i = 0; i < keys.size();) {
    // A run of equal keys: the tombstones come after the live entries.
    size_t end = i + 1;
    while (end < keys.size() && keys[end].key == keys[i].key) ++end;
    auto pi = r.read_leb128_u64();
    if (!pi || *pi >= peers.size()) return bad();
    auto lamp = r.read_leb128_u64();
    if (!lamp) return bad();
    each(keys[i].key, std::move(keys[end - 1].value), peers[static_cast<size_t>(*pi)], static_cast<Lamport>(*lamp));
    i = end;
  }
  return {};
}

// A whole body: parts 1 and 2 with `read_value` (CompactReader& ->
// CompactResult<V>), then read_identities.
template <class V, class ReadValue, class Each>
Result<void> read_body(std::span<const uint8_t> body, ReadValue&& read_value, Each&& each) {
  CompactReader r(body);
  auto n = r.read_leb128_u64();
  if (!n) return map_value_failed();
  std::vector<BodyKey<V>> keys;
  keys.reserve(r.reserve_hint(*n, 40));
  KELP_TRY(read_entries(r, *n, read_value,
                        [&](std::string_view key, V v) { keys.push_back(BodyKey<V>{key, std::move(v)}); }));
  KELP_TRY(read_tombstones(r, [&](std::string_view key) { keys.push_back(BodyKey<V>{key, std::nullopt}); }));
  return read_identities(keys, r, each);
}

// A value's encoded bytes, checked as KelpValue::deserialize_compact checks
// them, without building it.
CompactResult<std::span<const uint8_t>> read_value_bytes(CompactReader& r) {
  std::span<const uint8_t> rest = r.rest();
  size_t before = r.position();
  ValueViewHolder holder;
  auto v = read_value_view(r, holder);
  if (!v) return v.error();
  return rest.first(r.position() - before);
}

MapApplyRule rule_of(DiffMode mode) {
  return mode == DiffMode::Checkout || mode == DiffMode::Linear ? MapApplyRule::Overwrite
                                                                : MapApplyRule::LastWriterWins;
}

// The event form of the keys written: each key's new entry with the id of
// its writer; a key removed outright (checkout) reads as deleted by
// {peer 0, Lamport 4294967295}. Child containers are registered and listed.
StateEventDiff map_event(std::vector<MapWrite>&& writes, const SharedArena& arena) {
  ResolvedMapDelta delta;
  delta.updated.reserve(writes.size());
  std::vector<ContainerIdx> children;
  for (MapWrite& w : writes) {
    ResolvedMapValue r;
    if (!w.entry) {
      r.idlp = IdLp{0, UINT32_MAX};
    } else {
      r.idlp = w.entry->idlp();
      if (w.entry->value) {
        r.value = resolve_value(std::move(*w.entry->value), arena);
        if (auto* child = std::get_if<ResolvedChild>(&*r.value)) children.push_back(child->idx);
      }
    }
    delta.updated.insert_or_assign(std::move(w.key), std::move(r));
  }
  bool empty = delta.empty();
  return StateEventDiff{Diff(std::move(delta)), empty, std::move(children)};
}

}  // namespace

const MapValue* MapState::get(std::string_view key) const {
  auto it = map_.find(InternalString(key));
  return it == map_.end() ? nullptr : &it->second;
}

std::optional<MapValue> MapState::insert(InternalString key, MapValue v) {
  std::optional<MapValue> old;
  bool new_live = v.value.has_value();
  std::optional<ContainerID> new_child;
  if (new_live && v.value->is_container()) new_child = v.value->as_container();
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(key, std::move(v));
  } else {
    old = std::move(it->second);
    it->second = std::move(v);
  }
  // Drop the old child first, so that setting the same child again keeps it.
  if (is_live_container(old)) child_container_to_key_.erase(old->value->as_container());
  if (new_child) child_container_to_key_[*new_child] = key;
  bool old_live = old && old->value.has_value();
  if (new_live && !old_live) ++size_;
  if (!new_live && old_live) --size_;
  return old;
}

std::optional<MapValue> MapState::remove(const InternalString& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  std::optional<MapValue> old = std::move(it->second);
  map_.erase(it);
  if (old->value) {
    --size_;
    if (old->value->is_container()) child_container_to_key_.erase(old->value->as_container());
  }
  return old;
}

std::optional<MapWrite> MapState::apply_update(const InternalString& key, const std::optional<MapValue>& entry,
                                               MapApplyRule rule, bool allow_removal) {
  if (!entry) {
    if (!allow_removal) fatal("assertion failed: a map key can only be removed by a checkout");
    remove(key);
    return MapWrite{key, std::nullopt};
  }
  if (rule == MapApplyRule::LastWriterWins) {
    auto it = map_.find(key);
    if (it != map_.end() && it->second.wins_over(*entry)) return std::nullopt;
  }
  insert(key, *entry);
  return MapWrite{key, entry};
}

void MapState::apply_diff(MapDelta&& diff, DiffMode mode) {
  MapApplyRule rule = rule_of(mode);
  bool allow_removal = mode == DiffMode::Checkout;
  for (auto& [key, entry] : diff.updated) {
    if (!entry) {
      if (!allow_removal) fatal("assertion failed: a map key can only be removed by a checkout");
      remove(key);
      continue;
    }
    if (rule == MapApplyRule::LastWriterWins) {
      auto it = map_.find(key);
      if (it != map_.end() && it->second.wins_over(*entry)) continue;
    }
    insert(key, std::move(*entry));
  }
}

StateEventDiff MapState::apply_diff_and_convert(MapDelta&& diff, DiffMode mode, const SharedArena& arena) {
  return map_event(apply_updates(diff.updated, rule_of(mode), /*allow_removal=*/mode == DiffMode::Checkout), arena);
}

StateEventDiff MapState::to_diff(const SharedArena& arena) const {
  return map_event(to_writes(), arena);
}

std::vector<ContainerID> MapState::apply_local_op(const InternalString& key, std::optional<KelpValue> value,
                                                  IdFull id) {
  std::vector<ContainerID> deleted;
  bool same_child = false;
  std::optional<MapValue> old = insert(key, MapValue{std::move(value), id.lamport, id.peer});
  if (is_live_container(old)) {
    const MapValue& now = map_.find(key)->second;
    same_child = now.value && now.value->is_container() && now.value->as_container() == old->value->as_container();
    // Setting the same child again removes nothing.
    if (!same_child) deleted.push_back(old->value->as_container());
  }
  return deleted;
}

KelpValue MapState::get_value() const {
  KelpValueMap m;
  m.reserve(size_);
  for (const auto& [k, e] : map_) {
    if (e.value) m.emplace(k.to_string(), *e.value);
  }
  return KelpValue::from_map(std::move(m));
}

std::vector<MapWrite> MapState::to_writes() const {
  std::vector<MapWrite> out;
  out.reserve(map_.size());
  for (const auto& [k, e] : map_) out.push_back(MapWrite{k, e});
  return out;
}

std::optional<Index> MapState::get_child_index(const ContainerID& id) const {
  auto it = child_container_to_key_.find(id);
  if (it == child_container_to_key_.end()) return std::nullopt;
  return Index::key(it->second);
}

std::vector<ContainerID> MapState::get_child_containers() const {
  std::vector<ContainerID> out;
  for (const auto& [k, e] : map_) {
    if (e.value && e.value->is_container()) out.push_back(e.value->as_container());
  }
  return out;
}

void MapState::encode_snapshot(std::vector<uint8_t>& out) const {
  write_uleb128(out, size_);
  size_t tombstones = 0;
  for (const auto& [k, e] : map_) {
    if (!e.value) {
      ++tombstones;
      continue;
    }
    write_str(out, k.as_str());
    e.value->serialize(out);
  }
  write_uleb128(out, tombstones);
  for (const auto& [k, e] : map_) {
    if (!e.value) write_str(out, k.as_str());
  }
  // Peers in order of first use; few peers per map, so a linear search.
  std::vector<PeerID> peers;
  std::vector<uint32_t> peer_idx;
  peer_idx.reserve(map_.size());
  for (const auto& [k, e] : map_) {
    auto it = std::find(peers.begin(), peers.end(), e.peer);
    if (it == peers.end()) {
      peer_idx.push_back(static_cast<uint32_t>(peers.size()));
      peers.push_back(e.peer);
    } else {
      peer_idx.push_back(static_cast<uint32_t>(it - peers.begin()));
    }
  }
  write_uleb128(out, peers.size());
  for (PeerID p : peers) write_u64_le(out, p);
  size_t i = 0;
  for (const auto& [k, e] : map_) {
    write_uleb128(out, peer_idx[i++]);
    write_uleb128(out, e.lamp);
  }
}

Result<std::pair<KelpValue, std::span<const uint8_t>>> MapState::decode_value(std::span<const uint8_t> body) {
  CompactReader r(body);
  auto n = r.read_leb128_u64();
  if (!n) return map_value_failed();
  KelpValueMap m;
  m.reserve(r.reserve_hint(*n, 40));
  KELP_TRY(read_entries(r, *n, read_owned,
                        [&](std::string_view key, KelpValue v) { m.insert_or_assign(std::string(key), std::move(v)); }));
  return std::make_pair(KelpValue::from_map(std::move(m)), r.rest());
}

Result<void> MapState::visit_value(std::span<const uint8_t> body, ContainerValueVisitor& v) {
  CompactReader r(body);
  auto n = r.read_leb128_u64();
  if (!n) return map_value_failed();
  ValueViewHolder holder;
  return read_entries(
      r, *n, [&](CompactReader& at) { return read_value_view(at, holder); },
      [&](std::string_view key, const ValueView& value) { v.entry(key, value); });
}

void MapState::visit_entries(ContainerValueVisitor& v) const {
  for (const auto& [key, e] : map_) {
    if (e.value) v.entry(key.as_str(), ValueView::of(*e.value));
  }
}

void MapState::push_back_sorted(InternalString key, MapValue v) {
  const bool live = v.value.has_value();
  if (live && v.value->is_container()) child_container_to_key_.emplace(v.value->as_container(), key);
  map_.emplace_hint(map_.end(), std::move(key), std::move(v));
  if (live) ++size_;
}

Result<MapState> MapState::decode_body(ContainerIdx idx, std::span<const uint8_t> body) {
  MapState s(idx);
  KELP_TRY(read_body<KelpValue>(body, read_owned,
                                [&](std::string_view key, std::optional<KelpValue> value, PeerID peer, Lamport lamp) {
                                  s.push_back_sorted(InternalString(key), MapValue{std::move(value), lamp, peer});
                                }));
  return s;
}

Result<MapState> MapState::decode_snapshot(ContainerIdx idx, const KelpValue& value, std::span<const uint8_t> rest) {
  if (!value.is_map()) fatal("map state decoded from a value that is not a map");
  CompactReader r(rest);
  std::vector<BodyKey<KelpValue>> keys;
  keys.reserve(value.as_map().size());
  for (const auto& [k, v] : value.as_map()) keys.push_back(BodyKey<KelpValue>{k, v});
  KELP_TRY(read_tombstones(r, [&](std::string_view key) { keys.push_back(BodyKey<KelpValue>{key, std::nullopt}); }));
  MapState s(idx);
  KELP_TRY(read_identities(keys, r, [&](std::string_view key, std::optional<KelpValue> v, PeerID peer, Lamport lamp) {
    s.push_back_sorted(InternalString(key), MapValue{std::move(v), lamp, peer});
  }));
  return s;
}

Result<void> MapState::merge_into_body(std::span<const uint8_t> body, const MapDelta& writes,
                                       std::vector<uint8_t>& out) {
  // The stored entries, ascending; each keeps its value's bytes.
  struct Stored {
    std::string_view key;
    std::optional<std::span<const uint8_t>> value;
    PeerID peer;
    Lamport lamp;
  };
  std::vector<Stored> stored;
  stored.reserve(16);
  KELP_TRY(read_body<std::span<const uint8_t>>(
      body, read_value_bytes,
      [&](std::string_view key, std::optional<std::span<const uint8_t>> value, PeerID peer, Lamport lamp) {
        stored.push_back(Stored{key, value, peer, lamp});
      }));
  std::vector<std::pair<std::string_view, const MapValue*>> written;
  written.reserve(writes.updated.size());
  for (const auto& [key, entry] : writes.updated) {
    if (!entry) fatal("assertion failed: a map key can only be removed by a checkout");
    written.emplace_back(key.as_str(), &*entry);
  }
  std::sort(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The merged entries in key order: a stored one, or a write that is not
  // beaten by the stored entry of its key.
  struct Merged {
    std::string_view key;
    const Stored* stored;  // else `write`
    const MapValue* write;
    bool live() const { return stored ? stored->value.has_value() : write->value.has_value(); }
    PeerID peer() const { return stored ? stored->peer : write->peer; }
    Lamport lamp() const { return stored ? stored->lamp : write->lamp; }
  };
  std::vector<Merged> merged;
  merged.reserve(stored.size() + written.size());
  size_t i = 0, j = 0;
  while (i < stored.size() || j < written.size()) {
    if (j == written.size() || (i < stored.size() && stored[i].key < written[j].first)) {
      merged.push_back(Merged{stored[i].key, &stored[i], nullptr});
      ++i;
    } else if (i == stored.size() || written[j].first < stored[i].key) {
      merged.push_back(Merged{written[j].first, nullptr, written[j].second});
      ++j;
    } else {
      const Stored& s = stored[i];
      const MapValue& w = *written[j].second;
      bool keep = MapValue{std::nullopt, s.lamp, s.peer}.wins_over(w);
      merged.push_back(keep ? Merged{s.key, &s, nullptr} : Merged{s.key, nullptr, &w});
      ++i;
      ++j;
    }
  }

  // Written as encode_snapshot writes a state.
  out.reserve(out.size() + body.size() + 64 * written.size());
  size_t live = 0;
  for (const Merged& m : merged) live += m.live();
  write_uleb128(out, live);
  for (const Merged& m : merged) {
    if (!m.live()) continue;
    write_str(out, m.key);
    if (m.stored) {
      out.insert(out.end(), m.stored->value->begin(), m.stored->value->end());
    } else {
      m.write->value->serialize(out);
    }
  }
  write_uleb128(out, merged.size() - live);
  for (const Merged& m : merged) {
    if (!m.live()) write_str(out, m.key);
  }
  std::vector<PeerID> peers;
  std::vector<uint32_t> peer_idx;
  peer_idx.reserve(merged.size());
  for (const Merged& m : merged) {
    auto it = std::find(peers.begin(), peers.end(), m.peer());
    peer_idx.push_back(static_cast<uint32_t>(it - peers.begin()));
    if (it == peers.end()) peers.push_back(m.peer());
  }
  write_uleb128(out, peers.size());
  for (PeerID p : peers) write_u64_le(out, p);
  for (size_t k = 0; k < merged.size(); ++k) {
    write_uleb128(out, peer_idx[k]);
    write_uleb128(out, merged[k].lamp());
  }
  return {};
}

}  // namespace kelp
