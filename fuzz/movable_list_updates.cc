// KelpDocImpl::import of any blob into a document whose root movable list
// two peers edited concurrently (an update holding movable-list moves,
// sets, inserts and deletes, as a peer sends it). What the import takes, the
// document reads as a fresh document importing its whole history does; a
// checkout to where it started and back reads the same; the list takes
// local edits; and what it exports loads again.
#include <vector>

#include "fuzz/doc_checks.h"
#include "fuzz/edit.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/reseal.h"
#include "kelp/internal/handler/movable_list_handler.h"

namespace {

// The document every input meets (the base with peer 1's update), made once.
const std::vector<uint8_t>& movable_list_start() {
  static const std::vector<uint8_t> snapshot = [] {
    kelp::fuzz::MovableListHistory h = kelp::fuzz::movable_list_history();
    auto doc = kelp::KelpDocImpl::from_snapshot_public(h.base);
    kelp::fuzz::check(doc.ok() && doc->import(h.updates[0]).ok(), "the start document loads");
    auto out = doc->export_(kelp::ExportMode::snapshot());
    kelp::fuzz::check(out.ok(), "the start document exports");
    return std::move(out).value();
  }();
  return snapshot;
}

void edit_movable_list(kelp::KelpDocImpl& doc) {
  (void)doc.set_peer_id(77);
  kelp::MovableListHandler l = doc.get_movable_list("ml");
  uint64_t n = l.len();
  if (n > 1) (void)l.move_element(0, n - 1);
  if (n > 0) (void)l.set(0, kelp::KelpValue::from_i64(7));
  if (n > 2) (void)l.delete_(1, 1);
  (void)l.insert(0, kelp::KelpValue::from_text("local"));
  doc.commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  kelp::fuzz::reseal_blob(blob);
  auto doc = kelp::KelpDocImpl::from_snapshot_public(movable_list_start());
  kelp::fuzz::check(doc.ok(), "the start snapshot loads");
  kelp::Frontiers start = doc->oplog_frontiers();
  kelp::KelpValue before = *doc->get_movable_list("ml").get_deep_value();
  bool imported = doc->import(blob).ok();
  kelp::fuzz::read_everything(*doc);
  if (imported) {
    // The list is compared: reading the document registers its roots.
    auto list_of = [](kelp::KelpDocImpl& d) { return d.get_movable_list("ml").get_deep_value(); };
    auto history = doc->export_(kelp::ExportMode::updates(kelp::VersionVector()));
    kelp::KelpDocImpl fresh = kelp::KelpDocImpl::new_public();
    if (history.ok() && fresh.import(*history).ok()) {
      auto ours = list_of(*doc);
      auto theirs = list_of(fresh);
      kelp::fuzz::check(!ours.ok() || !theirs.ok() || *ours == *theirs,
                        "an import reads as a fresh document of the whole history does");
    }
    auto after = list_of(*doc);
    if (doc->checkout(start).ok()) {
      auto there = list_of(*doc);
      kelp::fuzz::check(!there.ok() || *there == before, "a checkout to the start reads the start");
    }
    kelp::fuzz::check(doc->checkout_to_latest().ok(), "a checkout back to the latest succeeds");
    auto back = list_of(*doc);
    kelp::fuzz::check(!after.ok() || (back.ok() && *back == *after), "back at the latest the list reads as before");
  }
  edit_movable_list(*doc);
  kelp::fuzz::export_and_reload(*doc);
  return 0;
}
