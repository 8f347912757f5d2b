// The import batch of one list op that continues the state's version: the
// state's diff taken from the op itself, without a tracker or a replay.
#ifndef KELP_INTERNAL_DIFF_CALC_LINEAR_LIST_BATCH_H_
#define KELP_INTERNAL_DIFF_CALC_LINEAR_LIST_BATCH_H_

#include <optional>
#include <string_view>
#include <utility>

#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/oplog/import_journal.h"
#include "kelp/internal/state/state_diff_batch.h"
#include "kelp/version/frontiers.h"

namespace kelp {

class DocState;
class OpLog;

// When the import (`journal`, the op log then at `after`) added one change
// of one list op whose deps are `before`, the version the state shows, the
// op's position is a position of the state's list: the batch (and mode)
// that a fresh diff calculator would give is retain up to it, then the
// insert or the delete. None whenever that does not plainly hold (several
// changes or ops, another kind, an op the tracker would cut or refuse, a
// position past the list, a value that is a container, a list that does
// not read, a walk that would not start at `before`): the diff calculator
// then decides.
std::optional<std::pair<StateDiffBatch, DiffMode>> linear_list_batch(const OpLog& oplog, DocState& state,
                                                                     const ImportJournal& journal,
                                                                     const Frontiers& before, const Frontiers& after,
                                                                     std::string_view origin);

// The same op, found by the same rules, before it becomes a batch: the op
// (the journal's, valid while it lives), its full id, whether it inserts
// (else it deletes), the position in the state's list and the atoms it
// inserts or deletes there, and the mode.
struct LinearListStep {
  const Op* op;
  IdFull id;
  bool inserts;
  uint64_t pos;
  uint64_t len;
  DiffMode mode;
};
std::optional<LinearListStep> linear_list_step(const OpLog& oplog, DocState& state, const ImportJournal& journal,
                                               const Frontiers& before, const Frontiers& after);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_LINEAR_LIST_BATCH_H_
