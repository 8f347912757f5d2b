/*
 * Exercises the document state as a whole: loading stored images, deep and by-path reads, local
 * edits, flushing, forking, comparing two states and importing a snapshot. Most tests start from a
 * fixture whose state works on one arena, then either decode an image built from hand-made records
 * or apply local ops with explicit ids. Containers are addressed by arena handles, so an id is
 * registered before it is read or edited on its own. Crafted images with cycles, shared children
 * or cut records must end in an error or a bounded read, while broken invariants stop the process.
 */
#include "kelp/internal/state/doc_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <unordered_set>

#include "kelp/internal/doc/snapshot_state.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/kv_store/mem_store.h"
#include "kelp/shared_bytes/append_only_bytes.h"
#include "tests/kelp/internal/oplog/map_change.h"
#include "tests/kelp/internal/state/test_util.h"

namespace kelp {
namespace {

using test::map_record;
using test::normal_map;
using test::root_map;

// Expects valid JSON, as the parse result is dereferenced without a check.
KelpValue json(std::string_view text) { return *KelpValue::from_json_text(text); }
KelpValue cv(const ContainerID& id) { return KelpValue::from_container(id); }
KelpValue text(std::string_view s) { return KelpValue::from_text(s); }

// `state` is built from the two members above it, so their order matters. Two fixtures share no
// arena, so a handle from one means nothing in the other.
struct Fixture {
  SharedArena arena;
  StateConfig config;
  DocState state{arena, config, std::make_shared<std::atomic<PeerID>>(7)};
};

// The application's shape: "meta", and "tasks" holding one task map with
// its three child maps.
std::vector<std::pair<ContainerID, Bytes>> task_records() {
  // The task is container 0 of peer 7 and its child maps are 1 to 3. Depth and parent in each
  // record have to agree with the nesting: roots at 1, the task at 2 under "tasks", its children
  // at 3 under the task. "blockers" is left empty so that the tests also cover a child without
  // entries.
  ContainerID task = normal_map(7, 0);
  return {
      {root_map("meta"),
       map_record(1, std::nullopt, {{"schema_version", KelpValue::from_i64(1)}, {"project_id", text("p1")}})},
      {root_map("tasks"), map_record(1, std::nullopt, {{"T1", cv(task)}})},
      {task, map_record(2, root_map("tasks"),
                        {{"title", text("Write")},
                         {"labels", cv(normal_map(7, 1))},
                         {"blockers", cv(normal_map(7, 2))},
                         {"logs", cv(normal_map(7, 3))}})},
      {normal_map(7, 1), map_record(3, task, {{"bug", KelpValue::from_bool(true)}})},
      {normal_map(7, 2), map_record(3, task, {})},
      {normal_map(7, 3), map_record(3, task, {{"L1", text("did it")}})},
  };
}

// Scans the whole table and copies keys and values, so that a result taken before a flush can be
// compared with one taken after it. Being a sorted map, it does not depend on the scan order.
std::map<std::vector<uint8_t>, std::vector<uint8_t>> table_entries(const InnerStore& s) {
  return s.kv().with_kv([](const KvStore& kv) {
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> out;
    auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
    while (auto p = it->next()) {
      out.emplace(std::vector<uint8_t>(p->first.view().begin(), p->first.view().end()),
                  std::vector<uint8_t>(p->second.view().begin(), p->second.view().end()));
    }
    return out;
  });
}

// Length of the in-memory table, used to tell how many pairs a flush has written. The cast to a
// reference throws if the store is of another type.
size_t memory_writes(const InnerStore& s) {
  return dynamic_cast<const MemKvStore&>(*s.kv().shared()->store).mem_table_len();
}

TEST(DocStateTest, TaskShapedImageDeepValue) {
  Fixture f;
  // Nothing has been registered in the arena: the deep read has to find the roots in the image by
  // itself and follow the container values from there.
  ASSERT_TRUE(f.state.store().inner().decode(test::image_of(task_records())).ok());
  auto v = f.state.get_deep_value();
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(*v, json(R"({"meta": {"schema_version": 1, "project_id": "p1"},
                         "tasks": {"T1": {"title": "Write", "labels": {"bug": true}, "blockers": {},
                                          "logs": {"L1": "did it"}}}})"));
}

TEST(DocStateTest, DeepValueOfMalformedContainerGraphs) {
  // Records that no engine writes but a crafted snapshot can hold: two maps
  // naming one child, and maps that name each other or themselves.
  ContainerID a = normal_map(7, 10), b = normal_map(7, 11), c = normal_map(7, 12);
  // Sharing and cycles have to be told apart. In the first case `c` is reached twice, but on
  // separate paths, and its record names only `a` as parent, yet it reads in full under both. In
  // the last two a container is met again below itself, which has no finite value and gives a
  // decode error.
  struct Case {
    const char* name;
    std::vector<std::pair<ContainerID, Bytes>> records;
    const char* deep;  // JSON of the deep value, or nullptr for the cycle error
  };
  const Case cases[] = {
      {"a child shared by two maps reads under both",
       {{root_map("r"), map_record(1, std::nullopt, {{"x", cv(a)}, {"y", cv(b)}})},
        {a, map_record(2, root_map("r"), {{"c", cv(c)}})},
        {b, map_record(2, root_map("r"), {{"c", cv(c)}})},
        {c, map_record(3, a, {{"v", text("leaf")}})}},
       R"({"r": {"x": {"c": {"v": "leaf"}}, "y": {"c": {"v": "leaf"}}}})"},
      {"a child without a record reads as empty",
       {{root_map("r"), map_record(1, std::nullopt, {{"x", cv(a)}})}},
       R"({"r": {"x": {}}})"},
      {"two maps naming each other",
       {{root_map("r"), map_record(1, std::nullopt, {{"x", cv(a)}})},
        {a, map_record(2, root_map("r"), {{"next", cv(b)}})},
        {b, map_record(3, a, {{"next", cv(a)}})}},
       nullptr},
      {"a map naming itself",
       {{root_map("r"), map_record(1, std::nullopt, {{"x", cv(a)}})},
        {a, map_record(2, root_map("r"), {{"self", cv(a)}})}},
       nullptr},
  };
  for (const Case& k : cases) {
    Fixture f;
    ASSERT_TRUE(f.state.store().inner().decode(test::image_of(k.records)).ok()) << k.name;
    auto v = f.state.get_deep_value();
    if (k.deep == nullptr) {
      ASSERT_FALSE(v.ok()) << k.name;
      // The cycle is reported as bad data rather than cut short with a partial value.
      EXPECT_EQ(v.error().kind(), KelpError::Kind::DecodeError) << k.name;
    } else {
      ASSERT_TRUE(v.ok()) << k.name << ": " << v.error().to_string();
      EXPECT_EQ(*v, json(k.deep)) << k.name;
    }
  }
}

// Root map "r" and `links` maps below it, each naming the next under the
// keys "a" and, when `shared`, "b" too; the last holds "v": "leaf".
std::vector<std::pair<ContainerID, Bytes>> chain_records(int links, bool shared) {
  std::vector<std::pair<ContainerID, Bytes>> records;
  // With `shared` set, both keys name the same next map, which doubles the number of paths at each
  // link without adding a container.
  auto names = [&](const ContainerID& next) {
    std::vector<std::pair<std::string, KelpValue>> e = {{"a", cv(next)}};
    if (shared) e.emplace_back("b", cv(next));
    return e;
  };
  records.emplace_back(root_map("r"), map_record(1, std::nullopt, names(normal_map(7, 0))));
  ContainerID parent = root_map("r");
  for (int i = 0; i < links; ++i) {
    ContainerID id = normal_map(7, i);
    // Link i lies at depth i + 2, since the root takes depth 1. Of two links, the first names
    // normal_map(7, 1) at depth 2 and the second, being the last, holds the leaf at depth 3.
    records.emplace_back(id, i + 1 < links ? map_record(i + 2, parent, names(normal_map(7, i + 1)))
                                           : map_record(i + 2, parent, {{"v", text("leaf")}}));
    parent = id;
  }
  return records;
}

// A crafted state whose maps each name the next one under two keys: a read
// per path would take 2^64 reads. Every deep read reads each container once
// and both keys show the one value (compared without a walk, as they share
// it).
TEST(DocStateTest, DeepReadsOfAChainOfSharedChildrenReadEachContainerOnce) {
  constexpr int kLinks = 64;
  struct Read {
    const char* name;
    // Each reader returns the value of the root map "r", so that one loop can check all three. The
    // document read has to take "r" out of the surrounding map first.
    std::function<Result<KelpValue>(DocState&, ContainerIdx root)> read;
    bool with_id;
  } reads[] = {
      {"document",
       [](DocState& s, ContainerIdx) -> Result<KelpValue> {
         KELP_ASSIGN_OR_RETURN(KelpValue v, s.get_deep_value());
         return v.as_map().at("r");
       },
       false},
      {"one container", [](DocState& s, ContainerIdx root) { return s.get_container_deep_value(root); }, false},
      {"with ids", [](DocState& s, ContainerIdx root) { return s.get_container_deep_value_with_id(root); }, true},
  };
  for (const Read& r : reads) {
    Fixture f;
    ASSERT_TRUE(f.state.store().inner().decode(test::image_of(chain_records(kLinks, true))).ok()) << r.name;
    auto v = r.read(f.state, f.arena.register_container(root_map("r")));
    ASSERT_TRUE(v.ok()) << r.name << ": " << v.error().to_string();
    KelpValue node = *v;
    // Walks 65 maps: "r" at i = 0, then the 64 links, of which the last holds the leaf. Following
    // one key is enough, as the other is compared at each step.
    for (int i = 0; i <= kLinks; ++i) {
      // The form with ids wraps each container as "cid" and "value", so the entries sit one level
      // further in.
      const KelpValue& map = r.with_id ? node.as_map().at("value") : node;
      if (i == kLinks) {
        EXPECT_EQ(map, json(R"({"v": "leaf"})")) << r.name;
        break;
      }
      ASSERT_TRUE(map.get_by_key("b")) << r.name << " " << i;
      ASSERT_EQ(map.as_map().at("a"), map.as_map().at("b")) << r.name << " " << i;
      node = map.as_map().at("a");
    }
  }
}

// Nesting is followed to 512 containers, the root's level included; deeper
// is an error of every deep read, as a cycle is.
TEST(DocStateTest, DeepReadsStopAtTheNestingBound) {
  // The root is one of the levels, so 512 levels need a chain of 511 links. That still reads,
  // while one link more has to fail in each of the three reads. The plain chain will do here,
  // since only the nesting counts.
  for (int levels : {512, 513}) {
    for (int read = 0; read < 3; ++read) {
      Fixture f;
      ASSERT_TRUE(f.state.store().inner().decode(test::image_of(chain_records(levels - 1, false))).ok());
      ContainerIdx root = f.arena.register_container(root_map("r"));
      Result<KelpValue> v = read == 0   ? f.state.get_deep_value()
                            : read == 1 ? f.state.get_container_deep_value(root)
                                        : f.state.get_container_deep_value_with_id(root);
      // The bound is taken from the class, so the two level counts must be adapted if it changes;
      // otherwise both could fall on the same side.
      ASSERT_EQ(v.ok(), levels <= static_cast<int>(DocState::kMaxContainerDepth)) << levels << " " << read;
      if (!v.ok()) {
        EXPECT_EQ(v.error().kind(), KelpError::Kind::DecodeError) << levels << " " << read;
      }
    }
  }
}

// Counts what a scan hands over.
struct CountingVisitor : ContainerValueVisitor {
  int containers = 0, entries = 0, ends = 0;
  // The comma expression counts the call and then returns true whichever container it is, so the
  // visitor itself turns none down.
  bool begin(const ContainerID&) override { return ++containers, true; }
  void entry(std::string_view, const ValueView&) override { ++entries; }
  void end() override { ++ends; }
};

TEST(DocStateTest, ScanAndDeepValueRefuseRecordsThatDoNotDecode) {
  // A map record whose value part stops short, and a key that names no
  // container: a crafted image, refused with an error rather than a stop.
  ContainerID a = normal_map(7, 10);
  Bytes whole = map_record(2, root_map("r"), {{"title", text("a long enough title")}});
  // The cut has to fall in the value part. The header takes 7 bytes here (kind, depth, flag, and
  // four for the parent "r"), and a shorter title could let the cut reach it, which is what the
  // second case is for.
  std::vector<uint8_t> cut(whole.view().begin(), whole.view().end() - 30);  // into the title
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, Bytes>> pairs;
  };
  // In the first case the root is intact and just its child is cut, so the error has to come up
  // through a parent that decodes well.
  const Case cases[] = {
      {"value part cut short",
       {{Bytes(root_map("r").to_bytes()), map_record(1, std::nullopt, {{"x", cv(a)}})},
        {Bytes(a.to_bytes()), Bytes(std::vector<uint8_t>(cut))}}},
      {"header cut short", {{Bytes(a.to_bytes()), Bytes(std::vector<uint8_t>{0})}}},
      {"key that is no container id", {{Bytes::from_str("zz"), map_record(1, std::nullopt, {})}}},
  };
  for (const Case& c : cases) {
    KvWrapper kv;
    // Pairs are set directly in the table, which allows a key such as "zz" that could not be made
    // from a ContainerID.
    for (const auto& [k, v] : c.pairs) kv.set(k, v);
    Fixture f;
    // Loading the image succeeds, as the records and keys are not decoded at this point. The
    // errors must therefore come from the reads below.
    ASSERT_TRUE(f.state.store().inner().decode(kv.export_all()).ok()) << c.name;
    CountingVisitor counting;
    auto scanned = f.state.scan_container_values(counting);
    ASSERT_FALSE(scanned.ok()) << c.name;
    EXPECT_EQ(scanned.error().kind(), KelpError::Kind::DecodeError) << c.name;
    // An error in the middle of a container must not leave a begin without its end, or a visitor
    // that tracks nesting would be left off balance.
    EXPECT_EQ(counting.containers, counting.ends) << c.name;
    auto deep = f.state.get_deep_value();
    ASSERT_FALSE(deep.ok()) << c.name;
    EXPECT_EQ(deep.error().kind(), KelpError::Kind::DecodeError) << c.name;
  }
}

TEST(DocStateTest, FlushReusesRecordsAndWritesOnlyChanges) {
  Fixture f;
  auto records = task_records();
  InnerStore& inner = f.state.store().inner();
  ASSERT_TRUE(inner.decode(test::image_of(records)).ok());
  auto input = table_entries(inner);
  ASSERT_EQ(input.size(), records.size());
  // Decodes the values before the flush. Reading must not mark a container as changed, or the
  // count below would go up.
  ASSERT_TRUE(f.state.get_deep_value().ok());

  size_t base = memory_writes(inner);
  inner.flush_to_kv();
  EXPECT_EQ(memory_writes(inner), base);  // every record reused
  EXPECT_EQ(table_entries(inner), input);

  ContainerIdx task = f.arena.register_container(normal_map(7, 0));
  // Asking for access to change is enough to mark the container as changed, even though nothing is
  // modified. That makes one write, and the new record must equal the old bytes.
  ASSERT_TRUE(f.state.store().get_container_mut(task).ok());
  inner.flush_to_kv();
  EXPECT_EQ(memory_writes(inner), base + 1);  // exactly the one pair
  inner.flush_to_kv();
  EXPECT_EQ(memory_writes(inner), base + 1);  // nothing changed since
  EXPECT_EQ(table_entries(inner), input);     // same bytes re-encoded
}

TEST(DocStateTest, ValueByPath) {
  Fixture f;
  ASSERT_TRUE(f.state.store().inner().decode(test::image_of(task_records())).ok());
  ASSERT_TRUE(f.state.get_value().ok());  // registers the stored roots
  struct Case {
    const char* name;
    std::vector<Index> path;
    std::optional<KelpValue> expected;
  };
  auto k = [](const char* s) { return Index::key(s); };
  // A path that leads nowhere gives an empty optional and not an error, whether a key is missing,
  // a step has the wrong kind or a plain value stands in the middle. A path that ends on a
  // container gives the reference to it, not its contents: "tasks" alone yields the container id.
  const Case cases[] = {
      {"empty path", {}, std::nullopt},
      {"first step not a key", {Index::seq(0)}, std::nullopt},
      {"unknown root", {k("nope")}, std::nullopt},
      {"root alone", {k("tasks")}, cv(root_map("tasks"))},
      {"task field", {k("tasks"), k("T1"), k("title")}, text("Write")},
      {"child container", {k("tasks"), k("T1"), k("labels")}, cv(normal_map(7, 1))},
      {"grandchild entry", {k("tasks"), k("T1"), k("labels"), k("bug")}, KelpValue::from_bool(true)},
      {"missing key", {k("tasks"), k("T2"), k("title")}, std::nullopt},
      {"plain value in the middle", {k("tasks"), k("T1"), k("title"), k("x")}, std::nullopt},
      {"sequence step into a map", {k("tasks"), Index::seq(0)}, std::nullopt},
      {"child without stored state", {k("tasks"), k("T1"), k("blockers"), k("x")}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = f.state.get_value_by_path(c.path);
    // Success is required in each case, including those that find nothing.
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_EQ(*v, c.expected) << c.name;
  }
}

TEST(DocStateTest, PathsOfContainers) {
  Fixture f;
  ASSERT_TRUE(f.state.store().inner().decode(test::image_of(task_records())).ok());
  ASSERT_TRUE(f.state.get_deep_value().ok());
  auto p = f.state.get_path(f.arena.register_container(normal_map(7, 1)));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(*p);
  // The path runs from the root down to and including the container asked for. Each step holds the
  // key under which the parent keeps it, and the root is listed under its name.
  ContainerPath expected{{root_map("tasks"), Index::key("tasks")},
                         {normal_map(7, 0), Index::key("T1")},
                         {normal_map(7, 1), Index::key("labels")}};
  EXPECT_EQ(**p, expected);
}

// Builds a local map op; nullopt deletes the key. The counter in the op is fixed at 0, and the id
// of the write is given by the IdFull passed to apply_local_op, in the order peer, lamport,
// counter.
Op map_set(ContainerIdx c, const char* key, std::optional<KelpValue> v) {
  return Op(0, c, OpContent(MapOpContent{key, std::move(v)}));
}

TEST(DocStateTest, CanImportSnapshot) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    const char* error;  // nullptr: allowed
  };
  // A registered handle alone is not content, so it does not block an import. An open transaction
  // blocks it even without edits, with an error of its own, while both an edit and a loaded image
  // count as content.
  const Case cases[] = {
      {"fresh", [](Fixture&) {}, nullptr},
      {"registered containers only", [](Fixture& f) { f.arena.register_container(root_map("tasks")); }, nullptr},
      {"in a transaction, even empty", [](Fixture& f) { f.state.start_txn(); }, "State is in txn"},
      {"after a local edit",
       [](Fixture& f) {
         ASSERT_TRUE(
             f.state.apply_local_op(map_set(f.arena.register_container(root_map("m")), "a", text("x")), IdFull{7, 0, 0})
                 .ok());
       },
       "State is not empty, cannot import snapshot directly"},
      {"after an image",
       [](Fixture& f) { ASSERT_TRUE(f.state.store().inner().decode(test::image_of(task_records())).ok()); },
       "State is not empty, cannot import snapshot directly"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.setup(f);
    auto r = f.state.can_import_snapshot();
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// Edits alternating between two texts, then a map, all go into the set of
// containers changed in the transaction; once it is cleared, a text edited
// again goes back in.
TEST(DocStateTest, ChangedInTxnKeepsEveryEditedContainer) {
  Fixture f;
  ContainerIdx a = f.arena.register_container(ContainerID::new_root(InternalString("a"), ContainerType::Text));
  ContainerIdx b = f.arena.register_container(ContainerID::new_root(InternalString("b"), ContainerType::Text));
  ContainerIdx m = f.arena.register_container(root_map("m"));
  AppendOnlyBytes buf;
  Counter c = 0;
  // Inserts one "x" at `pos` and advances the counter, so that each edit gets an id of its own.
  // The seven calls below use 0 to 6, which keeps them clear of the 9 used for the map edit.
  auto type = [&](ContainerIdx t, uint32_t pos) {
    Op op(c, t, OpContent(StoredListOp(StoredListOp::InsertText{buf.push_slice("x"), 0, 1, pos})));
    ASSERT_TRUE(f.state.apply_local_op(op, IdFull{7, static_cast<Lamport>(c), c}).ok());
    ++c;
  };
  using Set = std::unordered_set<ContainerIdx, ContainerIdxHash>;
  f.state.start_txn();
  // Two edits in a row of one text add it once.
  type(a, 0);
  type(a, 1);
  EXPECT_EQ(f.state.changed_in_txn(), (Set{a}));
  type(b, 0);
  // Going back to `a` after `b` must neither lose `b` nor add `a` a second time.
  type(a, 2);
  ASSERT_TRUE(f.state.apply_local_op(map_set(m, "k", text("v")), IdFull{7, 9, 9}).ok());
  EXPECT_EQ(f.state.changed_in_txn(), (Set{a, b, m}));
  f.state.clear_changed_in_txn();
  type(b, 1);
  type(a, 3);
  EXPECT_EQ(f.state.changed_in_txn(), (Set{a, b}));
  f.state.clear_changed_in_txn();
  // `a` was the last text edited before the set was cleared and is the first one edited after it.
  // A shortcut that skips an edit to the same container as last time would leave it out here
  // unless clearing resets it too.
  type(a, 4);
  EXPECT_EQ(f.state.changed_in_txn(), (Set{a}));
}

TEST(DocStateTest, DeletedVerdictsFollowChanges) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("tasks"));
  ContainerID child = normal_map(7, 0);
  // Writing the container value also links the child to the root, so the child needs no set_parent
  // call before its verdict is asked.
  ASSERT_TRUE(f.state.apply_local_op(map_set(root, "T1", cv(child)), IdFull{7, 0, 0}).ok());
  ContainerIdx c = f.arena.register_container(child);
  // Each verdict asked twice: the second comes from the memo of the last
  // live container, which every change must drop.
  for (int look = 0; look < 2; ++look) {
    EXPECT_FALSE(f.state.is_deleted(root));
    EXPECT_FALSE(f.state.is_deleted(c));
  }
  EXPECT_TRUE(f.state.is_container_reachable(child));

  ASSERT_TRUE(f.state.apply_local_op(map_set(root, "T1", std::nullopt), IdFull{7, 1, 1}).ok());
  // The verdict was "alive" just before, so an answer kept from the earlier look would be wrong
  // here.
  EXPECT_TRUE(f.state.is_deleted(c));
  EXPECT_FALSE(f.state.is_container_reachable(child));

  // Putting the child back revives it; the memo must not keep "deleted".
  ASSERT_TRUE(f.state.apply_local_op(map_set(root, "T1", cv(child)), IdFull{7, 2, 2}).ok());
  EXPECT_FALSE(f.state.is_deleted(c));
  EXPECT_FALSE(f.state.is_deleted(c));
  // Deletes it a second time, now after the revived child has been looked up twice, so that the
  // memo holds it when the change comes.
  ASSERT_TRUE(f.state.apply_local_op(map_set(root, "T1", std::nullopt), IdFull{7, 3, 3}).ok());
  EXPECT_TRUE(f.state.is_deleted(c));
  EXPECT_TRUE(f.state.is_deleted(c));
}

TEST(DocStateTest, UnknownKinds) {
  Fixture f;
  // Kind 20 shares its handle bits with kind 4; the record keeps 20.
  ContainerID u20 = ContainerID::new_normal(ID{7, 5}, ContainerType::unknown(20));
  ContainerIdx root = f.arena.register_container(root_map("m"));
  // Setting the value names the child but creates no state for it, which is what the next reads
  // are about.
  ASSERT_TRUE(f.state.apply_local_op(map_set(root, "u", cv(u20)), IdFull{7, 0, 0}).ok());
  // 20 is 0b10100 and 4 is 0b00100, which agree in the low four bits. The handle is therefore not
  // enough to tell the kind.
  ContainerIdx u = f.arena.register_container(u20);
  // No stored state: reads as Null rather than stopping.
  auto v = f.state.get_container_deep_value(u);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_null());
  EXPECT_EQ(*f.state.get_deep_value(), json(R"({"m": {"u": null}})"));

