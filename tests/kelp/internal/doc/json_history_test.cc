// The history queries of a document: its changes in the JSON form between
// two versions and of one span (shallow documents included), the walk back
// through ancestors, the containers a span touches, and the open
// transaction as JSON.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/json_schema/json_change_walks.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace json_history_test {

using testing::doc_with_peer;
using testing::export_ok;
using testing::map_set;

// A root container's id is built from its name and type alone, so these compare equal to the
// containers the edits on "m" and "l" touch, without asking a document.
const ContainerID kMap = ContainerID::new_root("m", ContainerType::Map);
const ContainerID kList = ContainerID::new_root("l", ContainerType::List);

// The message has to be set before the commit that is to carry it.
void commit_with(KelpDocImpl& doc, const char* message) {
  doc.set_next_commit_message(message);
  doc.commit();
}

// Peer 1 makes 0@1 (x) and 1@1..3@1 (y, z, w) in two commits; peer 2,
// having seen them, makes 0@2 (q); then 4@1 pushes onto the list l.
struct History {
  KelpDocImpl a = doc_with_peer(1);
  KelpDocImpl b = doc_with_peer(2);
  History() {
    EXPECT_TRUE(map_set(a, "m", "x", KelpValue::from_i64(1)).ok());
    commit_with(a, "a");
    // Three edits before a single commit share one change, which is why the outlines below show
    // 1@1 with ops 1, 2 and 3.
    for (const char* k : {"y", "z", "w"}) EXPECT_TRUE(map_set(a, "m", k, KelpValue::from_i64(2)).ok());
    commit_with(a, "b");
    // Importing before the edit makes 0@2 depend on 3@1 and gives it Lamport time 4, one past the
    // 3 it has seen.
    EXPECT_TRUE(b.import(export_ok(a, ExportMode::updates(VersionVector()))).ok());
    EXPECT_TRUE(map_set(b, "m", "q", KelpValue::from_i64(5)).ok());
    commit_with(b, "c");
    // Without this import 4@1 would not follow 0@2, and its Lamport time would be 4 instead of the
    // 5 the tests expect.
    EXPECT_TRUE(a.import(export_ok(b, ExportMode::updates(VersionVector()))).ok());
    EXPECT_TRUE(a.get_list("l").push(KelpValue::from_i64(7)).ok());
    commit_with(a, "d");
  }
};

// "{id} l{lamport} [{op counters}]" per change.
std::vector<std::string> outline(const std::vector<JsonChange>& changes) {
  // The op counters are listed beside the id so that a cut shows: 1@1 cut at counter 2 reads "2@1
  // l2 [2 3]", with id, Lamport time and first op all moved by one.
  std::vector<std::string> out;
  for (const JsonChange& c : changes) {
    std::string s = c.id.to_string() + " l" + std::to_string(c.lamport) + " [";
    for (size_t i = 0; i < c.ops.size(); ++i) s += (i ? " " : "") + std::to_string(c.ops[i].counter);
    out.push_back(s + "]");
  }
  return out;
}

