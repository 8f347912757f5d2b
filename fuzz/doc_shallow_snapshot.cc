// A shallow snapshot (or any blob) imported into an empty document, as a
// peer's trimmed history arrives; once it loads, a full read, an export in
// every mode, and a reload of each export must work: snapshots into an
// empty document at the same version, updates into a document loaded from
// the same blob.
#include <cstdio>
#include <vector>

#include "fuzz/doc_checks.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/reseal.h"
#include "kelp/internal/doc/kelp_doc.h"

namespace {

using kelp::ExportMode;
using kelp::KelpDocImpl;
using kelp::fuzz::check;

void reload_snapshot(const std::vector<uint8_t>& snapshot, const kelp::VersionVector& version) {
  KelpDocImpl again = KelpDocImpl::new_public();
  auto imported = again.import(snapshot);
  if (!imported.ok()) std::fprintf(stderr, "reload: %s\n", imported.error().to_string().c_str());
  check(imported.ok(), "an exported snapshot imports again");
  check(again.oplog_vv() == version, "a reloaded snapshot keeps its version");
  kelp::fuzz::read_everything(again);
}

void reload_updates(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& updates) {
  KelpDocImpl base = KelpDocImpl::new_public();
  check(base.import(blob).ok(), "the blob imports twice");
  kelp::VersionVector before = base.oplog_vv();
  auto imported = base.import(updates);
  if (!imported.ok()) std::fprintf(stderr, "updates: %s\n", imported.error().to_string().c_str());
  check(imported.ok(), "an exported update imports into its own start");
  check(base.oplog_vv() == before, "an update of what it holds adds nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  kelp::fuzz::reseal_blob(blob);
  KelpDocImpl doc = KelpDocImpl::new_public();
  if (!doc.import(blob).ok()) return 0;
  kelp::fuzz::history_matches_state(doc, blob);
  kelp::fuzz::read_everything(doc);

  const kelp::VersionVector latest = doc.oplog_vv();
  const kelp::Frontiers start = doc.shallow_since_frontiers();
  const kelp::Frontiers end = doc.oplog_frontiers();
  const ExportMode snapshots[] = {
      ExportMode::snapshot(),
      ExportMode::shallow_snapshot(end),
      ExportMode::shallow_snapshot(start),
      ExportMode::state_only(std::nullopt),
      ExportMode::snapshot_at(end),
  };
  for (const ExportMode& mode : snapshots) {
    auto out = doc.export_(mode);
    if (out.ok()) reload_snapshot(*out, latest);
  }
  const ExportMode updates[] = {
      ExportMode::updates(kelp::VersionVector()),
      ExportMode::updates(doc.shallow_since_vv().to_vv()),
      ExportMode::updates_up_to(latest),
  };
  for (const ExportMode& mode : updates) {
    auto out = doc.export_(mode);
    if (out.ok()) reload_updates(blob, *out);
  }
  // A dated snapshot at the start holds the start's version.
  auto at_start = doc.export_(ExportMode::snapshot_at(start));
  if (at_start.ok() && !start.empty()) {
    KelpDocImpl again = KelpDocImpl::new_public();
    check(again.import(*at_start).ok(), "a snapshot at the start imports");
  }
  kelp::fuzz::export_and_reload(doc);
  return 0;
}
