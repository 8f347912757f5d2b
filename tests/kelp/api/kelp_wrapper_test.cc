// What every public container handle shares, run for each kind: the
// placeholder id, attachment, the document with auto-commit started,
// deletion, conversions to and from KelpContainer, and debug forms.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/text_handler.h"

namespace kelp {
namespace {

// Per kind: its wrapper, handler, and the handler's debug forms.
struct MapKind {
  using W = KelpMap;
  using H = MapHandler;
  static constexpr KelpContainer::Kind kKind = KelpContainer::Kind::Map;
  static constexpr const char* kName = "Map";
  static std::string detached_debug() { return "MapHandler Detached"; }
  static std::string attached_debug(const ContainerID& id) { return "MapHandler " + id.to_string(); }
};

struct ListKind {
  using W = KelpList;
  using H = ListHandler;
  static constexpr KelpContainer::Kind kKind = KelpContainer::Kind::List;
  static constexpr const char* kName = "List";
  static std::string detached_debug() { return "ListHandler Detached"; }
  static std::string attached_debug(const ContainerID& id) { return "ListHandler " + id.to_string(); }
};

struct TextKind {
  using W = KelpText;
  using H = TextHandler;
  // Unlike the map and list forms, the text handler's debug forms put the state in parentheses,
  // and the attached one uses the id's debug form, not its plain string.
  static constexpr KelpContainer::Kind kKind = KelpContainer::Kind::Text;
  static constexpr const char* kName = "Text";
  static std::string detached_debug() { return "TextHandler(Unattached)"; }
  static std::string attached_debug(const ContainerID& id) { return "TextHandler(" + id.debug_string() + ")"; }
};

template <typename K>
class KelpWrapperTest : public ::testing::Test {};
using Kinds = ::testing::Types<MapKind, ListKind, TextKind>;
// Each typed test below runs once per kind in this list. The unknown kind is not in it and has a
// test of its own at the end.
TYPED_TEST_SUITE(KelpWrapperTest, Kinds);

// Whether `c` converts into each wrapper: {map, list, text, unknown}.
std::array<bool, 4> converts_into(const KelpContainer& c) {
  // Each conversion gives an empty optional on a kind that does not match. The order of the four
  // results must stay in step with the expected arrays in the tests.
  return {KelpMap::try_from_container(c).has_value(), KelpList::try_from_container(c).has_value(),
          KelpText::try_from_container(c).has_value(), KelpUnknown::try_from_container(c).has_value()};
}

TYPED_TEST(KelpWrapperTest, DetachedIdentity) {
  using W = typename TypeParam::W;
  const std::string name = TypeParam::kName;
  W w = W::create();
  ContainerType type = w.handler().container_type();
  // A detached container has no operation to be named after, so its id is a fixed placeholder:
  // counter 0 and the largest 64-bit peer number, 2^64 - 1.
  EXPECT_EQ(w.id(), detached_placeholder_id(type));
  EXPECT_EQ(w.id().to_string(), "cid:0@18446744073709551615:" + name);
  EXPECT_FALSE(w.is_deleted());
  EXPECT_FALSE(w.doc().has_value());
  EXPECT_FALSE(w.get_attached().has_value());
  const std::string debug = "Kelp" + name + " { handler: " + TypeParam::detached_debug() + " }";
  EXPECT_EQ(w.debug_string(), debug);

  KelpContainer c = w.to_container();
  EXPECT_EQ(c.kind(), TypeParam::kKind);
  EXPECT_EQ(c.get_type(), type);
  EXPECT_EQ(c.id(), w.id());
  EXPECT_FALSE(c.is_deleted());
  EXPECT_FALSE(c.doc().has_value());
  EXPECT_FALSE(c.get_attached().has_value());
  // The container's form wraps the wrapper's form, which wraps the handler's, for example
  // "Map(KelpMap { handler: MapHandler Detached })".
  EXPECT_EQ(c.debug_string(), name + "(" + debug + ")");
  // The expectation is worked out from the kind under test, so one of the first three entries is
  // true. The last is false because none of these kinds converts to the unknown wrapper.
  EXPECT_EQ(converts_into(c), (std::array<bool, 4>{TypeParam::kKind == KelpContainer::Kind::Map,
                                                   TypeParam::kKind == KelpContainer::Kind::List,
                                                   TypeParam::kKind == KelpContainer::Kind::Text, false}));
  std::optional<W> back = W::try_from_container(c);
  ASSERT_TRUE(back.has_value());
  // Going to a container and back must give the same underlying handle, not an equal copy, or
  // edits through one wrapper could miss the other.
  EXPECT_TRUE(back->handler().same_handle(w.handler()));
}

TYPED_TEST(KelpWrapperTest, AttachedThroughItsDocument) {
  using W = typename TypeParam::W;
  const std::string name = TypeParam::kName;
  KelpDoc doc = KelpDoc::new_public();
  // A fixed peer makes the new container's id predictable: the insertion below is the document's
  // first operation, so its id is counter 0 at peer 7.
  ASSERT_TRUE(doc.set_peer_id(7).ok());
  KelpMap root(doc.get_map("root"));
  W detached = W::create();
  Result<Handler> inserted = root.handler().insert_container("k", detached.to_container().to_handler());
  ASSERT_TRUE(inserted.ok());

  // Insertion leaves the detached wrapper detached but lets it lead to its attached counterpart.
  // Asking the attached wrapper the same question gives back its own handle.
  std::optional<W> w = detached.get_attached();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->id().to_string(), "cid:0@7:" + name);
  EXPECT_EQ(w->id(), inserted->id());
  EXPECT_TRUE(w->get_attached()->handler().same_handle(w->handler()));
  ASSERT_TRUE(w->doc().has_value());
  EXPECT_TRUE(w->doc()->same_doc(doc));
  EXPECT_EQ(w->debug_string(), "Kelp" + name + " { handler: " + TypeParam::attached_debug(w->id()) + " }");
  std::optional<KelpContainer> through = detached.to_container().get_attached();
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->kind(), TypeParam::kKind);
  EXPECT_EQ(through->id(), w->id());

