// ChangeSummary: what callers of the document (commit, change lookup) see
// of one change, without its ops.
#ifndef KELP_INTERNAL_CHANGE_CHANGE_SUMMARY_H_
#define KELP_INTERNAL_CHANGE_CHANGE_SUMMARY_H_

#include <cstddef>
#include <cstdint>

#include "kelp/common/id.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change/commit_message.h"
#include "kelp/version/frontiers.h"

namespace kelp {

struct ChangeSummary {
  ID id;  // peer and counter of the first op
  Lamport lamport = 0;
  int64_t timestamp = 0;
  CommitMessage message;  // the change's own text object, or null
  Frontiers deps;         // shares the change's dependency set
  size_t len = 0;         // atoms covered; 0 for a change without ops

  // len is the last op's counter + its atom length - the first op's counter.
  // An op longer than a Counter can count is a fatal stop.
  static ChangeSummary from_change(const Change& change);
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_CHANGE_SUMMARY_H_
