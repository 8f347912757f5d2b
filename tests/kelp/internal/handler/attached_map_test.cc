// Attached map handles: edits through the open transaction, reads of the
// map state, attaching detached and attached maps, and the refusal of a map
// inserted below itself.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/version/export_mode.h"
#include "tests/kelp/internal/handler/handler_fixture.h"

namespace kelp {
namespace {

KelpValue text(std::string_view s) { return KelpValue::from_text(s); }

using Fixture = HandlerFixture;

// Follows a key that must hold a child map. On failure it records the error and returns an empty
// detached map, so the caller goes on without dereferencing an empty optional.
MapHandler child_map(const MapHandler& m, std::string_view key) {
  std::optional<ValueOrHandler> v = m.get(key);
  if (!v || !v->is_handler() || !v->handler().as_map()) {
    ADD_FAILURE() << "no child map under " << key;
    return MapHandler::new_detached();
  }
  return *v->handler().as_map();
}

TEST(AttachedMapTest, FirstContainerInsertTakesTheTransactionsNextId) {
  Fixture f;
  MapHandler detached = MapHandler::new_detached();
  Result<MapHandler> child = f.root.insert_container("t", detached);
  ASSERT_TRUE(child.ok());
  // Counter 0, peer 7: a child container's id is the id of the op that sets its key in the parent,
  // here the first op of the transaction.
  EXPECT_EQ(child->id().to_string(), "cid:0@7:Map");
  EXPECT_TRUE(child->is_attached());
  EXPECT_TRUE(child->is_empty());
  EXPECT_EQ(f.pending(), 1u);  // the parent's map set alone: nothing to copy
  // The detached handle remembers the container that was made from it, which later tests use to
  // find their way from the source to the copy.
  std::optional<MapHandler> att = detached.attached_handler();
  ASSERT_TRUE(att.has_value());
  EXPECT_TRUE(att->same_handle(*child));
  // The plain value of a child's key is a reference to the container, not its content.
  EXPECT_EQ(f.root.get_plain_value("t"), KelpValue::from_container(child->id()));
  EXPECT_EQ(child->debug_string(), "MapHandler cid:0@7:Map");
}

TEST(AttachedMapTest, InsertRecordsOnlyChangedValues) {
  // An insert equal to the stored value succeeds without recording an op. Equality includes the
  // kind: integer 1 followed by double 1.0 counts as a change and gives two ops.
  const struct {
    KelpValue first, second;
    uint32_t recorded;  // ops after both inserts
    const char* name;
  } cases[] = {
      {text("open"), text("open"), 1, "same text"},
      {text("open"), text("closed"), 2, "other text"},
      {KelpValue::from_i64(1), KelpValue::from_i64(1), 1, "same integer"},
      {KelpValue::from_i64(1), KelpValue::from_double(1.0), 2, "other kind"},
      {KelpValue::from_bool(true), KelpValue::from_bool(true), 1, "same bool"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.root.insert("k", c.first).ok()) << c.name;
    ASSERT_TRUE(f.root.insert("k", c.second).ok()) << c.name;
    EXPECT_EQ(f.pending(), c.recorded) << c.name;
    EXPECT_EQ(f.root.get_plain_value("k"), c.second) << c.name;
  }
}

TEST(AttachedMapTest, RefusesContainerValues) {
  Fixture f;
  // The refusal depends on the kind of value alone; no container with this id was created
  // beforehand.
  Result<void> r = f.root.insert("c", KelpValue::from_container(ContainerID::new_normal(ID{1, 0}, ContainerType::Map)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::ArgErr);
  EXPECT_EQ(r.error().to_string(),
            "Invalid argument (Cannot insert a KelpValue::Container directly. To create child container, use "
            "insert_container)");
  EXPECT_EQ(f.pending(), 0u);
}

// No edit commits text the change decoder would refuse: the change would
// be unreadable, and so would every later change of its peer.
TEST(AttachedMapTest, RefusesTextThatIsNotUtf8) {
  // 0xE9 opens a three-byte sequence in UTF-8, but the string ends there, so the text is cut off
  // in mid-character.
  const std::string bad = "caf\xe9";
  const struct {
    const char* name;
    std::function<Result<void>(const MapHandler&)> edit;
    const char* error;
  } cases[] = {
      {"text value", [&](const MapHandler& m) { return m.insert("k", text(bad)); },
       "Invalid argument (text is not valid UTF-8)"},
      {"text in a list",
       [&](const MapHandler& m) { return m.insert("k", KelpValue::from_list({text("ok"), text(bad)})); },
       "Invalid argument (text is not valid UTF-8)"},
      {"key of a map value",
       [&](const MapHandler& m) {
         // Keys nested in a value are checked as part of that value, so the message speaks of
         // text; only the key of the edited map itself gives the map key message.
         return m.insert("k", KelpValue::from_map(KelpValueMap{{bad, KelpValue::from_bool(true)}}));
       },
       "Invalid argument (text is not valid UTF-8)"},
      {"key", [&](const MapHandler& m) { return m.insert(bad, KelpValue::from_bool(true)); },
       "Invalid argument (map key is not valid UTF-8)"},
      {"deleted key", [&](const MapHandler& m) { return m.delete_(bad); },
       "Invalid argument (map key is not valid UTF-8)"},
      {"child map key",
       [&](const MapHandler& m) -> Result<void> {
         Result<MapHandler> r = m.insert_container(bad, MapHandler::new_detached());
         // Rewraps the failure so that this edit fits the common Result<void> signature; the
         // handle itself is not needed.
         if (!r.ok()) return std::move(r).error();
         return {};
       },
       "Invalid argument (map key is not valid UTF-8)"},
      {"detached content",
       [&](const MapHandler& m) -> Result<void> {
         MapHandler d = MapHandler::new_detached();
         // A detached map accepts such text, and the check comes when its content is copied into
         // the document. Should this insert ever refuse, the different error makes the row fail
         // visibly.
         if (!d.insert("title", text(bad)).ok()) return KelpError::Unknown("detached refused");
         Result<MapHandler> r = m.insert_container("t", d);
         if (!r.ok()) return std::move(r).error();
         return {};
       },
       "Invalid argument (text is not valid UTF-8)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A good edit comes first, so the commit has something to write and the import shows that the
    // refused edit did not spoil its neighbours.
    ASSERT_TRUE(f.root.insert("before", text("kept")).ok());
    Result<void> r = c.edit(f.root);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    f.doc.commit();
    // Whatever was committed reads back in a new document.
    auto bytes = f.doc.export_(ExportMode::updates({}));
    ASSERT_TRUE(bytes.ok()) << c.name;
    KelpDocImpl copy = KelpDocImpl::create();
    // Importing runs the decoder over the exported bytes, which is what would fail if bad text had
    // got into the change.
    EXPECT_TRUE(copy.import(*bytes).ok()) << c.name;
  }
}

TEST(AttachedMapTest, DeleteAndClearRecordEveryEntry) {
  Fixture f;
  ASSERT_TRUE(f.root.delete_("never").ok());
  EXPECT_EQ(f.pending(), 1u);  // recorded although the key held nothing

  ASSERT_TRUE(f.root.insert("a", text("x")).ok());
  ASSERT_TRUE(f.root.insert("b", text("y")).ok());
  ASSERT_TRUE(f.root.delete_("b").ok());
  EXPECT_FALSE(f.root.get("b").has_value());
  EXPECT_FALSE(f.root.get_plain_value("b").has_value());
  EXPECT_EQ(f.root.len(), 1u);
  ASSERT_EQ(f.root.keys().size(), 1u);
  EXPECT_EQ(f.root.keys()[0], InternalString("a"));
  // A deleted entry stays in the state with the peer that deleted it, so its last editor is still
  // known. A key that was never written has none.
  EXPECT_EQ(f.root.get_last_editor("b"), std::optional<PeerID>(7));
  EXPECT_FALSE(f.root.get_last_editor("zzz").has_value());

  // Four ops so far: the delete of "never", the inserts of "a" and "b", and the delete of "b".
  // Clearing adds three and so ends at seven.
  uint32_t before = f.pending();
  ASSERT_TRUE(f.root.clear().ok());
  // "a", "b" and "never": live and deleted entries alike.
  EXPECT_EQ(f.pending(), before + 3);
  EXPECT_TRUE(f.root.is_empty());
}

TEST(AttachedMapTest, KeysAndValuesInKeyOrder) {
  Fixture f;
  // Inserted out of order on purpose: reads come back sorted, with a prefix before the longer key,
  // as "a", "ab", "b". values() follows the same order as keys(), which is why the positions 1 and
  // 3 can be checked below.
  for (const char* k : {"b", "a", "ab"}) ASSERT_TRUE(f.root.insert(k, text(k)).ok());
  ASSERT_TRUE(f.root.insert_container("c", MapHandler::new_detached()).ok());
  std::vector<std::string> keys;
  for (const InternalString& k : f.root.keys()) keys.push_back(k.to_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "c"}));
  std::vector<ValueOrHandler> values = f.root.values();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[1].value(), text("ab"));
  ASSERT_TRUE(values[3].is_handler());
  EXPECT_EQ(values[3].handler().kind(), Handler::Kind::Map);
}

TEST(AttachedMapTest, GetOfChildGivesAnAttachedHandleOfItsKind) {
  Fixture f;
  Result<MapHandler> child = f.root.insert_container("labels", MapHandler::new_detached());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->insert("bug", KelpValue::from_bool(true)).ok());
  ASSERT_TRUE(f.root.insert("title", text("t")).ok());

