// Commands over a real project holding crafted change files: a task whose
// record does not read, a file of another project, changes that wait for a
// lost one. Each command still works, says what it passed over, and the
// doctor repairs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelp/api/kelp.h"
#include "src/cmd/doctor.h"
#include "src/cmd/export.h"
#include "src/cmd/list.h"
#include "src/cmd/rm.h"
#include "src/db/data_dir.h"
#include "src/db/delta_files.h"
#include "src/db/project_store.h"
#include "src/db/ulid.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNow = "2026-01-02T03:04:05Z";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class DamagedProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = ProjectStore::init(root(), "app");
    ASSERT_TRUE(store.ok());
  }
  fs::path root() const { return tmp_.path() / "data"; }
  fs::path project() const { return project_dir(root(), "app"); }

  ProjectOpener opener(ProjectOpenMode mode = ProjectOpenMode::Read) {
    return [this, mode]() -> AppResult<std::unique_ptr<ProjectAccess>> {
      auto store = ProjectStore::open(root(), "app", mode);
      if (!store.ok()) return std::move(store).error();
      return std::unique_ptr<ProjectAccess>(std::move(*store));
    };
  }

  std::string create(const std::string& title) {
    auto store = ProjectStore::open(root(), "app", ProjectOpenMode::Write);
    EXPECT_TRUE(store.ok());
    NewTask t;
    t.id = new_id();
    t.title = title;
    t.task_type = "task";
    t.timestamp = kNow;
    EXPECT_TRUE((*store)->create_task(t).ok());
    return t.id;
  }

  // Saves one change that writes `fields` (text values) into the task map
  // under `key`, as a peer or a damaged file could; returns the file.
  fs::path craft(const std::string& key,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
    auto store = ProjectStore::open(root(), "app", ProjectOpenMode::Write);
    EXPECT_TRUE(store.ok());
    kelp::KelpDoc& doc = (*store)->doc();
    kelp::VersionVector vv = doc.oplog_vv();
    {
      kelp::KelpMap tasks(doc.get_map("tasks"));
      auto task = tasks.get_or_create_container(key, kelp::KelpMap::create());
      EXPECT_TRUE(task.ok());
      for (const auto& [k, v] : fields)
        EXPECT_TRUE(task->insert(k, kelp::KelpValue::from_text(v)).ok());
    }
    auto bytes = doc.export_public(kelp::ExportMode::updates(vv));
    EXPECT_TRUE(bytes.ok());
    auto path = (*store)->write_delta_file(*bytes);
    EXPECT_TRUE(path.ok());
    return *path;
  }

  static std::vector<std::pair<std::string, std::string>> full_task(std::string status) {
    return {{"title", "crafted"}, {"description", ""}, {"type", "task"}, {"status", status},
            {"priority", "low"},  {"effort", "low"},   {"parent", ""},   {"created_at", kNow},
            {"updated_at", kNow}, {"deleted_at", ""}};
  }

  TempDir tmp_;
};

// A task whose status is outside its value set and one without a title:
// list, export and rm still work, passing over both with a warning that
// names each; the doctor repairs the first, removes the second.
TEST_F(DamagedProjectTest, UnreadableTasksArePassedOverAndRepaired) {
  std::string good = create("good");
  std::string other = create("other");
  std::string bad = new_id();
  craft(bad, full_task("bogus\x1b[2J"));
  std::string untitled = new_id();
  auto no_title = full_task("open");
  no_title.erase(no_title.begin());
  craft(untitled, no_title);
  const std::string warnings =
      "warning: skipping unreadable task '" + std::min(bad, untitled) + "': " +
      (bad < untitled ? "status: invalid status 'bogus\\u{1b}[2J'"
                      : "title: missing or non-string key 'title'") +
      "\nwarning: skipping unreadable task '" + std::max(bad, untitled) + "': " +
      (bad < untitled ? "title: missing or non-string key 'title'"
                      : "status: invalid status 'bogus\\u{1b}[2J'") +
      "\n";

  CommandEnv env;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_list(opener(), ListArgs{}, true, env).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warnings);
  EXPECT_NE(env.out.find("\"good\""), std::string::npos);
  EXPECT_EQ(env.out.find("crafted"), std::string::npos);

  env = {};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_export(opener(), env).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warnings);
  EXPECT_EQ(std::count(env.out.begin(), env.out.end(), '\n'), 2);

  env = {};
  env.now = [] { return std::string(kNow); };
  ::testing::internal::CaptureStderr();
  auto removed = cmd_rm(opener(ProjectOpenMode::Write), {other}, false, true, false, env);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(removed.ok()) << removed.error().message();

  env = {};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_doctor(opener(), false, false, env).ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(env.err.find("issue: unreadable task: " + short_id(bad) +
                         " \u2014 status: invalid status 'bogus\\u{1b}[2J'\n"),
            std::string::npos)
      << env.err;
  EXPECT_NE(env.err.find("2 issues found. Run with --fix to repair.\n"), std::string::npos);

  env = {};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_doctor(opener(ProjectOpenMode::Write), true, false, env).ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(env.err.find("fixed: unreadable task: " + short_id(bad) +
                         " \u2014 status: invalid status 'bogus\\u{1b}[2J'; status set to "
                         "'open'\n"),
            std::string::npos)
      << env.err;
  EXPECT_NE(env.err.find("fixed: unreadable task: " + short_id(untitled) +
                         " \u2014 title: missing or non-string key 'title'; removed the task: "
                         "title has no default\n"),
            std::string::npos)
      << env.err;
  EXPECT_NE(env.err.find("2 issues found, 2 fixed\n"), std::string::npos);

  // Afterwards every task reads: nothing is passed over, the repaired task
  // is back with its default status, the removed one is gone.
  env = {};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_doctor(opener(), false, false, env).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(env.err, "info: no issues found\n");
  auto store = ProjectStore::open(root(), "app");
  ASSERT_TRUE(store.ok());
  auto tasks = (*store)->load_tasks(false);
  ASSERT_TRUE(tasks.ok());
  std::vector<std::string> ids;
  for (const Task& t : *tasks) {
    ids.push_back(t.id);
    if (t.id == bad) {
      EXPECT_EQ(t.status, TaskStatus::Open);
    }
  }
  std::vector<std::string> want = {good, bad};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

