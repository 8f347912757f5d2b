// KelpDocImpl::from_snapshot of any blob, as every command loads base.kelp;
// then the app's task reading (the whole task list, deleted ones too, the
// faults of those that do not read, and the meta fields every open checks),
// a full read, an edit and the exports.
#include <vector>

#include "fuzz/doc_checks.h"
#include "fuzz/edit.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/reseal.h"
#include "kelp/api/kelp_doc.h"
#include "src/db/document_tree.h"
#include "tests/kelp/api/kelp_doc_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  kelp::fuzz::reseal_blob(blob);
  auto doc = kelp::KelpDocImpl::from_snapshot_public(blob);
  if (!doc.ok()) return 0;
  kelp::fuzz::history_matches_state(*doc, blob);
  const kelp::KelpDoc view = kelp::KelpDocAccess::wrap(*doc);  // the app's handle, sharing the document
  auto tree = ko::DocumentTree::read(view, blob.size());
  if (tree.ok()) {
    (void)ko::tasks_from_tree(*tree, true);
    // The load's own read: every task that does not read, with its faults.
    std::vector<ko::UnreadableTask> unreadable;
    (void)ko::tasks_from_tree_skipping(*tree, true, unreadable);
  }
  kelp::fuzz::read_everything(*doc);
  kelp::fuzz::edit_as_known_peer(*doc);
  kelp::fuzz::export_and_reload(*doc);
  return 0;
}
