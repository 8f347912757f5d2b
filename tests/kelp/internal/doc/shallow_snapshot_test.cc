// Shallow, state-only and dated snapshots: what they hold, how they load,
// and that exporting them leaves the document where it stood.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/doc/shallow_snapshot.h"
#include "kelp/internal/handler/handler.h"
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

// Imports into a new empty document. A failed import is recorded as a test failure with its
// message, and the document is still returned, so the caller's own checks go on.
KelpDocImpl load(const std::vector<uint8_t>& blob) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  auto r = doc.import(blob);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return doc;
}

// The state part of a snapshot blob: "E" when it carries none.
std::vector<uint8_t> state_part(const std::vector<uint8_t>& blob) {
  // Reads four bytes, lowest first: 01 02 00 00 gives 1 | 2 << 8 = 513.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(blob[at]) | blob[at + 1] << 8 | blob[at + 2] << 16 | blob[at + 3] << 24;
  };
  // Skips the header and the first part, which a four-byte length precedes. With a first part of
  // 10 bytes, `at` is the header size plus 14; there stands the state's own length, and its bytes
  // begin 4 further on.
  size_t at = kExportHeaderSize + 4 + u32(kExportHeaderSize);
  return std::vector<uint8_t>(blob.begin() + at + 4, blob.begin() + at + 4 + u32(at));
}

