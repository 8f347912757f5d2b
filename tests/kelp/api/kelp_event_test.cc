// The public form of the engine's events: list items, text items, map
// entries, child containers, paths and the event around them, each converted
// from an engine diff built by hand; batches both ways.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"
#include "kelp/delta/list_delta.h"
#include "kelp/internal/diff/resolved_map_delta.h"
#include "kelp/internal/diff/text_delta_rope.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/diff_batch.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/event/observer.h"
#include "tests/kelp/api/kelp_doc_access.h"
#include "tests/kelp/api/public_doc.h"

namespace kelp {
namespace {

using Item = DeltaItem<ListDeltaKind<KelpValue>>;
using Values = ListDeltaKind<KelpValue>::Value;
using TextItem = TextDeltaItem;

KelpValue i64(int64_t v) { return KelpValue::from_i64(v); }

// Serves as target for list, text, tree and unknown diffs as well as map ones. The expected kinds
// below therefore depend on which alternative the diff holds, not on the container type inside
// this id.
const ContainerID kRootMap = ContainerID::new_root(InternalString("m"), ContainerType::Map);

// Wraps one engine diff in the form ContainerDiff::from_internal takes, with the root map as
// target and a path of a single step. The diff is moved in, so callers that read from a const
// table pass a copy.
TargetDiff target(Diff diff) {
  return TargetDiff{kRootMap, {{kRootMap, Index::key(InternalString("m"))}}, std::move(diff), {}};
}

// Each row runs through a rope and the conversion to public form, then is compared as debug text,
// so one string checks item order, lengths and the is_move flag together.
TEST(KelpEventTest, ListItemsTable) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const ListDeltaMeta moved{true};
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string want;
  };
  // The arguments of replace are the inserted values, their attributes and the deleted length. In
  // the first row, values 1 and 2 with length 3 become an Insert of two values followed by Delete
  // 3. A side that is empty yields no item, so the row with no values and length 0 ends as an
  // empty list.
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
    // The table is const, so each row is copied and the copy is moved into the rope, leaving the
    // case intact for the failure messages.
    std::vector<Item> items = c.items;
    ContainerDiff d =
        ContainerDiff::from_internal(target(ListEventDiff(ListDeltaRope::from_items(std::move(items)))), doc);
    EXPECT_EQ(d.diff.kind(), EventDiff::Kind::List) << c.name;
    EXPECT_EQ(d.diff.debug_string(), c.want) << c.name;
    EXPECT_FALSE(d.is_unknown) << c.name;
  }
}

// A container value inside an engine list insert must come out as a handle, while the plain value
// beside it stays a value and both keep their positions. The test itself never registers the
// child's id in the document.
TEST(KelpEventTest, ListChildIsAnAttachedContainerOfItsKind) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const ContainerID child = ContainerID::new_normal(ID{3, 0}, ContainerType::List);
  ContainerDiff d = ContainerDiff::from_internal(
      target(
          ListEventDiff(ListDeltaRope::from_items({Item::insert(Values{KelpValue::from_container(child), i64(5)})}))),
      doc);
  ASSERT_NE(d.diff.as_list(), nullptr);
  ASSERT_EQ(d.diff.as_list()->size(), 1u);
  // The pointer is null when the item is not an insert, so the assertion after it has to stop the
  // test before the values are read.
  const ListDiffItem::Insert* ins = (*d.diff.as_list())[0].as_insert();
  ASSERT_NE(ins, nullptr);
  ASSERT_EQ(ins->insert.size(), 2u);
  ASSERT_TRUE(ins->insert[0].is_container());
  EXPECT_EQ(ins->insert[0].container().kind(), KelpContainer::Kind::List);
  EXPECT_EQ(ins->insert[0].container().id(), child);
  std::optional<KelpDoc> owner = ins->insert[0].container().doc();
  ASSERT_TRUE(owner.has_value());
  // The handle reports a public document while the test holds the internal one, so that one is
  // wrapped first and the two are compared by identity.
  EXPECT_TRUE(owner->same_doc(KelpDocAccess::wrap(doc)));
  EXPECT_EQ(ins->insert[1].value(), i64(5));
}