  // get() builds a handle for a child container instead of returning the stored reference. It is
  // bound to the same document, so an edit made through `child` is visible through it.
  std::optional<ValueOrHandler> v = f.root.get("labels");
  ASSERT_TRUE(v && v->is_handler());
  EXPECT_EQ(v->handler().kind(), Handler::Kind::Map);
  ASSERT_TRUE(v->handler().doc().has_value());
  EXPECT_TRUE(v->handler().doc()->same_doc(f.doc));
  // Both conversions consume what they are called on, so `v` must not be read after this.
  std::optional<MapHandler> m = std::move(*v).into_handler().into_map();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->get_plain_value("bug"), KelpValue::from_bool(true));
  std::optional<ValueOrHandler> t = f.root.get("title");
  ASSERT_TRUE(t && t->is_value());

  // The deep value puts the child's content in place of the container reference that a plain read
  // of "labels" would give.
  KelpValue deep = f.root.get_deep_value().value();
  EXPECT_EQ(*deep.get_by_key("labels"), KelpValue::from_map(KelpValueMap{{"bug", KelpValue::from_bool(true)}}));
}

TEST(AttachedMapTest, AttachWritesNestedContentDepthFirst) {
  Fixture f;
  // M { L { E { x: 1 } } }: each creating op precedes the content below it.
  MapHandler m = MapHandler::new_detached();
  MapHandler l = MapHandler::new_detached();
  MapHandler e = MapHandler::new_detached();
  // Filled from the inside out while everything is still detached, so no op is recorded until the
  // outermost map is inserted into the root.
  ASSERT_TRUE(e.insert("x", KelpValue::from_i64(1)).ok());
  ASSERT_TRUE(l.insert_container("E", e).ok());
  ASSERT_TRUE(m.insert_container("L", l).ok());

  Result<MapHandler> c1 = f.root.insert_container("k", m);
  ASSERT_TRUE(c1.ok());
  MapHandler c2 = child_map(*c1, "L");
  MapHandler c3 = child_map(c2, "E");
  EXPECT_EQ(c1->id().to_string(), "cid:0@7:Map");
  EXPECT_EQ(c2.id().to_string(), "cid:1@7:Map");
  EXPECT_EQ(c3.id().to_string(), "cid:2@7:Map");
  // Four ops: setting "k" (counter 0), "L" (1), "E" (2) and "x" (3). The first three numbers are
  // also the ids of the containers they create, so a parent has to be written before its content.
  EXPECT_EQ(f.pending(), 4u);
  EXPECT_EQ(c3.get_plain_value("x"), KelpValue::from_i64(1));
  // Every record names the container made from it.
  EXPECT_TRUE(m.attached_handler()->same_handle(*c1));
  EXPECT_TRUE(l.attached_handler()->same_handle(c2));
  EXPECT_TRUE(e.attached_handler()->same_handle(c3));
}

