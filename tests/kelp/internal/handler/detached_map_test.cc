// Detached map handles: their local table, shared by every copy, nesting,
// values, placeholder identity and the refusal of self-containing maps.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"

namespace kelp {
namespace {

// Exercises map handles that belong to no document, so there is no fixture and no commit: a write
// is visible to the next read. Tests build fresh handles, and state is shared only between copies
// of a handle or through nesting. Each write's Result is asserted before the reads that depend on
// it, so a refused write stops the test early. The helper here makes the string values used both
// as input and as expectation.
KelpValue text(std::string_view s) { return KelpValue::from_text(s); }

TEST(DetachedMapTest, ReportsPlaceholderIdentity) {
  MapHandler m = MapHandler::new_detached();
  // The peer is the largest 64-bit value and the counter is 0. The printed form puts the counter
  // first, hence "0@18446744073709551615".
  ContainerID want = ContainerID::new_normal(ID{std::numeric_limits<PeerID>::max(), 0}, ContainerType::Map);
  EXPECT_EQ(m.id(), want);
  EXPECT_EQ(m.id().to_string(), "cid:0@18446744073709551615:Map");
  EXPECT_EQ(m.idx().raw, 0xFFFFFFFFu);
  EXPECT_FALSE(m.doc().has_value());
  EXPECT_FALSE(m.is_deleted());
  EXPECT_FALSE(m.attached_handler().has_value());
  Handler h = m.to_handler();
  EXPECT_EQ(h.kind(), Handler::Kind::Map);
  EXPECT_EQ(h.id(), want);
  // Turning a handler into a value keeps just its container id, not the entries of the map.
  EXPECT_EQ(ValueOrHandler(h).to_value(), KelpValue::from_container(want));
}

TEST(DetachedMapTest, PlaceholderIdPerKind) {
  const struct {
    ContainerType kind;
    const char* want;
  } cases[] = {
      {ContainerType::Map, "cid:0@18446744073709551615:Map"},
      {ContainerType::List, "cid:0@18446744073709551615:List"},
      {ContainerType::Text, "cid:0@18446744073709551615:Text"},
      {ContainerType::Tree, "cid:0@18446744073709551615:Tree"},
      {ContainerType::MovableList, "cid:0@18446744073709551615:MovableList"},
  };
  // Only the kind varies in these ids, so two detached handles of one kind have equal ids and an
  // id cannot tell them apart.
  for (const auto& c : cases) EXPECT_EQ(detached_placeholder_id(c.kind).to_string(), c.want) << c.want;
}

TEST(DetachedMapTest, CopiesShareOneTable) {
  MapHandler a = MapHandler::new_detached();
  MapHandler b = a;
  ASSERT_TRUE(a.insert("status", text("open")).ok());
  // Overwrites the entry written through a: "open" becomes "closed", and with "n" added the table
  // holds two entries, not three.
  ASSERT_TRUE(b.insert("status", text("closed")).ok());
  ASSERT_TRUE(b.insert("n", KelpValue::from_i64(3)).ok());
  EXPECT_EQ(a.len(), 2u);
  EXPECT_EQ(a.get_plain_value("status"), text("closed"));
  ASSERT_TRUE(a.delete_("n").ok());
  // Deleting an absent key succeeds and changes nothing.
  ASSERT_TRUE(a.delete_("never there").ok());
  EXPECT_FALSE(b.get("n").has_value());
  EXPECT_EQ(b.keys().size(), 1u);
  EXPECT_TRUE(a.same_handle(b));
  // Both handles carry the same placeholder id, so this holds only if the comparison looks at
  // something other than ids.
  EXPECT_FALSE(a.same_handle(MapHandler::new_detached()));
  ASSERT_TRUE(b.clear().ok());
  EXPECT_TRUE(a.is_empty());
  EXPECT_FALSE(a.get_last_editor("status").has_value());
}

TEST(DetachedMapTest, RefusesContainerValues) {
  MapHandler m = MapHandler::new_detached();
  // A container value is a bare id with no table behind it. Children go in through
  // insert_container instead, and the refusal leaves the map empty.
  Result<void> r = m.insert("c", KelpValue::from_container(detached_placeholder_id(ContainerType::Map)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::ArgErr);
  EXPECT_TRUE(m.is_empty());
}

TEST(DetachedMapTest, NestsChildHandlesWithoutCopying) {
  MapHandler parent = MapHandler::new_detached();
  MapHandler child = MapHandler::new_detached();
  Result<MapHandler> got = parent.insert_container("labels", child);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->same_handle(child));
  // Written after the nesting on purpose: a copy taken by insert_container would lack "bug" when
  // read back through the parent.
  ASSERT_TRUE(child.insert("bug", KelpValue::from_bool(true)).ok());

  std::optional<ValueOrHandler> entry = parent.get("labels");
  ASSERT_TRUE(entry && entry->is_handler());
  const MapHandler* seen = entry->handler().as_map();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->get_plain_value("bug"), KelpValue::from_bool(true));

