// PendingChanges: imported changes that cannot enter the causal graph yet,
// each filed under the one id it waits for, and the retry that wakes them
// when that id becomes known.
//
// Within one import the caller first applies what it can, then calls
// import_changes with the last ids of the changes it kept, then
// classify_changes with the changes that must wait.
#ifndef KELP_INTERNAL_OPLOG_PENDING_CHANGES_H_
#define KELP_INTERNAL_OPLOG_PENDING_CHANGES_H_

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/internal/change/change.h"
#include "kelp/version/counter_span_map.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class OpLog;

// The outcome of testing one change against a version vector.
struct ChangeApplyState {
  enum Kind { AlreadyApplied, CanApplyDirectly, AwaitingDependency };
  Kind kind = AlreadyApplied;
  ID waiting_for;  // for AwaitingDependency

  friend bool operator==(const ChangeApplyState&, const ChangeApplyState&) = default;
};

// Known, applicable now (a known prefix may still need cutting), or waiting
// for an id. A change whose first counter is beyond what vv knows of its own
// peer waits for its predecessor even when its deps are known.
ChangeApplyState classify_change_against_vv(const VersionVector& vv, const Change& change);

class PendingChanges {
 public:
  // Files each change that waits; applies one that no longer does. Error:
  // the first change refused by OpLog::check_change_lamport (dropped; the
  // others are still filed or applied).
  Result<void> classify_changes(OpLog& oplog, std::vector<Change> changes);
  // Wakes the changes filed under ids up to each popped id, applying those
  // that can enter and extending `applied` with what entered. Error: as
  // classify_changes, after every woken change was handled.
  Result<void> import_changes(OpLog& oplog, std::vector<ID> ids, CounterSpanMap* applied);

  bool empty() const { return changes_.empty(); }
  // Number of parked changes.
  size_t size() const;
  // Per peer of the parked changes, the counters they cover (from the
  // lowest start to the highest end).
  CounterSpanMap spans() const;
  // "PendingChanges { changes: {...} }"
  std::string debug_string() const;

 private:
  void file(const ID& waiting_for, Change change);
  // Inserts one woken change and pushes its last id onto `ids`; a change
  // whose Lamport time is refused is dropped and its error kept in
  // `refused` (the first one only).
  void apply(OpLog& oplog, Change change, std::vector<ID>& ids, CounterSpanMap* applied,
             std::optional<KelpError>& refused);

  std::unordered_map<PeerID, std::map<Counter, std::vector<Change>>, PeerHash> changes_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_OPLOG_PENDING_CHANGES_H_
