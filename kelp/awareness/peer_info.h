// PeerInfo: what the awareness store keeps of one peer, the state that peer
// last set or sent. Awareness state is ephemeral: it never enters a
// document's history and is never stored; peers exchange it as bytes.
#ifndef KELP_AWARENESS_PEER_INFO_H_
#define KELP_AWARENESS_PEER_INFO_H_

#include <cstdint>
#include <vector>

#include "kelp/common/value.h"

namespace kelp {

struct PeerInfo {
  KelpValue state;        // as last set or received
  int32_t counter = 0;    // its peer raises it on every set; a greater one wins
  int64_t timestamp = 0;  // ms since the epoch on the local clock, when set or received
  // The record's message bytes, written by the first encoding after the
  // record changed (empty until then): a store sends the same records far
  // more often than they change.
  mutable std::vector<uint8_t> encoded = {};
};

}  // namespace kelp

#endif  // KELP_AWARENESS_PEER_INFO_H_