// Covers the three states an entry can have: a plain value, a removed key and a child container.
TEST(KelpEventTest, MapEntries) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const ContainerID map_child = ContainerID::new_normal(ID{3, 1}, ContainerType::Map);
  const ContainerID list_child = ContainerID::new_normal(ID{3, 2}, ContainerType::List);
  const ContainerID text_child = ContainerID::new_normal(ID{3, 3}, ContainerType::Text);
  ResolvedMapDelta m;
  m.updated[InternalString("set")] = ResolvedMapValue{ResolvedValue(i64(1)), IdLp{1, 1}};
  // An empty value means the key was removed. The entry itself stays in the map, which is how a
  // removal differs from a key the diff does not mention.
  m.updated[InternalString("gone")] = ResolvedMapValue{std::nullopt, IdLp{1, 2}};
  // Only the first element spells out its pair type. The loop deduces the type from it, and the
  // later braces are read as the same pair.
  for (const auto& [key, id] : {std::pair{"map", map_child}, {"list", list_child}, {"text", text_child}}) {
    // A resolved child carries its id together with the handle the arena returns on registration,
    // so the id is registered in the same document that the conversion receives.
    m.updated[InternalString(key)] =
        ResolvedMapValue{ResolvedChild{id, doc.arena().register_container(id)}, IdLp{1, 3}};
  }
  ContainerDiff d = ContainerDiff::from_internal(target(std::move(m)), doc);
  const KelpMapDelta* got = d.diff.as_map();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->updated.size(), 5u);
  ASSERT_TRUE(got->updated.at("set").has_value());
  EXPECT_EQ(got->updated.at("set")->value(), i64(1));
  // The lookup succeeds and returns an empty optional: the key is present and marks a removal.
  EXPECT_FALSE(got->updated.at("gone").has_value());
  const struct {
    const char* key;
    ContainerID id;
    KelpContainer::Kind kind;
  } children[] = {
      {"map", map_child, KelpContainer::Kind::Map},
      {"list", list_child, KelpContainer::Kind::List},
      {"text", text_child, KelpContainer::Kind::Text},
  };
  for (const auto& c : children) {
    const std::optional<KelpValueOrContainer>& v = got->updated.at(c.key);
    // The optional is tested before it is dereferenced, so a missing child fails here with its key
    // as the message.
    ASSERT_TRUE(v && v->is_container()) << c.key;
    EXPECT_EQ(v->container().kind(), c.kind) << c.key;
    EXPECT_EQ(v->container().id(), c.id) << c.key;
    EXPECT_EQ(v->container().get_type(), c.id.container_type()) << c.key;
  }
  // Built directly in public form, since this part checks only the text: a removed key prints as
  // None and a value as Some around it.
  KelpMapDelta shown;
  shown.updated.emplace("gone", std::nullopt);
  shown.updated.emplace("k", KelpValueOrContainer(i64(2)));
  EXPECT_EQ(shown.debug_string(), "MapDelta { updated: {\"gone\": None, \"k\": Some(Value(I64(2)))} }");
}

// A tree diff is a distinct kind inside the engine, yet its public form is the same as for an
// unknown one: the kind, the is_unknown flag and the debug text all say so.
TEST(KelpEventTest, KindsWithoutAPublicDiffReadAsUnknown) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const struct {
    const char* name;
    Diff diff;
  } cases[] = {
      {"unknown", UnknownEventDiff{}},
      {"tree", TreeDiff{}},
  };
  for (const auto& c : cases) {
    ContainerDiff d = ContainerDiff::from_internal(target(c.diff), doc);
    EXPECT_EQ(d.diff.kind(), EventDiff::Kind::Unknown) << c.name;
    EXPECT_TRUE(d.is_unknown) << c.name;
    EXPECT_EQ(d.diff.debug_string(), "Unknown") << c.name;
  }
}

