/*
 * Tests the arena that gives container ids compact handles, records their parents and depths, and
 * stores values and text. Registration comes first: a handle joins the container's kind with its
 * place in registration order, and links and depths are then asked for through it. Parents are set
 * directly, noted by id, or supplied by an installed resolver when a link is missing. Values and
 * text are append-only, and an append returns the range it filled, which later reads use. Each
 * test builds its own arenas, so the expected indices start from zero.
 */
#include "kelp/internal/arena/shared_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelp {
namespace {

ContainerID root(const char* name, ContainerType t = ContainerType::Map) { return ContainerID::new_root(name, t); }
ContainerID normal(uint64_t peer, int32_t counter, ContainerType t) {
  return ContainerID::new_normal(ID{peer, counter}, t);
}

TEST(SharedArena, HandlesCarryKindAndIndex) {
  SharedArena arena;
  // The raw handle keeps the index in its low 27 bits and the kind above them. List is kind 1, so
  // with index 1 it gives 0x08000001; MovableList is kind 4, so with index 5 it gives 0x20000005.
  // Unknown kinds also set the top bit: Unknown(3) at index 3 is 0x80000000 + 0x18000000 + 3 =
  // 0x98000003.
  struct Case {
    ContainerID id;
    uint32_t raw;
    const char* text;
  } cases[] = {
      {root("tasks"), 0x00000000, "ContainerIdx(Map 0)"},
      {normal(1, 0, ContainerType::List), 0x08000001, "ContainerIdx(List 1)"},
      {normal(1, 1, ContainerType::Text), 0x10000002, "ContainerIdx(Text 2)"},
      {normal(1, 2, ContainerType::unknown(3)), 0x98000003, "ContainerIdx(Unknown(3) 3)"},
      {normal(1, 3, ContainerType::Tree), 0x18000004, "ContainerIdx(Tree 4)"},
      {normal(1, 4, ContainerType::MovableList), 0x20000005, "ContainerIdx(MovableList 5)"},
  };
  // The indices follow registration order, so the cases must stay in the order of their raw
  // values.
  for (const auto& c : cases) {
    ContainerIdx idx = arena.register_container(c.id);
    EXPECT_EQ(idx.raw, c.raw) << c.text;
    EXPECT_EQ(idx.to_string(), c.text);
    EXPECT_EQ(arena.register_container(c.id), idx) << "registering twice";
    EXPECT_EQ(arena.idx_to_id(idx), c.id);
    EXPECT_EQ(arena.id_to_idx(c.id), idx);
  }
  EXPECT_EQ(arena.container_count(), 6u);
  // Six containers take indices 0 to 5, which makes 6 the first one without an entry.
  EXPECT_FALSE(arena.idx_to_id(ContainerIdx{6}).has_value());
  EXPECT_FALSE(arena.id_to_idx(root("other")).has_value());
  // Unknown kinds keep only their low four bits.
  EXPECT_EQ(ContainerIdx::from_index_and_type(0, ContainerType::unknown(19)).raw,
            ContainerIdx::from_index_and_type(0, ContainerType::unknown(3)).raw);
  // Registered containers don't count towards is_empty: six are present and it still holds. Stored
  // values do, as the value test shows.
  EXPECT_TRUE(arena.is_empty());
}

TEST(SharedArena, ParentsAndDepths) {
  SharedArena arena;
  ContainerIdx r = arena.register_container(root("tasks"));
  ContainerIdx child = arena.register_container(normal(1, 0, ContainerType::Map));
  ContainerIdx grandchild = arena.register_container(normal(1, 1, ContainerType::List));
  // Depth counts the container itself, so a root has depth 1 without any link. A normal container
  // has none until a chain of links leads to a root.
  EXPECT_EQ(arena.get_depth(r), 1);
  EXPECT_FALSE(arena.get_parent(r).has_value());
  EXPECT_FALSE(arena.get_depth(child).has_value());
  arena.set_parent(child, r);
  arena.set_parent(grandchild, child);
  EXPECT_EQ(arena.get_depth(child), 2);
  EXPECT_EQ(arena.get_depth(grandchild), 3);
  EXPECT_EQ(arena.get_parent(grandchild), child);
  std::vector<ContainerIdx> seen;
  arena.for_each_ancestor(grandchild, [&](ContainerIdx i) { seen.push_back(i); });
  // The walk starts with the container it was given, not with its parent.
  EXPECT_EQ(seen, (std::vector<ContainerIdx>{grandchild, child, r}));
  // A parent of unknown depth makes the child's depth unknown again.
  ContainerIdx loose = arena.register_container(normal(2, 0, ContainerType::Map));
  arena.set_parent(grandchild, loose);
  EXPECT_FALSE(arena.get_depth(grandchild).has_value());
  auto parents = arena.parents_by_index();
  // The list is in registration order: the root, the child, the grandchild, the loose container.
  // The grandchild's entry now names the loose one because the later set_parent replaced its first
  // link.
  ASSERT_EQ(parents.size(), 4u);
  EXPECT_FALSE(parents[0].has_value());
  EXPECT_EQ(parents[1], r);
  EXPECT_EQ(parents[2], loose);
  EXPECT_FALSE(parents[3].has_value());
  // A normal container whose link nobody can tell has no parent to give.
  EXPECT_FALSE(arena.get_parent(loose).has_value());
}

// register_child is register_container then set_parent, and tells a new
// id from a known one.
TEST(SharedArena, RegisterChildLinksAndTellsNewIds) {
  SharedArena arena;
  ContainerIdx r = arena.register_container(root("r"));
  ContainerIdx loose = arena.register_container(normal(2, 0, ContainerType::Map));
  ContainerIdx known = arena.register_container(normal(1, 1, ContainerType::List));
  struct Case {
    ContainerID child;
    ContainerIdx parent;
    bool fresh;
    std::optional<uint16_t> depth;
  };
  // The cases run in order on one arena. The second repeats the first and must report a known id;
  // the third links an id registered earlier without a parent; the fourth hangs below a container
  // of unknown depth, so its own depth is unknown as well.
  const Case cases[] = {
      {normal(1, 0, ContainerType::Map), r, true, 2},
      {normal(1, 0, ContainerType::Map), r, false, 2},
      {normal(1, 1, ContainerType::List), r, false, 2},
      {normal(1, 2, ContainerType::Map), loose, true, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The count is taken before the call because only a new id may raise it.
    const size_t before = arena.container_count();
    auto [idx, fresh] = arena.register_child(c.child, c.parent);
    EXPECT_EQ(fresh, c.fresh) << i;
    EXPECT_EQ(arena.container_count(), before + (c.fresh ? 1 : 0)) << i;
    EXPECT_EQ(arena.id_to_idx(c.child), idx) << i;
    EXPECT_EQ(arena.idx_to_id(idx), c.child) << i;
    EXPECT_EQ(arena.get_parent(idx), c.parent) << i;
    EXPECT_EQ(arena.get_depth(idx), c.depth) << i;
  }
  // Linking an id that was already registered must leave its handle as it was.
  EXPECT_EQ(arena.id_to_idx(normal(1, 1, ContainerType::List)), known);
}

TEST(SharedArena, ResolverFillsMissingLinks) {
  SharedArena arena;
  ContainerIdx child = arena.register_container(normal(1, 5, ContainerType::Map));
  ContainerIdx other = arena.register_container(normal(1, 6, ContainerType::Map));
  // The resolver answers with the parent's id, not a handle, so the arena has to register that
  // parent itself. It knows only counters 5 and 6.
  arena.install_parent_resolver([](ContainerID id) -> std::optional<ContainerID> {
    if (id.counter() == 5) return ContainerID::new_root("meta", ContainerType::Map);
    if (id.counter() == 6) return ContainerID::new_root("late", ContainerType::Map);
    return std::nullopt;
  });
  // The depth walk registers the parent but stores no link.
  EXPECT_EQ(arena.get_depth(other), 2);
  // Asking for the depth registered "late" as a root, which gave the depth of 1 + 1 = 2. The depth
  // is asked before any get_parent on this container, since get_parent would have stored the link
  // that must be absent below.
  EXPECT_TRUE(arena.id_to_idx(root("late")).has_value());
  auto parents = arena.parents_by_index();
  EXPECT_FALSE(parents[other.to_index()].has_value());
  // get_parent registers and links.
  auto p = arena.get_parent(child);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(arena.idx_to_id(*p), root("meta"));
  EXPECT_EQ(arena.parents_by_index()[child.to_index()], p);
  // The two roots are "late", registered by the depth query, and "meta", registered by get_parent.
  EXPECT_EQ(arena.root_containers().size(), 2u);
}

// Noting parents and asking depths for many containers at once does what
// doing it for one after the other does: the same depths, links and
// registrations (in the same order), resolver answers and cycles included.
TEST(SharedArena, BatchedParentsAndDepthsMatchOneByOne) {
  struct Arena {
    SharedArena arena;
    std::vector<ContainerIdx> idxs;
  };
  // Calling this twice gives two arenas with the same registrations, so that their handles and
  // parent lists can be compared directly.
  auto make = [] {
    Arena a;
    a.arena.install_parent_resolver([](ContainerID id) -> std::optional<ContainerID> {
      if (id.counter() == 20) return ContainerID::new_root("resolved", ContainerType::Map);
      if (id.counter() == 21) return ContainerID::new_normal(ID{1, 20}, ContainerType::Map);
      return std::nullopt;
    });
    a.idxs.push_back(a.arena.register_container(root("tasks")));
    // After the root at position 0, these counters take positions 1 to 9, which the depth checks
    // below rely on: want[2] is counter 1 and want[7] is counter 20. Counter 0 has no parent, and
    // neither a note nor the resolver supplies one.
    for (int32_t c : {0, 1, 2, 3, 4, 5, 20, 21, 30}) {
      a.idxs.push_back(a.arena.register_container(normal(1, c, ContainerType::Map)));
    }
    a.idxs.push_back(a.idxs[2]);  // asked twice
    return a;
  };
  // child -> parent as records name them: a chain below the root, a parent
  // not registered yet, a cycle (4 <-> 5), a child noted twice.
  const std::vector<std::pair<int32_t, ContainerID>> notes = {
      {1, root("tasks")},
      {2, normal(1, 1, ContainerType::Map)},
      {3, normal(9, 9, ContainerType::Map)},
      {4, normal(1, 5, ContainerType::Map)},
      {5, normal(1, 4, ContainerType::Map)},
      {2, normal(1, 0, ContainerType::Map)},
  };
  Arena one = make();
  Arena batch = make();
  auto idx_of = [](Arena& a, int32_t counter) { return *a.arena.id_to_idx(normal(1, counter, ContainerType::Map)); };
  std::vector<std::optional<uint16_t>> want;
  // The first note for a child wins. Counter 2 is noted below 1 and later below 0; had the second
  // note replaced the first, its depth would be unknown, as nothing links 0 to a root.
  for (const auto& [child, parent] : notes) one.arena.note_parent(idx_of(one, child), parent);
  for (ContainerIdx idx : one.idxs) want.push_back(one.arena.get_depth(idx));
  std::vector<std::pair<ContainerIdx, ContainerID>> batched;
  // Handles are looked up in the arena that will use them instead of being carried over from the
  // other one.
  for (const auto& [child, parent] : notes) batched.emplace_back(idx_of(batch, child), parent);
  batch.arena.note_parents(batched);
  std::vector<std::optional<uint16_t>> got = {7};  // replaced, not appended to
  batch.arena.get_depths(batch.idxs, got);

  // Comparing the two results alone would pass if both were wrong in the same way, so chosen
  // depths are also checked against fixed values below.
  EXPECT_EQ(got, want);
  EXPECT_EQ(want[2], 2);              // 1 below the root
  EXPECT_EQ(want[3], 3);              // 2 below 1: its second note came late
  EXPECT_FALSE(want[5].has_value());  // the cycle
  EXPECT_EQ(want[7], 2);              // resolved to a root
  // Counter 21 resolves to 20, which resolves to a root: 1 + 1 + 1 = 3.
  EXPECT_EQ(want[8], 3);              // resolved to the one above
  EXPECT_FALSE(want[9].has_value());  // nobody knows
  // Equal counts come first, as the loop below uses one arena's count to index both.
  ASSERT_EQ(batch.arena.container_count(), one.arena.container_count());
  for (uint32_t i = 0; i < one.arena.container_count(); ++i) {
    // The containers here are Maps, whose kind bits are zero, so a bare index is already the full
    // handle. Equal ids at equal indices show that both ways registered new parents in the same
    // order.
    EXPECT_EQ(batch.arena.idx_to_id(ContainerIdx{i}), one.arena.idx_to_id(ContainerIdx{i})) << i;
  }
  EXPECT_EQ(batch.arena.parents_by_index(), one.arena.parents_by_index());
  // Asked again, the depths now known come back the same.
  for (size_t i = 0; i < one.idxs.size(); ++i) EXPECT_EQ(batch.arena.get_depth(batch.idxs[i]), want[i]) << i;
}

TEST(SharedArena, ConcurrentRegistrationAgrees) {
  SharedArena arena;
  constexpr int kThreads = 4, kIds = 200;
  // The outer vector gets its full size before the threads start, so each thread writes only to
  // its own element and nothing is reallocated under another.
  std::vector<std::vector<ContainerIdx>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        // As 7 and 200 share no factor, i * 7 runs through every id once, and t * 13 only shifts
        // the starting point. The threads therefore register the same ids in different orders.
        int k = (i * 7 + t * 13) % kIds;  // each thread in its own order
        got[t].resize(kIds);
        got[t][k] = arena.register_container(normal(9, k, ContainerType::List));
      }
    });
  }
  // The results may be read only after the joins.
  for (auto& th : threads) th.join();
  // Which id gets which index depends on timing, so the threads are compared with each other and
  // not with fixed handles. A count of 200 shows that no id was registered twice.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_EQ(arena.container_count(), static_cast<size_t>(kIds));
  for (int k = 0; k < kIds; ++k) EXPECT_EQ(arena.idx_to_id(got[0][k]), normal(9, k, ContainerType::List));
}

