// KelpDocImpl::scan_container_values: one pass over every container's shallow
// value, whether the container lives in memory or only as a stored record.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;

KelpValue text(std::string_view s) { return KelpValue::from_text(s); }

// Records per container the entries handed over, and checks the calls nest
// as begin, entries, end.
struct Collector : ContainerValueVisitor {
  std::function<bool(const ContainerID&)> take = [](const ContainerID&) { return true; };
  std::vector<ContainerID> order;
  std::unordered_map<ContainerID, KelpValueMap, ContainerIDHash> values;
  int ends = 0;
  bool open = false;
  bool taking = false;

  bool begin(const ContainerID& id) override {
    EXPECT_FALSE(open) << "begin of " << id.to_string() << " inside another container";
    open = true;
    order.push_back(id);
    values[id];
    taking = take(id);
    return taking;
  }
  void entry(std::string_view key, const ValueView& value) override {
    EXPECT_TRUE(open && taking) << "entry " << key << " outside a taken container";
    EXPECT_TRUE(values[order.back()].emplace(std::string(key), value.to_value()).second) << "key twice: " << key;
  }
  void end() override {
    EXPECT_TRUE(open);
    open = false;
    ++ends;
  }
};

Collector scan(const KelpDocImpl& doc) {
  Collector c;
  auto r = doc.scan_container_values(c);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(c.open);
  EXPECT_EQ(c.ends, static_cast<int>(c.order.size()));
  return c;
}

// Every container reported once, exactly those of `want`, with `want`'s
// shallow value.
void expect_reports(const Collector& c, const std::map<std::string, KelpValue>& want) {
  std::map<std::string, int> times;
  for (const ContainerID& id : c.order) ++times[id.to_string()];
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(times.size(), want.size());
  for (const auto& [id, entries] : c.values) {
    auto it = want.find(id.to_string());
    if (it == want.end()) {
      ADD_FAILURE() << "not expected: " << id.to_string();
      continue;
    }
    EXPECT_EQ(KelpValue::from_map(KelpValueMap(entries)), it->second) << id.to_string();
  }
}

// The shallow value of each container, read through its handle.
std::map<std::string, KelpValue> values_of(const KelpDocImpl& doc, const std::vector<ContainerID>& ids) {
  std::map<std::string, KelpValue> out;
  for (const ContainerID& id : ids) out[id.to_string()] = MapHandler::new_attached(id, doc).get_value();
  return out;
}

size_t wrappers_in_memory(KelpDocImpl& doc) {
  return doc.with_state([](DocState& s) { return s.store().inner().states().size(); });
}

// Roots "tasks" and "meta"; tasks holds task maps, some with a labels map;
// one task deleted after it was made, one key deleted.
class ScanContainerValues : public ::testing::Test {
 protected:
  void SetUp() override {
    MapHandler tasks = src.get_map("tasks");
    MapHandler meta = src.get_map("meta");
    ids = {tasks.id(), meta.id()};  // the roots first
    ASSERT_TRUE(meta.insert("schema", KelpValue::from_i64(2)).ok());
    ASSERT_TRUE(meta.insert("name", text("caf\xc3\xa9")).ok());
    ASSERT_TRUE(meta.insert("gone", KelpValue::from_bool(true)).ok());
    for (int i = 0; i < 30; ++i) {
      auto t = tasks.insert_container("t" + std::to_string(i), MapHandler::new_detached());
      ASSERT_TRUE(t.ok());
      ids.push_back(t->id());
      task_ids.push_back(t->id());
      ASSERT_TRUE(t->insert("title", text("task " + std::to_string(i))).ok());
      ASSERT_TRUE(t->insert("done", KelpValue::from_bool(i % 2 == 0)).ok());
      if (i % 5 == 0) {
        auto labels = t->insert_container("labels", MapHandler::new_detached());
        ASSERT_TRUE(labels.ok());
        ids.push_back(labels->id());
        ASSERT_TRUE(labels->insert("bug", KelpValue::from_bool(true)).ok());
      }
      if (i % 10 == 0) src.commit_then_renew();
    }
    ASSERT_TRUE(meta.delete_("gone").ok());
    ASSERT_TRUE(tasks.delete_("t3").ok());  // t3 keeps its state, unreachable
    src.commit_then_renew();
    snapshot = export_ok(src, ExportMode::snapshot());
  }

  KelpDocImpl loaded() {
    auto d = KelpDocImpl::from_snapshot_public(snapshot);
    EXPECT_TRUE(d.ok()) << d.error().to_string();
    return std::move(d).value();
  }

  KelpDocImpl src = doc_with_peer(7);
  std::vector<ContainerID> ids;       // every container made
  std::vector<ContainerID> task_ids;  // t0, t1, ...
  std::vector<uint8_t> snapshot;
};