TEST(KelpEventTest, PathsAndTheEventAround) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const ContainerID list = ContainerID::new_normal(ID{2, 0}, ContainerType::List);
  const ContainerID inner = ContainerID::new_normal(ID{2, 5}, ContainerType::Map);
  // The path runs from the root down to the target. Each step pairs a container with its place in
  // its parent: the list sits under key "l" of the map, and the inner map at position 3 of the
  // list.
  TargetDiff first{
      inner,
      {{kRootMap, Index::key(InternalString("m"))}, {list, Index::key(InternalString("l"))}, {inner, Index::seq(3)}},
      ResolvedMapDelta{},
      {}};
  TargetDiff second = target(UnknownEventDiff{});
  DocEvent ev;
  ev.origin = InternalString("sync");
  ev.trigger = EventTrigger::Import;
  // The event holds pointers to both diffs and to the surrounding event, so these locals must stay
  // alive until the conversion below has run.
  ObserverEvent e{kRootMap, {&first, &second}, &ev};

  DiffEvent got = DiffEvent::from_internal(e, doc);
  EXPECT_EQ(got.triggered_by, KelpEventTrigger::Import);
  EXPECT_EQ(got.origin, "sync");
  EXPECT_EQ(got.current_target, kRootMap);
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[0].target, inner);
  // The container ids pass through unchanged and only the index of each step takes its public
  // form. The order from root to target is kept.
  KelpContainerPath want = {{kRootMap, KelpIndex::key("m")}, {list, KelpIndex::key("l")}, {inner, KelpIndex::seq(3)}};
  EXPECT_EQ(got.events[0].path, want);
  EXPECT_EQ(got.events[1].target, kRootMap);

  // The path above has only key and sequence steps, so the node index is checked separately, in
  // both directions.
  const TreeID node{4, 9};
  EXPECT_EQ(KelpIndex::from_internal(Index::node(node)), KelpIndex::node(node));
  EXPECT_EQ(KelpIndex::node(node).to_internal(), Index::node(node));
  EXPECT_EQ(KelpIndex::key("k").to_internal(), Index::key(InternalString("k")));
}

TEST(KelpEventTest, TextItems) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  const TextAttributes bold = {{"bold", KelpValue::from_bool(true)}};
  // Four engine items become five public ones because the replace splits in two. Its deletion of 3
  // is not merged with the deletion of 1 that follows. The inserted text has two characters but
  // four bytes in UTF-8, and must arrive whole.
  TextDeltaRope rope = TextDeltaRope::from_items({TextItem::retain(2, TextMeta{bold}),
                                                  TextItem::replace(StringSlice(std::string("x€")), {}, 3),
                                                  TextItem::deletion(1), TextItem::retain(4)});
  ContainerDiff d = ContainerDiff::from_internal(target(TextEventDiff(std::move(rope))), doc);
  ASSERT_NE(d.diff.as_text(), nullptr);
  // A retain without styles has none; a replace gives its insert, then its
  // deletion; neighbours stay apart.
  const std::vector<TextDelta> want = {TextDelta::retain(2, bold), TextDelta::insert("x€"), TextDelta::del(3),
                                       TextDelta::del(1), TextDelta::retain(4)};
  EXPECT_EQ(*d.diff.as_text(), want);
  EXPECT_EQ(d.diff.kind(), EventDiff::Kind::Text);
}

// A public diff as the engine reads it: batched and converted back.
Diff back(EventDiff d) {
  EventDiffBatch b;
  // A push hands the diff back when it refuses it, so an empty result means it was accepted. The
  // checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  EXPECT_FALSE(b.push(kRootMap, std::move(d)).has_value());
  // Conversion consumes the batch, which is not used again afterwards.
  DiffBatch in = std::move(b).into_internal();
  EXPECT_EQ(in.order, std::vector<ContainerID>{kRootMap});
  return in.cid_to_events.at(kRootMap);
}