TEST(SharedArena, DeepCopySharesTextOnly) {
  SharedArena arena;
  arena.register_container(root("tasks"));
  KelpValue v[] = {KelpValue::from_i64(1)};
  arena.alloc_values(v);
  SharedArena copy = arena.deep_copy();
  // Containers and values added to the copy must leave the original's counts at 1.
  copy.register_container(root("other"));
  copy.alloc_values(v);
  EXPECT_EQ(arena.container_count(), 1u);
  EXPECT_EQ(arena.values_len(), 1u);
  EXPECT_EQ(copy.values_len(), 2u);
  copy.alloc_str("shared");
  // Text is the exception: six characters appended through the copy also show up in the original's
  // length.
  EXPECT_EQ(arena.str_len_unicode(), 6u);
}

TEST(SharedArena, LogContainersListsBothTables) {
  SharedArena arena;
  EXPECT_TRUE(arena.log_containers().empty());
  arena.register_container(root("tasks"));
  arena.register_container(normal(1, 0, ContainerType::List));
  std::vector<std::string> lines = arena.log_containers();
  // Two containers are listed once for each of the two tables, which makes four lines.
  ASSERT_EQ(lines.size(), 4u);
  // The id-to-index table in its own order, then the registry in order.
  std::vector<std::string> by_id(lines.begin(), lines.begin() + 2);
  // The first table's order is not fixed, so its lines are sorted before the comparison. The
  // registry lines come in index order and are checked as they stand.
  std::sort(by_id.begin(), by_id.end());
  EXPECT_EQ(by_id, (std::vector<std::string>{"container cid:0@1:List ContainerIdx(List 1)",
                                             "container cid:root-tasks:Map ContainerIdx(Map 0)"}));
  EXPECT_EQ(lines[2], "container ContainerIdx(Map 0) cid:root-tasks:Map");
  EXPECT_EQ(lines[3], "container ContainerIdx(List 1) cid:0@1:List");
  EXPECT_EQ(arena.container_count(), 2u);
}

