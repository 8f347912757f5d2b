// Shallow, state-only and dated snapshots: what they hold, how they load,
// and that exporting them leaves the document where it stood.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelp/internal/doc/export_header.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/doc/shallow_snapshot.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/two_peer_history.h"
#include "tests/kelp/internal/oplog/map_change.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;
using testing::map_set;
using testing::TwoPeerHistory;

KelpDocImpl load(const std::vector<uint8_t>& blob) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  auto r = doc.import(blob);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return doc;
}

// The state part of a snapshot blob: "E" when it carries none.
std::vector<uint8_t> state_part(const std::vector<uint8_t>& blob) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(blob[at]) | blob[at + 1] << 8 | blob[at + 2] << 16 | blob[at + 3] << 24;
  };
  size_t at = kExportHeaderSize + 4 + u32(kExportHeaderSize);
  return std::vector<uint8_t>(blob.begin() + at + 4, blob.begin() + at + 4 + u32(at));
}

TEST(ShallowSnapshotTest, ImportsWithEqualValueAndTakesLaterUpdates) {
  TwoPeerHistory h(9);
  h.run(120);
  h.exchange();
  KelpDocImpl& src = h.peer(0);
  for (size_t i : {size_t{3}, size_t{60}, h.versions().size() - 1}) {
    const testing::RecordedVersion& v = h.versions()[i];
    SCOPED_TRACE(v.frontiers.debug_string());
    std::vector<uint8_t> blob = export_ok(src, ExportMode::shallow_snapshot(v.frontiers));
    KelpDocImpl shallow = load(blob);
    EXPECT_EQ(shallow.get_deep_value(), src.get_deep_value());
    EXPECT_EQ(shallow.oplog_vv(), src.oplog_vv());
    EXPECT_TRUE(shallow.is_shallow());
    EXPECT_FALSE(shallow.is_detached());
    EXPECT_EQ(shallow.shallow_since_frontiers().size(), 1u);
    auto loaded = KelpDocImpl::from_snapshot_public(blob);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded->get_deep_value(), src.get_deep_value());

    // Below its start nothing is exported and no checkout goes.
    Frontiers start = shallow.shallow_since_frontiers();
    auto below = shallow.export_(ExportMode::snapshot_at(Frontiers()));
    ASSERT_FALSE(below.ok());
    EXPECT_EQ(below.error().to_string(), "The frontiers are not found in this doc: " + Frontiers().debug_string());
    EXPECT_FALSE(shallow.export_(ExportMode::shallow_snapshot(Frontiers())).ok());
    EXPECT_FALSE(shallow.export_(ExportMode::state_only(Frontiers())).ok());
    Result<void> back = shallow.checkout(Frontiers());
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().kind(), KelpError::Kind::SwitchToVersionBeforeShallowRoot);
    // At the start itself it checks out, and comes back.
    ASSERT_TRUE(shallow.checkout(start).ok());
    ASSERT_TRUE(shallow.checkout_to_latest().ok());
    EXPECT_EQ(shallow.get_deep_value(), src.get_deep_value());

    // Its own snapshot is shallow again, from the same start.
    KelpDocImpl again = load(export_ok(shallow, ExportMode::snapshot()));
    EXPECT_EQ(again.shallow_since_frontiers(), start);
    EXPECT_EQ(again.get_deep_value(), src.get_deep_value());

    // Later updates both ways.
    KelpDocImpl& other = h.peer(1);
    VersionVector known = other.oplog_vv();
    ASSERT_TRUE(other.get_map("tasks").insert("later", KelpValue::from_text("from 2")).ok());
    other.commit();
    ASSERT_TRUE(shallow.import(export_ok(other, ExportMode::updates(known))).ok());
    ASSERT_TRUE(shallow.set_peer_id(77).ok());
    VersionVector before = shallow.oplog_vv();
    ASSERT_TRUE(shallow.get_map("tasks").insert("shallow", KelpValue::from_bool(true)).ok());
    shallow.commit();
    ASSERT_TRUE(other.import(export_ok(shallow, ExportMode::updates(before))).ok());
    EXPECT_EQ(shallow.get_deep_value(), other.get_deep_value());
    ASSERT_TRUE(src.import_from_doc(other).ok());
  }
}