// This direction does not mirror the other one. On the way back to the engine, neighbouring
// inserts join, an insert and the deletion after it become one replace, and steps of length zero
// vanish.
TEST(KelpEventTest, PublicListAndTextItemsBack) {
  KelpDoc doc = testing::doc_of(1);
  const ContainerID child = doc.get_map("c").id();
  // Builds the public values for the half-open range from..to, so values(0, 3) holds 0, 1 and 2.
  // The helper below builds the same range as engine values.
  auto values = [](int64_t from, int64_t to) {
    std::vector<KelpValueOrContainer> out;
    for (int64_t v = from; v < to; ++v) out.emplace_back(i64(v));
    return out;
  };
  auto run = [](int64_t from, int64_t to) {
    Values out;
    for (int64_t v = from; v < to; ++v) out.push(i64(v));
    return out;
  };
  const ListDeltaMeta moved{true};
  // An insert is cut into runs of at most 8 values: 20 become 8, 8 and 4, each keeping the moved
  // flag. Inserts of 3 and 4 values join into one run of 7. In the last row the child's insert and
  // the Delete 1 after it form a single replace.
  const struct {
    const char* name;
    std::vector<ListDiffItem> items;
    std::vector<Item> want;
  } lists[] = {
      {"twenty moved values go in runs of 8",
       {ListDiffItem::Insert{values(0, 20), true}},
       {Item::insert(run(0, 8), moved), Item::insert(run(8, 16), moved), Item::insert(run(16, 20), moved)}},
      {"two inserts join",
       {ListDiffItem::Insert{values(0, 3)}, ListDiffItem::Insert{values(3, 7)}},
       {Item::insert(run(0, 7))}},
      {"empty steps give nothing", {ListDiffItem::Retain{0}, ListDiffItem::Delete{0}, ListDiffItem::Insert{}}, {}},
      {"a child is named by its id",
       {ListDiffItem::Retain{2}, ListDiffItem::Insert{{KelpValueOrContainer(KelpContainer(doc.get_map("c")))}},
        ListDiffItem::Delete{1}},
       {Item::retain(2), Item::replace(Values{KelpValue::from_container(child)}, {}, 1)}},
  };
  for (const auto& c : lists) {
    Diff d = back(std::vector<ListDiffItem>(c.items));
    // The pointer refers into the local diff, so that diff needs a name and must outlive the
    // checks. It is null when the diff came back as another kind.
    const auto* l = std::get_if<ListEventDiff>(&d);
    ASSERT_NE(l, nullptr) << c.name;
    EXPECT_EQ(l->delta.items(), c.want) << c.name;
  }

  const TextAttributes bold = {{"bold", KelpValue::from_bool(true)}};
  // An empty style map equals no styles at all. In the last row the insert of "ab" and the
  // deletion of 2 become one replace that keeps the insert's styles, while the styled retain
  // before it stays separate.
  const struct {
    const char* name;
    std::vector<TextDelta> items;
    std::vector<TextItem> want;
  } texts[] = {
      {"a retain without styles", {TextDelta::retain(5)}, {TextItem::retain(5)}},
      {"a retain with an empty style map", {TextDelta::retain(5, TextAttributes{})}, {TextItem::retain(5)}},
      {"an empty insert gives nothing", {TextDelta::insert("")}, {}},
      {"a styled insert takes the deletion after it",
       {TextDelta::retain(1, bold), TextDelta::insert("ab", bold), TextDelta::del(2)},
       {TextItem::retain(1, TextMeta{bold}), TextItem::replace(StringSlice(std::string("ab")), TextMeta{bold}, 2)}},
  };
  for (const auto& c : texts) {
    Diff d = back(std::vector<TextDelta>(c.items));
    const auto* t = std::get_if<TextEventDiff>(&d);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->delta.items(), c.want) << c.name;
  }
}

