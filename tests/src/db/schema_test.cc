/*
 * Pins how stored document metadata is accepted or refused: turning a stored version into a u32,
 * judging that version against the supported one, and requiring a project id. Failures are
 * compared by full message text, so rewording an error breaks these tests.
 */
#include "src/db/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ko {
namespace {

TEST(SchemaTest, StoredVersion) {
  using K = StoredSchemaVersion::Kind;
  struct Case {
    StoredSchemaVersion stored;
    std::optional<uint32_t> version;
    const char* error;
  };
  // 4294967295 is the largest u32 and must pass, while 4294967296 must be refused rather than wrap
  // to 0. The Other row holds 1, a valid number, so its failure comes from the kind alone.
  const Case cases[] = {
      {{K::Integer, 1}, 1u, nullptr},
      {{K::Integer, 0}, 0u, nullptr},
      {{K::Integer, 4294967295}, 4294967295u, nullptr},
      {{K::Integer, 4294967296}, std::nullopt, "meta.schema_version out of u32 range: 4294967296"},
      {{K::Integer, -1}, std::nullopt, "meta.schema_version out of u32 range: -1"},
      {{K::Missing, 0}, std::nullopt, "invalid or missing meta.schema_version"},
      {{K::Other, 1}, std::nullopt, "meta.schema_version has unexpected type"},
  };
  for (const auto& c : cases) {
    auto r = schema_version_from(c.stored);
    if (c.version) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.version);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SchemaTest, UpgradeRule) {
  EXPECT_FALSE(*check_schema_version(1));
  EXPECT_EQ(check_schema_version(2).error().message(),
            "document schema version 2 is newer than supported (1); please upgrade ko");
  EXPECT_EQ(check_schema_version(4294967295).error().message(),
            "document schema version 4294967295 is newer than supported (1); please upgrade ko");
  // Being older is an error too when no upgrade step exists. The escaped bytes are the UTF-8 form
  // of the arrow U+2192.
  EXPECT_EQ(check_schema_version(0).error().message(),
            "no upgrader registered for schema version 0 \xE2\x86\x92 1");
}

TEST(SchemaTest, ProjectId) {
  EXPECT_EQ(*project_id_from("01ARZ3NDEKTSV4RRFFQ69G5FAV"), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(project_id_from(std::nullopt).error().message(),
            "missing meta.project_id in project doc");
}

}  // namespace
}  // namespace ko