TEST(ValueArena, AppendsAndReads) {
  SharedArena arena;
  KelpValue vs[] = {KelpValue::from_i64(1), KelpValue::from_text("a")};
  // Ranges are half-open: the first two values fill 0 to 2 and the next two 2 to 4. Index 4 is
  // therefore past the end, and reading from 2 to 2 gives nothing.
  EXPECT_EQ(arena.alloc_values(vs), (std::pair<uint32_t, uint32_t>{0, 2}));
  EXPECT_EQ(arena.alloc_values(vs), (std::pair<uint32_t, uint32_t>{2, 4}));
  EXPECT_EQ(arena.get_value(3), KelpValue::from_text("a"));
  EXPECT_FALSE(arena.get_value(4).has_value());
  EXPECT_TRUE(arena.get_values(2, 2).empty());
  EXPECT_EQ(arena.get_values(1, 3).size(), 2u);
  EXPECT_FALSE(arena.is_empty());
}

TEST(TextArena, ChunksAndCheckpoints) {
  using CP = std::vector<StrCheckpoint>;
  // A checkpoint holds the bytes, UTF-16 units and characters up to its place, and one is added
  // once more than 128 bytes have passed since the last. Long ASCII text gets them at 129 and 258.
  // Four-byte characters can't be split, so 33 of them give 132 bytes and 66 units. Short appends
  // are measured whole: six of 20 make 120 bytes, the seventh makes 140.
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    CP checkpoints;
  } cases[] = {
      {"300 ascii", {std::string(300, 'a')}, CP{{0, 0, 0}, {129, 129, 129}, {258, 258, 258}}},
      {"40 four-byte chars",
       {[] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }()},
       CP{{0, 0, 0}, {132, 66, 33}}},
      {"ten appends of 20", std::vector<std::string>(10, std::string(20, 'x')), CP{{0, 0, 0}, {140, 140, 140}}},
      {"empty", {""}, CP{}},
  };
  for (const auto& c : cases) {
    StrArena s;
    for (const auto& a : c.appends) ASSERT_TRUE(s.alloc(a));
    EXPECT_EQ(s.checkpoints(), c.checkpoints) << c.name;
  }
}

