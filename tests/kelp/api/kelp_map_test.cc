// The public map and container handles: kinds, placeholder ids, reads
// mapped to public containers, and conversions between kinds.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/state/container_wrapper.h"
#include "tests/kelp/api/kelp_doc_access.h"
#include "tests/kelp/internal/doc/crafted_blobs.h"

namespace kelp {
namespace {

// Checks how map handles and the general container handle behave when detached, when attached to a
// document, and when they stand for a kind the library does not know. Values and children are
// written through one handle and read back through another, by way of the value-or-container
// wrapper and the conversions between kinds. A container's id carries its type, so several tests
// build handles from an id alone. The last test damages records inside a snapshot to see that deep
// reads pass decode errors on instead of hiding them.
KelpValue text(std::string_view s) { return KelpValue::from_text(s); }

TEST(KelpMapTest, DetachedMapReportsThePlaceholderId) {
  KelpMap m = KelpMap::create();
  // A detached map has no creating op, so its id pairs the largest peer number with counter 0. All
  // detached maps share it, so it cannot tell them apart.
  EXPECT_EQ(m.id(), ContainerID::new_normal(ID{std::numeric_limits<PeerID>::max(), 0}, ContainerType::Map));
  EXPECT_FALSE(m.doc().has_value());
  EXPECT_FALSE(m.is_deleted());
  EXPECT_FALSE(m.get_attached().has_value());
  EXPECT_EQ(m.to_container().get_type(), ContainerType(ContainerType::Map));
  EXPECT_EQ(m.to_container().id(), m.id());
}

TEST(KelpMapTest, NewDetachedByKind) {
  const struct {
    ContainerType kind;
    bool made;
  } cases[] = {
      {ContainerType::Map, true},
      {ContainerType::List, true},
      {ContainerType::unknown(7), false},  // the unknown kind has no detached form
  };
  for (const auto& c : cases) {
    std::optional<KelpContainer> got = KelpContainer::new_detached(c.kind);
    ASSERT_EQ(got.has_value(), c.made) << c.kind.to_string();
    if (got) {
      EXPECT_EQ(got->get_type(), c.kind);
      // The placeholder differs between kinds only by the type it carries.
      EXPECT_EQ(got->id(), detached_placeholder_id(c.kind));
    }
  }
}

TEST(KelpMapTest, DetachedReadsAndWrites) {
  KelpMap m = KelpMap::create();
  EXPECT_FALSE(m.get("absent").has_value());
  ASSERT_TRUE(m.insert("title", text("t")).ok());
  Result<KelpMap> labels = m.insert_container("labels", KelpMap::create());
  ASSERT_TRUE(labels.ok());
  // The write goes through the returned handle and is later read through `m`, so the two must
  // share one child.
  ASSERT_TRUE(labels->insert("bug", KelpValue::from_bool(true)).ok());

  std::optional<KelpValueOrContainer> t = m.get("title");
  ASSERT_TRUE(t && t->is_value());
  EXPECT_EQ(t->value(), text("t"));
  std::optional<KelpValueOrContainer> l = m.get("labels");
  ASSERT_TRUE(l && l->is_container());
  EXPECT_EQ(l->container().kind(), KelpContainer::Kind::Map);
  EXPECT_EQ(l->get_deep_value().value(), KelpValue::from_map(KelpValueMap{{"bug", KelpValue::from_bool(true)}}));

  // The key already holds a child, so the fresh map passed in is not used: a length of 1 shows
  // that "bug" is still there.
  Result<KelpMap> again = m.get_or_create_container("labels", KelpMap::create());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->len(), 1u);
  EXPECT_EQ(m.len(), 2u);
  EXPECT_EQ(m.values().size(), 2u);
  // Deleting the title leaves "labels", so the map is not yet empty; clear removes the child as
  // well.
  ASSERT_TRUE(m.delete_("title").ok());
  EXPECT_FALSE(m.is_empty());
  ASSERT_TRUE(m.clear().ok());
  EXPECT_TRUE(m.is_empty());
}

TEST(KelpMapTest, TryFromContainerGoesByKind) {
  KelpDoc doc = KelpDoc::new_public();
  // The handle is made from an id alone. No op in this new document created such a container, and
  // the conversions still work because they go by kind.
  KelpContainer unknown = KelpContainer::from_handler(
      Handler::new_attached(ContainerID::new_normal(ID{1, 2}, ContainerType::unknown(9)), KelpDocAccess::impl(doc)));
  KelpContainer map = KelpMap::create().to_container();

  EXPECT_FALSE(KelpMap::try_from_container(unknown).has_value());
  EXPECT_FALSE(KelpUnknown::try_from_container(map).has_value());
  EXPECT_TRUE(KelpMap::try_from_container(map).has_value());
  std::optional<KelpUnknown> u = KelpUnknown::try_from_container(unknown);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(unknown.kind(), KelpContainer::Kind::Unknown);
  EXPECT_EQ(unknown.get_type(), ContainerType::unknown(9));
  EXPECT_EQ(unknown.to_handler().kind(), Handler::Kind::Unknown);
  EXPECT_EQ(map.to_handler().kind(), Handler::Kind::Map);
}

TEST(KelpMapTest, KindsOfAttachedContainers) {
  KelpDoc doc = KelpDoc::new_public();
  const struct {
    ContainerType type;
    KelpContainer::Kind kind;
  } cases[] = {
      {ContainerType::Map, KelpContainer::Kind::Map},   {ContainerType::unknown(9), KelpContainer::Kind::Unknown},
      {ContainerType::List, KelpContainer::Kind::List}, {ContainerType::Text, KelpContainer::Kind::Text},
      {ContainerType::Tree, KelpContainer::Kind::Tree}, {ContainerType::MovableList, KelpContainer::Kind::MovableList},
  };
  // The same id is reused with each type, so the type is what decides the kind. The document holds
  // none of these containers, yet their handles report kind, type, id and document.
  for (const auto& c : cases) {
    ContainerID id = ContainerID::new_normal(ID{5, 1}, c.type);
    KelpContainer k = KelpContainer::from_handler(Handler::new_attached(id, KelpDocAccess::impl(doc)));
    EXPECT_EQ(k.kind(), c.kind) << c.type.to_string();
    EXPECT_EQ(k.get_type(), c.type) << c.type.to_string();
    EXPECT_EQ(k.id(), id) << c.type.to_string();
    ASSERT_TRUE(k.doc().has_value());
    EXPECT_TRUE(k.doc()->same_doc(doc));
  }
}

TEST(KelpMapTest, DeepValueOfAnUnknownContainerIsNull) {
  KelpDoc doc = KelpDoc::new_public();
  KelpValueOrContainer c = KelpValueOrContainer::from_value_or_handler(
      Handler::new_attached(ContainerID::new_normal(ID{1, 2}, ContainerType::unknown(3)), KelpDocAccess::impl(doc)));
  ASSERT_TRUE(c.is_container());
  // An unknown kind has no content to show, and the read succeeds with Null instead of failing, so
  // one such child need not spoil a larger read.
  EXPECT_EQ(c.get_deep_value().value(), KelpValue());
  EXPECT_EQ(KelpValueOrContainer(text("v")).get_deep_value().value(), text("v"));
}

TEST(KelpMapTest, ValueOrContainerRoundTrips) {
  KelpValueOrContainer v(KelpValue::from_i64(4));
  ValueOrHandler vh = KelpValueOrContainer(v).into_value_or_handler();
  ASSERT_TRUE(vh.is_value());
  EXPECT_EQ(vh.value(), KelpValue::from_i64(4));

  KelpMap m = KelpMap::create();
  ValueOrHandler ch = KelpValueOrContainer(m.to_container()).into_value_or_handler();
  ASSERT_TRUE(ch.is_handler());
  KelpValueOrContainer back = KelpValueOrContainer::from_value_or_handler(ch);
  ASSERT_TRUE(back.is_container());
  std::optional<KelpMap> again = KelpMap::try_from_container(back.container());
  ASSERT_TRUE(again.has_value());
  // Compares the identity of the handles, since two separate empty maps would also have equal
  // contents.
  EXPECT_TRUE(again->handler().same_handle(m.handler()));
}

TEST(KelpMapTest, DebugForms) {
  KelpMap m = KelpMap::create();
  EXPECT_EQ(m.debug_string(), "KelpMap { handler: MapHandler Detached }");
  EXPECT_EQ(m.to_container().debug_string(), "Map(KelpMap { handler: MapHandler Detached })");
  // Each wrapper adds its own layer around the text of what it holds.
  EXPECT_EQ(KelpValueOrContainer(m.to_container()).debug_string(),
            "Container(Map(KelpMap { handler: MapHandler Detached }))");
  EXPECT_EQ(KelpValueOrContainer(KelpValue()).debug_string(), "Value(Null)");
}

TEST(KelpMapTest, AttachedChildMapIsReachedThroughGet) {
  KelpDoc doc = KelpDoc::new_public();
  // Fixed because the expected ids and the last editor below name this peer.
  ASSERT_TRUE(doc.set_peer_id(7).ok());
  KelpMap tasks(doc.get_map("tasks"));
  Result<KelpMap> task = tasks.insert_container("t1", KelpMap::create());
  ASSERT_TRUE(task.ok());
  // Creating the child is the first op of peer 7, so it has counter 0 and the id reads 0@7.
  EXPECT_EQ(task->id().to_string(), "cid:0@7:Map");
  ASSERT_TRUE(task->insert("title", text("write docs")).ok());

  EXPECT_FALSE(tasks.get("absent").has_value());
  std::optional<KelpValueOrContainer> got = tasks.get("t1");
  ASSERT_TRUE(got && got->is_container());
  std::optional<KelpMap> child = KelpMap::try_from_container(got->container());
  ASSERT_TRUE(child.has_value());
  // The child found by key must be the same container as the one returned on creation, which equal
  // ids prove.
  EXPECT_EQ(child->id(), task->id());
  std::optional<KelpValueOrContainer> title = child->get("title");
  ASSERT_TRUE(title && title->is_value());
  EXPECT_EQ(title->value(), text("write docs"));
  // The editor is recorded for each key; this key was written by the document's own peer.
  EXPECT_EQ(child->get_last_editor("title"), std::optional<PeerID>(7));
  ASSERT_TRUE(child->doc().has_value());
  EXPECT_TRUE(child->doc()->same_doc(doc));

  // On an attached map too, the existing child wins and its id stays unchanged.
  Result<KelpMap> same = tasks.get_or_create_container("t1", KelpMap::create());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->id(), task->id());
  EXPECT_EQ(doc.get_deep_value().value(),
            KelpValue::from_map(KelpValueMap{
                {"tasks", KelpValue::from_map(KelpValueMap{
                              {"t1", KelpValue::from_map(KelpValueMap{{"title", text("write docs")}})}})}}));
}