// The snapshot of another project, restored into changes/ by mistake, would
// make this project that one: opening passes over it, naming it; its tasks
// stay out, and a compaction keeps it out of base.kelp.
TEST_F(DamagedProjectTest, ChangeFileOfAnotherProjectIsPassedOver) {
  create("mine");
  std::string id;
  {
    auto store = ProjectStore::open(root(), "app");
    ASSERT_TRUE(store.ok());
    id = *(*store)->project_id();
  }
  // Another project's first change under a higher peer id: its id wins.
  kelp::KelpDoc stranger = kelp::KelpDoc::new_public();
  ASSERT_TRUE(stranger.set_peer_id(0xFFFF'FFFF'FFFF'FF00ULL).ok());
  {
    kelp::KelpMap meta(stranger.get_map("meta"));
    ASSERT_TRUE(meta.insert("schema_version", kelp::KelpValue::from_i64(1)).ok());
    ASSERT_TRUE(
        meta.insert("project_id", kelp::KelpValue::from_text("01BX5ZZKBKACTAV9WEVGEMMVRZ")).ok());
    ASSERT_TRUE(meta.insert("created_at", kelp::KelpValue::from_text(kNow)).ok());
    kelp::KelpMap tasks(stranger.get_map("tasks"));
    auto t = tasks.insert_container(new_id(), kelp::KelpMap::create());
    ASSERT_TRUE(t.ok());
    for (auto [k, v] : full_task("open"))
      ASSERT_TRUE(t->insert(k, kelp::KelpValue::from_text(v)).ok());
  }
  auto snapshot = stranger.export_public(kelp::ExportMode::snapshot());
  ASSERT_TRUE(snapshot.ok());
  auto foreign = write_delta_file(
      root(), "app",
      std::string_view(reinterpret_cast<const char*>(snapshot->data()), snapshot->size()));
  ASSERT_TRUE(foreign.ok());
  create("mine too");

  const std::string warning = "warning: skipping unreadable delta '" + foreign->string() +
                              "': it would change meta.project_id from " + id +
                              " to 01BX5ZZKBKACTAV9WEVGEMMVRZ\n";
  for (int round = 0; round < 2; ++round) {  // before and after a compaction
    ::testing::internal::CaptureStderr();
    auto store = ProjectStore::open(root(), "app", ProjectOpenMode::Write);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(err, warning) << round;
    EXPECT_EQ(*(*store)->project_id(), id) << round;
    auto tasks = (*store)->load_tasks(true);
    ASSERT_TRUE(tasks.ok());
    ASSERT_EQ(tasks->size(), 2u) << round;
    EXPECT_EQ((*tasks)[0].title, "mine");
    EXPECT_EQ((*tasks)[1].title, "mine too");
    if (round == 0) {
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE((*store)->compact().ok());
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(names_in(changes_dir(project())),
                (std::vector<std::string>{foreign->filename().string()}));
    }
  }
}

// A lost change file leaves the later ones waiting: the warning and the
// doctor name the files, and the doctor's repair moves them aside (never
// deletes them), keeping what else they held, so the warning stops.
TEST_F(DamagedProjectTest, WaitingChangeFilesAreNamedAndSetAside) {
  create("one");
  create("two");
  create("three");
  auto files = sorted_delta_files(project());
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 3u);
  fs::remove((*files)[1].path);
  const std::string waiting = (*files)[2].path;
  const std::string warning =
      "warning: 1 change(s) wait for changes this project does not have, in '" + waiting +
      "'; 'ko doctor --fix' sets them aside\n";

  ::testing::internal::CaptureStderr();
  auto store = ProjectStore::open(root(), "app");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->waiting_change_files(), std::vector<std::string>{waiting});
  store->reset();

  CommandEnv env;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_doctor(opener(), false, true, env).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
  EXPECT_EQ(env.out, "{\"findings\":[{\"kind\":\"waiting_changes\",\"task\":\"\",\"detail\":\"'" +
                         waiting +
                         "' holds changes that wait for changes this project does not have\","
                         "\"active\":true,\"fixed\":false}],\"summary\":{\"dangling_parents\":0,"
                         "\"dangling_blockers\":0,\"blocker_cycles\":0,\"parent_cycles\":0,"
                         "\"waiting_changes\":1,\"total\":1,\"fixed\":0}}\n");

  env = {};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_doctor(opener(ProjectOpenMode::Write), true, false, env).ok());
  ::testing::internal::GetCapturedStderr();
  const fs::path aside = project() / "changes.set-aside" / fs::path(waiting).filename();
  EXPECT_EQ(env.err, "fixed: waiting changes \u2014 '" + waiting +
                         "' holds changes that wait for changes this project does not have; set "
                         "aside as '" +
                         aside.string() + "'\n\n1 issue found, 1 fixed\n");
  EXPECT_TRUE(fs::is_regular_file(aside));
  EXPECT_FALSE(fs::exists(waiting));

  env = {};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_doctor(opener(), false, false, env).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(env.err, "info: no issues found\n");
  // Once the lost file is back, the file set aside can go back too.
  fs::rename(aside, waiting);
  ::testing::internal::CaptureStderr();
  auto reopened = ProjectStore::open(root(), "app");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened.ok());
  auto tasks = (*reopened)->load_tasks(false);
  ASSERT_TRUE(tasks.ok());
  EXPECT_EQ(tasks->size(), 1u);  // "two" is lost, and "three" waits for it
}

