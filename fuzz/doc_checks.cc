#include "fuzz/doc_checks.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/canonical.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/reseal.h"
#include "kelp/common/container_value_visitor.h"
#include "kelp/internal/codec/export_header.h"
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

KelpDocImpl import_into(const std::vector<uint8_t>& base, const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  reseal_blob(blob);
  auto doc = KelpDocImpl::from_snapshot_public(base);
  check(doc.ok(), "the base snapshot loads");
  (void)doc->import(blob);
  read_everything(*doc);
  return std::move(doc).value();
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

namespace {

std::vector<ContainerID> root_ids(const KelpDocImpl& doc) {
  std::vector<ContainerID> out;
  for (ContainerIdx idx : doc.arena().root_containers()) {
    if (std::optional<ContainerID> id = doc.arena().idx_to_id(idx)) out.push_back(*id);
  }
  return out;
}

// Whether the root `id` holds anything in `doc`'s state.
bool holds_something(KelpDocImpl& doc, const ContainerID& id) {
  ContainerIdx idx = doc.arena().register_container(id);
  Result<KelpValue> v = doc.with_state([&](DocState& s) { return s.get_container_value(idx); });
  if (!v.ok()) return false;
  if (v->is_map()) return !v->as_map().empty();
  if (v->is_list()) return !v->as_list().empty();
  // A kind without a state of its own reads as an empty text.
  if (v->is_string()) return !v->as_string().empty();
  return !v->is_null();
}

uint32_t get_u32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// The snapshot `blob` with its latest state part replaced by "E" (no
// state: the loader rebuilds it from the history); none when it has no
// such part.
std::optional<std::vector<uint8_t>> without_latest_state(const std::vector<uint8_t>& blob) {
  if (blob.size() < 30 || blob[20] != 0 || blob[21] != 3) return std::nullopt;
  const size_t oplog_len = get_u32(blob, 22);
  const size_t state_at = 26 + oplog_len;
  if (oplog_len > blob.size() - 26 || blob.size() - state_at < 4) return std::nullopt;
  const size_t state_len = get_u32(blob, state_at);
  if (state_len > blob.size() - state_at - 4) return std::nullopt;
  if (state_len == 1 && blob[state_at + 4] == 'E') return std::nullopt;
  std::vector<uint8_t> out(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(state_at));
  out.insert(out.end(), {1, 0, 0, 0, 'E'});
  out.insert(out.end(), blob.begin() + static_cast<std::ptrdiff_t>(state_at + 4 + state_len), blob.end());
  finish_blob(out);
  return out;
}

}  // namespace

void history_matches_state(KelpDocImpl& doc, const std::vector<uint8_t>& blob) {
  KelpDocImpl fresh = KelpDocImpl::new_public();
  if (doc.is_shallow()) {
    std::optional<std::vector<uint8_t>> rebuilt = without_latest_state(blob);
    if (!rebuilt || !fresh.import(*rebuilt).ok()) return;
  } else {
    auto updates = doc.export_(ExportMode::updates(VersionVector()));
    if (!updates.ok() || !fresh.import(*updates).ok()) return;
  }
  // History that waits for what it depends on is export_and_reload's to
  // judge.
  if (!(fresh.oplog_vv() == doc.oplog_vv())) return;
  check(doc.is_detached() || doc.state_frontiers() == doc.oplog_frontiers(),
        "a loaded snapshot's state stands at its history's version");
  // A shallow snapshot's latest state is held against the history it
  // keeps and its root state: every root that holds something is one they
  // name, and every other container it reaches lies within the version.
  if (!doc.is_shallow()) return;
  std::set<std::string> named;
  for (const ContainerID& id : root_ids(fresh)) named.insert(id.to_string());
  for (const ContainerID& id : root_ids(doc)) {
    if (named.count(id.to_string()) || !holds_something(doc, id)) continue;
    std::fprintf(stderr, "%s\n", id.to_string().c_str());
    broken("every root of a loaded shallow state is one its history names");
  }
  Result<ContainerIdSet> alive = doc.with_state([](DocState& s) { return s.collect_alive_containers(); });
  if (!alive.ok()) return;
  const VersionVector vv = doc.oplog_vv();
  for (const ContainerID& id : *alive) {
    if (id.is_root() || vv.includes_id(ID{id.peer(), id.counter()})) continue;
    std::fprintf(stderr, "%s\n", id.to_string().c_str());
    broken("every container a loaded shallow state reaches lies within its version");
  }
}

}  // namespace kelp::fuzz
