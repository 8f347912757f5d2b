// RichtextDiffCalculator: what changed in one Text container between two
// versions, as a RichtextRaw (text chunks and style anchors, positions in
// entity indexes: every character and every anchor counts one).
//
// Two forms:
//   Crdt    the replayed ops go into a Tracker, which orders concurrent
//           inserts (the Fugue rule keeps concurrent runs of typing apart);
//           its difference between the two versions becomes the delta.
//           Style anchors in the tracker name their style by index in
//           `styles`, which lives and dies with the tracker. Content the
//           tracker never saw is read back from the op log.
//   Linear  a replay that continues the start version applies each op, in
//           order, to an initially empty delta; no tracker is built.
//
// A kept tracker is reused when the calculation starts from a version that
// holds the one it started from and that it has every op of. An op the
// tracker refuses, and an End anchor whose Start op cannot be found, are
// left out: a replay never stops on stored data (import refuses what it can
// see), and an End anchor without its Start styles nothing.
#ifndef KELP_INTERNAL_DIFF_CALC_RICHTEXT_DIFF_CALCULATOR_H_
#define KELP_INTERNAL_DIFF_CALC_RICHTEXT_DIFF_CALCULATOR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/id.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/container/richtext/richtext_delta.h"
#include "kelp/internal/container/richtext/style_op.h"
#include "kelp/internal/container/tracker/tracker.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/op/op.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class OpLog;
class SharedHistoryCache;

class RichtextDiffCalculator {
 public:
  explicit RichtextDiffCalculator(ContainerIdx idx);

  ContainerIdx container_idx() const { return idx_; }
  bool is_linear() const { return std::holds_alternative<Linear>(form_); }

  // Before the container's first op of a calculation in `mode`; `vv` is the
  // version just before it. Linear starts an empty delta; any other mode
  // tracks (a linear calculator goes back to tracking with a new tracker).
  void begin_span(const VersionVector& vv, DiffMode mode);
  // One replayed op (atoms already cut) whose first atom is `id`; `vv`, when
  // given, is the version just before it. `oplog` serves the Start op of an
  // End anchor that an earlier calculation replayed.
  void feed_op(OpLog& oplog, const Op& op, IdFull id, const VersionVector* vv);
  // The difference from `from` to `to` and the mode it was made in
  // (Checkout for the tracker, Linear for the linear form, which hands its
  // delta out and starts an empty one). Error: a stored block that content
  // the tracker never saw is read from does not decode.
  Result<std::pair<RichtextRaw, DiffMode>> calculate_diff(SharedHistoryCache& history, OpLog& oplog,
                                                          const VersionVector& from, const VersionVector& to);
  // After calculate_diff: the linear form drops what it held.
  void end_span();
  // Where the element `id` stands in the version the tracker is checked out
  // to (Middle when visible, Left at the place it had); none when unknown.
  // Asking the linear form is a fatal stop.
  std::optional<AbsolutePosition> latest_position_of(ID id);

 private:
  // A style whose Start anchor went into the tracker, and the position its
  // End anchor takes in the version of the End op (the anchors count).
  struct StyleRecord {
    StyleOpRef op;
    uint32_t end = 0;
  };
  struct Crdt {
    std::unique_ptr<Tracker> tracker = std::make_unique<Tracker>();
    std::vector<StyleRecord> styles;
    VersionVector start_vv;
    // The view the tracker is to show, switched to in one batch when next
    // needed: an op's version, raised by the ops after it whose text the
    // tracker recorded before (replaying those only switches them on, and
    // one rope update per op cost most of a kept calculator's replay).
    std::optional<VersionVector> pending;
  };
  struct Linear {
    RichtextRaw diff;
    std::optional<StyleRecord> last_style_start;
  };

  void feed_crdt(Crdt& c, OpLog& oplog, const StoredListOp& op, IdFull id, const VersionVector* vv);
  // Leaves out an insert or deletion of text the tracker fully recorded,
  // adding it to the pending view; false for any other op.
  static bool defer_recorded(Crdt& c, const StoredListOp& op, IdFull id);
  // Switches the tracker to the pending view, if any.
  static void flush_pending(Crdt& c);
  void feed_linear(Linear& l, OpLog& oplog, const StoredListOp& op, IdFull id);

  ContainerIdx idx_;
  std::variant<Crdt, Linear> form_;
};

// The style of the StyleStart op just before an End op `end_id` (its peer,
// counter - 1) in container `idx`, read from the change store, with the
// position its End anchor takes; none when the op log lacks it or it is no
// StyleStart.
std::optional<std::pair<StyleOpRef, uint32_t>> style_start_before(OpLog& oplog, ContainerIdx idx, IdFull end_id);

// Appends to `out`, as inserts, the elements that `len` atoms of container
// `idx` from `first` on (one peer's) created: shallow history from the
// history cache, the rest from the change store. Error: a stored block that
// does not decode.
Result<void> expand_text_run(ContainerIdx idx, ID first, SharedHistoryCache& history, OpLog& oplog, uint64_t len,
                             RichtextRaw& out);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_RICHTEXT_DIFF_CALCULATOR_H_