TEST(AttachedMapTest, DetachedHandleStaysDetachedAfterInsert) {
  Fixture f;
  MapHandler m = MapHandler::new_detached();
  ASSERT_TRUE(m.insert("a", KelpValue::from_i64(1)).ok());
  Result<MapHandler> first = f.root.insert_container("one", m);
  // Inserting the same detached map twice makes two separate containers with equal content; the
  // remembered handle moves on to the newest one.
  Result<MapHandler> second = f.root.insert_container("two", m);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_FALSE(first->same_handle(*second));
  EXPECT_EQ(first->get_value(), second->get_value());
  EXPECT_TRUE(m.attached_handler()->same_handle(*second));

  // There is no live link after the insert: this edit changes the detached map alone, which then
  // has two entries while the attached copy still has one.
  ASSERT_TRUE(m.insert("b", KelpValue::from_i64(2)).ok());
  EXPECT_TRUE(m.is_detached());
  EXPECT_EQ(m.len(), 2u);
  EXPECT_EQ(second->len(), 1u);
}

TEST(AttachedMapTest, InsertingAnAttachedMapCopiesIt) {
  Fixture f;
  Result<MapHandler> src = f.root.insert_container("src", MapHandler::new_detached());
  ASSERT_TRUE(src.ok());
  ASSERT_TRUE(src->insert("a", text("x")).ok());
  Result<MapHandler> inner = src->insert_container("inner", MapHandler::new_detached());
  ASSERT_TRUE(inner.ok());
  ASSERT_TRUE(inner->insert("b", KelpValue::from_i64(2)).ok());
  // Taken before the copy, so the same snapshot checks both that the copy is complete and that the
  // source was left as it was.
  KelpValue before = src->get_deep_value().value();

  Result<MapHandler> copy = f.root.insert_container("copy", *src);
  ASSERT_TRUE(copy.ok());
  EXPECT_FALSE(copy->same_handle(*src));
  EXPECT_EQ(copy->get_deep_value().value(), before);
  // Nested containers are created anew as well; if the copy kept the inner id, both maps would
  // share one child.
  EXPECT_NE(child_map(*copy, "inner").id(), inner->id());
  EXPECT_EQ(src->get_deep_value().value(), before);
}

