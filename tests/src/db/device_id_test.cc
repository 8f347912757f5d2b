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

// device_origin tells the device_id file the id was made in: the same
// data directory keeps it, a copy (or a restored backup) holds another.
TEST(DeviceOriginTest, CopiedDataDirectoryIsNotTheSameFile) {
  TempDir tmp;
  std::filesystem::path root = tmp.path() / "data";
  auto id = load_or_create_device_id(root);
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(read_test_file(root / "device_origin").empty());
  EXPECT_FALSE(*device_id_file_moved(root));

  std::filesystem::path copy = tmp.path() / "copy";
  std::filesystem::copy(root, copy, std::filesystem::copy_options::recursive);
  EXPECT_EQ(*load_or_create_device_id(copy), *id);  // the same id...
  EXPECT_TRUE(*device_id_file_moved(copy));         // ...in another file
  EXPECT_FALSE(*device_id_file_moved(root));

  auto renewed = renew_device_id(copy);
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(*renewed, *id);
  EXPECT_EQ(*load_or_create_device_id(copy), *renewed);
  EXPECT_FALSE(*device_id_file_moved(copy));

  // A data directory from before device_origin: recorded now, not moved.
  std::filesystem::remove(root / "device_origin");
  EXPECT_FALSE(*device_id_file_moved(root));
  EXPECT_TRUE(std::filesystem::exists(root / "device_origin"));
  EXPECT_FALSE(*device_id_file_moved(root));
  // One that does not read counts as moved.
  write_test_file(root / "device_origin", "garbage\n");
  EXPECT_TRUE(*device_id_file_moved(root));
}

// device_place tells where the data directory was: a copy that keeps
// device_id's inode (here a hard link) is told by its directory.
TEST(DevicePlaceTest, CopyKeepingTheFileIsStillACopy) {
  TempDir tmp;
  std::filesystem::path root = tmp.path() / "data", copy = tmp.path() / "copy";
  ASSERT_TRUE(load_or_create_device_id(root).ok());
  EXPECT_FALSE(read_test_file(root / "device_place").empty());
  EXPECT_FALSE(*device_moved(root));

  std::filesystem::copy(root, copy, std::filesystem::copy_options::recursive);
  std::filesystem::remove(copy / "device_id");
  std::filesystem::create_hard_link(root / "device_id", copy / "device_id");
  EXPECT_FALSE(*device_id_file_moved(copy));
  EXPECT_EQ(*device_whereabouts(copy), DeviceWhereabouts::Moved);
  ASSERT_TRUE(renew_device_id(copy).ok());
  EXPECT_EQ(*device_whereabouts(copy), DeviceWhereabouts::Kept);
  EXPECT_EQ(*device_whereabouts(root), DeviceWhereabouts::Kept);

  // A missing place (a data directory older than it, a device_id linked or
  // copied in alone) is unknown, and so not where the id was made either.
  std::filesystem::remove(root / "device_place");
  EXPECT_EQ(*device_whereabouts(root), DeviceWhereabouts::Unknown);
  EXPECT_TRUE(*device_moved(root));
}

}  // namespace
}  // namespace ko
