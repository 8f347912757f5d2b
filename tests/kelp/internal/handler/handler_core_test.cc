// What every kind's handle shares, run for each kind that can be detached:
// identity and debug forms in both states, copies that share one record and
// its attachment, clear, and the Handler around the handle.
#include <string>

#include <gtest/gtest.h>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "tests/kelp/internal/handler/handler_fixture.h"

namespace kelp {
namespace {

// Per kind: one edit that puts `v` in, the value of a handle holding it,
// and the handle's debug forms.
struct MapKind {
  using H = MapHandler;
  static constexpr Handler::Kind kKind = Handler::Kind::Map;
  static constexpr const char* kName = "Map";
  // The value goes under the fixed key "a", so a second put would replace the first. holding
  // builds its map with the same key, and the two must change together.
  static Result<void> put(const MapHandler& h, KelpValue v) { return h.insert("a", std::move(v)); }
  static KelpValue holding(KelpValue v) { return KelpValue::from_map(KelpValueMap{{"a", std::move(v)}}); }
  static KelpValue empty() { return KelpValue::from_map(KelpValueMap{}); }
  static std::string detached_debug() { return "MapHandler Detached"; }
  static std::string attached_debug(const ContainerID& id) { return "MapHandler " + id.to_string(); }
};

struct ListKind {
  using H = ListHandler;
  static constexpr Handler::Kind kKind = Handler::Kind::List;
  static constexpr const char* kName = "List";
  // A push appends, so holding describes a list that was empty before exactly one put.
  static Result<void> put(const ListHandler& h, KelpValue v) { return h.push(std::move(v)); }
  static KelpValue holding(KelpValue v) { return KelpValue::from_list({std::move(v)}); }
  static KelpValue empty() { return KelpValue::from_list({}); }
  static std::string detached_debug() { return "ListHandler Detached"; }
  static std::string attached_debug(const ContainerID& id) { return "ListHandler " + id.to_string(); }
};

// A text holds the text of `v` (a string's own text, else its debug form).
struct TextKind {
  using H = TextHandler;
  static constexpr Handler::Kind kKind = Handler::Kind::Text;
  static constexpr const char* kName = "Text";
  // put and holding both go through this function, so a test that puts the integer 1 expects
  // whatever debug_string gives for it, and no number format is written down here.
  static std::string text_of(const KelpValue& v) { return v.is_string() ? v.as_string() : v.debug_string(); }
  static Result<void> put(const TextHandler& h, KelpValue v) { return h.push_str(text_of(v)); }
  static KelpValue holding(KelpValue v) { return KelpValue::from_string(text_of(v)); }
  static KelpValue empty() { return KelpValue::from_string(""); }
  static std::string detached_debug() { return "TextHandler(Unattached)"; }
  // Unlike the map and the list, a text prints its id in parentheses and through debug_string
  // instead of to_string.
  static std::string attached_debug(const ContainerID& id) { return "TextHandler(" + id.debug_string() + ")"; }
};

using Fixture = HandlerFixture;

template <typename K>
class HandlerCoreTest : public ::testing::Test {};
using Kinds = ::testing::Types<MapKind, ListKind, TextKind>;
// Each TYPED_TEST below runs once per entry of Kinds. A new kind joins by adding a struct with the
// same members, since the bodies reach the kind through TypeParam alone.
TYPED_TEST_SUITE(HandlerCoreTest, Kinds);

TYPED_TEST(HandlerCoreTest, DetachedIdentity) {
  using H = typename TypeParam::H;
  const std::string name = TypeParam::kName;
  H h = H::new_detached();
  ContainerID placeholder = detached_placeholder_id(H::kKind);
  EXPECT_EQ(h.id(), placeholder);
  // The number after the @ is 2^64 - 1, the largest value of an unsigned 64-bit integer, and the
  // counter before it is 0. Detached handles of one kind share this id, so it can't tell two of
  // them apart.
  EXPECT_EQ(h.id().to_string(), "cid:0@18446744073709551615:" + name);
  // With all 32 bits set, this is what a handle without a document reports in place of an arena
  // index.
  EXPECT_EQ(h.idx().raw, 0xFFFFFFFFu);
  EXPECT_FALSE(h.is_attached());
  EXPECT_EQ(h.basic(), nullptr);
  EXPECT_FALSE(h.doc().has_value());
  EXPECT_FALSE(h.is_deleted());
  EXPECT_FALSE(h.attached_handler().has_value());
  EXPECT_EQ(h.container_type(), ContainerType(H::kKind));
  EXPECT_EQ(h.get_value(), TypeParam::empty());
  EXPECT_EQ(h.debug_string(), TypeParam::detached_debug());

  Handler wrapped = h.to_handler();
  EXPECT_EQ(wrapped.kind(), TypeParam::kKind);
  EXPECT_EQ(wrapped.container_type(), ContainerType(H::kKind));
  EXPECT_EQ(wrapped.id(), placeholder);
  EXPECT_EQ(wrapped.idx().raw, 0xFFFFFFFFu);
  EXPECT_FALSE(wrapped.is_attached());
  EXPECT_EQ(wrapped.basic(), nullptr);
  EXPECT_FALSE(wrapped.doc().has_value());
  EXPECT_FALSE(wrapped.attached_handler().has_value());
  // The wrapper exposes the very record the typed handle holds, compared here by address, so
  // wrapping makes no copy of the content.
  EXPECT_EQ(wrapped.detached_record(), h.detached_state()->get());
  // The wrapper puts the kind's name around the handle's own form, for example "Map(MapHandler
  // Detached)".
  EXPECT_EQ(wrapped.debug_string(), name + "(" + TypeParam::detached_debug() + ")");
}

TYPED_TEST(HandlerCoreTest, CopiesShareTheRecordAndItsAttachment) {
  using H = typename TypeParam::H;
  Fixture f;
  H a = H::new_detached();
  H b = a;
  // The edit goes in through a and is read back through b, which was copied while the record was
  // still empty.
  ASSERT_TRUE(TypeParam::put(a, KelpValue::from_i64(1)).ok());
  EXPECT_EQ(b.get_value(), TypeParam::holding(KelpValue::from_i64(1)));
  EXPECT_EQ(b.get_deep_value().value(), TypeParam::holding(KelpValue::from_i64(1)));
  EXPECT_TRUE(a.same_handle(b));
  EXPECT_TRUE(a.to_handler().same_handle(b.to_handler()));
  // Both handles carry the placeholder id, yet they differ: detached handles are the same only
  // when they share a record.
  EXPECT_FALSE(a.same_handle(H::new_detached()));

  // Inserting builds a new container from the record's content and notes it in the record. That
  // note is what attached_handler reads below.
  Result<Handler> first = f.root.insert_container("k", a.to_handler());
  ASSERT_TRUE(first.ok());
  // The copy names the new container through the shared record, and both
  // stay detached with their local content.
  std::optional<H> att = b.attached_handler();
  ASSERT_TRUE(att.has_value());
  EXPECT_TRUE(att->to_handler().same_handle(*first));
  EXPECT_TRUE(b.is_detached());
  // The link from record to container doesn't make them one handle: att edits the document, while
  // a still edits the local record.
  EXPECT_FALSE(att->same_handle(a));
  EXPECT_EQ(a.get_value(), TypeParam::holding(KelpValue::from_i64(1)));

  // Inserting again moves the attachment to the newer container.
  Result<Handler> second = f.root.insert_container("k2", b.to_handler());
  ASSERT_TRUE(second.ok());
  // Only the latest container is remembered, so after this the one under "k" can be reached
  // through first or the root map, but no longer through a or b.
  EXPECT_TRUE(a.attached_handler()->to_handler().same_handle(*second));
  EXPECT_FALSE(a.attached_handler()->to_handler().same_handle(*first));

  // Clearing through one copy empties the record for both, and reaches no
  // container made from it.
  ASSERT_TRUE(b.clear().ok());
  EXPECT_EQ(a.get_value(), TypeParam::empty());
  EXPECT_EQ(second->get_value(), TypeParam::holding(KelpValue::from_i64(1)));
}

TYPED_TEST(HandlerCoreTest, AttachedIdentity) {
  using H = typename TypeParam::H;
  const std::string name = TypeParam::kName;
  Fixture f;
  H detached = H::new_detached();
  ASSERT_TRUE(TypeParam::put(detached, KelpValue::from_text("x")).ok());
  ASSERT_TRUE(f.root.insert_container("k", detached.to_handler()).ok());
  // The typed handle comes from the detached one's record, so this line depends on the insertion
  // above having succeeded.
  H h = *detached.attached_handler();

  // The counter is 0 because inserting the container is the first op peer 7 makes here: the put
  // before it changed a detached record only, and the root map needs no op.
  const std::string cid = "cid:0@7:" + name;
  EXPECT_EQ(h.id().to_string(), cid);
  EXPECT_EQ(h.idx(), *f.doc.arena().id_to_idx(h.id()));
  EXPECT_TRUE(h.is_attached());
  ASSERT_NE(h.basic(), nullptr);
  ASSERT_TRUE(h.doc().has_value());
  EXPECT_TRUE(h.doc()->same_doc(f.doc));
  EXPECT_EQ(h.container_type(), ContainerType(H::kKind));
  // An attached handle answers with itself, whereas a detached one answers with the container last
  // made from its record.
  EXPECT_TRUE(h.attached_handler()->same_handle(h));
  EXPECT_FALSE(h.same_handle(detached));
  EXPECT_EQ(h.get_value(), TypeParam::holding(KelpValue::from_text("x")));
  EXPECT_EQ(h.get_deep_value().value(), TypeParam::holding(KelpValue::from_text("x")));
  EXPECT_EQ(h.debug_string(), TypeParam::attached_debug(h.id()));
  EXPECT_EQ(h.to_handler().debug_string(), name + "(" + TypeParam::attached_debug(h.id()) + ")");
  // An attached handle has no local record, so the pointer is null.
  EXPECT_EQ(h.to_handler().detached_record(), nullptr);
  // A handle made afresh for the same container is the same handle.
  EXPECT_TRUE(H::new_attached(h.id(), f.doc).same_handle(h));
  EXPECT_TRUE(Handler::new_attached(h.id(), f.doc).same_handle(h.to_handler()));

  // Clear runs the kind's clear in the open transaction.
  uint32_t before = f.doc.get_pending_txn_len();
  ASSERT_TRUE(h.clear().ok());
  // The content is a single "x", that is one map entry, one list element or one character, so
  // clearing it adds exactly one to the pending length.
  EXPECT_EQ(f.doc.get_pending_txn_len(), before + 1);
  EXPECT_EQ(h.get_value(), TypeParam::empty());

  EXPECT_FALSE(h.is_deleted());
  ASSERT_TRUE(f.root.delete_("k").ok());
  // The handle was not touched by the deletion. It finds out from the document that its container
  // has left the tree.
  EXPECT_TRUE(h.is_deleted());
  EXPECT_TRUE(h.to_handler().is_deleted());
}

TEST(HandlerCoreKindsTest, HandlesOfOtherKindsAreNeverTheSame) {
  Fixture f;
  Handler map = MapHandler::new_detached().to_handler();
  Handler list = ListHandler::new_detached().to_handler();
  Handler text = TextHandler::new_detached().to_handler();
  // The handle is made from an id alone. No op in this document created that container.
  Handler unknown = Handler::new_attached(ContainerID::new_normal(ID{3, 4}, ContainerType::unknown(9)), f.doc);
  const Handler* all[] = {&map, &list, &text, &unknown};
  for (const Handler* a : all) {
    // Comparing the addresses gives the expected answer: of the 16 pairs, only the four that pair
    // a handle with itself may match.
    for (const Handler* b : all) EXPECT_EQ(a->same_handle(*b), a == b) << a->debug_string() << " " << b->debug_string();
  }
  EXPECT_TRUE(unknown.same_handle(Handler::new_attached(unknown.id(), f.doc)));
  EXPECT_EQ(unknown.attached_handler()->debug_string(), "Unknown(UnknownHandler)");
}

}  // namespace
}  // namespace kelp