TEST_F(ScanContainerValues, LoadedDocumentReportsEveryStoredContainerOnce) {
  KelpDocImpl doc = loaded();
  const size_t registered = doc.arena().container_count();
  const size_t in_memory = wrappers_in_memory(doc);
  Collector c = scan(doc);
  // Nothing registered or decoded for the pass.
  EXPECT_EQ(doc.arena().container_count(), registered);
  EXPECT_EQ(wrappers_in_memory(doc), in_memory);
  expect_reports(c, values_of(src, ids));
  expect_reports(c, values_of(doc, ids));
  // A second pass sees the same, and so does one after a deep read, which
  // leaves the wrappers holding their records with the value found.
  expect_reports(scan(doc), values_of(src, ids));
  EXPECT_EQ(doc.get_deep_value(), src.get_deep_value());
  EXPECT_GT(wrappers_in_memory(doc), in_memory);
  expect_reports(scan(doc), values_of(src, ids));
}

TEST_F(ScanContainerValues, InMemoryEditsAndNewContainers) {
  KelpDocImpl doc = loaded();
  MapHandler tasks = doc.get_map("tasks");
  // Containers in each form: edited (a state), read (a decoded value), and
  // untouched (the stored record only).
  MapHandler t1 = MapHandler::new_attached(task_ids[1], doc);
  ASSERT_TRUE(t1.insert("title", text("renamed")).ok());
  ASSERT_TRUE(t1.delete_("done").ok());
  (void)MapHandler::new_attached(task_ids[2], doc).get_value();
  ASSERT_TRUE(doc.get_map("meta").insert("schema", KelpValue::from_i64(3)).ok());
  ASSERT_TRUE(tasks.delete_("t4").ok());
  auto fresh = tasks.insert_container("new", MapHandler::new_detached());
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->insert("title", text("added after the load")).ok());
  auto nested = fresh->insert_container("labels", MapHandler::new_detached());
  ASSERT_TRUE(nested.ok());
  ASSERT_TRUE(nested->insert("", KelpValue::from_i64(-1)).ok());
  MapHandler extra = doc.get_map("extra");
  ASSERT_TRUE(extra.insert("k", text("v")).ok());
  std::vector<ContainerID> all = ids;
  all.insert(all.end(), {fresh->id(), nested->id(), extra.id()});

  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "pending");
    if (committed) doc.commit_then_renew();
    expect_reports(scan(doc), values_of(doc, all));
  }
  // Records written back by an export while the wrappers stay.
  export_ok(doc, ExportMode::snapshot());
  expect_reports(scan(doc), values_of(doc, all));
  // A deleted root: its record goes at the export, its emptied state stays.
  doc.delete_root_container(ids[1]);
  export_ok(doc, ExportMode::snapshot());
  Collector after_delete = scan(doc);
  expect_reports(after_delete, values_of(doc, all));
  EXPECT_TRUE(after_delete.values[ids[1]].empty());
  // A document never exported: everything in memory.
  expect_reports(scan(src), values_of(src, ids));
}

TEST_F(ScanContainerValues, UnwrittenRootIsReportedEmpty) {
  for (bool from_snapshot : {false, true}) {
    SCOPED_TRACE(from_snapshot ? "loaded" : "new");
    KelpDocImpl doc = from_snapshot ? loaded() : doc_with_peer(1);
    std::vector<ContainerID> want = from_snapshot ? ids : std::vector<ContainerID>{};
    MapHandler never = doc.get_map("never");
    want.push_back(never.id());
    Collector c = scan(doc);
    expect_reports(c, values_of(doc, want));
    EXPECT_TRUE(c.values[never.id()].empty());
  }
}

TEST_F(ScanContainerValues, SkippedContainersStillEnd) {
  KelpDocImpl doc = loaded();
  MapHandler t0 = MapHandler::new_attached(task_ids[0], doc);
  ASSERT_TRUE(t0.insert("title", text("in memory")).ok());
  Collector c;
  c.take = [](const ContainerID& id) { return id.is_root(); };
  ASSERT_TRUE(doc.scan_container_values(c).ok());
  EXPECT_FALSE(c.open);
  EXPECT_EQ(c.order.size(), ids.size());
  EXPECT_EQ(c.ends, static_cast<int>(ids.size()));
  for (const auto& [id, entries] : c.values) {
    if (id.is_root()) {
      EXPECT_EQ(KelpValue::from_map(KelpValueMap(entries)), MapHandler::new_attached(id, doc).get_value());
    } else {
      EXPECT_TRUE(entries.empty()) << id.to_string();
    }
  }
}

}  // namespace
}  // namespace kelp
