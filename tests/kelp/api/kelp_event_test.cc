// The public form of the engine's events: list items, map entries, child
// containers, paths and the event around them, each converted from an engine
// diff built by hand.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"
#include "kelp/delta/list_delta.h"
#include "kelp/internal/diff/resolved_map_delta.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/diff_batch.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/event/observer.h"
#include "tests/kelp/api/kelp_doc_access.h"

namespace kelp {
namespace {

using Item = DeltaItem<ListDeltaKind<KelpValue>>;
using Values = ListDeltaKind<KelpValue>::Value;

KelpValue i64(int64_t v) { return KelpValue::from_i64(v); }

const ContainerID kRootMap = ContainerID::new_root(InternalString("m"), ContainerType::Map);

TargetDiff target(Diff diff) {
  return TargetDiff{kRootMap, {{kRootMap, Index::key(InternalString("m"))}}, std::move(diff), {}};
}

TEST(KelpEventTest, ListItemsTable) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const ListDeltaMeta moved{true};
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string want;
  };
  const Case cases[] = {
      {"a replace that inserts and deletes gives Insert then Delete",
       {Item::replace(Values{i64(1), i64(2)}, {}, 3)},
       "List([Insert { insert: [Value(I64(1)), Value(I64(2))], is_move: false }, Delete { delete: 3 }])"},
      {"a retain drops its attributes", {Item::retain(4, moved)}, "List([Retain { retain: 4 }])"},
      {"a replace that does neither gives nothing", {Item::replace(Values{}, {}, 0)}, "List([])"},
      {"a moved insert keeps its flag",
       {Item::retain(1), Item::insert(Values{i64(7)}, moved)},
       "List([Retain { retain: 1 }, Insert { insert: [Value(I64(7))], is_move: true }])"},
      {"a pure deletion", {Item::retain(2), Item::deletion(5)}, "List([Retain { retain: 2 }, Delete { delete: 5 }])"},
      {"neighbouring items stay apart",
       {Item::insert(Values{i64(1)}), Item::insert(Values{i64(2)}, moved)},
       "List([Insert { insert: [Value(I64(1))], is_move: false }, Insert { insert: [Value(I64(2))], is_move: true }])"},
  };
  for (const Case& c : cases) {
    std::vector<Item> items = c.items;
    ContainerDiff d =
        ContainerDiff::from_internal(target(ListEventDiff(ListDeltaRope::from_items(std::move(items)))), doc);
    EXPECT_EQ(d.diff.kind(), EventDiff::Kind::List) << c.name;
    EXPECT_EQ(d.diff.debug_string(), c.want) << c.name;
    EXPECT_FALSE(d.is_unknown) << c.name;
  }
}

TEST(KelpEventTest, ListChildIsAnAttachedContainerOfItsKind) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const ContainerID child = ContainerID::new_normal(ID{3, 0}, ContainerType::List);
  ContainerDiff d = ContainerDiff::from_internal(
      target(
          ListEventDiff(ListDeltaRope::from_items({Item::insert(Values{KelpValue::from_container(child), i64(5)})}))),
      doc);
  ASSERT_NE(d.diff.as_list(), nullptr);
  ASSERT_EQ(d.diff.as_list()->size(), 1u);
  const ListDiffItem::Insert* ins = (*d.diff.as_list())[0].as_insert();
  ASSERT_NE(ins, nullptr);
  ASSERT_EQ(ins->insert.size(), 2u);
  ASSERT_TRUE(ins->insert[0].is_container());
  EXPECT_EQ(ins->insert[0].container().kind(), KelpContainer::Kind::List);
  EXPECT_EQ(ins->insert[0].container().id(), child);
  std::optional<KelpDoc> owner = ins->insert[0].container().doc();
  ASSERT_TRUE(owner.has_value());
  EXPECT_TRUE(owner->same_doc(KelpDocAccess::wrap(doc)));
  EXPECT_EQ(ins->insert[1].value(), i64(5));
}

