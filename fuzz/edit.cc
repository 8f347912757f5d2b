/*
 * Makes the edits and starting documents that fuzz inputs are run against. The edit routine works
 * on a document shaped by arbitrary input, so it discards the result of every write and ends with
 * a commit. The two builders start from new documents with fixed peer ids 1 and 2, so a failed
 * step there aborts through check. They differ in causality: the task snapshot stacks peer 2 on
 * peer 1, while the list history keeps both peers' edits concurrent.
 */
#include "fuzz/edit.h"

#include <limits>

#include "fuzz/fuzz_target.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"

namespace kelp::fuzz {

void edit_as_known_peer(KelpDocImpl& doc) {
  VersionVector vv = doc.oplog_vv();
  if (!vv.empty()) {
    PeerID first = vv.begin()->first;
    // With the largest PeerID the document keeps the id it already has; an empty version likewise
    // leaves it alone.
    if (first != std::numeric_limits<PeerID>::max()) (void)doc.set_peer_id(first);
  }
  MapHandler tasks = doc.get_map("tasks");
  (void)tasks.insert("fuzz-title", KelpValue::from_text("edited"));
  for (const InternalString& key : tasks.keys()) {
    std::optional<ValueOrHandler> v = tasks.get(key.as_str());
    // Values such as the text just put under "fuzz-title" are passed over; the first child that is
    // a map gets the status, and the loop ends there.
    if (v && v->is_handler()) {
      if (const MapHandler* task = v->handler().as_map()) {
        (void)task->insert("status", KelpValue::from_text("closed"));
        break;
      }
    }
  }
  doc.commit();
}

std::vector<uint8_t> two_peer_task_snapshot() {
  KelpDocImpl a = KelpDocImpl::new_public();
  check(a.set_peer_id(1).ok(), "peer 1");
  auto t1 = a.get_map("tasks").insert_container("01J00000000000000000000001", MapHandler::new_detached());
  check(t1.ok(), "a task map");
  check(t1->insert("title", KelpValue::from_text("first")).ok(), "a title");
  check(a.get_map("meta").insert("schema_version", KelpValue::from_i64(1)).ok(), "meta");
  a.commit();
  KelpDocImpl b = KelpDocImpl::new_public();
  check(b.set_peer_id(2).ok(), "peer 2");
  // Updates from the empty version carry peer 1's whole history, so peer 2's task depends on it
  // and the snapshot holds both.
  auto from_a = a.export_(ExportMode::updates(VersionVector()));
  check(from_a.ok() && b.import(*from_a).ok(), "peer 2 takes peer 1's tasks");
  auto t2 = b.get_map("tasks").insert_container("01J00000000000000000000002", MapHandler::new_detached());
  check(t2.ok(), "a second task map");
  check(t2->insert("title", KelpValue::from_text("second")).ok(), "a title");
  b.commit();
  auto snapshot = b.export_(ExportMode::snapshot());
  check(snapshot.ok(), "the snapshot exports");
  return std::move(snapshot).value();
}

MovableListHistory movable_list_history() {
  MovableListHistory h;
  KelpDocImpl a = KelpDocImpl::new_public();
  check(a.set_peer_id(1).ok(), "peer 1");
  MovableListHandler la = a.get_movable_list("ml");
  for (const char* v : {"a", "b", "c", "d"}) check(la.push(KelpValue::from_text(v)).ok(), "a push");
  // Inserting at 1 gives a, map, b, c, d, five slots that both peers start from.
  check(la.insert_container(1, Handler(MapHandler::new_detached())).ok(), "a child map");
  a.commit();
  auto base = a.export_(ExportMode::snapshot());
  check(base.ok(), "the base exports");
  h.base = std::move(base).value();
  // Taken before peer 1 edits further, so the exports below leave out the base and an importer
  // must already hold it.
  VersionVector start = a.oplog_vv();
  KelpDocImpl b = KelpDocImpl::new_public();
  check(b.set_peer_id(2).ok(), "peer 2");
  check(b.import(h.base).ok(), "peer 2 takes the base");
  MovableListHandler lb = b.get_movable_list("ml");
  // Both move "a", set "c"; one deletes "b", the other moves the child.
  check(la.move_element(0, 3).ok() && la.set(3, KelpValue::from_text("C")).ok(), "peer 1's edits");
  check(la.delete_(2, 1).ok(), "peer 1's delete");
  check(lb.move_element(0, 4).ok() && lb.set(3, KelpValue::from_i64(3)).ok(), "peer 2's edits");
  check(lb.move_element(0, 2).ok() && lb.insert(1, KelpValue::from_bool(true)).ok(), "peer 2's move and insert");
  a.commit();
  b.commit();
  // Neither peer has imported the other's edits, so each update holds one side only: peer 1's
  // first, then peer 2's.
  for (KelpDocImpl* d : {&a, &b}) {
    auto up = d->export_(ExportMode::updates(start));
    check(up.ok(), "an update exports");
    h.updates.push_back(std::move(up).value());
  }
  return h;
}

}  // namespace kelp::fuzz