  // Creates the state, so that the image has a record to carry the kind.
  ASSERT_TRUE(f.state.store().get_or_create_mut(u).ok());
  Bytes image = f.state.store().inner().encode();
  Fixture g;
  ASSERT_TRUE(g.state.store().inner().decode(image).ok());
  ASSERT_TRUE(g.state.store().load_all().ok());
  // The handle comes from a new arena, and the kind checked below is the one kept by the decoded
  // record.
  auto w = g.state.store().inner().get_mut(g.arena.register_container(u20));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->kind(), ContainerType::unknown(20));
}

TEST(DocStateTest, ClearedDeletedRootLeavesTheSnapshot) {
  Fixture f;
  ContainerID gone = root_map("gone");
  ASSERT_TRUE(
      f.state.store().inner().decode(test::image_of({{gone, map_record(1, std::nullopt, {{"a", text("x")}})}})).ok());
  ContainerIdx idx = f.arena.register_container(gone);
  auto s = f.state.store().get_container_mut(idx);
  ASSERT_TRUE(s.ok() && *s);
  (*(*s)->as_map())->apply_update("a", std::nullopt, MapApplyRule::Overwrite, true);  // a checkout empties it
  // The root now has an empty state and is listed as deleted. The flush must take out the pair
  // that came with the image, not merely skip writing a new one.
  f.config.deleted_root_containers->ids.insert(gone);
  f.state.store().inner().flush_to_kv();
  EXPECT_FALSE(f.state.store().inner().kv().get(Bytes(gone.to_bytes()).view()));
  // The deep value leaves the root out as well, instead of showing it as an empty map.
  EXPECT_EQ(*f.state.get_deep_value(), json("{}"));
}

