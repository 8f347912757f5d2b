// PeerInfo: what the awareness store keeps of one peer, the state that peer
// last set or sent. Awareness state is ephemeral: it never enters a
// document's history and is never stored; peers exchange it as bytes.
#ifndef KELP_AWARENESS_PEER_INFO_H_
#define KELP_AWARENESS_PEER_INFO_H_

#include <cstdint>

#include "kelp/common/value.h"

namespace kelp {

struct PeerInfo {
  KelpValue state;        // as last set or received
  int32_t counter = 0;    // its peer raises it on every set; a greater one wins
  int64_t timestamp = 0;  // ms since the epoch on the local clock, when set or received
};

}  // namespace kelp

#endif  // KELP_AWARENESS_PEER_INFO_H_
