// The event batch of a commit: each container's event hints, in recording
// order, paired with the change's ops of that container and turned into one
// event diff per container. The commit builds it only while the state
// records events; a document nobody observes never reads its hints.
//
// Each hint stands for hint_len() atoms of its container's ops, in order.
// Ops and hints merge by different rules (two text inserts with different
// styles fold into one op but stay two hints), so a hint may end inside any
// op it takes, its first one included: the op is cut there and the rest of
// it begins the next hint.
#ifndef KELP_INTERNAL_DOC_COMMIT_EVENTS_H_
#define KELP_INTERNAL_DOC_COMMIT_EVENTS_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelp/base/fatal.h"
#include "kelp/common/internal_string.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/doc/event_hint.h"
#include "kelp/internal/op/op.h"
#include "kelp/internal/state/state_diff_batch.h"

namespace kelp {

// The atoms [from, to) of one op; valid while the op is.
struct OpPiece {
  const Op* op = nullptr;
  uint64_t from = 0;
  uint64_t to = 0;

  Counter counter() const { return static_cast<Counter>(op->counter + static_cast<int64_t>(from)); }
  uint64_t len() const { return to - from; }
};

// The atoms one hint stands for: a run of ops, the first taken from
// `first_from`, the last up to `last_to`, those between whole. Valid while
// the ops are.
class HintOps {
 public:
  HintOps(std::span<const Op* const> ops, uint64_t first_from, uint64_t last_to)
      : ops_(ops), first_from_(first_from), last_to_(last_to) {}

  size_t size() const { return ops_.size(); }
  OpPiece operator[](size_t k) const {
    const Op* op = ops_[k];
    return OpPiece{op, k == 0 ? first_from_ : 0, k + 1 == ops_.size() ? last_to_ : op->atom_len()};
  }

 private:
  std::span<const Op* const> ops_;
  uint64_t first_from_ = 0;
  uint64_t last_to_ = 0;
};

// Calls f(hint, pieces) for each hint of one container in order, `pieces`
// (a HintOps) being the atoms of `ops` it stands for. Hints left when the
// ops are used up are passed over. The lengths must agree: ops left with no
// hint stop with "Missing hint for op", a hint whose ops run out with
// "Op/hint length mismatch".
template <typename F>
void pair_hints_with_ops(std::vector<EventHint>& hints, std::span<const Op* const> ops, F&& f) {
  size_t next_hint = 0;
  size_t i = 0;
  uint64_t used = 0;  // atoms of ops[i] that earlier hints took
  while (i < ops.size()) {
    if (next_hint == hints.size()) fatal("internal error: entered unreachable code: Missing hint for op");
    EventHint& hint = hints[next_hint++];
    const uint64_t n = hint.hint_len();
    uint64_t need = n;
    const size_t first = i;
    const uint64_t first_from = used;
    uint64_t last_to = used;
    size_t end = i;
    while (need > 0) {
      if (i == ops.size()) {
        fatal("assertion `left == right` failed: Op/hint length mismatch\n  left: " + std::to_string(n - need) +
              "\n right: " + std::to_string(n));
      }
      const uint64_t len = ops[i]->atom_len();
      const uint64_t take = std::min(need, len - used);
      need -= take;
      used += take;
      last_to = used;
      end = i + 1;
      if (used == len) {
        ++i;
        used = 0;
      }
    }
    f(hint, HintOps(ops.subspan(first, end - first), first_from, last_to));
  }
}

// The commit's batch (trigger Local, `origin`, no version yet): one entry
// per container the change touched, in the order the containers first
// appear among its ops, each in event form with mode Linear; a list whose
// inserts were all deleted again is left out, as an import leaves it out.
// The hints are consumed. Child containers that map writes name are
// registered in `arena`.
StateDiffBatch local_event_batch(const Change& change, EventHintMap hints, const InternalString& origin,
                                 const SharedArena& arena);

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_COMMIT_EVENTS_H_
