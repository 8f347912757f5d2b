/*
 * Keeps one state per peer with a counter and a local timestamp, and exchanges those states as
 * messages. Counters decide which of two states is newer, while timestamps, read from this side's
 * clock, decide when an entry has expired. Encoding skips expired entries but leaves them stored
 * until drop_expired removes them. Each entry also keeps its encoded bytes, so any change of state
 * has to discard them.
 */
#include "kelp/awareness/awareness.h"

#include <limits>
#include <span>
#include <utility>

#include "kelp/awareness/awareness_records.h"
#include "kelp/common/compact.h"

namespace kelp {

Awareness::Awareness(PeerID peer, int64_t timeout, AwarenessClock clock)
    : peer_(peer), timeout_(timeout), clock_(std::move(clock)) {}

void Awareness::set_local(KelpValue value) {
  PeerInfo& info = peers_[peer_];
  info.state = std::move(value);
  // Stops at the largest int32_t, as a further increment would be signed overflow.
  if (info.counter < std::numeric_limits<int32_t>::max()) ++info.counter;
  info.timestamp = now();
  // Without this, encode_records would go on sending the bytes of the previous state.
  info.encoded.clear();
}

std::optional<KelpValue> Awareness::local_state() const {
  auto it = peers_.find(peer_);
  if (it == peers_.end()) return std::nullopt;
  return it->second.state;
}

namespace {

// A message of the given records, in order. A record without kept bytes is
// written in place and its bytes kept from there.
std::vector<uint8_t> encode_records(std::span<const std::pair<PeerID, const PeerInfo*>> records) {
  std::vector<uint8_t> out;
  out.reserve(10 + records.size() * 32);  // a guess that saves most regrowth
  write_uleb128(out, records.size());
  for (const auto& [peer, info] : records) {
    if (!info->encoded.empty()) {
      out.insert(out.end(), info->encoded.begin(), info->encoded.end());
      continue;
    }
    size_t start = out.size();
    write_peer_record(out, peer, info->counter, info->state);
    // Keeps just this record's slice of the message, from `start` on. The encode calls are const
    // yet write this field.
    info->encoded.assign(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  }
  return out;
}

}  // namespace

// Keeps the order of `peers`; unknown and expired peers are left out, and a peer listed twice is
// written twice.
std::vector<uint8_t> Awareness::encode_peers(std::span<const PeerID> peers) const {
  int64_t t = now();
  std::vector<std::pair<PeerID, const PeerInfo*>> live;
  live.reserve(peers.size());
  for (PeerID p : peers) {
    auto it = peers_.find(p);
    if (it != peers_.end() && !awareness_expired(t, it->second.timestamp, timeout_)) live.emplace_back(p, &it->second);
  }
  return encode_records(live);
}

std::vector<uint8_t> Awareness::encode_all() const {
  int64_t t = now();
  std::vector<std::pair<PeerID, const PeerInfo*>> live;
  live.reserve(peers_.size());
  for (const auto& [p, info] : peers_) {
    if (!awareness_expired(t, info.timestamp, timeout_)) live.emplace_back(p, &info);
  }
  return encode_records(live);
}

Result<AwarenessUpdate, std::string> Awareness::apply_remote(std::span<const uint8_t> bytes,
                                                             std::optional<PeerID> sender) {
  // The whole message is decoded before any entry is touched, so a malformed one changes nothing.
  auto records = decode_peer_records(bytes);
  if (!records.ok()) return awareness_decode_error(records.error());
  int64_t t = now();
  AwarenessUpdate out;
  for (EncodedPeerInfo& r : *records) {
    if (sender && r.peer != *sender) continue;
    auto [it, added] = peers_.try_emplace(r.peer);
    // With counter 5 stored, an incoming 5 is dropped and a 6 is taken. A record for the local
    // peer is taken only while it has no entry here; set_local then counts on from that counter.
    if (!added && (r.peer == peer_ || r.counter <= it->second.counter)) continue;
    // Replacing the whole entry also drops the old encoded bytes. The timestamp is the time of
    // receipt here, not one set by the sender.
    it->second = PeerInfo{std::move(r.state), r.counter, t};
    (added ? out.added : out.updated).push_back(r.peer);
  }
  return out;
}

std::vector<PeerID> Awareness::drop_expired() {
  int64_t t = now();
  std::vector<PeerID> removed;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (awareness_expired(t, it->second.timestamp, timeout_)) {
      removed.push_back(it->first);
      // erase returns the next entry, so the loop must not advance again. The local peer's entry
      // is held to the same timeout.
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace kelp
