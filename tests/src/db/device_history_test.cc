#include "src/db/device_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "src/db/device_id.h"
#include "src/db/ulid.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// When the device goes on with its peer id, and when it must move to a
// fresh one because the document may lack ids it already issued.
TEST(DeviceHistoryTest, GoesOnOnlyPastEverythingItIssued) {
  const std::string project = new_ulid().to_string();
  struct Case {
    const char* name;
    std::optional<std::string> mark;  // none: no mark; "" : the device's own
    kelp::Counter mark_end;
    PeerHistory held;
    bool moves;
  };
  const Case cases[] = {
      {"no mark", std::nullopt, 0, {5, false}, false},
      {"mark reached", "", 5, {5, false}, false},
      {"mark behind", "", 3, {5, false}, false},
      {"mark ahead: a change file lost", "", 9, {5, false}, true},
      {"mark of another peer", "00000000000000000007", 9, {5, false}, false},
      {"own change waiting", std::nullopt, 0, {5, true}, true},
      {"mark that does not read", "garbage", 0, {5, false}, true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    fs::path root = tmp.path() / "data";
    kelp::PeerID device = *load_or_create_device_id(root);
    if (c.mark && *c.mark == "garbage") {
      fs::create_directories(root / "device_marks");
      write_test_file(root / "device_marks" / project, "garbage");
    } else if (c.mark) {
      kelp::PeerID peer = c.mark->empty() ? device : std::stoull(*c.mark);
      ASSERT_TRUE(record_issued(root, project, peer, c.mark_end).ok()) << c.name;
    }
    kelp::PeerID asked = 0;
    auto peer = peer_for_writing(root, project, [&](kelp::PeerID p) {
      asked = p;
      return c.held;
    });
    ASSERT_TRUE(peer.ok()) << c.name;
    EXPECT_EQ(asked, device) << c.name;
    EXPECT_EQ(*peer != device, c.moves) << c.name;
    // A move is saved before it is used.
    EXPECT_EQ(*load_or_create_device_id(root), *peer) << c.name;
  }
}

TEST(DeviceHistoryTest, CopiedDataDirectoryMoves) {
  TempDir tmp;
  fs::path root = tmp.path() / "data", copy = tmp.path() / "copy";
  kelp::PeerID device = *load_or_create_device_id(root);
  fs::copy(root, copy, fs::copy_options::recursive);
  auto held = [](kelp::PeerID) { return PeerHistory{}; };
  EXPECT_EQ(*peer_for_writing(root, "p", held), device);
  kelp::PeerID moved = *peer_for_writing(copy, "p", held);
  EXPECT_NE(moved, device);
  EXPECT_EQ(*peer_for_writing(copy, "p", held), moved);  // once
}

// What a sync peer may hold under the device's peer id: what the device
// issued (by the document or its mark), or anything while the data
// directory is a copy that has not written yet.
TEST(DeviceHistoryTest, PeerHoldingIdsTheDeviceNeverIssuedClashes) {
  const std::string project = new_ulid().to_string();
  struct Case {
    const char* name;
    kelp::Counter local, peer;
    std::optional<kelp::PeerID> mark;  // 0: the device's own
    kelp::Counter mark_end;
    const char* place;                    // device_place written over; none: kept
    std::optional<kelp::Counter> issued;  // none: no clash
  };
  const Case cases[] = {
      {"peer holds none of ours", 5, 0, std::nullopt, 0, nullptr, std::nullopt},
      {"peer holds what we hold", 5, 5, std::nullopt, 0, nullptr, std::nullopt},
      {"peer holds less", 5, 3, std::nullopt, 0, nullptr, std::nullopt},
      {"peer holds more", 5, 8, std::nullopt, 0, nullptr, 5},
      {"mark covers what the document lost", 5, 8, 0, 8, nullptr, std::nullopt},
      {"peer holds past the mark", 5, 9, 0, 8, nullptr, 8},
      {"mark of another peer", 5, 8, 7, 9, nullptr, 5},
      {"a copy that has not written yet", 5, 8, std::nullopt, 0, "- 1 2\n", std::nullopt},
      {"place unknown", 5, 8, std::nullopt, 0, "", 5},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    fs::path root = tmp.path() / "data";
    kelp::PeerID device = *load_or_create_device_id(root);
    if (c.mark) {
      ASSERT_TRUE(record_issued(root, project, *c.mark == 0 ? device : *c.mark, c.mark_end).ok());
    }
    if (c.place && *c.place == 0) fs::remove(root / "device_place");
    if (c.place && *c.place != 0) write_test_file(root / "device_place", c.place);
    kelp::VersionVector local, peer;
    local.insert(device, c.local);
    local.insert(device + 1, 4);  // another peer's changes never count
    peer.insert(device, c.peer);
    peer.insert(device + 1, 9);
    auto clash = find_peer_id_clash(root, project, local, peer);
    ASSERT_TRUE(clash.ok()) << c.name;
    ASSERT_EQ(clash->has_value(), c.issued.has_value()) << c.name;
    if (!c.issued) continue;
    EXPECT_EQ((*clash)->peer, device) << c.name;
    EXPECT_EQ((*clash)->issued, *c.issued) << c.name;
    EXPECT_EQ((*clash)->held, c.peer) << c.name;
  }
}

TEST(DeviceHistoryTest, MarkIsOneFixedLine) {
  TempDir tmp;
  fs::path root = tmp.path() / "data";
  std::string project = new_ulid().to_string();
  ASSERT_TRUE(record_issued(root, project, 18446744073709551614ull, 2147483647).ok());
  ASSERT_TRUE(record_issued(root, project, 42, 7).ok());
  EXPECT_EQ(read_test_file(root / "device_marks" / project), "00000000000000000042 0000000007\n");
  // A lower-case id names the same mark; an id that is no ULID has none.
  ASSERT_TRUE(record_issued(root, "../x", 42, 7).ok());
  std::string lower = project;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(record_issued(root, lower, 42, 8).ok());
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "device_marks")) ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace ko
