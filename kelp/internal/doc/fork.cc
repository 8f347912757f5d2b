// Fork: an independent copy of a document, at the version its state shows
// or at an earlier one, with the same settings and a peer id of its own.
// Nothing is shared afterwards; edits reach the other side only through
// export and import.
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/doc/fast_snapshot.h"
#include "kelp/internal/doc/kelp_doc.h"

namespace kelp {

KelpDocImpl KelpDocImpl::fork() {
  if (is_detached()) return fork_at(state_frontiers());
  Result<SnapshotParts> parts = SnapshotParts{};
  std::optional<CommitOptions> carried;
  {
    auto [c, slot] = commit_then_stop();
    carried = std::move(c);
    // The parts go to the copy as they are: no header, no checksum.
    parts = encode_fast_snapshot(*this);
  }
  // fork() has no error to return; a document whose own records do not
  // decode cannot be copied.
  if (!parts.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + parts.error().to_string());
  renew_txn_if_auto_commit(std::move(carried));

  KelpDocImpl copy = create();
  {
    // Auto-commit is off on the copy: this only takes its empty slot, which
    // a snapshot without its latest state needs for the rebuild.
    auto [none, slot] = copy.commit_then_stop();
    Result<void> loaded = load_fast_snapshot(copy, *parts, "");
    if (!loaded.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + loaded.error().to_string());
  }
  copy.set_config(inner_->config);
  if (is_auto_commit()) copy.start_auto_commit();
  return copy;
}

KelpDocImpl KelpDocImpl::fork_at(const Frontiers& version) {
  auto bytes = export_(ExportMode::snapshot_at(version));
  if (!bytes.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + bytes.error().to_string());
  KelpDocImpl copy = create();
  copy.set_config(inner_->config);
  if (is_auto_commit()) copy.start_auto_commit();
  auto imported = copy.import(*bytes);
  if (!imported.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + imported.error().to_string());
  return copy;
}

KelpDocImpl KelpDocImpl::fork_at_public(const Frontiers& version) {
  KelpDocImpl copy = fork_at(version);
  copy.start_auto_commit();
  return copy;
}

void KelpDocImpl::set_config(const Configure& source) {
  Configure& mine = inner_->config;
  mine.set_record_timestamp(source.record_timestamp());
  mine.set_merge_interval(source.merge_interval());
  set_detached_editing(source.editable_detached_mode());
}

}  // namespace kelp
