// ResolvedMapDelta: the difference of one map in event form: per changed
// key, what it holds at the new version (absent: deleted) and the id of the
// op that wrote it.
//
// A child container appears as ResolvedChild (its id and arena index), not
// as a handler: handlers hold the document, which holds the event types, so
// the handler layer turns a ResolvedChild into a handler of the container's
// kind attached to the document when it hands the event out.
#ifndef KELP_INTERNAL_DIFF_RESOLVED_MAP_DELTA_H_
#define KELP_INTERNAL_DIFF_RESOLVED_MAP_DELTA_H_

#include <map>
#include <optional>
#include <unordered_map>
#include <variant>

#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/diff/map_value.h"

namespace kelp {

struct ResolvedChild {
  ContainerID id;
  ContainerIdx idx;
  friend bool operator==(const ResolvedChild& a, const ResolvedChild& b) { return a.id == b.id; }
};

// A plain value (never a Container value) or a child container.
using ResolvedValue = std::variant<KelpValue, ResolvedChild>;

struct ResolvedMapValue {
  std::optional<ResolvedValue> value;  // absent: the key is deleted
  IdLp idlp;                           // of the op that wrote it

  // Greater Lamport time, then greater peer; never over an equal one.
  bool beats(const ResolvedMapValue& o) const {
    if (idlp.lamport != o.idlp.lamport) return idlp.lamport > o.idlp.lamport;
    return idlp.peer > o.idlp.peer;
  }
};

struct ResolvedMapDelta {
  std::unordered_map<InternalString, ResolvedMapValue> updated;

  bool empty() const { return updated.empty(); }

  // A new delta with the entries of both; on a shared key b's entry wins
  // only when it beats a's: the merge of two concurrent deltas.
  static ResolvedMapDelta compose(const ResolvedMapDelta& a, ResolvedMapDelta b);
  // This delta followed by `later`: each of later's entries replaces this
  // one's for its key, whatever their ids (an undo's writes are newer than
  // what they revert, yet may carry older ids).
  void extend(const ResolvedMapDelta& later);
  // Rebases `a` over a concurrent `b` (undo): unless left_prior, b's writes
  // win, so the keys b updates leave a.
  static void transform(ResolvedMapDelta& a, const ResolvedMapDelta& b, bool left_prior);
};

// The event form of one value: containers become ResolvedChild, registered
// in the arena when new.
ResolvedValue resolve_value(KelpValue v, const SharedArena& arena);

// Adds every entry (taken in key order) to `out` in event form, replacing an
// earlier entry of the same key. Used when a whole map state is reported.
void map_delta_resolve(std::map<InternalString, MapValue> entries, const SharedArena& arena, ResolvedMapDelta& out);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_RESOLVED_MAP_DELTA_H_