TEST(DocStateTest, CyclicParentLinksEndEveryWalk) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("r"));
  ContainerID a = normal_map(7, 0);
  ASSERT_TRUE(f.state.apply_local_op(map_set(root, "a", cv(a)), IdFull{7, 0, 0}).ok());
  ContainerIdx ai = f.arena.register_container(a);
  // Crafted: `a` holds itself and the root.
  ASSERT_TRUE(f.state.apply_local_op(map_set(ai, "self", cv(a)), IdFull{7, 1, 1}).ok());
  // With this edit the root is also held from below, so going down from it leads back to it by two
  // ways: "a" then "up", or round "self".
  ASSERT_TRUE(f.state.apply_local_op(map_set(ai, "up", cv(root_map("r"))), IdFull{7, 2, 2}).ok());

  auto deep = f.state.get_deep_value();
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind(), KelpError::Kind::DecodeError);
  auto alive = f.state.collect_alive_containers();
  ASSERT_TRUE(alive.ok());
  // The root and `a`, each once: collecting skips what it has already seen, whereas the deep read
  // has to fail since a cycle has no finite value.
  EXPECT_EQ(alive->size(), 2u);
  EXPECT_TRUE(f.state.is_deleted(ai));  // its own parent: never reaches the root
  // Walking up from `a` meets `a` again, so there is no path, and the call still succeeds with an
  // empty optional.
  EXPECT_FALSE(*f.state.get_path(ai));
  EXPECT_FALSE(f.state.is_container_reachable(a));
}