TEST(KelpEventTest, MapEntries) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const ContainerID map_child = ContainerID::new_normal(ID{3, 1}, ContainerType::Map);
  const ContainerID list_child = ContainerID::new_normal(ID{3, 2}, ContainerType::List);
  const ContainerID text_child = ContainerID::new_normal(ID{3, 3}, ContainerType::Text);
  ResolvedMapDelta m;
  m.updated[InternalString("set")] = ResolvedMapValue{ResolvedValue(i64(1)), IdLp{1, 1}};
  m.updated[InternalString("gone")] = ResolvedMapValue{std::nullopt, IdLp{1, 2}};
  for (const auto& [key, id] : {std::pair{"map", map_child}, {"list", list_child}, {"text", text_child}}) {
    m.updated[InternalString(key)] =
        ResolvedMapValue{ResolvedChild{id, doc.arena().register_container(id)}, IdLp{1, 3}};
  }
  ContainerDiff d = ContainerDiff::from_internal(target(std::move(m)), doc);
  const KelpMapDelta* got = d.diff.as_map();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->updated.size(), 5u);
  ASSERT_TRUE(got->updated.at("set").has_value());
  EXPECT_EQ(got->updated.at("set")->value(), i64(1));
  EXPECT_FALSE(got->updated.at("gone").has_value());
  const struct {
    const char* key;
    ContainerID id;
    KelpContainer::Kind kind;
  } children[] = {
      {"map", map_child, KelpContainer::Kind::Map},
      {"list", list_child, KelpContainer::Kind::List},
      {"text", text_child, KelpContainer::Kind::Unknown},  // no public text handle yet
  };
  for (const auto& c : children) {
    const std::optional<KelpValueOrContainer>& v = got->updated.at(c.key);
    ASSERT_TRUE(v && v->is_container()) << c.key;
    EXPECT_EQ(v->container().kind(), c.kind) << c.key;
    EXPECT_EQ(v->container().id(), c.id) << c.key;
    EXPECT_EQ(v->container().get_type(), c.id.container_type()) << c.key;
  }
  KelpMapDelta shown;
  shown.updated.emplace("gone", std::nullopt);
  shown.updated.emplace("k", KelpValueOrContainer(i64(2)));
  EXPECT_EQ(shown.debug_string(), "MapDelta { updated: {\"gone\": None, \"k\": Some(Value(I64(2)))} }");
}

TEST(KelpEventTest, KindsWithoutAPublicDiffReadAsUnknown) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const struct {
    const char* name;
    Diff diff;
  } cases[] = {
      {"unknown", UnknownEventDiff{}},
      {"text", TextEventDiff{}},
  };
  for (const auto& c : cases) {
    ContainerDiff d = ContainerDiff::from_internal(target(c.diff), doc);
    EXPECT_EQ(d.diff.kind(), EventDiff::Kind::Unknown) << c.name;
    EXPECT_TRUE(d.is_unknown) << c.name;
    EXPECT_EQ(d.diff.debug_string(), "Unknown") << c.name;
  }
}

TEST(KelpEventTest, TreeItemsPassWhole) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const TreeID a{1, 0}, b{1, 1};
  const FractionalIndex p = FractionalIndex::default_();
  TreeDiff tree{{{a, TreeDiffItem::Create{TreeParentId::root(), 0, p}},
                 {b, TreeDiffItem::Move{TreeParentId::node_of(a), 0, p, TreeParentId::root(), 1}},
                 {a, TreeDiffItem::Delete{TreeParentId::root(), 0}}}};
  ContainerDiff d = ContainerDiff::from_internal(target(tree), doc);
  EXPECT_EQ(d.diff.kind(), EventDiff::Kind::Tree);
  EXPECT_FALSE(d.is_unknown);
  EXPECT_EQ(d.diff.debug_string(), "Tree(" + tree.debug_string() + ")");
  EventDiffBatch batch;
  batch.push(kRootMap, d.diff);
  DiffBatch back = std::move(batch).into_internal();
  const auto* t = std::get_if<TreeDiff>(&back.cid_to_events.at(kRootMap));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->debug_string(), tree.debug_string());
}

TEST(KelpEventTest, PathsAndTheEventAround) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const ContainerID list = ContainerID::new_normal(ID{2, 0}, ContainerType::List);
  const ContainerID inner = ContainerID::new_normal(ID{2, 5}, ContainerType::Map);
  TargetDiff first{
      inner,
      {{kRootMap, Index::key(InternalString("m"))}, {list, Index::key(InternalString("l"))}, {inner, Index::seq(3)}},
      ResolvedMapDelta{},
      {}};
  TargetDiff second = target(UnknownEventDiff{});
  DocEvent ev;
  ev.origin = InternalString("sync");
  ev.trigger = EventTrigger::Import;
  ObserverEvent e{kRootMap, {&first, &second}, &ev};

  DiffEvent got = DiffEvent::from_internal(e, doc);
  EXPECT_EQ(got.triggered_by, KelpEventTrigger::Import);
  EXPECT_EQ(got.origin, "sync");
  EXPECT_EQ(got.current_target, kRootMap);
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[0].target, inner);
  KelpContainerPath want = {{kRootMap, KelpIndex::key("m")}, {list, KelpIndex::key("l")}, {inner, KelpIndex::seq(3)}};
  EXPECT_EQ(got.events[0].path, want);
  EXPECT_EQ(got.events[1].target, kRootMap);

  const TreeID node{4, 9};
  EXPECT_EQ(KelpIndex::from_internal(Index::node(node)), KelpIndex::node(node));
  EXPECT_EQ(KelpIndex::node(node).to_internal(), Index::node(node));
  EXPECT_EQ(KelpIndex::key("k").to_internal(), Index::key(InternalString("k")));
}

}  // namespace
}  // namespace kelp
