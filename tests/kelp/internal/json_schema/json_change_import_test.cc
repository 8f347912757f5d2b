// Rebuilding engine changes from a JSON change document: peers through the
// table, adjacent list and text ops merged, and a refused document leaving
// the arena untouched.
#include "kelp/internal/json_schema/json_change_import.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp {
namespace {

std::string doc(const std::string& peers, const std::string& id, const std::string& deps, const std::string& ops) {
  return R"({"schema_version":1,"start_version":{},"peers":)" + peers + R"(,"changes":[{"id":")" + id +
         R"(","timestamp":0,"deps":)" + deps + R"(,"lamport":0,"msg":null,"ops":)" + ops + "}]}";
}

Result<std::vector<Change>> changes_of(const std::string& text, const SharedArena& arena) {
  auto schema = JsonSchema::from_json_text(text);
  EXPECT_TRUE(schema.ok()) << schema.error().to_string();
  return json_schema_to_changes(*schema, arena);
}

TEST(JsonChangeImportTest, PeersComeBackThroughTheTable) {
  const std::string op = R"([{"container":"cid:root-m:Map","content":["insert","a",1],"counter":0}])";
  SharedArena arena;
  auto plain = changes_of(doc("null", "0@7", "[]", op), arena);
  auto tabled = changes_of(doc(R"(["7"])", "0@0", "[]", op), arena);
  ASSERT_TRUE(plain.ok() && tabled.ok());
  EXPECT_EQ((*plain)[0].id, (ID{7, 0}));
  EXPECT_EQ((*tabled)[0].id, (ID{7, 0}));
  EXPECT_EQ((*plain)[0].ops[0], (*tabled)[0].ops[0]);

  // Index 1 of two peers names the second one's container; a container
  // nested in a value keeps its peer id.
  auto nested =
      changes_of(doc(R"(["5","6"])", "3@1", R"(["2@1","0@0"])",
                     R"([{"container":"cid:0@1:Map","content":["insert","a",{"c":"🌿:cid:3@6:List"}],"counter":3}])"),
                 arena);
  ASSERT_TRUE(nested.ok()) << nested.error().to_string();
  const Change& c = (*nested)[0];
  EXPECT_EQ(c.id, (ID{6, 3}));
  EXPECT_EQ(c.deps, (Frontiers{ID{6, 2}, ID{5, 0}}));
  EXPECT_EQ(arena.idx_to_id(c.ops[0].container), ContainerID::new_normal(ID{6, 0}, ContainerType::Map));
  const KelpValue& v = *c.ops[0].content.as_map()->value;
  EXPECT_EQ(v.as_map().at("c"), KelpValue::from_container(ContainerID::new_normal(ID{6, 3}, ContainerType::List)));
}

TEST(JsonChangeImportTest, AdjacentOpsMergeAsTheyAreAppended) {
  SharedArena arena;
  auto text = changes_of(doc("null", "0@1", "[]",
                             R"([{"container":"cid:root-t:Text","content":["insert",0,"a"],"counter":0},)"
                             R"({"container":"cid:root-t:Text","content":["insert",1,"bé"],"counter":1}])"),
                         arena);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ((*text)[0].ops.size(), 1u);
  const auto* ins = (*text)[0].ops[0].content.as_list()->get<StoredListOp::InsertText>();
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(ins->slice.as_str(), "abé");
  EXPECT_EQ(ins->unicode_len, 3u);

  auto list = changes_of(doc("null", "0@1", "[]",
                             R"([{"container":"cid:root-l:List","content":["insert",0,[1]],"counter":0},)"
                             R"({"container":"cid:root-l:List","content":["insert",1,[2,3]],"counter":1},)"
                             R"({"container":"cid:root-l:List","content":["insert",0,[4]],"counter":3}])"),
                         arena);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].ops.size(), 2u);  // the third does not continue the second's position
  EXPECT_EQ((*list)[0].atom_len(), 4u);
}

TEST(JsonChangeImportTest, ARefusedDocumentLeavesTheArenaAlone) {
  SharedArena arena;
  // Refused by the sequence-op check, after its containers and values were
  // met: nothing is registered, no value or text appended.
  auto refused = changes_of(doc("null", "0@1", "[]",
                                R"([{"container":"cid:root-l:List","content":["insert",0,[1]],"counter":0},)"
                                R"({"container":"cid:root-t:Text","content":["insert",0,"ab"],"counter":1},)"
                                R"({"container":"cid:root-l:List","content":["delete",0,-5,"0@1"],"counter":3}])"),
                            arena);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(arena.is_empty());
  EXPECT_EQ(arena.container_count(), 0u);
  EXPECT_EQ(arena.values_len(), 0u);
  EXPECT_EQ(arena.str_len_unicode(), 0u);
}

}  // namespace
}  // namespace kelp