TEST(TextArena, AsciiAppendsMatchTheGeneralOnes) {
  // The cases sit on both sides of the 128-byte step: a chunk of exactly 128 adds no checkpoint by
  // itself, while the one byte after it does.
  struct Case {
    const char* name;
    std::vector<std::string> appends;
  } cases[] = {
      {"300 keystrokes", std::vector<std::string>(300, "k")},
      {"whole chunks and short ones", {std::string(128, 'a'), "b", std::string(127, 'c'), "de", std::string(128, 'f')}},
      {"one past a checkpoint", {std::string(128, 'a'), "b", "c"}},
  };
  for (const auto& c : cases) {
    // Both layers are compared: the shared arenas for slices and character ranges, the bare text
    // arenas for checkpoints and totals. The ASCII calls must leave the same state as the general
    // ones, so that later lookups work whichever way the text came in.
    SharedArena general, ascii;
    StrArena g, a;
    for (const std::string& text : c.appends) {
      ASSERT_TRUE(g.alloc(text)) << c.name;
      std::optional<BytesSlice> slice = a.push_ascii(text);
      ASSERT_TRUE(slice.has_value()) << c.name;
      EXPECT_EQ(slice->as_bytes(), text) << c.name;
      StrAllocResult want = general.alloc_str(text);
      StrAllocResult got = ascii.alloc_ascii_str(text);
      EXPECT_EQ(got.slice.as_bytes(), text) << c.name;
      EXPECT_EQ(got.unicode_start, want.unicode_start) << c.name;
      EXPECT_EQ(got.unicode_end, want.unicode_end) << c.name;
    }
    EXPECT_EQ(a.checkpoints(), g.checkpoints()) << c.name;
    EXPECT_EQ(a.len_bytes(), g.len_bytes()) << c.name;
    EXPECT_EQ(a.len_utf16(), g.len_utf16()) << c.name;
    EXPECT_EQ(a.len_unicode(), g.len_unicode()) << c.name;
    // Reading everything back at once also checks that the chunks join up in order.
    EXPECT_EQ(a.slice_bytes(0, a.len_bytes()).as_bytes(), g.slice_bytes(0, g.len_bytes()).as_bytes()) << c.name;
  }
}