TEST(DocStateTest, DiffsApplyParentsFirst) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("tasks"));
  ContainerIdx task = f.arena.register_container(normal_map(7, 0));
  ContainerIdx labels = f.arena.register_container(normal_map(7, 1));
  ContainerIdx dangling = f.arena.register_container(normal_map(9, 9));
  // Handles are registered without any map values, so the links must be set by hand to give `task`
  // and `labels` their depths 2 and 3. `dangling` gets none.
  f.arena.set_parent(task, root);
  f.arena.set_parent(labels, task);
  std::vector<ContainerIdx> batch{labels, dangling, task, root};
  // The result holds positions in the batch and not handles: root is at 3, task at 2, labels at 0.
  // Position 1, the dangling container, has no depth and is left out.
  EXPECT_EQ(f.state.apply_order(batch), (std::vector<size_t>{3, 2, 0}));

  // The map diffs are applied between begin_apply_diff and end_apply_diff, and the latter sets the
  // new frontiers.
  f.state.begin_apply_diff();
  using Updated = std::vector<std::pair<InternalString, std::optional<MapValue>>>;
  // Parents go first, so when `labels` gets its entry, the maps that lead to it are already in
  // place. None of the containers ends up deleted.
  for (size_t i : f.state.apply_order(batch)) {
    ContainerIdx c = batch[i];
    Updated u;
    if (c == root) u.emplace_back("T1", MapValue{cv(normal_map(7, 0)), 1, 7});
    if (c == task) u.emplace_back("labels", MapValue{cv(normal_map(7, 1)), 2, 7});
    if (c == labels) u.emplace_back("bug", MapValue{KelpValue::from_bool(true), 3, 7});
    ASSERT_TRUE(f.state.apply_map_diff(c, u, MapApplyRule::LastWriterWins, false).ok());
  }
  f.state.end_apply_diff(Frontiers(ID{7, 3}));
  EXPECT_EQ(*f.state.get_deep_value(), json(R"({"tasks": {"T1": {"labels": {"bug": true}}}})"));
  EXPECT_EQ(f.state.frontiers(), Frontiers(ID{7, 3}));
  EXPECT_FALSE(f.state.is_deleted(labels));
}

