#include "src/db/device_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/db/ulid.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

TEST(DeviceIdTest, CreatedOnceThenKept) {
  TempDir tmp;
  std::filesystem::path root = tmp.path() / "data";
  auto first = load_or_create_device_id(root);
  ASSERT_TRUE(first.ok());
  std::string text = read_test_file(root / "device_id");
  ASSERT_EQ(text.size(), 26u);
  EXPECT_EQ(parse_ulid(text)->low64(), *first);
  auto again = load_or_create_device_id(root);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
}

TEST(DeviceIdTest, StoredForms) {
  struct Case {
    std::string content;
    std::optional<uint64_t> peer;  // none: fails
    const char* cause;
  };
  const Case cases[] = {
      {"00000000000000000000000010", 32, nullptr},
      {"00000000000000000000000010\n", 32, nullptr},
      {"  00000000000000000000000010 \r\n", 32, nullptr},
      {"0000000000000000000000001a", 42, nullptr},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", ~uint64_t{0}, nullptr},
      {"0000000000000000000000001", std::nullopt, "invalid length"},
      {"", std::nullopt, "invalid length"},
      {"0000000000000000000000001U", std::nullopt, "invalid character"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_test_file(tmp.path() / "device_id", c.content);
    auto r = load_or_create_device_id(tmp.path());
    if (c.peer) {
      ASSERT_TRUE(r.ok()) << c.content;
      EXPECT_EQ(*r, *c.peer) << c.content;
    } else {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error().chain(),
                (std::vector<std::string>{"invalid persisted device id ULID", c.cause}));
      EXPECT_EQ(read_test_file(tmp.path() / "device_id"), c.content) << "never replaced";
    }
  }
}

TEST(DeviceIdTest, UnreadableFile) {
  TempDir tmp;
  write_test_file(tmp.path() / "device_id", "\xFF\xFE");
  auto r = load_or_create_device_id(tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed reading device id from '" + (tmp.path() / "device_id").string() + "'");
}

}  // namespace
}  // namespace ko