TEST(AttachedMapTest, CopiesAMapOfAnotherDocument) {
  Fixture a;
  Fixture b;
  Result<MapHandler> src = a.root.insert_container("src", MapHandler::new_detached());
  ASSERT_TRUE(src.ok());
  ASSERT_TRUE(src->insert("a", text("x")).ok());
  // The content is read from document a while the ops go into b, so the result belongs to b and
  // shares nothing but its values with the source.
  Result<MapHandler> copy = b.root.insert_container("copy", *src);
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(copy->doc()->same_doc(b.doc));
  EXPECT_EQ(copy->get_value(), src->get_value());
}

TEST(AttachedMapTest, RefusesInsertingAMapBelowItself) {
  Fixture f;
  Result<MapHandler> a = f.root.insert_container("a", MapHandler::new_detached());
  ASSERT_TRUE(a.ok());
  Result<MapHandler> b = a->insert_container("b", MapHandler::new_detached());
  ASSERT_TRUE(b.ok());
  Result<MapHandler> c = b->insert_container("c", MapHandler::new_detached());
  ASSERT_TRUE(c.ok());
  // In each row the parent is the child argument itself or lies somewhere below it, so the content
  // to be copied would include the very place it is copied to.
  const struct {
    MapHandler parent;
    MapHandler child;
    const char* name;
  } cases[] = {
      {*a, *a, "into itself"},
      {*b, *a, "into its child"},
      {*c, *a, "into its grandchild"},
      {*c, f.root, "root into a descendant"},
  };
  for (const auto& k : cases) {
    uint32_t before = f.pending();
    Result<MapHandler> r = k.parent.insert_container("x", k.child);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::ArgErr) << k.name;
    // An unchanged op count shows that the ancestor check runs before the parent's key is set.
    EXPECT_EQ(f.pending(), before) << k.name;  // refused before anything is recorded
    EXPECT_FALSE(k.parent.get("x").has_value()) << k.name;
  }
  // A sibling is fine.
  ASSERT_TRUE(a->insert_container("copy_of_c", *c).ok());
}