TEST(DocStateTest, ForkReadsTheSameValuesOverANewArena) {
  Fixture f;
  ASSERT_TRUE(f.state.store().inner().decode(test::image_of(task_records())).ok());
  ContainerIdx task = f.arena.register_container(normal_map(7, 0));
  // An edit made after loading, so that a fork which took over only the loaded records would show
  // the old title "Write".
  ASSERT_TRUE(f.state.apply_local_op(map_set(task, "title", text("Edited")), IdFull{7, 5, 5}).ok());
  SharedArena other;
  auto fork = f.state.fork_with_new_peer_id(other, StateConfig{});
  // Each side is read through its own arena; the values have to agree although the handles may
  // differ.
  EXPECT_EQ(*fork->get_deep_value(), *f.state.get_deep_value());
  EXPECT_FALSE(fork->arena().same_arena(f.arena));
}

TEST(DocStateTest, DeepValueWithIds) {
  Fixture f;
  // The expected text holds the handle indexes, so the order of registration matters: "tasks" is
  // 0, "gone" is 1, the task 2 and its labels 3. Registering another container in between would
  // change the "idx" numbers.
  ContainerIdx tasks = f.arena.register_container(root_map("tasks"));
  ContainerIdx empty_root = f.arena.register_container(root_map("gone"));
  // An empty root needs a state to be listed at all. It must show up with an empty "value" despite
  // the hide setting below.
  ASSERT_TRUE(f.state.store().get_or_create_mut(empty_root).ok());
  f.config.hide_empty_root_containers->store(true);  // not read by the with-id form
  ASSERT_TRUE(f.state.apply_local_op(map_set(tasks, "T1", cv(normal_map(7, 0))), IdFull{7, 0, 0}).ok());
  ContainerIdx task = f.arena.register_container(normal_map(7, 0));
  ASSERT_TRUE(f.state.apply_local_op(map_set(task, "title", text("Write")), IdFull{7, 1, 1}).ok());
  // Names the child without giving it a state. That is why "labels" reads as a bare {} below, with
  // no "cid" around it.
  ASSERT_TRUE(f.state.apply_local_op(map_set(task, "labels", cv(normal_map(7, 2))), IdFull{7, 2, 2}).ok());
  ContainerIdx labels = f.arena.register_container(normal_map(7, 2));
  auto v = f.state.get_deep_value_with_id();
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  KelpValue expected = json(R"({
    "tasks": {"cid": "idx:0, id:cid:root-tasks:Map",
              "value": {"T1": {"cid": "idx:2, id:cid:0@7:Map",
                               "value": {"title": "Write", "labels": {}}}}},
    "gone": {"cid": "idx:1, id:cid:root-gone:Map", "value": {}}})");
  EXPECT_EQ(*v, expected) << v->debug_string();
  EXPECT_EQ(task.to_index(), 2u);
  EXPECT_EQ(labels.to_index(), 3u);
  // A child without stored state reads as its plain empty value.
  EXPECT_EQ(*f.state.get_container_deep_value_with_id(labels), json("{}"));
}

