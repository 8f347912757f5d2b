// A data directory cloned so that its device_id keeps its inode and birth
// time (overlay mounts of one lower directory, as containers started from
// one image are; a copy whose device_id is a hard link): both copies write a
// change, and each must write it under a peer id of its own, or each takes
// the other's change for one it holds and the two never converge.
#include <errno.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelp/api/kelp.h"
#include "src/db/project_store.h"
#include "src/db/ulid.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

enum class CloneKind { OverlayMounts, LinkedDeviceId };

// Two copies of the data directory `original` whose device_id keeps its
// inode and birth time; mounts are undone when the object goes.
class Clones {
 public:
  static std::optional<Clones> make(CloneKind kind, const fs::path& original,
                                    const fs::path& scratch, std::string* why) {
    Clones c;
    if (kind == CloneKind::LinkedDeviceId) {
      // The original goes on as one copy; the other is a copy whose
      // device_id is a hard link of the original's.
      c.roots_ = {original, scratch / "copy"};
      fs::copy(original, c.roots_[1], fs::copy_options::recursive);
      fs::remove(c.roots_[1] / "device_id");
      fs::create_hard_link(original / "device_id", c.roots_[1] / "device_id");
      return c;
    }
    for (const char* side : {"one", "two"}) {
      fs::path base = scratch / side;
      for (const char* d : {"upper", "work", "merged"}) fs::create_directories(base / d);
      std::string options = "lowerdir=" + original.parent_path().string() +
                            ",upperdir=" + (base / "upper").string() +
                            ",workdir=" + (base / "work").string();
      fs::path merged = base / "merged";
      if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
        *why = std::strerror(errno);
        return std::nullopt;
      }
      c.mounts_.push_back(merged);
      c.roots_.push_back(merged / original.filename());
    }
    return c;
  }
  Clones(Clones&& o) noexcept : roots_(std::move(o.roots_)), mounts_(std::move(o.mounts_)) {
    o.mounts_.clear();
  }
  Clones& operator=(Clones&&) = delete;
  ~Clones() {
    for (const fs::path& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }
  const fs::path& root(int i) const { return roots_[i]; }

 private:
  Clones() = default;
  std::vector<fs::path> roots_;
  std::vector<fs::path> mounts_;
};

class ClonedDataDirTest : public ::testing::TestWithParam<CloneKind> {};

NewTask clone_test_task(const std::string& title) {
  NewTask t;
  t.id = new_ulid().to_string();
  t.title = title;
  t.task_type = "task";
  t.timestamp = "2026-01-02T03:04:05Z";
  return t;
}

std::vector<std::string> clone_test_titles(ProjectStore& store) {
  std::vector<std::string> out;
  auto tasks = store.load_tasks(false);
  if (!tasks.ok()) return {tasks.error().message()};
  for (const Task& t : *tasks) out.push_back(t.title);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(ClonedDataDirTest, EachCopyWritesUnderItsOwnPeerAndTheyConverge) {
  TempDir tmp;
  const fs::path original = tmp.path() / "image" / "ko";
  kelp::PeerID first = 0;
  {
    auto store = ProjectStore::init(original, "alpha");
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_TRUE((*store)->create_task(clone_test_task("in the image")).ok());
    first = (*store)->doc().peer_id();
  }
  std::string why;
  auto clones = Clones::make(GetParam(), original, tmp.path(), &why);
  if (!clones) GTEST_SKIP() << "cannot mount an overlay file system here (" << why << ")";

  std::vector<kelp::PeerID> writers;
  for (int i = 0; i < 2; ++i) {
    auto store = ProjectStore::open(clones->root(i), "alpha", ProjectOpenMode::Write);
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_TRUE((*store)->create_task(clone_test_task("copy " + std::to_string(i))).ok());
    writers.push_back((*store)->doc().peer_id());
  }
  // One fresh id per copy, not one per command.
  for (int i = 0; i < 2; ++i) {
    auto store = ProjectStore::open(clones->root(i), "alpha", ProjectOpenMode::Write);
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_TRUE((*store)->create_task(clone_test_task("again " + std::to_string(i))).ok());
    EXPECT_EQ((*store)->doc().peer_id(), writers[i]) << i;
  }
  EXPECT_NE(writers[0], writers[1]);
  if (GetParam() == CloneKind::OverlayMounts) {
    // Neither mount is where the image's id was made.
    EXPECT_NE(writers[0], first);
    EXPECT_NE(writers[1], first);
  }

  // A sync's two updates, each from what the other side holds.
  std::vector<std::unique_ptr<ProjectStore>> stores;
  for (int i = 0; i < 2; ++i) {
    auto store = ProjectStore::open(clones->root(i), "alpha");
    ASSERT_TRUE(store.ok()) << store.error().message();
    stores.push_back(std::move(*store));
  }
  auto to_one = stores[1]->export_updates_since(stores[0]->oplog_vv());
  auto to_two = stores[0]->export_updates_since(stores[1]->oplog_vv());
  ASSERT_TRUE(to_one.ok() && to_two.ok());
  ASSERT_TRUE(stores[0]->import_peer_update(*to_one).ok());
  ASSERT_TRUE(stores[1]->import_peer_update(*to_two).ok());
  const std::vector<std::string> all = {"again 0", "again 1", "copy 0", "copy 1", "in the image"};
  EXPECT_EQ(clone_test_titles(*stores[0]), all);
  EXPECT_EQ(clone_test_titles(*stores[1]), all);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClonedDataDirTest,
                         ::testing::Values(CloneKind::OverlayMounts, CloneKind::LinkedDeviceId),
                         [](const auto& info) {
                           return info.param == CloneKind::OverlayMounts ? "OverlayMounts"
                                                                         : "LinkedDeviceId";
                         });

}  // namespace
}  // namespace ko