// Checks the same three entry states as the map test above, now from public to engine form.
TEST(KelpEventTest, PublicMapEntriesBack) {
  KelpDoc doc = testing::doc_of(1);
  KelpMapDelta m;
  m.updated.emplace("gone", std::nullopt);
  m.updated.emplace("k", KelpValueOrContainer(i64(2)));
  m.updated.emplace("child", KelpValueOrContainer(KelpContainer(doc.get_list("l"))));
  Diff d = back(std::move(m));
  const auto* got = std::get_if<ResolvedMapDelta>(&d);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->updated.size(), 3u);
  // Each entry stands for no op: peer 0, Lamport 0.
  for (const auto& [key, entry] : got->updated) EXPECT_EQ(entry.idlp, (IdLp{0, 0})) << key.as_str();
  EXPECT_FALSE(got->updated.at(InternalString("gone")).value.has_value());
  EXPECT_EQ(std::get<KelpValue>(*got->updated.at(InternalString("k")).value), i64(2));
  // The public handle is reduced to a resolved child. Only its id is compared, against the id the
  // document gives for the same list.
  EXPECT_EQ(std::get<ResolvedChild>(*got->updated.at(InternalString("child")).value).id, doc.get_list("l").id());
}

TEST(KelpEventTest, BatchesKeepTheirOrder) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  // An empty batch must stay empty through both conversions.
  EventDiffBatch empty = EventDiffBatch::from_internal(DiffBatch(), doc);
  EXPECT_TRUE(empty.order.empty());
  EXPECT_TRUE(empty.cid_to_events.empty());
  EXPECT_TRUE(std::move(empty).into_internal().empty());

  const ContainerID list = ContainerID::new_root(InternalString("l"), ContainerType::List);
  const ContainerID text = ContainerID::new_root(InternalString("t"), ContainerType::Text);
  DiffBatch batch;
  // The sequence is held in this vector, while the diffs are looked up by container id. Every id
  // listed here gets its diff below.
  batch.order = {text, kRootMap, list};
  batch.cid_to_events.emplace(
      text, TextEventDiff(TextDeltaRope::from_items({TextItem::insert(StringSlice(std::string("hi")))})));
  ResolvedMapDelta m;
  // A zero id matches what a map entry receives on its way back to the engine, so this entry can
  // survive the round trip unchanged.
  m.updated[InternalString("k")] = ResolvedMapValue{ResolvedValue(i64(1)), IdLp{0, 0}};
  batch.cid_to_events.emplace(kRootMap, m);
  batch.cid_to_events.emplace(list, ListEventDiff(ListDeltaRope::from_items({Item::retain(1), Item::deletion(2)})));
  // The text is taken before the batch is moved into the conversion, as it is the reference for
  // the final comparison.
  const std::string shown = batch.debug_string();

  EventDiffBatch pub = EventDiffBatch::from_internal(std::move(batch), doc);
  EXPECT_EQ(pub.order, (std::vector<ContainerID>{text, kRootMap, list}));
  EXPECT_EQ(pub.cid_to_events.at(text).kind(), EventDiff::Kind::Text);
  EXPECT_EQ(pub.cid_to_events.at(kRootMap).kind(), EventDiff::Kind::Map);
  EXPECT_EQ(pub.cid_to_events.at(list).debug_string(), "List([Retain { retain: 1 }, Delete { delete: 2 }])");
  // A second diff for a container of the batch is handed back.
  std::optional<EventDiff> refused = pub.push(list, EventDiff());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), EventDiff::Kind::Unknown);
  // The refused push leaves the order at three entries, without a duplicate of the list's id.
  EXPECT_EQ(pub.order.size(), 3u);
  // Besides closing the round trip, this shows that the refused diff did not replace the list's
  // own. The diffs used here contain nothing the way back would join, split or drop.
  EXPECT_EQ(std::move(pub).into_internal().debug_string(), shown);
}

// With no diffs and no origin set, the conversion still carries over the target and the trigger,
// and the origin reads as an empty string.
TEST(KelpEventTest, AnEventWithoutDiffsKeepsWhatSurroundsIt) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  DocEvent ev;
  ev.trigger = EventTrigger::Checkout;
  ObserverEvent e{kRootMap, {}, &ev};
  DiffEvent got = DiffEvent::from_internal(e, doc);
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.origin, "");
  EXPECT_EQ(got.current_target, kRootMap);
  EXPECT_EQ(got.triggered_by, KelpEventTrigger::Checkout);
}

}  // namespace
}  // namespace kelp