TEST(DocStateTest, SameStatesPassTheCheck) {
  Fixture a, b;
  ASSERT_TRUE(a.state.store().inner().decode(test::image_of(task_records())).ok());
  ASSERT_TRUE(b.state.store().inner().decode(test::image_of(task_records())).ok());
  // Makes `b` decode its values before the check while `a` still has its records untouched.
  ASSERT_TRUE(b.state.get_deep_value().ok());  // different decode paths, same values
  // Empty states on one side only do not count.
  ASSERT_TRUE(b.state.store().get_or_create_mut(b.arena.register_container(root_map("empty"))).ok());
  // `b` has one container more than `a`, but it is empty, so the states are still the same.
  EXPECT_TRUE(a.state.check_is_the_same(b.state).ok());
}

// Gives `f` a state of the unknown kind 20, held by root map "m".
void add_unknown_state(Fixture& f) {
  ContainerID u20 = ContainerID::new_normal(ID{7, 5}, ContainerType::unknown(20));
  ContainerIdx root = f.arena.register_container(root_map("m"));
  ASSERT_TRUE(f.state.apply_local_op(map_set(root, "u", cv(u20)), IdFull{7, 0, 0}).ok());
  // The op above only names the child; its state has to be created separately. An ASSERT that
  // fails here ends this helper, not the calling test.
  ASSERT_TRUE(f.state.store().get_or_create_mut(f.arena.register_container(u20)).ok());
}