TEST(AttachedMapTest, RefusesAnAncestorCarriedInsideADetachedMap) {
  Fixture f;
  Result<MapHandler> a = f.root.insert_container("a", MapHandler::new_detached());
  ASSERT_TRUE(a.ok());
  MapHandler holder = MapHandler::new_detached();
  // A detached map may hold an attached one. The holder is no ancestor of A, so the check at the
  // start of the insert passes, and the loop shows only when the copy reaches "anc".
  ASSERT_TRUE(holder.insert_container("anc", *a).ok());
  Result<MapHandler> r = a->insert_container("h", holder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::ArgErr);
  // The failure comes inside the copy: the parent's set stays recorded and
  // the record names no container.
  EXPECT_FALSE(holder.attached_handler().has_value());
  EXPECT_TRUE(a->get("h").has_value());
}

TEST(AttachedMapTest, AttachesDeepNestingWithoutRecursion) {
  constexpr int kDepth = 300;
  Fixture f;
  MapHandler top = MapHandler::new_detached();
  // The copied handle refers to the same map, so what is added through `cur` becomes part of
  // `top`.
  MapHandler cur = top;
  for (int i = 0; i < kDepth; ++i) {
    Result<MapHandler> next = cur.insert_container("c", MapHandler::new_detached());
    ASSERT_TRUE(next.ok());
    cur = *next;
  }
  ASSERT_TRUE(f.root.insert_container("deep", top).ok());
  // One op for `top` and one for each of the 300 nested maps make 301. They are numbered from 0
  // downwards through the levels, so the deepest map has counter 300.
  EXPECT_EQ(f.pending(), static_cast<uint32_t>(kDepth + 1));
  ASSERT_TRUE(cur.attached_handler().has_value());
  EXPECT_EQ(cur.attached_handler()->id().counter(), kDepth);
}

TEST(AttachedMapTest, ReadOnlyDocumentRefusesEditsButReads) {
  Fixture f;
  ASSERT_TRUE(f.root.insert("a", text("x")).ok());
  // Commits the edit first, so that there is a stored value for the reads at the end of the test.
  f.doc.commit();
  f.doc.set_detached(true);
  f.doc.commit();  // leaves the slot empty: the document cannot be edited
  // The edits run while the array is being built, so all four are tried before the first check.
  // The first row would record nothing even in an editable document, yet it is refused too:
  // whether edits are possible is settled before values are compared.
  const struct {
    Result<void> r;
    const char* name;
  } cases[] = {
      {f.root.insert("a", text("x")), "unchanged insert"},
      {f.root.insert("b", text("y")), "insert"},
      {f.root.delete_("a"), "delete"},
      {f.root.clear(), "clear"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.ok()) << c.name;
    EXPECT_EQ(c.r.error().kind(), KelpError::Kind::AutoCommitNotStarted) << c.name;
  }
  // Reads need no transaction and see the committed state, which the refused edits left alone.
  EXPECT_EQ(f.root.get_plain_value("a"), text("x"));
  EXPECT_EQ(f.root.len(), 1u);
}

