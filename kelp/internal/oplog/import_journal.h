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
  bool maps_only = false;     // every op sets a map key (or acts on a container of unknown kind)
};

struct ImportJournal {
  std::vector<JournalChange> changes;
  // The version vector as it was before the first change whose new peer
  // could rehash it (which reorders its entries), and how many changes came
  // before that one: what `before` starts from then.
  std::optional<VersionVector> copy_before_rehash;
  size_t copied_after = 0;

  // Empty again; a small journal keeps its storage for the next import.
  void clear() {
    if (changes.capacity() > kKeptChanges) {
      std::vector<JournalChange>().swap(changes);
    } else {
      changes.clear();
    }
    copy_before_rehash.reset();
    copied_after = 0;
  }
  static constexpr size_t kKeptChanges = 16;

  // Whether some change moved the version vector.
  bool moved() const {
    for (const JournalChange& c : changes) {
      if (c.end > c.id.counter) return true;
    }
    return false;
  }
  // The version vector before the import, from the one after it, entries
  // in the order a copy taken before would have them: moving an entry's
  // end keeps the order, and so does taking out a peer added since the
  // last rehash.
  VersionVector before(const VersionVector& after) const {
    VersionVector vv = copy_before_rehash ? *copy_before_rehash : after;
    size_t n = copy_before_rehash ? copied_after : changes.size();
    for (size_t i = n; i-- > 0;) {
      if (changes[i].peer_was_known) {
        vv.insert(changes[i].id.peer, changes[i].id.counter);
      } else {
        vv.remove(changes[i].id.peer);
      }
    }
    return vv;
  }
  // Whether every op of every change sets a map key: else the import
  // cannot be read as map writes alone.
  bool maps_only() const {
    for (const JournalChange& c : changes) {
      if (!c.maps_only) return false;
    }
    return true;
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
