#include "kelp/internal/state/map_state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/internal/state/compact_skip.h"

namespace kelp {

namespace {

bool is_live_container(const std::optional<MapValue>& e) { return e && e->value && e->value->is_container(); }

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

// Byte-wise order of two keys, as std::string_view's: keys of one map tend
// to differ in their first byte, which decides without a call.
[[gnu::always_inline]] inline int compare_keys(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<uint8_t>(a[0]) < static_cast<uint8_t>(b[0]) ? -1 : 1;
  return a.compare(b);
}

// One key of a body being read: its value as `read_value` gave it, none
// for a tombstone.
template <class V>
struct BodyKey {
  std::string_view key;
  std::optional<V> value;
};

// Where a key's identity lies in the body: the peer's place in the peer
// table and the Lamport time as read, and the bytes of both.
struct IdentityAt {
  uint64_t peer_index = 0;
  uint64_t lamport = 0;
  std::span<const uint8_t> bytes;
};

// Parts 3 and 4 of a body over the keys of parts 1 and 2 (sorted here when
// needed; a key given twice counts once, a tombstone winning over a live
// entry and the later live entry over an earlier one): `each(key, value,
// peer, lamport, identity)` for every distinct key, ascending.
template <class V, class Each>
Result<void> read_identities(std::vector<BodyKey<V>>& keys, std::vector<PeerID>& peers, CompactReader& r, Each&& each) {
  auto bad = [] { return KelpError::DecodeError("Decode map entry identities failed"); };
  auto p = r.read_leb128_u64();
  if (!p || *p > r.remaining() / 8) return bad();
  peers.clear();
  peers.reserve(static_cast<size_t>(*p));
  for (uint64_t i = 0; i < *p; ++i) peers.push_back(*r.read_u64_le());
  // Bodies are written in key order, each key once, so this is a check;
  // only a body that fails it is sorted and has its runs of a key looked for.
  bool distinct = true;
  for (size_t i = 1; i < keys.size() && distinct; ++i) distinct = compare_keys(keys[i - 1].key, keys[i].key) < 0;
  if (!distinct) {
    auto by_key = [](const BodyKey<V>& a, const BodyKey<V>& b) { return compare_keys(a.key, b.key) < 0; };
    if (!std::is_sorted(keys.begin(), keys.end(), by_key)) std::stable_sort(keys.begin(), keys.end(), by_key);
  }
  for (size_t i = 0; i < keys.size();) {
    // A run of equal keys: the tombstones come after the live entries.
    size_t end = i + 1;
    if (!distinct) {
      while (end < keys.size() && keys[end].key == keys[i].key) ++end;
    }
    const std::span<const uint8_t> at = r.rest();
    auto pi = r.read_leb128_u64();
    if (!pi || *pi >= peers.size()) return bad();
    auto lamp = r.read_leb128_u64();
    if (!lamp) return bad();
    each(keys[i].key, std::move(keys[end - 1].value), peers[static_cast<size_t>(*pi)], static_cast<Lamport>(*lamp),
         IdentityAt{*pi, *lamp, at.first(at.size() - r.remaining())});
    i = end;
  }
  return {};
}

// The working space of reading one body, which a caller may keep.
template <class V>
struct BodyScratch {
  std::vector<BodyKey<V>> keys;
  std::vector<PeerID> peers;
};

// A whole body: parts 1 and 2 with `read_value` (CompactReader& ->
// CompactResult<V>), then read_identities.
template <class V, class ReadValue, class Each>
Result<void> read_body(std::span<const uint8_t> body, BodyScratch<V>& scratch, ReadValue&& read_value, Each&& each) {
  CompactReader r(body);
  auto n = r.read_leb128_u64();
  if (!n) return map_value_failed();
  std::vector<BodyKey<V>>& keys = scratch.keys;
  keys.clear();
  keys.reserve(r.reserve_hint(*n, 40));
  KELP_TRY(read_entries(r, *n, read_value,
                        [&](std::string_view key, V v) { keys.push_back(BodyKey<V>{key, std::move(v)}); }));
  KELP_TRY(read_tombstones(r, [&](std::string_view key) { keys.push_back(BodyKey<V>{key, std::nullopt}); }));
  return read_identities(keys, scratch.peers, r, each);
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
  // A short key is made inline (no allocation) for the word compare.
  return note_found(key.size() <= 7 ? map_.find(InternalString(key)) : map_.find(key));
}

const MapValue* MapState::get_interned(const InternalString& key) const { return note_found(map_.find(key)); }

const MapValue* MapState::note_found(Entries::const_iterator it) const {
  if (it == map_.end()) return nullptr;
  found_.it = it;
  found_.set = true;
  return &it->second;
}

std::optional<MapValue> MapState::insert(InternalString key, MapValue v) {
  std::optional<MapValue> old;
  bool new_live = v.value.has_value();
  std::optional<ContainerID> new_child;
  if (new_live && v.value->is_container()) new_child = v.value->as_container();
  // An empty erase turns the found entry's position into a mutable one.
  auto it = found_.set && found_.it->first == key ? map_.erase(found_.it, found_.it) : map_.lower_bound(key);
  if (it == map_.end() || MapKeyLess()(key, it->first)) {
    map_.emplace_hint(it, key, std::move(v));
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
  found_.set = false;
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
  apply_id_only(diff, rule);
}

void MapState::apply_id_only(const MapDelta& diff, MapApplyRule rule) {
  for (const auto& [key, entry] : diff.id_only) {
    if (rule == MapApplyRule::LastWriterWins) {
      auto it = map_.find(key);
      if (it != map_.end() && it->second.wins_over(entry)) continue;
    }
    insert(key, entry);
  }
}

StateEventDiff MapState::apply_diff_and_convert(MapDelta&& diff, DiffMode mode, const SharedArena& arena) {
  MapApplyRule rule = rule_of(mode);
  std::vector<MapWrite> writes = apply_updates(diff.updated, rule, /*allow_removal=*/mode == DiffMode::Checkout);
  // Nothing visible changes for these: the event leaves them out.
  apply_id_only(diff, rule);
  return map_event(std::move(writes), arena);
}

StateEventDiff MapState::to_diff(const SharedArena& arena) const { return map_event(to_writes(), arena); }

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
  KELP_TRY(read_entries(r, *n, read_owned, [&](std::string_view key, KelpValue v) {
    m.insert_or_assign(std::string(key), std::move(v));
  }));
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
  BodyScratch<KelpValue> scratch;
  KELP_TRY(read_body<KelpValue>(body, scratch, read_owned,
                                [&](std::string_view key, std::optional<KelpValue> value, PeerID peer, Lamport lamp,
                                    const IdentityAt&) {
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
  std::vector<PeerID> peers;
  KELP_TRY(
      read_identities(keys, peers, r,
                      [&](std::string_view key, std::optional<KelpValue> v, PeerID peer, Lamport lamp, const IdentityAt&) {
                        s.push_back_sorted(InternalString(key), MapValue{std::move(v), lamp, peer});
                      }));
  return s;
}

namespace {

size_t uleb128_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t* put_uleb128(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

uint8_t* put_bytes(uint8_t* p, std::span<const uint8_t> b) {
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

std::span<const uint8_t> as_span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One entry of a merged body: its key, its value's bytes (none for a
// tombstone) and its writer; for an entry of the stored body, where its
// identity lies there (`stored.bytes` empty for a write).
struct MergedEntry {
  std::string_view key;
  std::optional<std::span<const uint8_t>> value;
  PeerID peer;
  Lamport lamp;
  IdentityAt stored;
};

// Scratch space of merge_into_body, kept between calls of one thread.
struct MergeScratch {
  BodyScratch<std::span<const uint8_t>> body;
  std::vector<MergedEntry> stored;
  std::vector<std::pair<std::string_view, const MapValue*>> written;
  std::vector<uint8_t> written_values;  // the writes' values, serialized
  std::vector<size_t> written_ends;     // where each write's value ends
  std::vector<MergedEntry> merged;
  std::vector<PeerID> peers;
  std::vector<uint32_t> peer_idx;
};

// Writes a body at `p`; byte ranges of the stored body that follow each
// other there are copied as one, so the stretches a merge leaves alone go
// over whole.
struct BodyWriter {
  uint8_t* p;
  const uint8_t* run_begin = nullptr;  // the range of the stored body not
  const uint8_t* run_end = nullptr;    // copied yet

  void flush() {
    p = put_bytes(p, std::span<const uint8_t>(run_begin, run_end));
    run_begin = run_end = nullptr;
  }
  void copy(std::span<const uint8_t> stored) {
    if (run_end == nullptr || stored.data() != run_end) {
      flush();
      run_begin = stored.data();
    }
    run_end = stored.data() + stored.size();
  }
  void uleb128(uint64_t v) {
    flush();
    p = put_uleb128(p, v);
  }
  void bytes(std::span<const uint8_t> b) {
    flush();
    p = put_bytes(p, b);
  }
  // A key of the stored body with its length in front, as it lies there
  // when the length is in its shortest form.
  void stored_key(std::string_view key) {
    const size_t n = uleb128_size(key.size());
    const uint8_t* k = reinterpret_cast<const uint8_t*>(key.data());
    const uint8_t* length = k - n;  // within the stored length, which is n bytes or longer
    uint8_t shortest[10];
    put_uleb128(shortest, key.size());
    size_t same = 0;
    while (same < n && length[same] == shortest[same]) ++same;
    if (same == n) {
      copy({length, n + key.size()});
    } else {
      uleb128(key.size());
      copy(as_span(key));
    }
  }
};

// The stored entries of `body`, distinct keys ascending, into m.stored.
// Kept out of line, so that the reading loop is compiled on its own.
[[gnu::noinline]] Result<void> read_stored(std::span<const uint8_t> body, MergeScratch& m) {
  m.stored.clear();
  return read_body<std::span<const uint8_t>>(
      body, m.body, read_value_bytes,
      [&](std::string_view key, std::optional<std::span<const uint8_t>> value, PeerID peer, Lamport lamp,
          const IdentityAt& at) { m.stored.push_back(MergedEntry{key, value, peer, lamp, at}); });
}

// m.merged: the entries of m.stored and m.written in key order, each stored
// one unless a write of its key is not beaten by it (last writer wins).
void merge_written(MergeScratch& m) {
  auto written_entry = [&](size_t j) {
    const MapValue& w = *m.written[j].second;
    MergedEntry e{m.written[j].first, std::nullopt, w.peer, w.lamp, {}};
    if (w.value) {
      size_t begin = j == 0 ? 0 : m.written_ends[j - 1];
      e.value = std::span<const uint8_t>(m.written_values).subspan(begin, m.written_ends[j] - begin);
    }
    return e;
  };
  m.merged.clear();
  size_t j = 0;
  for (const MergedEntry& st : m.stored) {
    int c = -1;  // the next write's key against this one
    while (j < m.written.size() && (c = compare_keys(m.written[j].first, st.key)) < 0) {
      m.merged.push_back(written_entry(j++));
    }
    if (j < m.written.size() && c == 0) {
      bool keep = MapValue{std::nullopt, st.lamp, st.peer}.wins_over(*m.written[j].second);
      m.merged.push_back(keep ? st : written_entry(j));
      ++j;
    } else {
      m.merged.push_back(st);
    }
  }
  while (j < m.written.size()) m.merged.push_back(written_entry(j++));
}

// Appends m.merged as encode_snapshot writes a state, into room for the
// longest form of each entry.
[[gnu::noinline]] void write_merged(MergeScratch& m, std::vector<uint8_t>& out) {
  m.peers.clear();
  m.peer_idx.clear();
  size_t live = 0;
  size_t room = 40;  // the three counts
  for (const MergedEntry& e : m.merged) {
    auto it = std::find(m.peers.begin(), m.peers.end(), e.peer);
    m.peer_idx.push_back(static_cast<uint32_t>(it - m.peers.begin()));
    if (it == m.peers.end()) m.peers.push_back(e.peer);
    room += 30 + e.key.size();
    if (e.value) {
      ++live;
      room += e.value->size();
    }
  }
  room += 8 * m.peers.size();
  const size_t start = out.size();
  out.resize(start + room);
  BodyWriter w{out.data() + start};
  w.uleb128(live);
  for (const MergedEntry& e : m.merged) {
    if (!e.value) continue;
    if (e.stored.bytes.empty()) {
      w.uleb128(e.key.size());
      w.bytes(as_span(e.key));
      w.bytes(*e.value);
    } else {
      w.stored_key(e.key);
      w.copy(*e.value);  // right behind its key
    }
  }
  w.uleb128(m.merged.size() - live);
  for (const MergedEntry& e : m.merged) {
    if (e.value) continue;
    if (e.stored.bytes.empty()) {
      w.uleb128(e.key.size());
      w.bytes(as_span(e.key));
    } else {
      w.stored_key(e.key);
    }
  }
  w.uleb128(m.peers.size());
  for (PeerID peer : m.peers) {
    for (int k = 0; k < 8; ++k) *w.p++ = static_cast<uint8_t>(peer >> (8 * k));
  }
  for (size_t k = 0; k < m.merged.size(); ++k) {
    const MergedEntry& e = m.merged[k];
    const IdentityAt& at = e.stored;
    // A stored identity goes over as it lies when it reads back the same
    // and is in its shortest form.
    if (!at.bytes.empty() && at.peer_index == m.peer_idx[k] && at.lamport == e.lamp &&
        at.bytes.size() == uleb128_size(at.peer_index) + uleb128_size(at.lamport)) {
      w.copy(at.bytes);
    } else {
      w.uleb128(m.peer_idx[k]);
      w.uleb128(e.lamp);
    }
  }
  w.flush();
  const size_t written = static_cast<size_t>(w.p - (out.data() + start));
  if (written > room) fatal("merge_into_body: the body outgrew its room");
  out.resize(start + written);
}

}  // namespace

Result<void> MapState::merge_into_body(std::span<const uint8_t> body, const MapDelta& writes,
                                       std::vector<uint8_t>& out) {
  thread_local MergeScratch scratch;
  MergeScratch& m = scratch;
  m.written.clear();
  bool removes = false;
  for (const auto& [key, entry] : writes.updated) {
    if (entry) {
      m.written.emplace_back(key.as_str(), &*entry);
    } else {
      removes = true;
    }
  }
  for (const auto& [key, entry] : writes.id_only) {
    // Each key is written once; a composed delta keeps the two apart.
    if (!writes.updated.count(key)) m.written.emplace_back(key.as_str(), &entry);
  }
  if (removes) {
    KELP_TRY(read_stored(body, m));
    fatal("assertion failed: a map key can only be removed by a checkout");
  }
  std::sort(m.written.begin(), m.written.end(),
            [](const auto& a, const auto& b) { return compare_keys(a.first, b.first) < 0; });
  m.written_values.clear();
  m.written_ends.clear();
  for (const auto& [key, w] : m.written) {
    if (w->value) w->value->serialize(m.written_values);
    m.written_ends.push_back(m.written_values.size());
  }
  KELP_TRY(read_stored(body, m));
  merge_written(m);
  write_merged(m, out);
  return {};
}

}  // namespace kelp