TEST(AttachedMapTest, FirstEditBeginsTheAutoCommitTransaction) {
  KelpDocImpl doc = KelpDocImpl::create();  // auto-commit off, no transaction
  MapHandler m = MapHandler::new_attached(ContainerID::new_root("root", ContainerType::Map), doc);
  // The insert itself turns auto-commit on and opens the transaction, so a caller needs no set-up
  // call before the first edit.
  ASSERT_TRUE(m.insert("a", text("x")).ok());
  EXPECT_TRUE(doc.is_auto_commit());
  EXPECT_EQ(doc.get_pending_txn_len(), 1u);
}

TEST(AttachedMapTest, DeletedContainerReadsItsLastStateAndRefusesEdits) {
  Fixture f;
  Result<MapHandler> child = f.root.insert_container("c", MapHandler::new_detached());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->insert("a", text("x")).ok());
  // Deletes only the key in the parent. The child's state stays readable through the old handle,
  // but a new edit is refused, and nothing is recorded for it.
  ASSERT_TRUE(f.root.delete_("c").ok());
  EXPECT_TRUE(child->is_deleted());
  EXPECT_FALSE(f.root.is_deleted());
  EXPECT_EQ(child->get_plain_value("a"), text("x"));
  uint32_t before = f.pending();
  Result<void> r = child->insert("b", text("y"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::ContainerDeleted);
  EXPECT_EQ(f.pending(), before);
}

TEST(AttachedMapTest, DeepValueWithIds) {
  Fixture f;
  ASSERT_TRUE(f.root.insert("a", text("x")).ok());
  // The map comes back wrapped: its id under "cid" and its entries under "value", instead of the
  // entries at the top level.
  Result<KelpValue> v = f.root.get_deep_value_with_id();
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->get_by_key("cid"), nullptr);
  EXPECT_EQ(*v->get_by_key("value"), KelpValue::from_map(KelpValueMap{{"a", text("x")}}));
}

TEST(AttachedMapTest, UnknownHandles) {
  Fixture f;
  // A container type this build doesn't know still gets a handle. It keeps the type number,
  // clear() succeeds without recording an op, both reads give a default value, and the conversion
  // to a map yields nothing.
  Handler h = Handler::new_attached(ContainerID::new_normal(ID{3, 4}, ContainerType::unknown(9)), f.doc);
  EXPECT_EQ(h.kind(), Handler::Kind::Unknown);
  EXPECT_EQ(h.container_type(), ContainerType::unknown(9));
  EXPECT_TRUE(h.is_attached());
  EXPECT_TRUE(h.clear().ok());
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_EQ(h.get_value(), KelpValue());
  EXPECT_EQ(h.get_deep_value().value(), KelpValue());
  EXPECT_EQ(h.debug_string(), "Unknown(UnknownHandler)");
  EXPECT_FALSE(std::move(h).into_map().has_value());
}

TEST(AttachedMapTest, ContainerWithoutStateReadsEmpty) {
  Fixture f;
  // No op in this document created the id {9, 9}. Making the handle works all the same, and each
  // read answers as for an empty map instead of failing.
  MapHandler never = MapHandler::new_attached(ContainerID::new_normal(ID{9, 9}, ContainerType::Map), f.doc);
  EXPECT_EQ(never.get_value(), KelpValue::from_map(KelpValueMap{}));
  EXPECT_EQ(never.len(), 0u);
  EXPECT_TRUE(never.keys().empty());
  EXPECT_FALSE(never.get("a").has_value());
}

}  // namespace
}  // namespace kelp