// A document of one op, then `more` ops in one more commit.
KelpDocImpl ops_after_first(int more) {
  KelpDocImpl doc = doc_with_peer(1);
  EXPECT_TRUE(map_set(doc, "m", "first", KelpValue::from_i64(0)).ok());
  doc.commit();
  for (int i = 0; i < more; ++i)
    EXPECT_TRUE(map_set(doc, "m", "k" + std::to_string(i % 40), KelpValue::from_i64(i)).ok());
  doc.commit();
  return doc;
}

TEST(ShallowSnapshotTest, StatePartOnlyWhenMoreThan256OpsFollowTheStart) {
  const std::vector<uint8_t> none = {'E'};
  struct Case {
    const char* name;
    int ops_after_start;
    bool has_state;
  };
  const Case cases[] = {{"256 ops", 256, false}, {"257 ops", 257, true}, {"300 ops", 300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start op (1, 0) counts itself: ops_after_start - 1 follow it.
    KelpDocImpl doc = ops_after_first(c.ops_after_start - 1);
    std::vector<uint8_t> blob = export_ok(doc, ExportMode::shallow_snapshot(Frontiers(ID{1, 0})));
    EXPECT_EQ(state_part(blob) != none, c.has_state);
    // Either way the latest state comes back: read, or rebuilt from the
    // history after the root, the document attached at the latest version.
    KelpDocImpl loaded = load(blob);
    EXPECT_EQ(loaded.get_deep_value(), doc.get_deep_value());
    EXPECT_EQ(loaded.state_frontiers(), doc.oplog_frontiers());
    EXPECT_FALSE(loaded.is_detached());
    loaded.check_state_diff_calc_consistency_slow();
  }
}

TEST(ShallowSnapshotTest, ConcurrentHeadsUseOneAsTheStart) {
  KelpDocImpl a = doc_with_peer(1);
  ASSERT_TRUE(map_set(a, "m", "base", KelpValue::from_i64(0)).ok());
  a.commit();
  KelpDocImpl b = doc_with_peer(2);
  ASSERT_TRUE(b.import_from_doc(a).ok());
  ASSERT_TRUE(map_set(a, "m", "a", KelpValue::from_i64(1)).ok());
  a.commit();
  ASSERT_TRUE(map_set(a, "m", "a2", KelpValue::from_i64(1)).ok());
  a.commit();
  ASSERT_TRUE(map_set(b, "m", "b", KelpValue::from_i64(2)).ok());
  b.commit();
  ASSERT_TRUE(a.import_from_doc(b).ok());
  Frontiers heads = a.oplog_frontiers();
  ASSERT_EQ(heads.size(), 2u);
  KelpDocImpl shallow = load(export_ok(a, ExportMode::shallow_snapshot(heads)));
  Frontiers start = shallow.shallow_since_frontiers();
  ASSERT_EQ(start.size(), 1u);
  EXPECT_TRUE(heads.contains(*start.as_single()));
  EXPECT_EQ(shallow.get_deep_value(), a.get_deep_value());
  // The other head's history reaches below the start; it still merges.
  ASSERT_TRUE(map_set(b, "m", "b2", KelpValue::from_i64(3)).ok());
  b.commit();
  ASSERT_TRUE(shallow.import(export_ok(b, ExportMode::updates(shallow.oplog_vv()))).ok());
  ASSERT_TRUE(a.import_from_doc(b).ok());
  EXPECT_EQ(shallow.get_deep_value(), a.get_deep_value());
}

TEST(ShallowSnapshotTest, StateOnlyHoldsTheStateAndOnlyTheStartOps) {
  TwoPeerHistory h(3);
  h.run(40);
  KelpDocImpl& src = h.peer(0);
  const testing::RecordedVersion& v = h.versions()[25];
  ASSERT_TRUE(src.checkout(v.frontiers).ok());
  KelpValue then = src.get_deep_value();
  ASSERT_TRUE(src.checkout_to_latest().ok());
  KelpDocImpl state_only = load(export_ok(src, ExportMode::state_only(v.frontiers)));
  EXPECT_EQ(state_only.get_deep_value(), then);
  EXPECT_EQ(state_only.len_changes(), 1u);
  EXPECT_EQ(state_only.oplog_frontiers(), state_only.shallow_since_frontiers());
  EXPECT_EQ(state_only.oplog_frontiers().size(), 1u);
  // Without a version: the latest.
  KelpDocImpl latest = load(export_ok(src, ExportMode::state_only(std::nullopt)));
  EXPECT_EQ(latest.get_deep_value(), src.get_deep_value());
  // Of an empty document: an empty document.
  KelpDocImpl empty = KelpDocImpl::new_public();
  EXPECT_EQ(load(export_ok(empty, ExportMode::state_only(std::nullopt))).get_deep_value(), empty.get_deep_value());
}

TEST(ShallowSnapshotTest, SnapshotAtHoldsTheHistoryUpToTheVersion) {
  TwoPeerHistory h(4);
  h.run(40);
  KelpDocImpl& src = h.peer(1);
  const testing::RecordedVersion& v = h.versions()[20];
  std::vector<uint8_t> blob = export_ok(src, ExportMode::snapshot_at(v.frontiers));
  KelpDocImpl at = load(blob);
  EXPECT_EQ(at.oplog_vv(), v.vv);
  EXPECT_EQ(at.oplog_frontiers(), v.frontiers);
  EXPECT_FALSE(at.is_shallow());
  ASSERT_TRUE(src.checkout(v.frontiers).ok());
  EXPECT_EQ(at.get_deep_value(), src.get_deep_value());
  at.check_state_diff_calc_consistency_slow();
}

// Counts delivered events.
struct Events {
  std::shared_ptr<int> n = std::make_shared<int>(0);
  Subscription sub;
  explicit Events(KelpDocImpl& doc) {
    auto counter = n;
    sub = doc.subscribe_all(
        std::make_shared<std::function<void(const ObserverEvent&)>>([counter](const ObserverEvent&) { ++*counter; }));
  }
};

TEST(ShallowSnapshotTest, ExportsLeaveTheDocumentWhereItStood) {
  TwoPeerHistory h(8);
  h.run(30);
  KelpDocImpl& doc = h.peer(0);
  const Frontiers latest = doc.oplog_frontiers();
  const Frontiers older = h.versions()[10].frontiers;
  struct Case {
    const char* name;
    ExportMode mode;
  };
  const Case cases[] = {
      {"shallow", ExportMode::shallow_snapshot(older)},
      {"state only", ExportMode::state_only(older)},
      {"state only latest", ExportMode::state_only(std::nullopt)},
      {"snapshot at", ExportMode::snapshot_at(older)},
      {"snapshot", ExportMode::snapshot()},
  };
  // Attached at the latest version, and detached at an older one (where a
  // dated snapshot used to leave the state at the latest version while the
  // mark said detached).
  for (const Frontiers& shown : {latest, h.versions()[5].frontiers}) {
    if (!(shown == latest)) {
      ASSERT_TRUE(doc.checkout(shown).ok());
    }
    bool detached = doc.is_detached();
    KelpValue value = doc.get_deep_value();
    Events events(doc);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + shown.debug_string());
      std::vector<uint8_t> blob = export_ok(doc, c.mode);
      EXPECT_FALSE(blob.empty());
      EXPECT_EQ(doc.state_frontiers(), shown);
      EXPECT_EQ(doc.is_detached(), detached);
      EXPECT_EQ(doc.get_deep_value(), value);
      EXPECT_EQ(*events.n, 0);
    }
  }
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  doc.check_state_diff_calc_consistency_slow();
}

