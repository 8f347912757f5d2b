// Lookup by path, as list of steps and as text.
#include <gtest/gtest.h>

#include <string>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace {

using testing::doc_with_peer;

// Checks how a document resolves paths and answers queries on its history. The first test builds a
// nested map, looks up each path of a table, then edits through a handle that a lookup returned
// and reads the edit back with another lookup. The second lets two peers edit one map in turn, so
// that the later edit builds on the earlier ones, and then asks for changes by id and for reduced
// frontiers. Each test builds its own documents, so the two share no state.
KelpDocImpl tasks_doc() {
  KelpDocImpl doc = doc_with_peer(7);
  MapHandler tasks = doc.get_map("tasks");
  auto t1 = tasks.insert_container("t1", MapHandler::new_detached());
  EXPECT_TRUE(t1.ok() && t1->insert("title", KelpValue::from_text("write")).ok());
  EXPECT_TRUE(tasks.insert("", KelpValue::from_text("empty key")).ok());
  EXPECT_TRUE(tasks.insert("12", KelpValue::from_text("digits")).ok());
  doc.commit();
  return doc;
}

TEST(PathLookupTest, TextPaths) {
  KelpDocImpl doc = tasks_doc();
  struct Case {
    const char* path;
    std::optional<KelpValue> value;  // none: a container or nothing, below
    bool container;
  };
  const Case cases[] = {
      {"tasks/t1/title", KelpValue::from_text("write"), false},
      {"tasks/t1", std::nullopt, true},
      {"tasks", std::nullopt, true},
      {"tasks/", KelpValue::from_text("empty key"), false},  // the empty key
      {"tasks/12", std::nullopt, false},                     // a position: maps hold none
      {"tasks/t1/missing", std::nullopt, false},
      {"tasks//t1", std::nullopt, false},  // the empty key holds no container
      {"nothing/t1", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<ValueOrHandler> got = doc.value_at_text_path(c.path);
    // A case with a value is settled here first; the container flag counts only without one, and
    // with neither the lookup must come back empty.
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->is_value());
      EXPECT_EQ(got->value(), *c.value);
    } else if (c.container) {
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->is_handler());
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  // The handle found edits that very map.
  std::optional<ValueOrHandler> t1 = doc.value_at_text_path("tasks/t1");
  ASSERT_TRUE(t1 && t1->is_handler() && t1->handler().as_map());
  ASSERT_TRUE(t1->handler().as_map()->insert("status", KelpValue::from_text("open")).ok());
  // Read before any commit: the insert above is still in the open transaction, and the lookup
  // already sees it.
  EXPECT_EQ(doc.value_at_text_path("tasks/t1/status")->value(), KelpValue::from_text("open"));
  // The same lookup by steps.
  auto by_steps = doc.value_at_path(
      {Index::key(InternalString("tasks")), Index::key(InternalString("t1")), Index::key(InternalString("title"))});
  ASSERT_TRUE(by_steps && by_steps->is_value());
  EXPECT_EQ(by_steps->value(), KelpValue::from_text("write"));
  EXPECT_FALSE(doc.value_at_path({}).has_value());
  // At the root a step by position finds nothing, just as an empty list of steps does.
  EXPECT_FALSE(doc.value_at_path({Index::seq(0)}).has_value());
}

TEST(PathLookupTest, HistoryQueries) {
  KelpDocImpl doc = doc_with_peer(7);
  ASSERT_TRUE(doc.get_map("m").insert("a", KelpValue::from_i64(1)).ok());
  ASSERT_TRUE(doc.get_map("m").insert("b", KelpValue::from_i64(2)).ok());
  doc.set_next_commit_message("two sets");
  doc.commit();
  KelpDocImpl other = doc_with_peer(8);
  // Imported before peer 8 edits, so that its "c" depends on both sets of peer 7.
  ASSERT_TRUE(other.import_from_doc(doc).ok());
  ASSERT_TRUE(other.get_map("m").insert("c", KelpValue::from_i64(3)).ok());
  other.commit();
  ASSERT_TRUE(doc.import_from_doc(other).ok());

  std::optional<ChangeSummary> change = doc.get_change(ID{7, 1});
  ASSERT_TRUE(change.has_value());
  // An id inside a change finds the whole of it: asked for counter 1, the answer starts at counter
  // 0 and has length 2, so counter 2 is already outside.
  EXPECT_EQ(change->id, (ID{7, 0}));
  EXPECT_EQ(change->len, 2u);
  ASSERT_TRUE(change->message);
  EXPECT_EQ(*change->message, "two sets");
  EXPECT_FALSE(doc.get_change(ID{7, 2}).has_value());
  EXPECT_FALSE(doc.get_change(ID{9, 0}).has_value());

  // Counter 0 of peer 8 was made on top of counter 1 of peer 7, so naming the latter adds nothing
  // and it is dropped.
  auto shrunk = doc.shrink_frontiers(Frontiers{ID{7, 1}, ID{8, 0}});
  ASSERT_TRUE(shrunk.ok());
  EXPECT_EQ(*shrunk, Frontiers(ID{8, 0}));
  auto unknown = doc.shrink_frontiers(Frontiers{ID{7, 1}, ID{9, 4}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), (ID{9, 4}));

  auto with_id = doc.get_deep_value_with_id();
  ASSERT_TRUE(with_id.ok());
  const KelpValue& m = with_id->as_map().at("m");
  ContainerIdx idx = *doc.arena().id_to_idx(ContainerID::new_root(InternalString("m"), ContainerType::Map));
  EXPECT_EQ(m.as_map().at("cid").as_string(), "idx:" + std::to_string(idx.to_index()) + ", id:cid:root-m:Map");
}

}  // namespace
}  // namespace kelp