TEST(DocStateTest, UnknownStatesCompareAsNull) {
  Fixture a, b;
  add_unknown_state(a);
  add_unknown_state(b);
  // The unknown state is compared by its value, which is Null on both sides.
  EXPECT_TRUE(a.state.check_is_the_same(b.state).ok());
}

TEST(DocStateDeathTest, AnUnknownStateOnOneSideOnlyStopsTheCheck) {
  // `a` stays without any state while `b` has the map and the unknown container, so the surplus is
  // on the other side.
  Fixture a, b;
  add_unknown_state(b);
  EXPECT_DEATH((void)a.state.check_is_the_same(b.state), "other has more states");
}

// Loads the same image on both sides, changes the second and compares. It is called inside
// EXPECT_DEATH, so the fixtures live in the child process. The result is cast away because the
// check has to stop the process before it could return one.
void check_after(const std::function<void(Fixture&)>& change_other) {
  Fixture a, b;
  ASSERT_TRUE(a.state.store().inner().decode(test::image_of(task_records())).ok());
  ASSERT_TRUE(b.state.store().inner().decode(test::image_of(task_records())).ok());
  change_other(b);
  (void)a.state.check_is_the_same(b.state);
}

TEST(DocStateDeathTest, DifferentStatesStopTheCheck) {
  // The same container holds different values, true against "no". The brackets are escaped since
  // the expected text is a regular expression.
  EXPECT_DEATH(check_after([](Fixture& b) {
                 ContainerIdx labels = b.arena.register_container(normal_map(7, 1));
                 ASSERT_TRUE(b.state.apply_local_op(map_set(labels, "bug", text("no")), IdFull{7, 9, 9}).ok());
               }),
               "\\[self!=other\\] id: cid:1@7:Map, path: Some");
  // The new root has an entry, so it counts as a state the first side lacks; an empty one would
  // have been ignored, as in SameStatesPassTheCheck.
  EXPECT_DEATH(check_after([](Fixture& b) {
                 ContainerIdx extra = b.arena.register_container(root_map("extra"));
                 ASSERT_TRUE(b.state.apply_local_op(map_set(extra, "k", text("v")), IdFull{7, 9, 9}).ok());
               }),
               "other has more states");
  // Deleting "bug" leaves the labels map without entries. Empty states are not counted, so the
  // container is reported as missing on the other side and not as having a different value.
  EXPECT_DEATH(check_after([](Fixture& b) {
                 ContainerIdx labels = b.arena.register_container(normal_map(7, 1));
                 ASSERT_TRUE(b.state.apply_local_op(map_set(labels, "bug", std::nullopt), IdFull{7, 9, 9}).ok());
               }),
               "id: cid:1@7:Map, path: .* is missing");
  // An unknown container held on one side only is a difference, with
  // value Null.
  EXPECT_DEATH(
      check_after([](Fixture& b) {
        ContainerIdx idx = b.arena.register_container(ContainerID::new_normal(ID{7, 5}, ContainerType::unknown(9)));
        // Links the container to "tasks" without writing a value there, so the "tasks" map stays
        // equal on both sides and the unknown state is the one difference.
        b.arena.set_parent(idx, b.arena.register_container(root_map("tasks")));
        ASSERT_TRUE(b.state.store().get_or_create_mut(idx).ok());
      }),
      "other has more states");
}

