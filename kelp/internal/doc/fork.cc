// Fork: an independent copy of a document, at the version its state shows
// or at an earlier one, with the same settings and a peer id of its own.
// Nothing is shared afterwards; edits reach the other side only through
// export and import.
#include <utility>

#include "kelp/internal/doc/fast_snapshot.h"
#include "kelp/internal/doc/kelp_doc.h"

namespace kelp {

Result<KelpDocImpl, KelpEncodeError> KelpDocImpl::fork() {
  if (is_detached()) return fork_at(state_frontiers());
  Result<SnapshotParts, KelpEncodeError> parts = SnapshotParts{};
  std::optional<CommitOptions> carried;
  {
    auto [c, slot] = commit_then_stop();
    carried = std::move(c);
    // The parts go to the copy as they are: no header, no checksum.
    parts = encode_fast_snapshot(*this);
  }
  renew_txn_if_auto_commit(std::move(carried));
  if (!parts.ok()) return std::move(parts).error();

  KelpDocImpl copy = create();
  {
    // Auto-commit is off on the copy: this only takes its empty slot, which
    // a snapshot without its latest state needs for the rebuild.
    auto [none, slot] = copy.commit_then_stop();
    // Records the export copied without reading them are read now.
    Result<void> loaded = load_fast_snapshot(copy, *parts, "");
    if (!loaded.ok()) return KelpEncodeError::CorruptedData(loaded.error());
  }
  copy.set_config(inner_->config);
  if (is_auto_commit()) copy.start_auto_commit();
  return copy;
}

Result<KelpDocImpl, KelpEncodeError> KelpDocImpl::fork_at(const Frontiers& version) {
  auto bytes = export_(ExportMode::snapshot_at(version));
  if (!bytes.ok()) return std::move(bytes).error();
  KelpDocImpl copy = create();
  copy.set_config(inner_->config);
  if (is_auto_commit()) copy.start_auto_commit();
  auto imported = copy.import(*bytes);
  if (!imported.ok()) return KelpEncodeError::CorruptedData(imported.error());
  return copy;
}

Result<KelpDocImpl, KelpEncodeError> KelpDocImpl::fork_at_public(const Frontiers& version) {
  auto copy = fork_at(version);
  if (copy.ok()) copy->start_auto_commit();
  return copy;
}

void KelpDocImpl::set_config(const Configure& source) {
  Configure& mine = inner_->config;
  mine.set_text_styles(source.text_styles());
  mine.set_record_timestamp(source.record_timestamp());
  mine.set_merge_interval(source.merge_interval());
  set_detached_editing(source.editable_detached_mode());
}

}  // namespace kelp
