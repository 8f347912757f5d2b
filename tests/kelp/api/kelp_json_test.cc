// The public document's JSON form of changes and history queries, as a
// program that includes kelp/api alone uses them.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"
#include "tests/kelp/api/public_doc.h"

namespace kelp {
namespace {

using testing::doc_of;

// Edits a map and a list as peer 4 and checks the JSON forms of those edits: a full export taken
// through an import and back, the export of a single op, and the ops still pending before a
// commit. It also walks a change's ancestors and asks which containers a span touched. Counters
// follow the order of the edits, so the first op is 0@4 and the second 1@4, and the expected spans
// and strings rest on that. The edits are committed before they are exported or walked.
TEST(KelpJsonTest, ExportsAndImportsChanges) {
  KelpDoc a = doc_of(4);
  ASSERT_TRUE(a.get_map("m").insert("k", KelpValue::from_text("v")).ok());
  ASSERT_TRUE(a.get_list("l").push(KelpValue::from_i64(1)).ok());
  a.commit();
  for (bool compress : {false, true}) {
    auto text = a.changes_to_json(VersionVector(), a.oplog_vv(), compress);
    ASSERT_TRUE(text.ok());
    KelpDoc b = KelpDoc::new_public();
    auto status = b.import_json_updates(*text);
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    // The map insert and the list push take counters 0 and 1, which is the half-open range 0 to 2.
    EXPECT_EQ(status->success, (CounterSpanMap{{4, CounterRange{0, 2}}}));
    EXPECT_EQ(b.get_deep_value().value(), a.get_deep_value().value());
    // Exporting the copy again must give the same text, so the import has dropped nothing the JSON
    // form carries.
    EXPECT_EQ(*b.changes_to_json(VersionVector(), b.oplog_vv(), compress), *text);
  }
  // Counters 1 up to but not including 2 select the push alone, whose change still names 0@4 as
  // its dependency.
  auto span = a.span_to_json(IdSpan(4, 1, 2));
  ASSERT_TRUE(span.ok());
  EXPECT_EQ(*span,
            R"([{"id":"1@4","timestamp":0,"deps":["0@4"],"lamport":1,"msg":null,"ops":[{"container":"cid:root-l:List",)"
            R"("content":{"type":"insert","pos":0,"value":[1]},"counter":1}]}])");

  KelpDoc c = KelpDoc::new_public();
  // The object is 52 characters long, so the error points at the closing brace, where `peers` can
  // no longer follow.
  auto refused = c.import_json_updates(R"({"schema_version":1,"start_version":{},"changes":[]})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Decode error: (missing field `peers` at line 1 column 52)");
}

TEST(KelpJsonTest, PendingOpsAndHistory) {
  KelpDoc doc = doc_of(4);
  EXPECT_FALSE(doc.pending_ops_as_json().has_value());
  ASSERT_TRUE(doc.get_map("m").insert("a", KelpValue::from_i64(1)).ok());
  std::optional<std::string> pending = doc.pending_ops_as_json();
  ASSERT_TRUE(pending.has_value());
  EXPECT_NE(pending->find(R"("ops":[{"container":"cid:root-m:Map")"), std::string::npos);
  doc.commit();
  ASSERT_TRUE(doc.get_list("l").push(KelpValue::from_i64(2)).ok());
  doc.set_next_commit_message("second");
  doc.commit();

  std::vector<std::string> visited;
  auto walk = doc.walk_change_ancestors(std::vector<ID>{ID{4, 1}}, [&](const KelpChangeSummary& s) {
    visited.push_back(s.id.to_string() + (s.message ? " " + *s.message : ""));
    // Returning false keeps the walk going, so it passes from 1@4 to its dependency 0@4.
    return false;
  });
  ASSERT_TRUE(walk.ok());
  EXPECT_EQ(visited, (std::vector<std::string>{"1@4 second", "0@4"}));
  // A starting id the document does not hold is an error, not an empty walk.
  auto missing = doc.walk_change_ancestors(std::vector<ID>{ID{5, 0}}, [](const KelpChangeSummary&) { return false; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), AncestorWalkError::missing_id(ID{5, 0}));

  // Length 2 from counter 0 spans both commits, so both roots are reported.
  auto touched = doc.containers_changed_in_span(ID{4, 0}, 2);
  ASSERT_TRUE(touched.ok());
  EXPECT_EQ(*touched, (std::unordered_set<ContainerID>{ContainerID::new_root("m", ContainerType::Map),
                                                       ContainerID::new_root("l", ContainerType::List)}));
}

}  // namespace
}  // namespace kelp