TEST(JsonHistoryTest, ChangesBetweenTwoVersions) {
  History h;
  // A version vector holds the next counter of each peer, here 5 for peer 1 and 1 for peer 2,
  // while frontiers name the last op itself, 4@1.
  const VersionVector all = h.a.oplog_vv();
  struct Case {
    const char* name;
    // Per peer, the counters from start up to but not including end are asked for; a peer missing
    // from start begins at 0.
    VersionVector start, end;
    std::vector<std::string> changes;
    // The start as frontiers: a start of {1: 2} includes counters 0 and 1, so it becomes 1@1.
    Frontiers start_version;
  };
  // In the row cut at the start, peer 1 gives counters 2 and 3 out of 1@1, and 4@1 stays out
  // because the end is 4. In the capped row, peer 3 has no history and adds nothing.
  const Case cases[] = {
      {"everything", {}, all, {"0@1 l0 [0]", "1@1 l1 [1 2 3]", "0@2 l4 [0]", "4@1 l5 [4]"}, {}},
      {"nothing between equal versions", all, all, {}, Frontiers(ID{1, 4})},
      {"an end past the history is capped",
       {},
       {{1, 100}, {2, 100}, {3, 5}},
       {"0@1 l0 [0]", "1@1 l1 [1 2 3]", "0@2 l4 [0]", "4@1 l5 [4]"},
       {}},
      {"a change across the start is cut",
       {{1, 2}},
       {{1, 4}, {2, 1}},
       {"2@1 l2 [2 3]", "0@2 l4 [0]"},
       Frontiers(ID{1, 1})},
      {"a change across both ends", {{1, 2}}, {{1, 3}}, {"2@1 l2 [2]"}, Frontiers(ID{1, 1})},
      {"zero entries are left out", {{1, 0}, {2, 0}}, {{1, 1}, {2, 0}}, {"0@1 l0 [0]"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool compress : {false, true}) {
      auto s = h.a.changes_to_json(c.start, c.end, compress);
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(s->schema_version, 1);
      // Compared without mapping in both forms: even when compressed, the start version holds real
      // peer ids, not table indexes.
      EXPECT_EQ(s->start_version, c.start_version);
      EXPECT_EQ(s->peers.has_value(), compress);
      // Only the change ids are mapped back, since outline reads no other field that names a peer.
      // The dependencies keep their indexes and are checked separately below.
      if (compress) {
        // Ids are written through the table: map them back.
        for (JsonChange& jc : s->changes) jc.id.peer = (*s->peers)[jc.id.peer];
      }
      EXPECT_EQ(outline(s->changes), c.changes);
    }
  }
  auto compressed = h.a.changes_to_json({}, all, true);
  ASSERT_TRUE(compressed.ok());
  EXPECT_EQ(compressed->peers, (std::vector<PeerID>{1, 2}));
  EXPECT_EQ(compressed->changes[2].deps, (std::vector<ID>{ID{0, 3}}));  // 3@1 with peer 1 at index 0
}

TEST(JsonHistoryTest, EqualLamportTimesFollowTheEndVersion) {
  // Three peers' first changes, all at Lamport time 0.
  KelpDocImpl doc = doc_with_peer(5);
  for (PeerID p : {6, 7}) {
    // A fresh document for each peer, so its edit is 0@p and has seen nothing of the others.
    KelpDocImpl other = doc_with_peer(p);
    ASSERT_TRUE(map_set(other, "m", "k", KelpValue::from_i64(static_cast<int64_t>(p))).ok());
    other.commit();
    ASSERT_TRUE(doc.import(export_ok(other, ExportMode::updates(VersionVector()))).ok());
  }
  ASSERT_TRUE(map_set(doc, "m", "k", KelpValue::from_i64(5)).ok());
  doc.commit();
  VersionVector end = doc.oplog_vv();
  std::vector<std::string> want;
  {
    // The guard lives only in this block, so the lock is released before changes_to_json is
    // called.
    OpLogGuard og = doc.inner()->oplog.lock();
    // The expected order is read from the clamped vector's own iteration and not written out, so
    // the test assumes no particular order of peers. Each peer has a single op, hence counter 0.
    for (const auto& [peer, counter] : clamp_version_vector(**og, end)) want.push_back("0@" + std::to_string(peer));
  }
  auto s = doc.changes_to_json({}, end, false);
  ASSERT_TRUE(s.ok());
  std::vector<std::string> got;
  for (const JsonChange& c : s->changes) got.push_back(c.id.to_string());
  EXPECT_EQ(got, want);
}

TEST(JsonHistoryTest, SpansOfOnePeer) {
  History h;
  struct Case {
    const char* name;
    IdSpan span;
    std::vector<std::string> changes;
  };
  // Spans are half open, so 0 to 4 stops before 4@1. The reversed span from 3 to 1 excludes its
  // end, 1, and covers [2, 4), that is counters 2 and 3.
  const Case cases[] = {
      {"whole changes", IdSpan(1, 0, 4), {"0@1 l0 [0]", "1@1 l1 [1 2 3]"}},
      {"a cut change", IdSpan(1, 2, 3), {"2@1 l2 [2]"}},
      {"reversed: [end + 1, start + 1)", IdSpan(1, 3, 1), {"2@1 l2 [2 3]"}},
      {"capped at the history's end", IdSpan(1, 3, 100), {"3@1 l3 [3]", "4@1 l5 [4]"}},
      {"beyond the history", IdSpan(1, 10, 20), {}},
      {"another peer", IdSpan(2, 0, 1), {"0@2 l4 [0]"}},
      {"an unknown peer", IdSpan(3, 0, 1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = h.a.span_to_json(c.span);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(outline(*got), c.changes);
  }
  // A pre-commit callback sees the change being committed, not yet stored.
  std::vector<std::string> seen;
  Subscription sub = h.a.subscribe_pre_commit([&](const PreCommitPayload&) {
    // Peer 1 has used counters 0 to 4, so the change being committed is the op at 5.
    auto got = h.a.span_to_json(IdSpan(1, 5, 6));
    // EXPECT with a separate check, because a gtest ASSERT returns void and this callback returns
    // bool.
    EXPECT_TRUE(got.ok());
    if (got.ok()) seen = outline(*got);
    return true;
  });
  ASSERT_TRUE(map_set(h.a, "m", "late", KelpValue::from_i64(1)).ok());
  commit_with(h.a, "e");
  // Lamport time 6 follows the 5 of 4@1. Had the callback not run, seen would still be empty and
  // this would fail.
  EXPECT_EQ(seen, (std::vector<std::string>{"5@1 l6 [5]"}));
}

TEST(JsonHistoryTest, ShallowDocumentsStartWhereTheirHistoryStarts) {
  History h;
  // The cut is at the last op of the second change, leaving 0@2 and 4@1 after it.
  std::vector<uint8_t> blob = export_ok(h.a, ExportMode::shallow_snapshot(Frontiers(ID{1, 3})));
  KelpDocImpl shallow = KelpDocImpl::new_public();
  ASSERT_TRUE(shallow.import(blob).ok());
  ASSERT_TRUE(shallow.is_shallow());
  const VersionVector start = shallow.shallow_since_vv().to_vv();
  // From the empty version: from the shallow start, as if asked from it.
  auto from_empty = shallow.changes_to_json({}, shallow.oplog_vv(), false);
  auto from_start = shallow.changes_to_json(start, shallow.oplog_vv(), false);
  ASSERT_TRUE(from_empty.ok() && from_start.ok());
  EXPECT_EQ(from_empty->to_json_text(), from_start->to_json_text());
  EXPECT_EQ(from_empty->start_version, shallow.shallow_since_frontiers());
  // Two empty results would also have equal text, so the comparison above needs this to mean
  // anything.
  ASSERT_FALSE(from_empty->changes.empty());
  // A span that starts before the shallow start gives what is stored from
  // there on, not nothing.
  auto span = shallow.span_to_json(IdSpan(1, 0, 5));
  ASSERT_TRUE(span.ok());
  ASSERT_FALSE(span->empty());
  // The last change must reach the span's exclusive end: 4@1 has one op, and 4 + 1 is 5.
  EXPECT_EQ(span->back().id.counter + static_cast<Counter>(span->back().atom_len()), 5);
  // A peer absent from the start vector counts as starting at 0.
  EXPECT_GE(span->front().id.counter, start.get(1).value_or(0));
  auto walk = shallow.walk_change_ancestors(std::vector<ID>{ID{1, 0}}, [](ChangeSummary) { return false; });
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error(), AncestorWalkError::before_shallow_start());
}

TEST(JsonHistoryTest, WalksBackThroughAncestors) {
  History h;
  struct Case {
    const char* name;
    std::vector<ID> from;
    int stop_after;  // visits before the visitor asks to stop; -1 never
    std::vector<std::string> visited;
  };
  // Visits go from the highest Lamport time down. A seed inside a change stands for the whole
  // change, so 2@1 visits 1@1. In the second row 1@1 comes twice, once for the seed 3@1 and once
  // as the dependency of 0@2, yet 0@1 comes once: a visitor must tolerate repeats.
  const Case cases[] = {
      {"from the latest change", {ID{1, 4}}, -1, {"4@1", "0@2", "1@1", "0@1"}},
      {"a seed and its ancestor", {ID{2, 0}, ID{1, 3}}, -1, {"0@2", "1@1", "1@1", "0@1"}},
      {"stopped at once", {ID{1, 4}}, 1, {"4@1"}},
      {"from the middle of a change", {ID{1, 2}}, -1, {"1@1", "0@1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> visited;
    auto r = h.a.walk_change_ancestors(c.from, [&](ChangeSummary s) {
      visited.push_back(s.id.to_string());
      // Returning true ends the walk, which still counts as success. A stop_after of -1 never
      // equals a size, so those walks run to the end.
      return static_cast<int>(visited.size()) == c.stop_after;
    });
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(visited, c.visited);
  }
  // An unknown peer, the first counter past peer 1's history, and a negative counter.
  for (ID missing : {ID{9, 0}, ID{1, 5}, ID{1, -1}}) {
    SCOPED_TRACE(missing.to_string());
    bool called = false;
    // The valid seed comes first on purpose: the visitor must not run even for it, so all seeds
    // are checked before the first visit.
    auto r = h.a.walk_change_ancestors(std::vector<ID>{ID{1, 0}, missing}, [&](ChangeSummary) {
      called = true;
      return false;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AncestorWalkError::missing_id(missing));
    EXPECT_FALSE(called);
  }
  // The transaction is open again after every walk.
  EXPECT_TRUE(map_set(h.a, "m", "after", KelpValue::from_i64(1)).ok());
}

TEST(JsonHistoryTest, ContainersASpanTouches) {
  History h;
  using Set = std::unordered_set<ContainerID>;
  struct Case {
    const char* name;
    ID id;
    int64_t len;
    Set want;
  };
  // Counters 0 to 3 of peer 1 edit the map and 4 the list. A start of -5 with length 6 covers [-5,
  // 1), of which only counter 0 exists. The huge lengths guard the end computation: 4 + INT64_MAX
  // overflows, and 2^32 cut to 32 bits would be 0 and find nothing.
  const Case cases[] = {
      {"no length", ID{1, 0}, 0, {}},
      {"one map edit", ID{1, 0}, 1, {kMap}},
      {"map and list", ID{1, 0}, 5, {kMap, kList}},
      {"a length past every counter", ID{1, 4}, INT64_MAX, {kList}},
      {"a length that would wrap 32 bits", ID{1, 3}, int64_t{1} << 32, {kMap, kList}},
      {"a negative length", ID{1, 4}, -1, {}},
      {"beyond the history", ID{1, INT32_MAX}, 10, {}},
      {"a negative start", ID{1, -5}, 6, {kMap}},
      {"an unknown peer", ID{9, 0}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = h.a.containers_changed_in_span(c.id, c.len);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonHistoryTest, TheOpenTransactionAsJson) {
  KelpDocImpl doc = doc_with_peer(3);
  EXPECT_FALSE(doc.pending_ops_as_json().has_value());  // open, without ops
  KelpDocImpl no_txn = KelpDocImpl::create();
  EXPECT_FALSE(no_txn.pending_ops_as_json().has_value());

  ASSERT_TRUE(map_set(doc, "m", "a", KelpValue::from_i64(1)).ok());
  // This commit makes 0@3, so the pending change below has a dependency and starts at counter 1
  // and Lamport time 1.
  doc.commit();
  ASSERT_TRUE(map_set(doc, "m", "b", KelpValue::from_i64(2)).ok());
  ASSERT_TRUE(doc.get_list("l").push(KelpValue::from_text("x")).ok());
  doc.set_next_commit_message("pending");
  std::optional<JsonSchema> s = doc.pending_ops_as_json();
  ASSERT_TRUE(s.has_value());
  // The exact text pins the key order too. The start version is the last committed op, 0@3, and
  // the timestamp is 0 because none was set or recorded.
  EXPECT_EQ(s->to_json_text(),
            R"({"schema_version":1,"start_version":{"3":0},"peers":null,"changes":[{"id":"1@3","timestamp":0,)"
            R"("deps":["0@3"],"lamport":1,"msg":"pending","ops":[{"container":"cid:root-m:Map","content":)"
            R"({"type":"insert","key":"b","value":2},"counter":1},{"container":"cid:root-l:List","content":)"
            R"({"type":"insert","pos":0,"value":["x"]},"counter":2}]}]})");
  // A timestamp set on the transaction is shown; with timestamps recorded
  // and none set, the clock's.
  doc.set_next_commit_timestamp(77);
  EXPECT_EQ(doc.pending_ops_as_json()->changes[0].timestamp, 77);
  doc.commit();
  Configure settings = doc.config();
  // The setting is changed through a local object and never handed back, so the checks below rely
  // on it sharing state with the document.
  settings.set_record_timestamp(true);
  // The commit above emptied the transaction and used up the timestamp 77; without a new edit
  // there would be no pending change to read.
  ASSERT_TRUE(map_set(doc, "m", "c", KelpValue::from_i64(3)).ok());
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t ts = doc.pending_ops_as_json()->changes[0].timestamp;
  // Five seconds of slack on either side, as the clock is read separately here and in the call.
  EXPECT_GE(ts, now - 5);
  EXPECT_LE(ts, now + 5);
}

}  // namespace json_history_test
}  // namespace kelp
