#include "fuzz/doc_checks.h"

#include <cstdio>
#include <optional>
#include <string>

#include "fuzz/canonical.h"
#include "fuzz/fuzz_target.h"
#include "kelp/common/container_value_visitor.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp::fuzz {

namespace {

struct CountingVisitor : ContainerValueVisitor {
  size_t entries = 0;
  bool begin(const ContainerID&) override { return true; }
  void entry(std::string_view, const ValueView&) override { ++entries; }
  void end() override {}
};

}  // namespace

void read_everything(KelpDocImpl& doc) {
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

namespace {

// The root maps the app reads, in canonical form; none when one does not
// read. (The whole deep value names
// roots by name alone, so roots of one name and two kinds hide each other
// in an order the reload may change.)
std::optional<std::string> app_roots(KelpDocImpl& doc) {
  std::string out;
  for (const char* root : {"meta", "tasks"}) {
    ContainerIdx idx = doc.get_map(root).idx();
    Result<KelpValue> v = doc.with_state([&](DocState& s) { return s.get_container_deep_value(idx); });
    if (!v.ok()) return std::nullopt;
    out += canonical(*v) + "\n";
  }
  return out;
}

}  // namespace

void export_and_reload(KelpDocImpl& doc) {
  std::optional<std::string> value = app_roots(doc);
  auto snapshot = doc.export_(ExportMode::snapshot());
  if (snapshot.ok()) {
    auto loaded = KelpDocImpl::from_snapshot(*snapshot);
    if (!loaded.ok()) std::fprintf(stderr, "reload: %s\n", loaded.error().to_string().c_str());
    check(loaded.ok(), "an exported snapshot loads again");
    check(loaded->oplog_vv() == doc.oplog_vv(), "a reloaded snapshot keeps the version");
    if (value) {
      std::optional<std::string> again = app_roots(*loaded);
      if (again != value) {
        std::fprintf(stderr, "before: %s\nafter:  %s\n", value->c_str(), again ? again->c_str() : "(does not read)");
        broken("a reloaded snapshot keeps the value");
      }
    }
  }
  auto updates = doc.export_(ExportMode::updates(VersionVector()));
  if (updates.ok()) {
    KelpDocImpl fresh = KelpDocImpl::new_public();
    auto imported = fresh.import(*updates);
    // A snapshot may hold history on container kinds this build keeps no
    // state for: an update of it is refused here, as from any peer.
    if (!imported.ok() && imported.error().kind() == KelpError::Kind::NotImplemented) return;
    if (!imported.ok()) std::fprintf(stderr, "import: %s\n", imported.error().to_string().c_str());
    check(imported.ok(), "an exported update imports into an empty document");
    // A shallow history's update starts at its root, which an empty
    // document lacks: it waits there as pending.
    if (!doc.is_shallow()) check(fresh.oplog_vv() == doc.oplog_vv(), "an exported update carries the whole version");
  }
}

}  // namespace kelp::fuzz