  ASSERT_TRUE(parent.insert("title", text("t")).ok());
  KelpValue shallow = parent.get_value();
  // The shallow value shows the child as its placeholder id, while the deep value below replaces
  // it with the child's entries.
  EXPECT_EQ(*shallow.get_by_key("labels"), KelpValue::from_container(detached_placeholder_id(ContainerType::Map)));
  KelpValue deep = parent.get_deep_value().value();
  KelpValue want = KelpValue::from_map(KelpValueMap{
      {"title", text("t")},
      {"labels", KelpValue::from_map(KelpValueMap{{"bug", KelpValue::from_bool(true)}})},
  });
  EXPECT_EQ(deep, want);

  Result<Handler> ch = parent.get_child_handler("labels");
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch->kind(), Handler::Kind::Map);
  // The key exists but holds a plain value, which is an argument error rather than an empty
  // result.
  Result<Handler> not_child = parent.get_child_handler("title");
  ASSERT_FALSE(not_child.ok());
  EXPECT_EQ(not_child.error().kind(), KelpError::Kind::ArgErr);
}

TEST(DetachedMapTest, RefusesMapsThatWouldContainThemselves) {
  MapHandler a = MapHandler::new_detached();
  MapHandler b = MapHandler::new_detached();
  MapHandler c = MapHandler::new_detached();
  // Builds the chain a -> b -> c that the cases below try to close. For {c, a}, a already reaches
  // c through b, so the insert would give a -> b -> c -> a.
  ASSERT_TRUE(a.insert_container("b", b).ok());
  ASSERT_TRUE(b.insert_container("c", c).ok());
  const struct {
    MapHandler parent;
    MapHandler child;
    const char* name;
  } cases[] = {
      {a, a, "into itself"},
      {b, a, "into its child"},
      {c, a, "into its grandchild"},
  };
  for (const auto& k : cases) {
    Result<MapHandler> r = k.parent.insert_container("x", k.child);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::ArgErr) << k.name;
    // A refused insert must leave no entry behind, which also keeps each case independent of the
    // ones before it.
    EXPECT_FALSE(k.parent.get("x").has_value()) << k.name;
  }
  // A map shared by two parents is no cycle.
  MapHandler d = MapHandler::new_detached();
  ASSERT_TRUE(d.insert_container("c", c).ok());
  // Now c is reached through both b and d, but no path leads from c back to a, so a check that
  // merely looked for repeated maps would wrongly refuse this.
  ASSERT_TRUE(a.insert_container("d", d).ok());
}

TEST(DetachedMapTest, DeepValueOfDeepNesting) {
  // Deep enough that a recursive walk would strain the stack under ASan.
  constexpr int kDepth = 5000;
  MapHandler root = MapHandler::new_detached();
  MapHandler cur = root;
  for (int i = 0; i < kDepth; ++i) {
    // The returned handle shares the nested child's table, so assigning it to cur moves one level
    // down while root keeps hold of the top.
    Result<MapHandler> next = cur.insert_container("c", MapHandler::new_detached());
    ASSERT_TRUE(next.ok());
    cur = *next;
  }
  ASSERT_TRUE(cur.insert("leaf", KelpValue::from_i64(1)).ok());
  KelpValue v = root.get_deep_value().value();
  int depth = 0;
  const KelpValue* p = &v;
  // Walks by pointer into v, without copying the nested maps. The innermost map has only "leaf",
  // so the lookup of "c" gives null there and depth ends at the number of links, 5000.
  while (const KelpValue* c = p->get_by_key("c")) {
    p = c;
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(*p->get_by_key("leaf"), KelpValue::from_i64(1));
}

// The plain deep value works on detached maps, but the variant with ids is refused, and the error
// text names the refused operation.
TEST(DetachedMapTest, MisuseOfTransactionOperations) {
  MapHandler m = MapHandler::new_detached();
  Result<KelpValue> r = m.get_deep_value_with_id();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::MisuseDetachedContainer);
  EXPECT_EQ(r.error().text(), "get_deep_value_with_id");
}

TEST(DetachedMapTest, DebugForms) {
  MapHandler m = MapHandler::new_detached();
  EXPECT_EQ(m.debug_string(), "MapHandler Detached");
  // Each wrapper puts its own kind around the inner text, so the handle's form reappears unchanged
  // inside "Map(...)" and then "Handler(...)".
  EXPECT_EQ(m.to_handler().debug_string(), "Map(MapHandler Detached)");
  EXPECT_EQ(ValueOrHandler(m.to_handler()).debug_string(), "Handler(Map(MapHandler Detached))");
  EXPECT_EQ(ValueOrHandler(KelpValue::from_i64(2)).debug_string(), "Value(I64(2))");
}

}  // namespace
}  // namespace kelp
