#include "fuzz/edit.h"

#include <limits>

#include "fuzz/fuzz_target.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"

namespace kelp::fuzz {

void edit_as_known_peer(KelpDoc& doc) {
  VersionVector vv = doc.oplog_vv();
  if (!vv.empty()) {
    PeerID first = vv.begin()->first;
    if (first != std::numeric_limits<PeerID>::max()) (void)doc.set_peer_id(first);
  }
  MapHandler tasks = doc.get_map("tasks");
  (void)tasks.insert("fuzz-title", KelpValue::from_text("edited"));
  for (const InternalString& key : tasks.keys()) {
    std::optional<ValueOrHandler> v = tasks.get(key.as_str());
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
  KelpDoc a = KelpDoc::new_public();
  check(a.set_peer_id(1).ok(), "peer 1");
  auto t1 = a.get_map("tasks").insert_container("01J00000000000000000000001", MapHandler::new_detached());
  check(t1.ok(), "a task map");
  check(t1->insert("title", KelpValue::from_text("first")).ok(), "a title");
  check(a.get_map("meta").insert("schema_version", KelpValue::from_i64(1)).ok(), "meta");
  a.commit();
  KelpDoc b = KelpDoc::new_public();
  check(b.set_peer_id(2).ok(), "peer 2");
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

}  // namespace kelp::fuzz