TEST(TextArena, PositionsAndSlices) {
  SharedArena arena;
  auto empty = arena.alloc_str("");
  EXPECT_TRUE(empty.slice.empty());
  EXPECT_EQ(empty.unicode_start, empty.unicode_end);
  // With no text stored, a range gives an empty slice. Once text exists, a range past its end
  // aborts, as the last check shows.
  EXPECT_TRUE(arena.slice_str_by_unicode(3, 7).empty());
  // The two-byte character makes the byte and character counts differ: 204 bytes, 203 characters.
  // It is written apart from "bc" because b and c are hex digits and would be read as part of the
  // escape.
  std::string text = std::string(200, 'a') + "\xC3\xA9" + "bc";  // 203 characters
  auto r = arena.alloc_str(text);
  EXPECT_EQ(r.unicode_start, 0u);
  EXPECT_EQ(r.unicode_end, 203u);
  EXPECT_EQ(r.slice.as_bytes(), text);
  EXPECT_EQ(arena.slice_str_by_unicode(199, 202).as_bytes(),
            "a\xC3\xA9"
            "b");
  // Character 129 comes before the two-byte one, so its byte offset is also 129; the end lies
  // after it and moves from 203 to 204.
  EXPECT_EQ(arena.unicode_range_to_byte_range(129, 203), (std::pair<uint32_t, uint32_t>{129, 204}));
  auto second = arena.alloc_str("xyz");
  EXPECT_EQ(second.unicode_start, 203u);
  EXPECT_EQ(arena.slice_str_by_unicode(203, 206).as_bytes(), "xyz");
  // The arena holds 203 + 3 = 206 characters, so 207 is one too many.
  EXPECT_DEATH(arena.slice_str_by_unicode(0, 207), "beyond the text arena");
}

// Sequences of one to three bytes take one UTF-16 unit each, while a four-byte sequence needs a
// surrogate pair and counts as two.
TEST(TextArena, Utf16Lengths) {
  struct Case {
    const char* text;
    size_t units;
  } cases[] = {{"a", 1}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 2}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(utf16_len_of_utf8(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace kelp
