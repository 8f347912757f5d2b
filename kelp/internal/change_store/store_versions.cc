#include "kelp/internal/change_store/store_versions.h"

#include <algorithm>
#include <vector>

#include "kelp/internal/change_store/block_encode.h"

namespace kelp {

namespace {

KelpError inconsistent(const std::string& what) {
  return KelpError::DecodeError("Decode change store error (" + what + ")");
}

Bytes key_of(const char* k) { return Bytes::from_str(k); }

// The last block key of `peer` strictly below (peer, counter), with its value.
std::optional<KvPair> block_before(const KvStore& kv, PeerID peer, Counter counter) {
  auto lo = block_key(ID{peer, 0});
  auto hi = block_key(ID{peer, counter});
  auto it = kv.scan(Bound::included(Bytes::copy_from(lo)), Bound::excluded(Bytes::copy_from(hi)));
  while (auto p = it->next_back()) {
    if (p->first.size() == 12) return p;
  }
  return std::nullopt;
}

// Whether [lo, hi) holds no key at all (both bounded and lo >= hi).
bool gap_is_empty(const Bound& lo, const Bound& hi) {
  return lo.kind != Bound::Unbounded && hi.kind != Bound::Unbounded && compare_bytes(lo.key, hi.key) >= 0;
}

// Whether a 12-byte key lies within the bounds.
bool holds_block_key(const KvStore& kv, const Bound& lo, const Bound& hi) {
  auto it = kv.scan(lo, hi);
  while (auto p = it->next()) {
    if (p->first.size() == 12) return true;
  }
  return false;
}

}  // namespace

std::array<uint8_t, 12> block_key(ID id) {
  std::array<uint8_t, 12> k{};
  for (int i = 0; i < 8; i++) k[i] = static_cast<uint8_t>(id.peer >> (8 * (7 - i)));
  uint32_t c = static_cast<uint32_t>(id.counter);
  for (int i = 0; i < 4; i++) k[8 + i] = static_cast<uint8_t>(c >> (8 * (3 - i)));
  return k;
}

std::optional<ID> id_of_block_key(ByteView key) {
  if (key.size() != 12) return std::nullopt;
  uint64_t peer = 0;
  for (int i = 0; i < 8; i++) peer = (peer << 8) | key[i];
  uint32_t c = 0;
  for (int i = 0; i < 4; i++) c = (c << 8) | key[8 + i];
  return ID{peer, static_cast<Counter>(c)};
}

void write_version_keys(KvStore& kv, const VersionVector& vv, const Frontiers& frontiers) {
  kv.set(key_of("vv"), Bytes(vv.encode()));
  kv.set(key_of("fr"), Bytes(frontiers.encode()));
}

void write_start_keys(KvStore& kv, const VersionVector& vv, const Frontiers& frontiers) {
  kv.set(key_of("sv"), Bytes(vv.encode()));
  kv.set(key_of("sf"), Bytes(frontiers.encode()));
}

Result<StoreImportInfo> read_and_check_versions(const KvStore& kv) {
  StoreImportInfo info;
  auto vv_bytes = kv.get(key_of("vv"));
  if (!vv_bytes) return inconsistent("missing version");
  auto vv = VersionVector::decode(*vv_bytes);
  if (!vv.ok()) return inconsistent("version");
  info.vv = std::move(vv).value();
  auto fr_bytes = kv.get(key_of("fr"));
  if (!fr_bytes) return KelpError::DecodeError("Decode Frontiers error");
  auto fr = Frontiers::decode(*fr_bytes);
  if (!fr.ok()) return KelpError::DecodeError("Decode Frontiers error");
  info.frontiers = std::move(fr).value();
  if (auto sv_bytes = kv.get(key_of("sv"))) {
    auto sv = VersionVector::decode(*sv_bytes);
    if (!sv.ok()) return inconsistent("start version");
    if (!sv->empty()) {
      Frontiers sf;
      if (auto sf_bytes = kv.get(key_of("sf"))) {
        auto d = Frontiers::decode(*sf_bytes);
        if (!d.ok()) return KelpError::DecodeError("Decode Frontiers error");
        sf = std::move(d).value();
      }
      info.start_version.emplace(std::move(sv).value(), std::move(sf));
    }
  }

  // Every peer's last block ends exactly at the version's counter.
  std::vector<std::pair<PeerID, Counter>> peers;
  peers.reserve(info.vv.size());
  for (const auto& [peer, end] : info.vv) {
    if (end < 0) return inconsistent("version");
    peers.emplace_back(peer, end);
    Counter start = info.start_version ? info.start_version->first.get(peer).value_or(0) : 0;
    if (end <= start) continue;
    auto last = block_before(kv, peer, end);
    if (!last) return inconsistent("version claims ops no block holds");
    auto range = decode_block_range(last->second);
    if (!range.ok()) return range.error();
    if (range->counter_end != end) return inconsistent("version claims ops no block holds");
  }
  // Every stored block belongs to a peer of the version and starts below
  // its counter. The allowed keys form one range per peer, [(peer, 0),
  // (peer, end)); only the gaps between them are scanned, so the table
  // blocks read are those at the edges of the gaps, not every block.
  std::sort(peers.begin(), peers.end());
  Bound lo = Bound::unbounded();
  for (size_t i = 0; i <= peers.size(); i++) {
    Bound hi = i < peers.size() ? Bound::excluded(Bytes::copy_from(block_key(ID{peers[i].first, 0})))
                                : Bound::unbounded();
    if (!gap_is_empty(lo, hi) && holds_block_key(kv, lo, hi)) return inconsistent("block beyond the version");
    if (i < peers.size()) lo = Bound::included(Bytes::copy_from(block_key(ID{peers[i].first, peers[i].second})));
  }
  // The frontiers name stored ops.
  bool bad = false;
  info.frontiers.for_each([&](ID id) {
    if (id.counter < 0 || id.counter >= info.vv.get(id.peer).value_or(0)) bad = true;
  });
  if (bad) return inconsistent("frontiers name ops no block holds");
  return info;
}

}  // namespace kelp