// A waiting file that also held changes the project took: those are saved
// on their own before the file is moved aside, so nothing readable is lost.
TEST_F(DamagedProjectTest, SettingAsideKeepsWhatElseTheFileHeld) {
  auto export_all = [&] {
    auto store = ProjectStore::open(root(), "app");
    EXPECT_TRUE(store.ok());
    return *(*store)->export_updates_since({});
  };
  create("one");
  std::vector<uint8_t> upto_one = export_all();
  std::string lost_id = create("lost");
  std::vector<uint8_t> all = export_all();
  auto files = sorted_delta_files(project());
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  // A peer that had only "one" adds a task; another that had "lost" too
  // renames it. Both changes travel in one update.
  auto change_on = [&](const std::vector<uint8_t>& has, kelp::PeerID peer,
                       const std::function<void(kelp::KelpMap&)>& edit) {
    kelp::KelpDoc d = kelp::KelpDoc::new_public();
    EXPECT_TRUE(d.import(has).ok());
    EXPECT_TRUE(d.set_peer_id(peer).ok());
    kelp::VersionVector vv = d.oplog_vv();
    {
      kelp::KelpMap tasks(d.get_map("tasks"));
      edit(tasks);
    }
    return *d.export_public(kelp::ExportMode::updates(vv));
  };
  auto added = change_on(upto_one, 77, [&](kelp::KelpMap& tasks) {
    auto t = tasks.insert_container(new_id(), kelp::KelpMap::create());
    ASSERT_TRUE(t.ok());
    for (auto [k, v] : full_task("open"))
      ASSERT_TRUE(t->insert(k, kelp::KelpValue::from_text(v)).ok());
  });
  auto renamed = change_on(all, 78, [&](kelp::KelpMap& tasks) {
    auto entry = tasks.get(lost_id);
    ASSERT_TRUE(entry);
    auto lost = kelp::KelpMap::try_from_container(std::move(*entry).into_container());
    ASSERT_TRUE(lost);
    ASSERT_TRUE(lost->insert("title", kelp::KelpValue::from_text("renamed")).ok());
  });
  kelp::KelpDoc both = kelp::KelpDoc::new_public();
  ASSERT_TRUE(both.import(all).ok());
  kelp::VersionVector had = both.oplog_vv();
  ASSERT_TRUE(both.import(added).ok());
  ASSERT_TRUE(both.import(renamed).ok());
  auto bytes = both.export_public(kelp::ExportMode::updates(had));
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(write_delta_file(
                  root(), "app",
                  std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                  .ok());
  fs::remove((*files)[1].path);  // "lost": the rename now waits for it

  CommandEnv env;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cmd_doctor(opener(ProjectOpenMode::Write), true, false, env).ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(env.err.find("1 issue found, 1 fixed\n"), std::string::npos) << env.err;
  ::testing::internal::CaptureStderr();
  auto store = ProjectStore::open(root(), "app");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(store.ok());
  auto tasks = (*store)->load_tasks(false);
  ASSERT_TRUE(tasks.ok());
  std::vector<std::string> titles;
  for (const Task& t : *tasks) titles.push_back(t.title);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"crafted", "one"}));
  EXPECT_EQ(names_in(project() / "changes.set-aside").size(), 1u);
}

}  // namespace
}  // namespace ko
