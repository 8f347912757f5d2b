#include "fuzz/doc_checks.h"

#include "fuzz/fuzz_target.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/state/container_value_visitor.h"

namespace kelp::fuzz {

namespace {

struct CountingVisitor : ContainerValueVisitor {
  size_t entries = 0;
  bool begin(const ContainerID&) override { return true; }
  void entry(std::string_view, const ValueView&) override { ++entries; }
  void end() override {}
};

}  // namespace

void read_everything(KelpDoc& doc) {
  (void)doc.try_get_deep_value();
  CountingVisitor v;
  (void)doc.scan_container_values(v);
  for (const char* root : {"meta", "tasks"}) {
    MapHandler map = doc.get_map(root);
    for (const InternalString& key : map.keys()) {
      std::optional<ValueOrHandler> value = map.get(key.as_str());
      if (value && value->is_handler()) {
        if (const MapHandler* child = value->handler().as_map()) (void)child->get_deep_value_with_id();
      }
    }
    (void)map.len();
  }
}

void export_and_reload(KelpDoc& doc) {
  Result<KelpValue> value = doc.try_get_deep_value();
  auto snapshot = doc.export_(ExportMode::snapshot());
  if (snapshot.ok()) {
    auto loaded = KelpDoc::from_snapshot(*snapshot);
    check(loaded.ok(), "an exported snapshot loads again");
    check(loaded->oplog_vv() == doc.oplog_vv(), "a reloaded snapshot keeps the version");
    if (value.ok()) {
      Result<KelpValue> again = loaded->try_get_deep_value();
      check(again.ok() && *again == *value, "a reloaded snapshot keeps the value");
    }
  }
  auto updates = doc.export_(ExportMode::updates(VersionVector()));
  if (updates.ok()) {
    KelpDoc fresh = KelpDoc::new_public();
    check(fresh.import(*updates).ok(), "an exported update imports into an empty document");
    check(fresh.oplog_vv() == doc.oplog_vv(), "an exported update carries the whole version");
  }
}

}  // namespace kelp::fuzz