TEST(ShallowSnapshotTest, ImportsWithEqualValueAndTakesLaterUpdates) {
  TwoPeerHistory h(9);
  h.run(120);
  h.exchange();
  KelpDocImpl& src = h.peer(0);
  // An early version, one further on and the last. The passes build on one another: each ends by
  // bringing its edits into the source, so the comparisons read the source's present value and not
  // a stored one.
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
    // Empty frontiers name the version before the first op, which a shallow history no longer
    // reaches.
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
    // Taken before the edit, so the update carries what follows. Both peers hold the same ops at
    // this point: from the exchange on the first pass, from the import at the end of the loop on
    // later ones. The shallow copy, loaded from the source, therefore has all that this update
    // builds on.
    VersionVector known = other.oplog_vv();
    ASSERT_TRUE(other.get_map("tasks").insert("later", KelpValue::from_text("from 2")).ok());
    other.commit();
    ASSERT_TRUE(shallow.import(export_ok(other, ExportMode::updates(known))).ok());
    // Op ids are peer and counter, so the copy must write under a peer id that neither history
    // peer uses; otherwise two different ops could share an id.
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
  // All ops come from peer 1, so their ids run from (1, 0) to (1, more).
  KelpDocImpl doc = doc_with_peer(1);
  EXPECT_TRUE(map_set(doc, "m", "first", KelpValue::from_i64(0)).ok());
  doc.commit();
  // Forty keys are reused with a new value each time: k0 gets 0, 40, 80. The op count grows while
  // the map stays at 41 entries or fewer.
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
  // The limit is tested on both sides: 256 ops, the start included, stay without a state part; one
  // more brings it in.
  const Case cases[] = {{"256 ops", 256, false}, {"257 ops", 257, true}, {"300 ops", 300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start op (1, 0) counts itself: ops_after_start - 1 follow it.
    KelpDocImpl doc = ops_after_first(c.ops_after_start - 1);
    // For the 257 case `more` is 256, so the history is (1, 0) to (1, 256) and the start at the
    // first op keeps all 257.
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

TEST(ShallowSnapshotTest, ConcurrentHeadsStartWhereTheirHistoriesMeet) {
  KelpDocImpl a = doc_with_peer(1);
  ASSERT_TRUE(map_set(a, "m", "base", KelpValue::from_i64(0)).ok());
  a.commit();
  // This peer starts from the same base op (1, 0) and then writes (2, 0) while the first writes
  // (1, 1) and (1, 2). The heads after the import are (1, 2) and (2, 0).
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
  // Neither head: the kept history of the other would reach below it. The
  // op both branch from is the start.
  EXPECT_EQ(shallow.shallow_since_frontiers(), Frontiers(ID{1, 0}));
  EXPECT_EQ(shallow.get_deep_value(), a.get_deep_value());
  ASSERT_TRUE(shallow.checkout(heads).ok());
  EXPECT_EQ(shallow.get_deep_value(), a.get_deep_value());
  ASSERT_TRUE(shallow.checkout_to_latest().ok());
  // Later edits of either side merge.
  ASSERT_TRUE(map_set(b, "m", "b2", KelpValue::from_i64(3)).ok());
  b.commit();
  ASSERT_TRUE(shallow.import(export_ok(b, ExportMode::updates(shallow.oplog_vv()))).ok());
  ASSERT_TRUE(a.import_from_doc(b).ok());
  EXPECT_EQ(shallow.get_deep_value(), a.get_deep_value());
}

// The version vector of `f` in `doc`'s history.
VersionVector vv_at(KelpDocImpl& doc, const Frontiers& f) {
  // The guard keeps the op log locked while the dag is read. A version the history lacks is a
  // recorded failure and gives an empty version vector, not a crash.
  OpLogGuard og = doc.inner()->oplog.lock();
  std::optional<VersionVector> vv = (*og)->dag.frontiers_to_vv(f);
  EXPECT_TRUE(vv.has_value());
  return vv.value_or(VersionVector());
}

// Every export of `doc` at `f` reloads to the document's value at `f`, read
// by a checkout of a fork; those that keep the later history reload to its
// latest value too, and a reloaded shallow history writes a snapshot that
// reads the same.
void expect_exports_at(KelpDocImpl& doc, const Frontiers& f) {
  // The value is read on a fork, so `doc` itself is not moved to `f` before its exports are made.
  KelpDocImpl there = doc.fork().value();
  ASSERT_TRUE(there.checkout(f).ok());
  const KelpValue want = there.get_deep_value();
  const KelpValue latest = doc.get_deep_value();
  struct Case {
    const char* name;
    ExportMode mode;
    bool keeps_later;  // the history after `f` comes along
  };
  const Case cases[] = {
      {"state only", ExportMode::state_only(f), false},
      {"shallow", ExportMode::shallow_snapshot(f), true},
      {"snapshot at", ExportMode::snapshot_at(f), false},
      {"updates up to", ExportMode::updates_up_to(vv_at(doc, f)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + f.debug_string());
    KelpDocImpl loaded = load(export_ok(doc, c.mode));
    // A shallow snapshot loads at the latest version and has to be moved to `f` before the shared
    // comparison below. The other three end at `f`, so what they load is already the wanted value.
    if (c.keeps_later) {
      EXPECT_EQ(loaded.oplog_vv(), doc.oplog_vv());
      EXPECT_EQ(loaded.get_deep_value(), latest);
      ASSERT_TRUE(loaded.checkout(f).ok());
    } else {
      EXPECT_EQ(loaded.oplog_frontiers(), f);
    }
    EXPECT_EQ(loaded.get_deep_value(), want)
        << loaded.get_deep_value().to_json_value().dump() << " against " << want.to_json_value().dump();
    ASSERT_TRUE(loaded.checkout_to_latest().ok());
    KelpValue shown = loaded.get_deep_value();
    EXPECT_EQ(load(export_ok(loaded, ExportMode::snapshot())).get_deep_value(), shown) << "its own snapshot";
  }
}

TEST(ShallowSnapshotTest, ExportsAtConcurrentHeadsReloadToTheirValue) {
  // Peers 1 to 3 edit a list and a map from one base at once; a replica
  // that holds two of their updates has two heads, one with all three has
  // three, and the two heads are then an older version of it.
  KelpDocImpl base = doc_with_peer(9);
  for (int64_t v : {0, 1, 2, 3}) ASSERT_TRUE(base.get_list("l").push(KelpValue::from_i64(v)).ok());
  ASSERT_TRUE(base.get_map("m").insert("k", KelpValue::from_text("base")).ok());
  base.commit();
  const std::vector<uint8_t> snapshot = export_ok(base, ExportMode::snapshot());
  const VersionVector base_vv = base.oplog_vv();
  using Edit = std::function<void(KelpDocImpl&)>;
  // What each peer sees alone: the first ends with [a1, 0, 2, 3], the second with [0, 1, b1, 2,
  // b2, 3], the third with [1, c1, 2, 3]. Two of them also write the key k with different values,
  // and the third puts a new list under "child", so merges meet inserts, deletes, a contested key
  // and a nested container.
  const Edit edits[] = {
      [](KelpDocImpl& d) {
        ASSERT_TRUE(d.get_list("l").insert(0, KelpValue::from_text("a1")).ok());
        ASSERT_TRUE(d.get_list("l").delete_(2, 1).ok());
        ASSERT_TRUE(d.get_map("m").insert("k", KelpValue::from_text("x")).ok());
      },
      [](KelpDocImpl& d) {
        ASSERT_TRUE(d.get_list("l").insert(2, KelpValue::from_text("b1")).ok());
        d.commit();
        ASSERT_TRUE(d.get_list("l").insert(4, KelpValue::from_text("b2")).ok());
        ASSERT_TRUE(d.get_map("m").insert("k", KelpValue::from_text("y")).ok());
      },
      [](KelpDocImpl& d) {
        ASSERT_TRUE(d.get_list("l").delete_(0, 1).ok());
        ASSERT_TRUE(d.get_list("l").insert(1, KelpValue::from_text("c1")).ok());
        auto child = d.get_map("m").insert_container("child", ListHandler::new_detached());
        ASSERT_TRUE(child.ok() && child->as_list()->push(KelpValue::from_i64(1)).ok());
      },
  };
  std::vector<std::vector<uint8_t>> updates;
  for (size_t i = 0; i < 3; ++i) {
    KelpDocImpl p = KelpDocImpl::from_snapshot_public(snapshot).value();
    ASSERT_TRUE(p.set_peer_id(i + 1).ok());
    edits[i](p);
    // The edits end without a commit, so the export has to bring the ops of the open transaction
    // along; otherwise the head counts asserted below would not come out.
    updates.push_back(export_ok(p, ExportMode::updates(base_vv)));
  }
  // The reference for each order. Its batch lists the base last, after the three updates that
  // depend on it, so the import must cope with dependencies that come later in the batch.
  KelpDocImpl newcomer = KelpDocImpl::new_public();
  std::vector<std::vector<uint8_t>> all = updates;
  all.push_back(export_ok(base, ExportMode::updates(VersionVector())));
  ASSERT_TRUE(newcomer.import_batch(all).ok());

  // Sorted at the start, as `next_permutation` needs to go through all six orders.
  std::array<size_t, 3> order = {0, 1, 2};
  do {
    SCOPED_TRACE("order " + std::to_string(order[0] + 1) + std::to_string(order[1] + 1) + std::to_string(order[2] + 1));
    KelpDocImpl doc = KelpDocImpl::from_snapshot_public(snapshot).value();
    ASSERT_TRUE(doc.set_peer_id(10).ok());
    ASSERT_TRUE(doc.import(updates[order[0]]).ok());
    ASSERT_TRUE(doc.import(updates[order[1]]).ok());
    const Frontiers two = doc.oplog_frontiers();
    ASSERT_EQ(two.size(), 2u);
    expect_exports_at(doc, two);
    ASSERT_TRUE(doc.import(updates[order[2]]).ok());
    ASSERT_EQ(doc.oplog_frontiers().size(), 3u);
    EXPECT_EQ(doc.get_deep_value(), newcomer.get_deep_value());
    expect_exports_at(doc, doc.oplog_frontiers());
    expect_exports_at(doc, two);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(ShallowSnapshotTest, StateOnlyHoldsTheStateAndOnlyTheStartOps) {
  TwoPeerHistory h(3);
  h.run(40);
  KelpDocImpl& src = h.peer(0);
  const testing::RecordedVersion& v = h.versions()[25];
  // The expected value comes from a checkout; the document then returns to the latest version, so
  // the export must produce a state other than the one shown.
  ASSERT_TRUE(src.checkout(v.frontiers).ok());
  KelpValue then = src.get_deep_value();
  ASSERT_TRUE(src.checkout_to_latest().ok());
  KelpDocImpl state_only = load(export_ok(src, ExportMode::state_only(v.frontiers)));
  EXPECT_EQ(state_only.get_deep_value(), then);
  // One change is left, and the history ends at the op it starts from: nothing older and nothing
  // newer came along.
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
  // Nothing newer than the version is in the history, and nothing older was cut off, so the result
  // is a full document and not a shallow one.
  EXPECT_EQ(at.oplog_vv(), v.vv);
  EXPECT_EQ(at.oplog_frontiers(), v.frontiers);
  EXPECT_FALSE(at.is_shallow());
  ASSERT_TRUE(src.checkout(v.frontiers).ok());
  EXPECT_EQ(at.get_deep_value(), src.get_deep_value());
  at.check_state_diff_calc_consistency_slow();
}

// Counts delivered events.
struct Events {
  // Shared with the callback, which holds its own pointer to the count. It refers to no member of
  // `Events`, so the object may move while subscribed.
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
    // Subscribed after the checkout above, whose own events would otherwise be counted, and anew
    // for each version shown.
    Events events(doc);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + shown.debug_string());
      std::vector<uint8_t> blob = export_ok(doc, c.mode);
      EXPECT_FALSE(blob.empty());
      EXPECT_EQ(doc.state_frontiers(), shown);
      EXPECT_EQ(doc.is_detached(), detached);
      EXPECT_EQ(doc.get_deep_value(), value);
      // The count runs on over all the modes, so an event raised by one export also fails the ones
      // after it.
      EXPECT_EQ(*events.n, 0);
    }
  }
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  doc.check_state_diff_calc_consistency_slow();
}

TEST(ShallowSnapshotTest, RefusedVersionsWriteNothing) {
  KelpDocImpl doc = ops_after_first(2);
  // The document holds (1, 0), (1, 1) and (1, 2). One unknown version names a peer it has never
  // seen, the other, (1, 3), is one past its last op.
  const Frontiers unknown(ID{9, 0});
  for (const ExportMode& mode : {ExportMode::shallow_snapshot(unknown), ExportMode::state_only(unknown),
                                 ExportMode::snapshot_at(unknown), ExportMode::snapshot_at(Frontiers(ID{1, 3}))}) {
    SCOPED_TRACE(mode.debug_string());
    auto r = doc.export_(mode);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KelpEncodeError::Kind::FrontiersNotFound);
    // `rfind` from position 0 tests for a prefix; the frontiers that follow in the message are
    // left open.
    EXPECT_EQ(r.error().to_string().rfind("The frontiers are not found in this doc: ", 0), 0u);
  }
  // A dated snapshot of a shallow document is refused, the document as it was.
  KelpDocImpl shallow = load(export_ok(doc, ExportMode::shallow_snapshot(Frontiers(ID{1, 1}))));
  // Refused even at the latest version, which the document does hold, since the history below its
  // start is gone.
  auto dated = shallow.export_(ExportMode::snapshot_at(shallow.oplog_frontiers()));
  ASSERT_FALSE(dated.ok());
  EXPECT_EQ(dated.error().kind(), KelpEncodeError::Kind::FrontiersNotFound);
  EXPECT_EQ(shallow.get_deep_value(), doc.get_deep_value());
}

TEST(ShallowSnapshotTest, UnknownContainerAliveAtTheVersionIsRefused) {
  KelpDocImpl doc = doc_with_peer(3);
  // The container's id is that of the op about to be written, (3, 0), the first op of peer 3. The
  // insert below makes it reachable from the root map, which is what makes it alive at the version
  // exported.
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

TEST(ShallowSnapshotTest, TheStartIsAnOpTheWholeKeptHistoryComesAfter) {
  // Op logs of map changes: (id, lamport, deps, ops).
  struct Step {
    ID id;
    // One more than the greatest lamport among the deps: (1, 2) merges two ops at lamport 1 and
    // gets 2. In the third log (2, 0) depends on (1, 1), the second op of a change starting at 0,
    // so it gets 2 as well.
    Lamport lamport;
    Frontiers deps;
    int len;
  };
  // 1 forks into (1, 1) and (2, 0), which (1, 2) merges while (2, 1) goes
  // on beside it.
  const std::vector<Step> fork = {{{1, 0}, 0, {}, 1},
                                  {{1, 1}, 1, Frontiers(ID{1, 0}), 1},
                                  {{2, 0}, 1, Frontiers(ID{1, 0}), 1},
                                  {{1, 2}, 2, Frontiers{ID{1, 1}, ID{2, 0}}, 1},
                                  {{2, 1}, 2, Frontiers(ID{2, 0}), 1}};
  // Two first changes that (1, 1) merges.
  const std::vector<Step> two_roots = {
      {{1, 0}, 0, {}, 1}, {{3, 0}, 0, {}, 1}, {{1, 1}, 1, Frontiers{ID{1, 0}, ID{3, 0}}, 1}};
  // A change of three ops that (2, 0) branches from in its middle.
  const std::vector<Step> mid_change = {{{1, 0}, 0, {}, 3}, {{2, 0}, 2, Frontiers(ID{1, 1}), 1}};
  struct Case {
    const char* name;
    const std::vector<Step>* log;
    Frontiers asked;
    std::optional<Frontiers> kept_end;  // none: the latest version
    Frontiers start;
  };
  // An op can be the start only if the rest of the kept history follows it. (1, 2) qualifies when
  // the history ends there, but with (2, 1) beside it the start falls back to (1, 0), the last op
  // below both. Two first changes have no op in common and give an empty start. (1, 2) and (2, 0)
  // in the last log meet at (1, 1), so a start may lie in the middle of a change.
  const Case cases[] = {
      {"two heads: where they fork", &fork, Frontiers{ID{1, 1}, ID{2, 0}}, std::nullopt, Frontiers(ID{1, 0})},
      {"a head the latest ops all follow", &fork, Frontiers(ID{1, 0}), std::nullopt, Frontiers(ID{1, 0})},
      {"a merge, kept up to itself", &fork, Frontiers(ID{1, 2}), Frontiers(ID{1, 2}), Frontiers(ID{1, 2})},
      {"a merge with a later op beside it", &fork, Frontiers(ID{1, 2}), std::nullopt, Frontiers(ID{1, 0})},
      {"one branch with the other beside it", &fork, Frontiers(ID{1, 1}), std::nullopt, Frontiers(ID{1, 0})},
      {"the latest heads", &fork, Frontiers{ID{1, 2}, ID{2, 1}}, std::nullopt, Frontiers(ID{1, 0})},
      {"a merge of two first changes", &two_roots, Frontiers(ID{1, 1}), std::nullopt, Frontiers(ID{1, 1})},
      {"two first changes: none", &two_roots, Frontiers{ID{1, 0}, ID{3, 0}}, Frontiers{ID{1, 0}, ID{3, 0}},
       Frontiers()},
      {"inside a change", &mid_change, Frontiers{ID{1, 2}, ID{2, 0}}, std::nullopt, Frontiers(ID{1, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpLog log;
    ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
    for (const Step& s : *c.log) log.insert_new_change(map_change(m, s.id, s.lamport, s.deps, s.len), false);
    // Without an end of its own a case keeps everything: for the forked log the heads are (1, 2)
    // and (2, 1).
    Frontiers end = c.kept_end ? *c.kept_end : log.dag.frontiers();
    EXPECT_EQ(calc_shallow_start(log, c.asked, end), c.start);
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
  // Ops so far are (1, 0) to (1, 2), so this style start is (1, 3), the last op, with no end after
  // it.
  log.insert_new_change(style_change({1, 3}, 3, Frontiers(ID{1, 2}), false), false);
  struct Case {
    const char* name;
    Frontiers asked;
    Frontiers start;
  };
  // A start on a style's first anchor would leave the pair split between the state and the kept
  // history, so (1, 1) moves on to (1, 2). For (1, 3) the next op would be (1, 4), which the log
  // does not hold, and the start stays.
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