TEST(ShallowSnapshotTest, RefusedVersionsWriteNothing) {
  KelpDocImpl doc = ops_after_first(2);
  const Frontiers unknown(ID{9, 0});
  for (const ExportMode& mode : {ExportMode::shallow_snapshot(unknown), ExportMode::state_only(unknown),
                                 ExportMode::snapshot_at(unknown), ExportMode::snapshot_at(Frontiers(ID{1, 3}))}) {
    SCOPED_TRACE(mode.debug_string());
    auto r = doc.export_(mode);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KelpEncodeError::Kind::FrontiersNotFound);
    EXPECT_EQ(r.error().to_string().rfind("The frontiers are not found in this doc: ", 0), 0u);
  }
  // A dated snapshot of a shallow document is refused, the document as it was.
  KelpDocImpl shallow = load(export_ok(doc, ExportMode::shallow_snapshot(Frontiers(ID{1, 1}))));
  auto dated = shallow.export_(ExportMode::snapshot_at(shallow.oplog_frontiers()));
  ASSERT_FALSE(dated.ok());
  EXPECT_EQ(dated.error().kind(), KelpEncodeError::Kind::FrontiersNotFound);
  EXPECT_EQ(shallow.get_deep_value(), doc.get_deep_value());
}

TEST(ShallowSnapshotTest, UnknownContainerAliveAtTheVersionIsRefused) {
  KelpDocImpl doc = doc_with_peer(3);
  ContainerID odd = ContainerID::new_normal(ID{3, 0}, ContainerType::unknown(9));
  ASSERT_TRUE(map_set(doc, "m", "odd", KelpValue::from_container(odd)).ok());
  doc.commit();
  for (const ExportMode& mode :
       {ExportMode::shallow_snapshot(doc.oplog_frontiers()), ExportMode::snapshot_at(doc.oplog_frontiers())}) {
    SCOPED_TRACE(mode.debug_string());
    auto r = doc.export_(mode);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KelpEncodeError::Kind::UnknownContainer);
    EXPECT_FALSE(doc.is_detached());
  }
}