TEST(DocStateTest, SnapshotStateImportRecordsEveryContainer) {
  for (bool recording : {false, true}) {
    Fixture f;
    // The op log has to share the arena with the state, since both refer to containers by its
    // handles.
    OpLog oplog(f.arena);
    ASSERT_TRUE(f.state.store().inner().decode(test::image_of(task_records())).ok());
    if (recording) f.state.start_recording();
    // The list of containers to compute from the op log is empty here, as the image brings a
    // record for each of them.
    ASSERT_TRUE(import_snapshot_state(f.state, Frontiers(ID{7, 3}), oplog, {}, true, InternalString("load")).ok());
    EXPECT_EQ(f.state.frontiers(), Frontiers(ID{7, 3}));
    // Parents come from the states, so every child is placed.
    EXPECT_EQ(f.arena.get_parent(f.arena.register_container(normal_map(7, 3))),
              f.arena.register_container(normal_map(7, 0)));
    std::vector<DocEvent> events = f.state.take_events();
    // Without recording the states are still loaded and placed, but there is nothing to take.
    if (!recording) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].origin, InternalString("load"));
    EXPECT_EQ(events[0].to_version, Frontiers(ID{7, 3}));
    std::vector<ContainerID> ids;
    for (const TargetDiff& t : events[0].container_diffs) ids.push_back(t.id);
    // Roots first, then by depth and counter; the empty "blockers" map has nothing to report.
    ASSERT_EQ(ids.size(), 5u);
    // The roots "meta" and "tasks" fill places 0 and 1. Of the six containers in the image,
    // counter 2 ("blockers") is skipped, which leaves five.
    EXPECT_EQ(ids[2], normal_map(7, 0));
    EXPECT_EQ(ids[3], normal_map(7, 1));
    EXPECT_EQ(ids[4], normal_map(7, 3));
  }
}

// Containers the image does not carry get their state from the op log.
TEST(DocStateTest, SnapshotStateImportComputesMissingStates) {
  Fixture f;
  OpLog oplog(f.arena);
  ContainerIdx r = f.arena.register_container(root_map("r"));
  // An unknown kind is listed as missing too: the import has to get past it without an error.
  ContainerIdx odd = f.arena.register_container(ContainerID::new_root("u", ContainerType::unknown(9)));
  // The change is by peer 7 from counter 0, and the import below goes up to counter 2, so the
  // whole history of "r" is in the op log.
  oplog.insert_new_change(map_change(r, ID{7, 0}, 0, Frontiers(), 3), false);
  ASSERT_TRUE(f.state.store().inner().decode(test::image_of(task_records())).ok());
  ASSERT_TRUE(import_snapshot_state(f.state, Frontiers(ID{7, 2}), oplog, {r, odd}, false, InternalString()).ok());
  auto v = f.state.get_deep_value();
  ASSERT_TRUE(v.ok());
  // The image has no record for "r", so this value can come only from the op log, as it stands at
  // version 2@7.
  EXPECT_EQ(v->as_map().at("r"), json(R"({"k": 2})"));
  EXPECT_EQ(f.state.frontiers(), Frontiers(ID{7, 2}));
}

}  // namespace
}  // namespace kelp
