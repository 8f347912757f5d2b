#include "kelp/internal/change_store/store_versions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/internal/change_store/block_encode.h"

namespace kelp {

namespace {

KelpError inconsistent(const std::string& what) {
  return KelpError::DecodeError("Decode change store error (" + what + ")");
}

Bytes key_of(const char* k) { return Bytes::from_str(k); }

// A change's first counter and Lamport time.
struct ChangeTime {
  Counter counter;
  Lamport lamport;
};

// The Lamport time of op `id` from its peer's changes (ascending); none when
// it lies below them.
std::optional<Lamport> lamport_in(const std::unordered_map<PeerID, std::vector<ChangeTime>, PeerHash>& times, ID id) {
  auto it = times.find(id.peer);
  if (it == times.end()) return std::nullopt;
  const std::vector<ChangeTime>& t = it->second;
  auto c =
      std::upper_bound(t.begin(), t.end(), id.counter, [](Counter x, const ChangeTime& ct) { return x < ct.counter; });
  if (c == t.begin()) return std::nullopt;
  --c;
  return c->lamport + static_cast<Lamport>(id.counter - c->counter);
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

// GCC 12 at -O3 takes the optional Lamport time below for uninitialized
// when it is reset inside a lambda; it always holds a value or none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<StoreImportInfo> read_and_check_versions(const KvStore& kv, bool check_history) {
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

  // One pass over every stored block: each header decodes and matches its
  // key, and each peer's blocks tile its history from its start (0, or the
  // start version's counter) to its version counter without a gap or an
  // overlap. Blocks are decoded lazily later on, and the graph is read from
  // their headers, so no later read of them may fail.
  std::unordered_map<PeerID, Counter, PeerHash> next;                   // where each peer's next block must start
  std::unordered_map<PeerID, std::vector<ChangeTime>, PeerHash> times;  // every change, by peer
  std::vector<BlockHeader> headers;
  next.reserve(info.vv.size());
  for (const auto& [peer, end] : info.vv) {
    if (end < 0) return inconsistent("version");
    Counter start = info.start_version ? info.start_version->first.get(peer).value_or(0) : 0;
    if (start < end) next.emplace(peer, start);
  }
  Result<void> blocks;
  kv.for_each_once([&](ByteView key, ByteView value) {
    std::optional<ID> id = id_of_block_key(key);
    if (!id) return true;
    auto h = decode_block_header(value);
    if (!h.ok()) {
      blocks = h.error();
      return false;
    }
    auto at = next.find(id->peer);
    if (at == next.end() || h->peer != id->peer || h->counter_start != id->counter || at->second != id->counter) {
      blocks = inconsistent("block beyond the version");
      return false;
    }
    for (const Frontiers& deps : h->deps) {
      bool known = true;
      deps.for_each([&](ID d) { known = known && d.counter < info.vv.get(d.peer).value_or(0); });
      if (!known) {
        blocks = inconsistent("dependency on ops no block holds");
        return false;
      }
    }
    at->second = h->counters.back();
    if (check_history) {
      std::vector<ChangeTime>& t = times[id->peer];
      for (size_t i = 0; i < h->n_changes; ++i) t.push_back(ChangeTime{h->counters[i], h->lamports[i]});
      headers.push_back(std::move(h).value());
    }
    return true;
  });
  KELP_TRY(blocks);
  // Every change's Lamport time follows from its dependencies and its own
  // peer's previous op, as an import of the change would require; so the
  // graph has no cycle, and the history exports to updates that import.
  // (`headers` is empty unless the history is checked.)
  for (const BlockHeader& h : headers) {
    for (size_t i = 0; i < h.n_changes; ++i) {
      std::optional<Lamport> want = 0;
      auto after = [&](ID d) {
        std::optional<Lamport> l = lamport_in(times, d);
        if (!l) {
          want.reset();  // below the start of a trimmed history
        } else if (want) {
          want = std::max(*want, *l + 1);
        }
      };
      h.deps[i].for_each(after);
      if (h.counters[i] > 0) after(ID{h.peer, h.counters[i] - 1});
      if (want && *want != h.lamports[i]) return inconsistent("change lamport does not follow from its dependencies");
    }
  }
  if (check_history) {
    // The frontiers are the peers' last ops that no change depends on: a
    // transaction's deps, and its Lamport time, are taken from them.
    std::vector<ID> latest;
    for (const auto& [peer, end] : info.vv) {
      if (times.count(peer)) latest.push_back(ID{peer, end - 1});
    }
    for (const BlockHeader& h : headers) {
      for (const Frontiers& deps : h.deps) {
        deps.for_each([&](ID d) { std::erase(latest, d); });
      }
    }
    if (!(Frontiers::from_ids(latest) == info.frontiers)) return inconsistent("frontiers are not the latest ops");
  }
  for (const auto& [peer, end] : info.vv) {
    auto at = next.find(peer);
    if (at == next.end()) continue;
    if (at->second > end) return inconsistent("block beyond the version");
    if (at->second < end) return inconsistent("version claims ops no block holds");
  }
  // The frontiers name stored ops.
  bool bad = false;
  info.frontiers.for_each([&](ID id) {
    if (id.counter < 0 || id.counter >= info.vv.get(id.peer).value_or(0)) bad = true;
  });
  if (bad) return inconsistent("frontiers name ops no block holds");
  return info;
}
#pragma GCC diagnostic pop

}  // namespace kelp