TEST(ShallowSnapshotTest, AStyleStartMovesTheStartOnlyOntoAnOpTheOpLogHolds) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  ContainerIdx t = log.arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  auto style_change = [&](ID id, Lamport lamport, Frontiers deps, bool with_end) {
    Change c;
    c.id = id;
    c.lamport = lamport;
    c.deps = std::move(deps);
    c.push_op(Op(id.counter, t,
                 StoredListOp(StoredListOp::StyleStart{0, 1, InternalString("bold"), KelpValue::from_bool(true), 0})));
    if (with_end) c.push_op(Op(id.counter + 1, t, StoredListOp(StoredListOp::StyleEnd{})));
    return c;
  };
  log.insert_new_change(map_change(m, {1, 0}, 0, {}, 1), false);
  log.insert_new_change(style_change({1, 1}, 1, Frontiers(ID{1, 0}), true), false);
  log.insert_new_change(style_change({1, 3}, 3, Frontiers(ID{1, 2}), false), false);
  struct Case {
    const char* name;
    Frontiers asked;
    Frontiers start;
  };
  const Case cases[] = {
      {"map op", Frontiers(ID{1, 0}), Frontiers(ID{1, 0})},
      {"style start with its end", Frontiers(ID{1, 1}), Frontiers(ID{1, 2})},
      {"style end", Frontiers(ID{1, 2}), Frontiers(ID{1, 2})},
      {"style start that ends the history", Frontiers(ID{1, 3}), Frontiers(ID{1, 3})},
      {"empty", Frontiers(), Frontiers()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calc_shallow_start(log, c.asked), c.start);
  }
  EXPECT_EQ(calc_shallow_start(OpLog(), Frontiers()), Frontiers());
}

}  // namespace
}  // namespace kelp
