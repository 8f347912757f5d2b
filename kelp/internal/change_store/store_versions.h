// The version keys a change store keeps beside its blocks, and the checks
// that an imported image's blocks agree with them.
//
//   "vv"  VersionVector the stored blocks cover (required)
//   "fr"  Frontiers of that version (required)
//   "sv"  start VersionVector of a trimmed history (optional)
//   "sf"  start Frontiers of that history (optional)
//
// Block keys are 12 bytes: the peer as u64 big-endian, then the first
// counter of the block as i32 big-endian, so one peer's blocks are adjacent
// and ordered by counter. A key of any other length is never a block.
#ifndef KELP_INTERNAL_CHANGE_STORE_STORE_VERSIONS_H_
#define KELP_INTERNAL_CHANGE_STORE_STORE_VERSIONS_H_

#include <array>
#include <optional>
#include <utility>

#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/kv_store/kv_store.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/version_vector.h"

namespace kelp {

std::array<uint8_t, 12> block_key(ID id);
// The id of a 12-byte block key; none for other lengths.
std::optional<ID> id_of_block_key(ByteView key);

struct StoreImportInfo {
  VersionVector vv;
  Frontiers frontiers;
  std::optional<std::pair<VersionVector, Frontiers>> start_version;  // when "sv" has entries
};

// Writes "vv" and "fr".
void write_version_keys(KvStore& kv, const VersionVector& vv, const Frontiers& frontiers);
// Writes "sv" and "sf".
void write_start_keys(KvStore& kv, const VersionVector& vv, const Frontiers& frontiers);

// Reads the version keys and checks them against the stored blocks: "vv"
// and "fr" must be present and decode; every block's envelope and header
// must decode and agree with its key; each peer's blocks must follow each
// other without gap or overlap from the peer's start (0, or the start
// version's counter) to exactly vv's counter, and no block may belong to a
// peer vv does not name; every dependency and frontier id must name an op
// below its peer's counter in vv. With `check_history`, as for a
// document's history, every change's Lamport time must also be the one its
// dependencies and its peer's previous op give it (as an update's import
// requires), and the frontiers must be exactly the peers' last ops that no
// change depends on. An image that breaks any of these is refused with a decode
// error. Every block's header is read (the changes themselves are not).
Result<StoreImportInfo> read_and_check_versions(const KvStore& kv, bool check_history = false);

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_STORE_STORE_VERSIONS_H_