// get_or_create_container takes the child map that is there, makes one
// where nothing (or Null) is, and refuses to replace anything else.
TEST(KelpMapTest, GetOrCreateContainerByWhatTheKeyHolds) {
  enum Held { kNothing, kValue, kChildMap };
  const struct {
    const char* name;
    // Decides how the key is prepared; `value` matters only when this is kValue.
    Held held;
    KelpValue value;
    const char* error;  // empty: a map comes back
  } cases[] = {
      {"absent", kNothing, KelpValue(), ""},
      {"null", kValue, KelpValue::null(), ""},
      {"child map", kChildMap, KelpValue(), ""},
      {"text", kValue, text("x"),
       "Invalid argument (Expected value type Map but found Value(String(KelpStringValue(\"x\"))))"},
      {"number", kValue, KelpValue::from_i64(3), "Invalid argument (Expected value type Map but found Value(I64(3)))"},
  };
  for (const auto& c : cases) {
    KelpDoc doc = KelpDoc::new_public();
    KelpMap root(doc.get_map("root"));
    // Set only when a child was there beforehand, and used later to tell a reused map from a new
    // one.
    std::optional<ContainerID> child_id;
    if (c.held == kChildMap) {
      Result<KelpMap> made = root.insert_container("k", KelpMap::create());
      ASSERT_TRUE(made.ok());
      ASSERT_TRUE(made->insert("kept", text("yes")).ok());
      child_id = made->id();
    } else if (c.held == kValue) {
      ASSERT_TRUE(root.insert("k", c.value).ok());
    }
    // Taken before the call, so that a refusal can be shown to leave the document unchanged.
    KelpValue before = doc.get_deep_value().value();
    Result<KelpMap> got = root.get_or_create_container("k", KelpMap::create());
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
      EXPECT_EQ(doc.get_deep_value().value(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    // A reused child keeps its id and its one entry, "kept".
    if (child_id) {
      EXPECT_EQ(got->id(), *child_id) << c.name;
      EXPECT_EQ(got->len(), 1u) << c.name;
    } else {
      EXPECT_TRUE(got->is_empty()) << c.name;
      // For the null case this shows that the Null was replaced by the new container, not just
      // that a map was returned.
      std::optional<KelpValueOrContainer> now = root.get("k");
      EXPECT_TRUE(now && now->is_container()) << c.name;
    }
  }
}

// A snapshot whose records of the child map "t1" of "tasks" and of the root
// list "l" do not decode (checksums made right): every public deep read
// that meets one returns the error, and what does decode still reads.
TEST(KelpMapTest, DeepReadsOfARecordThatDoesNotDecodeAreErrors) {
  KelpDoc src = KelpDoc::new_public();
  // This root is left undamaged and is read at the end as the control.
  ASSERT_TRUE(src.get_map("meta").insert("schema_version", KelpValue::from_i64(1)).ok());
  Result<KelpMap> t1 = src.get_map("tasks").insert_container("t1", KelpMap::create());
  ASSERT_TRUE(t1.ok());
  ASSERT_TRUE(t1->insert("title", text("one")).ok());
  ASSERT_TRUE(src.get_list("l").push(text("a")).ok());
  auto snapshot = src.export_public(ExportMode::snapshot());
  ASSERT_TRUE(snapshot.ok());
  const ContainerID broken[] = {t1->id(), ContainerID::new_root("l", ContainerType::List)};
  auto blob = testing::edit_snapshot(*snapshot, nullptr, [&](KvStore& kv) {
    for (const ContainerID& id : broken) {
      std::vector<uint8_t> record;
      // The record keeps a well-formed header with the right container type, so it is the bytes
      // after it that fail to decode.
      write_record_header(record, id.container_type(), id.is_root() ? 1 : 2, std::nullopt);
      record.insert(record.end(), {0xFF, 0xFF, 0xFF});
      // Writing under the container's own key replaces the good record.
      kv.set(Bytes(id.to_bytes()), Bytes(std::move(record)));
    }
  });
  Result<KelpDoc> doc = KelpDoc::from_snapshot_public(blob);
  // Loading succeeds despite the broken records, so the failure shows only when a read needs one
  // of them.
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  // The entry lives in the record of "tasks", which still decodes, so the child's handle can be
  // had although its own contents cannot.
  std::optional<KelpValueOrContainer> child = doc->get_map("tasks").get("t1");
  ASSERT_TRUE(child && child->is_container());
  // The reads happen while this array is built, and the loop below just inspects the results they
  // returned.
  const struct {
    const char* name;
    Result<KelpValue> read;
  } reads[] = {
      {"the document", doc->get_deep_value()},
      {"the map holding the child", doc->get_map("tasks").get_deep_value()},
      {"the child read from its map", child->get_deep_value()},
      {"the list", doc->get_list("l").get_deep_value()},
  };
  for (const auto& r : reads) {
    ASSERT_FALSE(r.read.ok()) << r.name;
    EXPECT_EQ(r.read.error().kind(), KelpError::Kind::DecodeError) << r.name << ": " << r.read.error().to_string();
  }
  // This comes after the failed reads, so it also shows that they did not stop the intact map from
  // being read.
  Result<KelpValue> meta = doc->get_map("meta").get_deep_value();
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(*meta, KelpValue::from_map(KelpValueMap{{"schema_version", KelpValue::from_i64(1)}}));
}

}  // namespace
}  // namespace kelp
