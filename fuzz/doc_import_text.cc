// KelpDocImpl::import of any blob into a document that holds texts of two
// peers (a root text with styles, texts nested in a map and a list), as a
// peer's update meets them: linear updates of either peer, concurrent
// ones, snapshots. Then every text is read with its styles, the document
// checks out to where the import started and back, the texts are typed
// into, marked, unmarked and deleted from as the text handler would, and
// the document exports and reloads, its texts as they were.
#include <cstdio>
#include <vector>

#include "fuzz/doc_checks.h"
#include "fuzz/edit.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/text_edit.h"

namespace {

const std::vector<uint8_t>& base_snapshot() {
  static const std::vector<uint8_t> snapshot = kelp::fuzz::two_peer_text_snapshot();
  return snapshot;
}

// A snapshot holds the texts it was made of.
void texts_survive_reload(kelp::KelpDocImpl& doc) {
  auto snapshot = doc.export_(kelp::ExportMode::snapshot());
  if (!snapshot.ok()) return;
  auto loaded = kelp::KelpDocImpl::from_snapshot(*snapshot);
  kelp::fuzz::check(loaded.ok(), "an exported snapshot loads again");
  auto before = kelp::fuzz::styled_texts(doc);
  auto after = kelp::fuzz::styled_texts(*loaded);
  kelp::fuzz::check(before.size() == after.size(), "a reloaded snapshot holds the same texts");
  for (size_t i = 0; i < before.size(); ++i) {
    if (!before[i].second || !after[i].second || *before[i].second == *after[i].second) continue;
    std::fprintf(stderr, "%s\nbefore: %s\nafter:  %s\n", before[i].first.c_str(), before[i].second->c_str(),
                 after[i].second->c_str());
    kelp::fuzz::broken("a reloaded snapshot keeps each text with its styles");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kelp::Frontiers start = kelp::KelpDocImpl::from_snapshot(base_snapshot())->oplog_frontiers();
  kelp::KelpDocImpl doc = kelp::fuzz::import_into(base_snapshot(), data, size);
  (void)kelp::fuzz::styled_texts(doc);
  if (doc.checkout(start).ok()) {
    (void)kelp::fuzz::styled_texts(doc);
    (void)doc.checkout_to_latest();
  }
  texts_survive_reload(doc);
  kelp::fuzz::edit_as_known_peer(doc);
  kelp::fuzz::edit_texts(doc);
  (void)kelp::fuzz::styled_texts(doc);
  texts_survive_reload(doc);
  kelp::fuzz::export_and_reload(doc);
  return 0;
}
