#include "kelp/internal/change/change_summary.h"

namespace kelp {

ChangeSummary ChangeSummary::from_change(const Change& change) {
  ChangeSummary s;
  s.id = change.id;
  s.lamport = change.lamport;
  s.timestamp = change.timestamp;
  s.message = change.commit_msg;
  s.deps = change.deps;
  // Op::atom_len stops on lengths beyond a Counter.
  s.len = static_cast<size_t>(change.atom_len());
  return s;
}

}  // namespace kelp
