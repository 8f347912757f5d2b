/*
 * Checks how tasks, the schema version and the project id are read out of a document value. Each
 * test parses JSON text into a KelpValue, so no document has to be built, and compares either the
 * fields or the exact error message.
 */
#include "src/db/document_value.h"

#include <gtest/gtest.h>

#include <string>

#include "kelp/common/error.h"

namespace ko {
namespace {

// A parse failure is recorded and a default value returned, so the caller's own checks still run.
kelp::KelpValue value(const char* json_text) {
  auto v = kelp::KelpValue::from_json_text(json_text);
  EXPECT_TRUE(v.ok()) << json_text;
  return v.ok() ? *v : kelp::KelpValue();
}

// Labels and logs are listed in reverse and the blocker id is in lower case, so sorting and
// normalizing show in the result.
constexpr const char* kTask =
    R"({"title":"T","description":"","type":"task","status":"closed","priority":"low",)"
    R"("effort":"high","parent":"","created_at":"c","updated_at":"u","deleted_at":"",)"
    R"("labels":{"b":true,"a":true},"blockers":{"01bx5zzkbkactav9wevgemmvs0":true},)"
    R"("logs":{"01BX5ZZKBKACTAV9WEVGEMMVS2":{"timestamp":"t2","message":"m2"},)"
    R"("01BX5ZZKBKACTAV9WEVGEMMVS1":{"timestamp":"t1","message":"m1"}}})";

TEST(DocumentValueTest, ReadsTasksFromKelpValues) {
  // Two tasks with the same body, the higher id first. Only the id tells them apart, so the first
  // result must be the 01ARZ one.
  std::string doc = std::string(R"({"tasks":{"01BX5ZZKBKACTAV9WEVGEMMVRZ":)") + kTask +
                    R"(,"01ARZ3NDEKTSV4RRFFQ69G5FAV":)" + kTask + "}}";
  auto tasks = tasks_from_document_value(value(doc.c_str()), false);
  ASSERT_TRUE(tasks.ok()) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 2u);
  const Task& t = (*tasks)[0];
  EXPECT_EQ(t.id, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(t.status, TaskStatus::Closed);
  EXPECT_EQ(t.labels, (std::vector<std::string>{"a", "b"}));
  // Stored in lower case, returned in upper case.
  EXPECT_EQ(t.blockers, std::vector<std::string>{"01BX5ZZKBKACTAV9WEVGEMMVS0"});
  ASSERT_EQ(t.logs.size(), 2u);
  EXPECT_EQ(t.logs[0].message, "m1");

  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {R"({"meta":{}})", "missing root tasks map"},
      {R"({"tasks":{"01ARZ3NDEKTSV4RRFFQ69G5FAV":[1]}})",
       "task '01ARZ3NDEKTSV4RRFFQ69G5FAV' is not an object"},
      {R"({"tasks":{"01ARZ3NDEKTSV4RRFFQ69G5FAV":{"title":1}}})",
       "missing or non-string key 'title'"},
  };
  for (const auto& c : cases) {
    auto r = tasks_from_document_value(value(c.doc), true);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(DocumentValueTest, SchemaVersionKinds) {
  using K = StoredSchemaVersion::Kind;
  // Only a true integer counts: 1.0 is Other although it equals 1. An explicit null is Other as
  // well, while an absent key is Missing.
  struct Case {
    const char* meta;
    K kind;
  };
  const Case cases[] = {
      {R"({"schema_version":1})", K::Integer},  {R"({"schema_version":1.0})", K::Other},
      {R"({"schema_version":"1"})", K::Other},  {R"({"schema_version":true})", K::Other},
      {R"({"schema_version":null})", K::Other}, {R"({})", K::Missing},
  };
  for (const auto& c : cases) {
    kelp::KelpValue meta = value(c.meta);
    EXPECT_EQ(stored_schema_version(meta.get_by_key("schema_version")).kind, c.kind) << c.meta;
  }
}

TEST(DocumentValueTest, ProjectId) {
  EXPECT_EQ(*project_id_from_document_value(value(R"({"meta":{"project_id":"P"}})")), "P");
  // No meta, no project_id and a project_id that is not text all give one message.
  for (const char* doc : {R"({})", R"({"meta":{}})", R"({"meta":{"project_id":5}})"}) {
    EXPECT_EQ(project_id_from_document_value(value(doc)).error().message(),
              "missing meta.project_id in project doc")
        << doc;
  }
}

}  // namespace
}  // namespace ko
