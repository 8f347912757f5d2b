// Awareness: the short-lived state of each peer (presence, a cursor, a
// name), kept beside a document but never in its history. Each peer writes
// only its own state; the others' arrive as byte messages (the peer message
// of awareness_records.h) that the caller carries. A record a peer has not
// refreshed for `timeout` ms expires: encodings leave it out and
// drop_expired() removes it.
//
// One owned object with no lock: callers give it exclusive access, to the
// const encodings too (they keep each record's bytes for the next one).
#ifndef KELP_AWARENESS_AWARENESS_H_
#define KELP_AWARENESS_AWARENESS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/awareness/awareness_clock.h"
#include "kelp/awareness/peer_info.h"
#include "kelp/base/result.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"

namespace kelp {

// What a received message changed: peers whose record it replaced, and
// peers it stored for the first time, each in message order.
struct AwarenessUpdate {
  std::vector<PeerID> updated;
  std::vector<PeerID> added;
};

class Awareness {
 public:
  // `clock` defaults to the system clock.
  Awareness(PeerID peer, int64_t timeout, AwarenessClock clock = {});
  Awareness(const Awareness&) = delete;
  Awareness& operator=(const Awareness&) = delete;

  PeerID peer() const { return peer_; }
  int64_t timeout() const { return timeout_; }
  // Every stored record, the local peer's included; expiry not checked.
  const std::unordered_map<PeerID, PeerInfo>& peers() const { return peers_; }

  // Replaces the local peer's state, raises its counter by one (the first
  // set gives 1; it stays at the largest counter rather than wrap) and
  // stamps it now.
  void set_local(KelpValue value);
  // The local peer's state; none before the first set. Expiry not checked.
  std::optional<KelpValue> local_state() const;

  // A message of the listed peers' live records, in list order (a peer
  // listed twice is written twice); unknown and expired peers are left out.
  std::vector<uint8_t> encode_peers(std::span<const PeerID> peers) const;
  // A message of every live record, in the map's order.
  std::vector<uint8_t> encode_all() const;

  // Takes in a message that `sender` sent. A record names a peer only as
  // its sender may: with a sender, the records of other peers are skipped,
  // so nobody can write (or, with a huge counter, freeze) another peer's
  // state; no sender means a relay the caller trusts to have checked where
  // each record came from. A record is stored when its peer has none, and
  // replaces a stored one only when its counter is greater and it is not
  // the local peer's. Taken records are stamped now. Bytes that do not
  // decode change nothing and fail with "Failed to decode data: " and the
  // decoder's kind.
  Result<AwarenessUpdate, std::string> apply_remote(std::span<const uint8_t> bytes, std::optional<PeerID> sender);

  // Removes every expired record; the peers removed, in the map's order.
  std::vector<PeerID> drop_expired();

 private:
  int64_t now() const { return clock_ ? clock_() : awareness_now(); }

  std::unordered_map<PeerID, PeerInfo> peers_;
  PeerID peer_;
  int64_t timeout_;  // ms
  AwarenessClock clock_;
};

}  // namespace kelp

#endif  // KELP_AWARENESS_AWARENESS_H_
