// ImportJournal: what one import added to the op log, noted change by
// change as the causal graph takes each one. The importer reads what moved
// from it instead of copying and comparing whole version vectors, whose
// size is the number of peers the document has ever seen.
#ifndef KELP_INTERNAL_OPLOG_IMPORT_JOURNAL_H_
#define KELP_INTERNAL_OPLOG_IMPORT_JOURNAL_H_

#include <cstddef>
#include <optional>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/internal/op/op.h"
#include "kelp/version/version_vector.h"

namespace kelp {

// One change as the op log took it (trimmed to its new part).
struct JournalChange {
  ID id;                        // its first new counter, where its peer's end was
  Counter end = 0;              // the peer's end after it
  Lamport lamport = 0;          // of its first new op
  bool peer_was_known = false;  // the version vector had an entry for the peer
  bool extends_latest = false;  // its deps were the op log's frontiers
  size_t op_count = 0;
  std::optional<Op> only_op;  // the op of a one-op change
};

struct ImportJournal {
  std::vector<JournalChange> changes;

  // Whether some change moved the version vector.
  bool moved() const {
    for (const JournalChange& c : changes) {
      if (c.end > c.id.counter) return true;
    }
    return false;
  }
  // The version vector before the import, from the one after it.
  VersionVector before(const VersionVector& after) const {
    VersionVector vv = after;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->peer_was_known) {
        vv.insert(it->id.peer, it->id.counter);
      } else {
        vv.remove(it->id.peer);
      }
    }
    return vv;
  }
  // The single peer every change is of; none when there are none or several.
  std::optional<PeerID> single_peer() const {
    if (changes.empty()) return std::nullopt;
    for (const JournalChange& c : changes) {
      if (c.id.peer != changes.front().id.peer) return std::nullopt;
    }
    return changes.front().id.peer;
  }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_OPLOG_IMPORT_JOURNAL_H_