  EXPECT_FALSE(w->is_deleted());
  ASSERT_TRUE(root.delete_("k").ok());
  EXPECT_TRUE(w->is_deleted());
  EXPECT_TRUE(w->to_container().is_deleted());
  // Deletion is seen through the attached handles only. The detached wrapper still reports false,
  // although the container it was inserted as is gone.
  EXPECT_FALSE(detached.is_deleted());
}

TYPED_TEST(KelpWrapperTest, DocStartsAutoCommit) {
  using W = typename TypeParam::W;
  using H = typename TypeParam::H;
  KelpDocImpl raw = KelpDocImpl::create();
  // The handler is built directly on the raw document, which has not started auto-commit. Going
  // through a public document would hide the change this test looks for.
  W w(H::new_attached(ContainerID::new_root("r", H::kKind), raw));
  ASSERT_FALSE(raw.is_auto_commit());
  // Asking a wrapper for its document has a side effect: it starts auto-commit on the shared
  // document, which raw then shows as well.
  std::optional<KelpDoc> d = w.doc();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(raw.is_auto_commit());
  EXPECT_TRUE(d->same_doc(w.to_container().doc().value()));
}

TEST(KelpUnknownTest, AlwaysAttached) {
  KelpDocImpl raw = KelpDocImpl::create();
  // The number inside the unknown type must survive the trip through the handler and container, as
  // the type comparison below shows.
  ContainerID id = ContainerID::new_root("u", ContainerType::unknown(9));
  KelpContainer c = KelpContainer::from_handler(Handler::new_attached(id, raw));
  std::optional<KelpUnknown> u = KelpUnknown::try_from_container(c);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(converts_into(c), (std::array<bool, 4>{false, false, false, true}));
  EXPECT_EQ(u->id(), id);
  EXPECT_EQ(c.get_type(), ContainerType::unknown(9));
  EXPECT_FALSE(u->is_deleted());
  ASSERT_TRUE(u->get_attached().has_value());
  EXPECT_EQ(u->get_attached()->id(), id);
  EXPECT_EQ(c.get_attached()->kind(), KelpContainer::Kind::Unknown);
  // This must come before the call to doc(), since that call starts auto-commit. It also shows
  // that the conversions and reads above did not start it.
  ASSERT_FALSE(raw.is_auto_commit());
  ASSERT_TRUE(u->doc().has_value());
  EXPECT_TRUE(raw.is_auto_commit());
  EXPECT_EQ(u->debug_string(), "KelpUnknown { handler: UnknownHandler }");
  EXPECT_EQ(c.debug_string(), "Unknown(KelpUnknown { handler: UnknownHandler })");
}

}  // namespace
}  // namespace kelp
