/*
 * Exercises a project store on real directories: creation, mutations, batches, compaction,
 * concurrent processes and exchange with a peer. Tests write through one store, then judge the
 * result from outside, by counting change files and by loading the project through a second store,
 * so that state held in memory cannot hide a missing write. The base fixture provides a data
 * directory and a project named app; the compaction and peer fixtures build on it. Damaged or
 * half-finished states are made by hand, by moving, cutting or forging files before a reopen.
 */
#include "src/db/project_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelp/api/kelp.h"
#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/snapshot_parts.h"
#include "kelp/kv_store/kv_wrapper.h"
#include "src/db/data_dir.h"
#include "src/db/delta_files.h"
#include "src/db/device_id.h"
#include "src/db/file_lock.h"
#include "src/db/files.h"
#include "src/db/project_selection.h"
#include "src/db/ulid.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// The two times differ, so an assertion on updated_at or deleted_at tells which mutation wrote the
// field last.
constexpr const char* kNow = "2026-01-02T03:04:05Z";
constexpr const char* kLater = "2026-01-02T03:04:09Z";

// Names in a directory, sorted; "name/" for directories.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  }
  // A directory iterator gives entries in no specified order, so without the sort the comparisons
  // with literal lists would depend on the file system.
  std::sort(out.begin(), out.end());
  return out;
}

// Callers rely on the order: files[n] stands for the change saved n-th, counting from zero, and
// back() for the newest one.
std::vector<fs::path> change_files(const fs::path& project) {
  auto files = list_delta_files(project);
  EXPECT_TRUE(files.ok());
  sort_delta_files(*files);
  return *files;
}

// Joins the chain of an error with " / ", the outer context first and its cause after it, so one
// comparison covers both the store's own message and the reason below it.
std::string error_text(const AppError& e) {
  std::string out;
  for (const std::string& m : e.chain()) out += (out.empty() ? "" : " / ") + m;
  return out;
}

// Evaluates the expression once and prints the whole error chain on failure. The do-while makes it
// a single statement, which lets it stand as the body of an unbraced for loop. ASSERT_TRUE returns
// from the enclosing function, so the macro fits only functions that return void.
#define ASSERT_OK(expr)                                        \
  do {                                                         \
    auto r_ = (expr);                                          \
    ASSERT_TRUE(r_.ok()) << error_text(std::move(r_).error()); \
  } while (0)

// init() and open() record a failure and return null instead of ending the test, so tests check
// the pointer before they use it.
class ProjectStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "data"; }
  fs::path project() const { return project_dir(root(), "app"); }

  std::unique_ptr<ProjectStore> init() {
    auto store = ProjectStore::init(root(), "app");
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : error_text(store.error()));
    return store.ok() ? std::move(*store) : nullptr;
  }
  std::unique_ptr<ProjectStore> open(ProjectOpenMode mode = ProjectOpenMode::Read) {
    auto store = ProjectStore::open(root(), "app", mode);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : error_text(store.error()));
    return store.ok() ? std::move(*store) : nullptr;
  }
  // Opens a new store on every call, so the result is what the files hold and not what a writer
  // has in memory. Deleted tasks are included by default, which lets comparisons cover tombstones
  // too.
  std::vector<Task> tasks(bool include_deleted = true) {
    auto store = open();
    if (!store) return {};
    auto all = store->load_tasks(include_deleted);
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<Task>();
  }

  // The id is fresh on each call, while the timestamp is fixed at kNow, so a later change of
  // updated_at is easy to see.
  static NewTask new_task(std::string title, std::optional<std::string> labels = std::nullopt) {
    NewTask t;
    t.id = new_id();
    t.title = std::move(title);
    t.task_type = "task";
    t.labels = std::move(labels);
    t.timestamp = kNow;
    return t;
  }

  TempDir tmp_;
};

TEST_F(ProjectStoreTest, InitWritesOnlyTheSnapshotAndAnEmptyChangesDirectory) {
  auto store = init();
  ASSERT_TRUE(store);
  // There is no .project.lock in this listing, although the one taken after a compaction has it:
  // creating a project leaves no lock file in its directory.
  EXPECT_EQ(entries(project()), (std::vector<std::string>{"base.kelp", "changes/"}));
  EXPECT_TRUE(entries(changes_dir(project())).empty());
  // Nothing of the building directory is left in the data directory.
  EXPECT_EQ(entries(root()),
            (std::vector<std::string>{"device_id", "device_origin", "device_place", "projects/"}));

  auto reopened = open();
  ASSERT_TRUE(reopened);
  auto id = reopened->project_id();
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(is_ulid(*id));
  EXPECT_EQ(*id, *store->project_id());
  EXPECT_EQ(*reopened->schema_version(), 1u);
  EXPECT_TRUE(reopened->load_tasks(true)->empty());
  // Two stores on one data directory write as the same peer. That is why a store has to load the
  // others' changes before it writes: two changes with the same peer and counter would clash.
  EXPECT_EQ(reopened->doc().peer_id(), store->doc().peer_id());
}

TEST_F(ProjectStoreTest, CreationAndOpeningErrors) {
  ASSERT_TRUE(init());
  // The calls run while the array is built, in the order written and against the one project made
  // above; the loop only compares their messages.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"init twice", error_text(ProjectStore::init(root(), "app").error()),
       "project 'app' already exists"},
      {"init invalid", error_text(ProjectStore::init(root(), "a/b").error()),
       "invalid project name 'a/b'"},
      {"open missing", error_text(ProjectStore::open(root(), "nope").error()),
       "project 'nope' is not initialized. Run 'ko project init nope'"},
      {"open missing for write",
       error_text(ProjectStore::open(root(), "nope", ProjectOpenMode::Write).error()),
       "project 'nope' is not initialized. Run 'ko project init nope'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // A half-created project (no base.kelp) is not initialized and blocks init.
  fs::create_directories(project_dir(root(), "half") / "changes");
  EXPECT_EQ(error_text(ProjectStore::open(root(), "half").error()),
            "project 'half' is not initialized. Run 'ko project init half'");
  EXPECT_EQ(error_text(ProjectStore::init(root(), "half").error()),
            "project 'half' already exists");
}

TEST_F(ProjectStoreTest, EachMutationWritesOneChangeFileAndReloads) {
  auto store = init();
  ASSERT_TRUE(store);
  NewTask a = new_task("a"), b = new_task("b"), c = new_task("c");
  ASSERT_OK(store->create_task(a));
  ASSERT_OK(store->create_task(b));
  ASSERT_OK(store->create_task(c));
  ASSERT_OK(store->add_blocker(b.id, a.id, kNow));  // setup, not counted below
  // Three creations and one blocker make four files. The three mutations that follow add one file
  // each, which gives seven.
  std::size_t before = change_files(project()).size();
  ASSERT_OK(store->close_task(a.id, kLater));
  ASSERT_OK(store->add_label(b.id, "ui", kLater));
  ASSERT_OK(store->remove_blocker(b.id, a.id, kLater));
  EXPECT_EQ(before, 4u);
  EXPECT_EQ(change_files(project()).size(), 7u);

  auto in_memory = store->load_tasks(true);
  ASSERT_TRUE(in_memory.ok());
  ASSERT_EQ(in_memory->size(), 3u);
  // A fresh load must equal the writer's own view, deleted tasks included: what the store shows is
  // what it saved.
  EXPECT_EQ(tasks(), *in_memory);
  // The list is ordered by id, so its first element is the smallest of the three ids and not
  // necessarily the task created first.
  const Task& ta = (*in_memory)[0];
  EXPECT_EQ(ta.id, std::min({a.id, b.id, c.id}));
  EXPECT_EQ((*store->find_task(a.id, true))->status, TaskStatus::Closed);
  auto tb = *store->find_task(b.id, true);
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->labels, std::vector<std::string>{"ui"});
  EXPECT_TRUE(tb->blockers.empty());
  EXPECT_EQ(tb->updated_at, kLater);
}

TEST_F(ProjectStoreTest, ClosingAClosedTaskInTheSameSecondWritesTheEmptyUpdate) {
  auto store = init();
  ASSERT_TRUE(store);
  NewTask a = new_task("a");
  ASSERT_OK(store->create_task(a));
  ASSERT_OK(store->close_task(a.id, kLater));
  ASSERT_OK(store->close_task(a.id, kLater));
  auto files = change_files(project());
  // The files are the creation, the first close and the second close. The second sets the values
  // that are already there, so it yields no operation, yet the mutation still saves a file. The 22
  // bytes checked below are the size of such a file without changes; the first close, which did
  // change something, must be larger.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_GT(fs::file_size(files[1]), 22u);
  EXPECT_EQ(fs::file_size(files[2]), 22u);
  // An absent task is no error for close: the file holds no change.
  ASSERT_OK(store->close_task(new_id(), kLater));
  EXPECT_EQ(fs::file_size(change_files(project()).back()), 22u);
}

TEST_F(ProjectStoreTest, MutationErrorsSaveNothing) {
  auto store = init();
  ASSERT_TRUE(store);
  NewTask a = new_task("a");
  ASSERT_OK(store->create_task(a));
  std::string missing = new_id();
  // Both records have a valid id of their own and fail only on a member: first a blocker id, then
  // a log id. The second record is a copy of the first, so its blockers are cleared to leave the
  // log as the only fault.
  Task bad_blocker;
  bad_blocker.id = new_id();
  bad_blocker.title = "x";
  bad_blocker.blockers = {"ko-1"};
  Task bad_log = bad_blocker;
  bad_log.id = new_id();
  bad_log.blockers = {};
  bad_log.logs = {TaskLog{"nope", kNow, "m"}};
  // Each result comes from a call made while the array is built, all on the same store. Something
  // half applied by one failed call would therefore still be in the document for the next, and for
  // the final checks.
  struct Case {
    const char* name;
    AppResult<void> result;
    std::string want;
  } cases[] = {
      {"update", store->update_task(TaskUpdate{missing, {}, {}, {}, {}, {}, kNow}),
       "task not found"},
      {"label", store->add_label(missing, "x", kNow), "task not found"},
      {"unlabel", store->remove_label(missing, "x", kNow), "task not found"},
      {"block", store->add_blocker(missing, a.id, kNow), "task not found"},
      {"unblock", store->remove_blocker(missing, a.id, kNow), "task not found"},
      {"log", store->append_log(missing, new_id(), kNow, "m"), "task not found"},
      {"delete", store->delete_tasks({a.id, missing}, {a.id, missing}, kNow), "task not found"},
      {"repair",
       store->repair_task({TaskRepair::clear_parent(a.id), TaskRepair::clear_parent(missing)}),
       "task " + short_id(missing) + " not found during repair"},
      {"import blocker", store->insert_task(bad_blocker), "invalid blocker id 'ko-1'"},
      {"import log", store->insert_task(bad_log), "invalid log id 'nope'"},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(error_text(c.result.error()), c.want) << c.name;
  }
  // Only the creation of a has a file. The delete and repair cases name a before the missing task,
  // so an implementation that applied changes one by one would have touched a before it failed;
  // the reload shows it still alive.
  EXPECT_EQ(change_files(project()).size(), 1u);
  auto reloaded = tasks();
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_FALSE(reloaded[0].is_deleted());
}

TEST_F(ProjectStoreTest, TaskMapOfTheWrongKind) {
  auto store = init();
  ASSERT_TRUE(store);
  std::string id = new_id();
  {
    // The text goes into the document directly, past the store's methods, to get an entry that is
    // not a task map.
    kelp::KelpMap tasks(store->doc().get_map("tasks"));
    ASSERT_TRUE(tasks.insert(id, kelp::KelpValue::from_text("not a map")).ok());
  }
  auto r = store->add_label(id, "x", kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()), "task '" + id + "' has invalid container type");

  // A labels key holding text is refused, not replaced by a new map.
  NewTask t = new_task("t");
  ASSERT_OK(store->create_task(t));
  {
    kelp::KelpMap tasks(store->doc().get_map("tasks"));
    // The handle taken from the container refers to the map inside the document, so the insert
    // below replaces the labels of the stored task and not those of a copy.
    auto task = kelp::KelpMap::try_from_container(tasks.get(t.id)->container());
    ASSERT_TRUE(task->insert("labels", kelp::KelpValue::from_text("bug")).ok());
  }
  // Counted after the setup, so that the comparison at the end shows whether the refused label
  // saved a file.
  std::size_t files = change_files(project()).size();
  r = store->add_label(t.id, "x", kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()),
            "failed to get or create map key 'labels' / Invalid argument (Expected value type Map "
            "but found Value(String(KelpStringValue(\"bug\"))))");
  EXPECT_EQ(change_files(project()).size(), files);
}

TEST_F(ProjectStoreTest, CreateSplitsLabelsAndStoresEmptyParentAndDeletedAt) {
  auto store = init();
  ASSERT_TRUE(store);
  // Splitting at the commas gives " a", " \t ", "b " and "a". Trimming leaves "a", "", "b" and
  // "a"; the empty one is dropped and the repeated one merges, so the task has the labels a and b.
  NewTask t = new_task("t", " a, \t ,b ,a");
  ASSERT_OK(store->create_task(t));
  NewTask plain = new_task("plain");
  ASSERT_OK(store->create_task(plain));
  auto got = *store->find_task(t.id, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got->status, TaskStatus::Open);
  EXPECT_EQ(got->created_at, kNow);
  EXPECT_FALSE(got->parent);
  EXPECT_TRUE((*store->find_task(plain.id, false))->labels.empty());

  // Looks below the task type at the stored map. A missing parent and a live task's deleted_at are
  // kept as empty text, which the loader turns into no value, and blockers and logs exist as maps
  // even when they are empty. Code that reads the document directly has to treat "" as absent.
  kelp::KelpValue doc = store->doc().get_deep_value().value();
  const kelp::KelpValue* m = doc.get_by_key("tasks")->get_by_key(t.id);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->get_by_key("parent")->as_string(), "");
  EXPECT_EQ(m->get_by_key("deleted_at")->as_string(), "");
  EXPECT_TRUE(m->get_by_key("blockers")->is_map());
  EXPECT_TRUE(m->get_by_key("logs")->is_map());
}

TEST_F(ProjectStoreTest, UpdateLogAndRepair) {
  auto store = init();
  ASSERT_TRUE(store);
  NewTask a = new_task("a"), b = new_task("b");
  b.parent = a.id;
  ASSERT_OK(store->create_task(a));
  ASSERT_OK(store->create_task(b));
  ASSERT_OK(store->add_blocker(b.id, a.id, kNow));
  ASSERT_OK(store->update_task(
      TaskUpdate{a.id, TaskStatus::InProgress, Priority::High, Effort::Low, "A", "d", kLater}));
  std::string log_id = new_id();
  ASSERT_OK(store->append_log(a.id, log_id, kLater, "did it"));
  // A repair takes a list of steps and no timestamp. The two steps here undo the parent and the
  // blocker set up above, and both must show after a reload.
  ASSERT_OK(
      store->repair_task({TaskRepair::clear_parent(b.id), TaskRepair::remove_blocker(b.id, a.id)}));

  auto all = tasks();
  ASSERT_EQ(all.size(), 2u);
  // The list is ordered by id and not by creation, so the two tasks are told apart by id.
  const Task& ta = all[0].id == a.id ? all[0] : all[1];
  const Task& tb = all[0].id == a.id ? all[1] : all[0];
  EXPECT_EQ(ta.status, TaskStatus::InProgress);
  EXPECT_EQ(ta.priority, Priority::High);
  EXPECT_EQ(ta.effort, Effort::Low);
  EXPECT_EQ(ta.title, "A");
  EXPECT_EQ(ta.description, "d");
  ASSERT_EQ(ta.logs.size(), 1u);
  EXPECT_EQ(ta.logs[0], (TaskLog{log_id, kLater, "did it"}));
  EXPECT_FALSE(tb.parent);
  EXPECT_TRUE(tb.blockers.empty());
  EXPECT_NE(tb.updated_at, kNow);  // the repair's own clock
}

TEST_F(ProjectStoreTest, DeleteTombstonesAndUnblocksInOneChange) {
  auto store = init();
  ASSERT_TRUE(store);
  NewTask a = new_task("a"), b = new_task("b"), c = new_task("c");
  for (const NewTask* t : {&a, &b, &c}) ASSERT_OK(store->create_task(*t));
  ASSERT_OK(store->add_blocker(b.id, a.id, kNow));
  ASSERT_OK(store->add_blocker(c.id, a.id, kNow));
  ASSERT_OK(store->add_blocker(c.id, b.id, kNow));
  std::size_t before = change_files(project()).size();
  // Tombstones for a and c and the removal of a from b's blockers share one file, so no reader can
  // load the deletion without the unblocking.
  ASSERT_OK(store->delete_tasks({a.id, c.id}, {a.id, c.id}, kLater));
  EXPECT_EQ(change_files(project()).size(), before + 1);

  auto live = open()->load_tasks(false);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].id, b.id);
  EXPECT_TRUE((*live)[0].blockers.empty());
  // Losing a blocker through a deletion does not count as an edit of b: its updated_at stays at
  // kNow, although the deletion itself ran with kLater.
  EXPECT_EQ((*live)[0].updated_at, kNow);
  auto dead = *open()->find_task(c.id, true);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->deleted_at, kLater);
  EXPECT_EQ(dead->status, TaskStatus::Closed);
  // c was deleted with a, so its blockers keep a (and b).
  EXPECT_EQ(dead->blockers.size(), 2u);
}

// A removal touches the blockers only of the tasks that held a removed id:
// its change does not grow with the project.
TEST_F(ProjectStoreTest, DeleteWritesOnlyTheBlockersItRemoves) {
  auto store = init();
  ASSERT_TRUE(store);
  // Adds the given number of unrelated tasks, then a pair in which one blocks the other, deletes
  // the blocking one and returns the size of the file that deletion saved. Both calls use the same
  // store, so the second measures a project of 154 tasks: two from the first call, 150 others and
  // the new pair.
  auto removal_size = [&](int unrelated) -> std::uintmax_t {
    for (int i = 0; i < unrelated; ++i) EXPECT_TRUE(store->create_task(new_task("other")).ok());
    NewTask gone = new_task("gone"), blocked = new_task("blocked");
    EXPECT_TRUE(store->create_task(gone).ok());
    EXPECT_TRUE(store->create_task(blocked).ok());
    EXPECT_TRUE(store->add_blocker(blocked.id, gone.id, kNow).ok());
    EXPECT_TRUE(store->delete_tasks({gone.id}, {gone.id}, kLater).ok());
    auto blocked_now = store->find_task(blocked.id, false);
    EXPECT_TRUE(blocked_now.ok() && *blocked_now && (*blocked_now)->blockers.empty());
    return fs::file_size(change_files(project()).back());
  };
  std::uintmax_t alone = removal_size(0);
  std::uintmax_t among_many = removal_size(150);
  // The slack of 16 bytes allows small differences in encoding, but is too little for even one
  // byte per unrelated task: those would add 150 bytes.
  EXPECT_LE(among_many, alone + 16) << alone;
}

TEST_F(ProjectStoreTest, InsertOverwritesFieldsAndAddsMembers) {
  auto store = init();
  ASSERT_TRUE(store);
  NewTask a = new_task("a", "keep");
  ASSERT_OK(store->create_task(a));
  // Deleting the task first makes the insert meet a tombstone, so the test also shows that an
  // import brings a deleted task back.
  ASSERT_OK(store->delete_tasks({a.id}, {a.id}, kNow));
  Task t;
  t.id = a.id;
  t.title = "imported";
  t.task_type = "bug";
  t.status = TaskStatus::InProgress;
  t.created_at = "2020-01-01T00:00:00Z";
  t.updated_at = "2020-01-02T00:00:00Z";
  t.labels = {"new"};
  std::string blocker = new_id();
  std::string log_id = new_id();
  // A lower-case blocker id is accepted and stored in its normalized form, which the comparison
  // with normalize_task_id checks below.
  for (char& ch : blocker) ch = static_cast<char>(std::tolower(ch));
  t.blockers = {blocker};
  t.logs = {TaskLog{log_id, kNow, "m"}};
  ASSERT_OK(store->insert_task(t));
  auto got = *open()->find_task(a.id, false);
  ASSERT_TRUE(got);  // live again: no deleted_at in the record
  EXPECT_EQ(got->title, "imported");
  EXPECT_EQ(got->task_type, "bug");
  EXPECT_EQ(got->created_at, "2020-01-01T00:00:00Z");
  // Plain fields are overwritten, but labels are merged: "keep" comes from the creation and "new"
  // from the imported record. An import therefore does not remove a label that the record lacks.
  EXPECT_EQ(got->labels, (std::vector<std::string>{"keep", "new"}));
  ASSERT_EQ(got->blockers.size(), 1u);
  EXPECT_EQ(got->blockers[0], *normalize_task_id(blocker));
  ASSERT_EQ(got->logs.size(), 1u);
  EXPECT_EQ(got->logs[0].message, "m");
}

TEST_F(ProjectStoreTest, BatchedMutationsAppearTogetherAtTheEnd) {
  auto store = init();
  ASSERT_TRUE(store);
  ASSERT_OK(store->create_task(new_task("before")));
  store->begin_batch();
  for (const char* title : {"a", "b", "c"}) ASSERT_OK(store->create_task(new_task(title)));
  // Staged: no reader sees them yet, the store itself does.
  EXPECT_EQ(change_files(project()).size(), 1u);
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_EQ(store->load_tasks(true)->size(), 4u);
  // With no fold threshold given, the three staged changes become three files, four with the one
  // saved before the batch. The three checks before this line show that nothing was visible on
  // disk until now.
  ASSERT_OK(store->end_batch());
  EXPECT_EQ(change_files(project()).size(), 4u);
  EXPECT_EQ(tasks(), *store->load_tasks(true));
  EXPECT_EQ(entries(changes_dir(project())).size(), 4u) << "no temporary file left";
  // After the batch each mutation saves its own file again.
  ASSERT_OK(store->create_task(new_task("after")));
  EXPECT_EQ(change_files(project()).size(), 5u);
}

// A batch checks the device once, at its first mutation, and writes the
// mark once per commit: the device must still move when a change file it
// wrote is lost, and the mark must cover every change the batch made.
TEST_F(ProjectStoreTest, BatchMovesTheDeviceOnceAndMarksWhatItWrote) {
  auto store = init();
  ASSERT_TRUE(store);
  for (const char* title : {"a", "b"}) ASSERT_OK(store->create_task(new_task(title)));
  const kelp::PeerID first = store->doc().peer_id();
  // Closing the store before its file is moved away means the next one starts from the disk alone
  // and has no memory of the lost change.
  store.reset();
  std::vector<fs::path> files = change_files(project());
  ASSERT_EQ(files.size(), 2u);
  fs::path aside = tmp_.path() / "aside.kelp";
  fs::rename(files[1], aside);  // the device's last change: only the mark knows it

  // This load finds only the change that created a, while the device's mark already covers b.
  // Writing on under the old id would give c the counters that b has used, so the first mutation
  // of the batch has to move the device to a new id.
  auto writer = open(ProjectOpenMode::Write);
  ASSERT_TRUE(writer);
  writer->begin_batch();
  for (const char* title : {"c", "d", "e"}) ASSERT_OK(writer->create_task(new_task(title)));
  ASSERT_OK(writer->end_batch());
  const kelp::PeerID moved = writer->doc().peer_id();
  EXPECT_NE(moved, first);
  writer.reset();

  auto id = open()->project_id();
  ASSERT_TRUE(id.ok());
  // The mark is a file per project, named by the project id, in a directory of the data directory
  // that all its projects share.
  auto mark = read_file(device_marks_dir(root()) / *id);
  ASSERT_TRUE(mark.ok());
  char expected[64];
  // A mark is the peer id padded to 20 digits, a space, the end of that peer's counters padded to
  // 10 digits and a newline. Peer 42 with end 7 would read "00000000000000000042 0000000007".
  std::snprintf(expected, sizeof expected, "%020llu %010d\n", static_cast<unsigned long long>(moved),
                static_cast<int>(open()->oplog_vv().end_of(moved)));
  EXPECT_EQ(*mark, expected) << "the mark covers the whole batch";

  // Puts the lost change back. Because the batch was written under another peer id, b and c do not
  // share counters and all five titles load; under one id, one of the two would be dropped as
  // already known.
  fs::rename(aside, files[1]);
  std::vector<std::string> titles;
  for (const Task& t : tasks()) titles.push_back(t.title);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// A batch begun to fold after N mutations holds its files in memory: with
// fewer it writes them at its end; with N or more it writes none and folds
// the project, the device's mark covering what the fold saved; a fold that
// fails keeps the batch as one change file.
TEST_F(ProjectStoreTest, FoldingBatchWritesNoFileOfItsOwn) {
  auto store = init();
  ASSERT_TRUE(store);
  ASSERT_OK(store->create_task(new_task("before")));
  // Two mutations stay below the threshold of three, so the end of the batch writes them as two
  // files, three with the one from before.
  store->begin_batch(3);
  for (const char* title : {"a", "b"}) ASSERT_OK(store->create_task(new_task(title)));
  EXPECT_EQ(change_files(project()).size(), 1u);
  ASSERT_OK(store->end_batch());
  EXPECT_EQ(change_files(project()).size(), 3u) << "too few to fold: each its file";

  // Four mutations reach the threshold. No file of theirs appears, and the fold also takes in the
  // three files already there, which leaves changes/ empty. The tasks add up to seven: one before,
  // two from the first batch and four from this one.
  store->begin_batch(3);
  for (const char* title : {"c", "d", "e", "f"}) ASSERT_OK(store->create_task(new_task(title)));
  EXPECT_EQ(change_files(project()).size(), 3u);
  ASSERT_OK(store->end_batch());
  EXPECT_TRUE(change_files(project()).empty()) << "folded, the earlier files too";
  EXPECT_EQ(tasks().size(), 7u);
  auto id = store->project_id();
  ASSERT_TRUE(id.ok());
  // The fold saved changes that have no file of their own, so the mark is the device's separate
  // record of how far it has written. It must reach the end of the last batch.
  auto mark = read_file(device_marks_dir(root()) / *id);
  ASSERT_TRUE(mark.ok());
  const kelp::PeerID peer = store->doc().peer_id();
  char expected[64];
  std::snprintf(expected, sizeof expected, "%020llu %010d\n", static_cast<unsigned long long>(peer),
                static_cast<int>(open()->oplog_vv().end_of(peer)));
  EXPECT_EQ(*mark, expected);

  // base.kelp cannot be replaced (a directory stands there): the fold
  // fails and the batch is one change file.
  const fs::path base = base_snapshot_path(project());
  // Kept so that the base can be put back after the directory has stood in its place; the seven
  // folded tasks are now stored nowhere else.
  const std::string sound = read_test_file(base);
  store->begin_batch(2);
  for (const char* title : {"g", "h", "i"}) ASSERT_OK(store->create_task(new_task(title)));
  fs::remove(base);
  fs::create_directory(base);
  ::testing::internal::CaptureStderr();
  // The batch succeeds although the fold does not: the three changes are still saved, now in one
  // file. Stderr is captured to keep the failed fold's message out of the test output.
  ASSERT_OK(store->end_batch());
  ::testing::internal::GetCapturedStderr();
  fs::remove(base);
  write_test_file(base, sound);
  EXPECT_EQ(change_files(project()).size(), 1u);
  // Seven tasks from the restored base and three from the fallback file.
  EXPECT_EQ(tasks().size(), 10u);
}

TEST_F(ProjectStoreTest, ChangeFileThatCannotBeReadFailsTheOpen) {
  auto store = init();
  ASSERT_TRUE(store);
  ASSERT_OK(store->create_task(new_task("a")));
  ASSERT_OK(store->create_task(new_task("b")));
  // A garbage file, then one whose read fails (reading /proc/self/mem at 0
  // fails for root too).
  fs::path garbage = changes_dir(project()) / (new_ulid().to_string() + ".kelp");
  write_test_file(garbage, "this is no update");
  // Bytes that were read but are no update can be skipped with a warning. A read that fails is
  // different: the file may hold good changes, and a store opened without them would show an
  // incomplete project, so the whole open fails.
  fs::path unreadable = changes_dir(project()) / (new_ulid().to_string() + ".kelp");
  fs::create_symlink("/proc/self/mem", unreadable);
  ::testing::internal::CaptureStderr();
  auto reopened = ProjectStore::open(root(), "app");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().message(), "failed to read kelp delta '" + unreadable.string() + "'");
  // The files before it were read and imported, the garbage one reported.
  EXPECT_TRUE(err.starts_with("warning: skipping unreadable delta '" + garbage.string() + "': "))
      << err;
}

TEST_F(ProjectStoreTest, GarbageChangeFileIsSkippedWithAWarning) {
  auto store = init();
  ASSERT_TRUE(store);
  ASSERT_OK(store->create_task(new_task("a")));
  ASSERT_OK(store->create_task(new_task("b")));
  fs::path garbage = changes_dir(project()) / (new_ulid().to_string() + ".kelp");
  write_test_file(garbage, "this is no update");
  // The store catches up before it writes, and meets the garbage too.
  ::testing::internal::CaptureStderr();
  ASSERT_OK(store->create_task(new_task("c")));
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("warning: skipping"));
  // This name is not a ULID, so the file is not taken for a change file. The count of one warning
  // line at the end shows that it is passed over silently, unlike the garbage under a proper name.
  write_test_file(changes_dir(project()) / "notes.kelp", "ignored");

  ::testing::internal::CaptureStderr();
  auto reopened = ProjectStore::open(root(), "app");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->load_tasks(true)->size(), 3u);
  ASSERT_TRUE(err.starts_with("warning: skipping unreadable delta '" + garbage.string() + "': "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// `snapshot` with the stored state record of `id` as `edit` leaves it,
// checksums made right again (as any peer can).
std::vector<uint8_t> snapshot_with_record(const std::vector<uint8_t>& snapshot, const kelp::ContainerID& id,
                                          const std::function<kelp::Bytes(const kelp::Bytes&)>& edit) {
  // Unpacks the snapshot in layers: the header, the parts of the body, then the state part, a
  // key-value store keyed by the bytes of container ids. One record is replaced and the layers are
  // packed again. The other parts stay as they were, so history and state can be made to disagree.
  auto parsed = kelp::parse_header_and_body(snapshot, true);
  EXPECT_TRUE(parsed.ok());
  auto parts = kelp::read_snapshot_parts(kelp::Bytes::copy_from(parsed->body));
  EXPECT_TRUE(parts.ok() && parts->state_bytes);
  kelp::KvWrapper kv;
  EXPECT_TRUE(kv.import(*parts->state_bytes).ok());
  kelp::Bytes key(id.to_bytes());
  std::optional<kelp::Bytes> record = kv.get(key.view());
  EXPECT_TRUE(record.has_value());
  kv.set(key, edit(*record));
  parts->state_bytes = kv.export_all();
  auto out = kelp::encode_with_header(kelp::EncodeMode::FastSnapshot,
                                      [&](std::vector<uint8_t>& body) -> kelp::Result<void> {
                                        kelp::write_snapshot_parts(*parts, body);
                                        return {};
                                      });
  EXPECT_TRUE(out.ok());
  // A failed encoding is recorded as a test failure and gives an empty vector.
  return out.ok() ? std::move(*out) : std::vector<uint8_t>();
}

// `snapshot` with the stored state record of `id` cut short: its header
// reads, its body does not decode (as a peer's or a disk's bytes may be).
std::vector<uint8_t> snapshot_with_record_cut(const std::vector<uint8_t>& snapshot,
                                              const kelp::ContainerID& id) {
  return snapshot_with_record(snapshot, id, [](const kelp::Bytes& record) {
    // Drops the last three bytes; the record must be at least that long, or the subtraction would
    // wrap.
    return kelp::Bytes::copy_from(record.view().first(record.size() - 3));
  });
}

// base.kelp holds a task whose stored record does not decode, and another
// device's change file writes that task and then a second one. The open
// warns of the file, yet the second task takes its write and the document
// stands at the project's version: an edit of the second task made here
// comes after the other device's, so a device reading the same files
// keeps it (an edit on the version before the file would lose to it there
// while showing here).
TEST_F(ProjectStoreTest, EditAfterAChangeFileMeetingAnUnreadableTaskIsMadeOnTheLatestVersion) {
  auto store = init();
  ASSERT_TRUE(store);
  NewTask a = new_task("a"), b = new_task("b");
  ASSERT_OK(store->create_task(a));
  ASSERT_OK(store->create_task(b));
  // Folding puts both tasks into base.kelp and empties changes/, so the file of the other device
  // will be the only one that the reopened store has to import.
  auto folded = store->compact();
  ASSERT_TRUE(folded.ok()) << error_text(folded.error());
  store.reset();
  // The undamaged base serves twice: as the starting point of the other device and, at the end, of
  // the reader that judges the result. Only the project on disk gets the damaged copy.
  const std::string sound = read_test_file(base_snapshot_path(project()));
  const std::vector<uint8_t> sound_base(sound.begin(), sound.end());

  auto other = kelp::KelpDoc::from_snapshot_public(sound_base);
  ASSERT_TRUE(other.ok());
  // A peer id of its own keeps the other device's changes from being taken for this one's. The
  // version is noted before the edits, so that the exported update holds just the two of them.
  ASSERT_TRUE(other->set_peer_id(777).ok());
  kelp::VersionVector before = other->oplog_vv();
  kelp::KelpMap tasks = other->get_map("tasks");
  auto task_map = [&](const std::string& id) {
    auto v = tasks.get(id);
    EXPECT_TRUE(v && v->is_container());
    return *kelp::KelpMap::try_from_container(v->container());
  };
  const kelp::ContainerID broken = task_map(a.id).id();
  // The edit of the unreadable task comes first, so the import meets the broken record before it
  // reaches the title of b, which it must still apply.
  ASSERT_TRUE(task_map(a.id).insert("status", kelp::KelpValue::from_text("closed")).ok());
  ASSERT_TRUE(task_map(b.id).insert("title", kelp::KelpValue::from_text("theirs")).ok());
  other->commit();
  auto update = other->export_public(kelp::ExportMode::updates(before));
  ASSERT_TRUE(update.ok());
  fs::path file = changes_dir(project()) / (new_ulid().to_string() + ".kelp");
  write_test_file(file, std::string(update->begin(), update->end()));
  std::vector<uint8_t> cut = snapshot_with_record_cut(sound_base, broken);
  write_test_file(base_snapshot_path(project()), std::string(cut.begin(), cut.end()));

  ::testing::internal::CaptureStderr();
  auto reopened = ProjectStore::open(root(), "app", ProjectOpenMode::Write);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened.ok()) << error_text(reopened.error());
  EXPECT_TRUE(err.starts_with("warning: skipping unreadable delta '" + file.string() + "': "))
      << err;
  // Only the title is set; the fields left out are not to be changed.
  TaskUpdate mine;
  mine.id = b.id;
  mine.title = "mine";
  mine.timestamp = kLater;
  ASSERT_OK((*reopened)->update_task(mine));
  reopened->reset();

  // Plays a device with a sound base that imports both files, the other device's and the one just
  // written. Both set b's title, and the later version wins: "mine" only if it was made on top of
  // "theirs". Had the store stayed at the version before the skipped file, the two edits would be
  // concurrent and the outcome would depend on more than their order here.
  auto peer = kelp::KelpDoc::from_snapshot_public(sound_base);
  ASSERT_TRUE(peer.ok());
  for (const fs::path& f : change_files(project())) {
    std::string bytes = read_test_file(f);
    ASSERT_TRUE(peer->import(std::vector<uint8_t>(bytes.begin(), bytes.end())).ok()) << f;
  }
  auto title = peer->get_map("tasks").get(b.id);
  ASSERT_TRUE(title && title->is_container());
  EXPECT_EQ(kelp::KelpMap::try_from_container(title->container())->get("title")->value(),
            kelp::KelpValue::from_text("mine"));
}

// A peer's document may hold a root List named "tasks" beside the
// project's root Map "tasks": the project still reads its tasks, from an
// imported update as from a change file, and `ko list` shows them.
TEST_F(ProjectStoreTest, RootListNamedTasksDoesNotHideTheTasks) {
  // The data directory ko finds under HOME.
  fs::path home = tmp_.path() / "home";
  fs::path data = home / ".local" / "share" / "ko";
  auto store = ProjectStore::init(data, "app");
  ASSERT_TRUE(store.ok());
  ASSERT_OK((*store)->create_task(new_task("first")));
  ASSERT_OK((*store)->create_task(new_task("second")));
  auto full = (*store)->export_updates_since({});
  ASSERT_TRUE(full.ok());

  // A peer that knows the project adds the root list.
  auto peer_update = [&](int64_t n) {
    // n keeps the two peers apart: their ids are 4243 and 4244, and each pushes its own number.
    // Because the peer first imports the full project and then notes its version, the update holds
    // only the new list.
    kelp::KelpDoc peer = kelp::KelpDoc::new_public();
    EXPECT_TRUE(peer.set_peer_id(4242 + static_cast<uint64_t>(n)).ok());
    EXPECT_TRUE(peer.import(*full).ok());
    kelp::VersionVector before = peer.oplog_vv();
    kelp::KelpList list(peer.get_list("tasks"));
    EXPECT_TRUE(list.push(kelp::KelpValue::from_i64(n)).ok());
    peer.commit();
    return *peer.export_public(kelp::ExportMode::updates(before));
  };
  // The first list arrives through the store's import, the second as a file dropped into changes/
  // that the next open has to read: the two ways by which a peer's change gets in.
  ASSERT_TRUE((*store)->import_peer_update(peer_update(1)).ok());
  EXPECT_EQ((*store)->load_tasks(false)->size(), 2u);
  std::vector<uint8_t> file = peer_update(2);
  write_test_file(changes_dir(project_dir(data, "app")) / (new_ulid().to_string() + ".kelp"),
                  std::string(file.begin(), file.end()));
  store->reset();

  auto reopened = ProjectStore::open(data, "app", ProjectOpenMode::Read);
  ASSERT_TRUE(reopened.ok());
  auto live = (*reopened)->load_tasks(false);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 2u);
  reopened->reset();

  // Runs the real program, so its own environment decides the data directory and the project.
  // Stderr is merged into the captured output, which lets the last check find a warning there too.
  std::string cmd =
      "env -u NO_COLOR HOME='" + home.string() + "' KO_PROJECT=app '" + KO_EXE + "' list 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("first"), std::string::npos) << out;
  EXPECT_NE(out.find("second"), std::string::npos) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}

TEST_F(ProjectStoreTest, ReadOnlyStoreCatchesUpBeforeItWrites) {
  ASSERT_TRUE(init());
  // Opened before the writer exists, so its document does not hold the writer's task. Opening for
  // reading takes no lock, which is why the writer below can get it at once.
  auto reader = open(ProjectOpenMode::Read);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->holds_write_lock());
  {
    auto writer = open(ProjectOpenMode::Write);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->holds_write_lock());
    ASSERT_OK(writer->create_task(new_task("from the writer")));
  }
  // Without the catch-up both changes would carry the same peer and
  // counter, and one of them would be lost on load.
  ASSERT_OK(reader->create_task(new_task("from the reader")));
  EXPECT_FALSE(reader->holds_write_lock());  // given back after the write
  EXPECT_EQ(reader->load_tasks(true)->size(), 2u);
  reader.reset();
  EXPECT_EQ(tasks().size(), 2u);

  // The same across a compaction by another store, which replaced base.kelp.
  auto late = open(ProjectOpenMode::Read);
  {
    auto writer = open(ProjectOpenMode::Write);
    ASSERT_OK(writer->create_task(new_task("third")));
    ASSERT_OK(writer->compact());
  }
  // This store was loaded before the third task was created and folded. That task's change file is
  // gone by now, so looking at changes/ is not enough: the store also has to notice the new
  // base.kelp. Two earlier tasks, the third and this one make four.
  ASSERT_OK(late->create_task(new_task("fourth")));
  late.reset();
  EXPECT_EQ(tasks().size(), 4u);
}

// Runs `body` in `procs` child processes at once; each must return true.
void in_processes(int procs, const std::function<bool()>& body) {
  std::vector<pid_t> children;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running destructors or exit handlers, so the child's copy of
    // the fixture cannot clean up directories the parent still uses. A failed expectation in the
    // child does not reach the parent's test either; the exit status is the only report.
    if (pid == 0) ::_exit(body() ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(ProjectStoreTest, ConcurrentWritersLoseNoTask) {
  // 420 writes one after another: on a memory file system their fsyncs cost
  // nothing, which keeps the test quick.
  std::optional<ScopedEnv> tmpdir;
  // TMPDIR has to be set before shm is made. The fixture's own tmp_ exists already at this point,
  // so the test uses a separate root.
  if (fs::is_directory("/dev/shm")) tmpdir.emplace("TMPDIR", "/dev/shm");
  TempDir shm;
  fs::path root = shm.path() / "data";
  auto project = [&](ProjectOpenMode mode) { return ProjectStore::open(root, "app", mode); };
  ASSERT_TRUE(ProjectStore::init(root, "app").ok());
  // Commands: each creation opens the project for writing, as ko create does.
  in_processes(4, [&] {
    for (int i = 0; i < 5; ++i) {
      auto store = project(ProjectOpenMode::Write);
      if (!store.ok() || !(*store)->create_task(new_task("t")).ok()) return false;
    }
    return true;
  });
  // Four processes with five creations each.
  EXPECT_EQ((*project(ProjectOpenMode::Read))->load_tasks(true)->size(), 20u);
  // Eight processes creating 50 tasks each through one store apiece: every
  // creation takes the lock, loads what the others saved, writes, releases.
  in_processes(8, [&] {
    // One store serves all fifty creations and was opened for reading, so its document falls
    // behind whenever another process writes. With the catch-up missing, its next change would
    // rest on an old version and reuse counters.
    auto store = project(ProjectOpenMode::Read);
    if (!store.ok()) return false;
    for (int i = 0; i < 50; ++i) {
      if (!(*store)->create_task(new_task("t")).ok()) return false;
    }
    return true;
  });
  // The 20 tasks from the commands and 8 times 50 from these processes.
  EXPECT_EQ((*project(ProjectOpenMode::Read))->load_tasks(true)->size(), 420u);
}

// Readers that load while compactions fold the change files they listed
// find every moved file where the compaction put it (its staging directory
// or the new base.kelp): no load fails, and none sees fewer tasks than one
// before it.
TEST_F(ProjectStoreTest, ReadersDuringCompactionMissNothing) {
  std::optional<ScopedEnv> tmpdir;
  if (fs::is_directory("/dev/shm")) tmpdir.emplace("TMPDIR", "/dev/shm");
  TempDir shm;
  fs::path root = shm.path() / "data";
  ASSERT_TRUE(ProjectStore::init(root, "app").ok());
  constexpr int kTasks = 120;
  {
    // The store is closed at the end of this block, before any fork, so the children do not
    // inherit an open one.
    auto store = ProjectStore::open(root, "app", ProjectOpenMode::Read);
    ASSERT_TRUE(store.ok());
    for (int i = 0; i < kTasks; ++i) ASSERT_OK((*store)->create_task(new_task("t")));
  }
  // One process writes and compacts in turns; four load the project over
  // and over meanwhile.
  std::vector<pid_t> children;
  // Starts one child and returns without waiting, so that the writer and the readers, which have
  // different bodies, run at the same time. The parent collects them at the end.
  auto spawn = [&](const std::function<bool()>& body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(body() ? 0 : 1);
    children.push_back(pid);
  };
  spawn([&] {
    // Every round opens the project anew, adds five tasks and folds them while it still has the
    // store, twelve rounds and 60 tasks in all.
    for (int round = 0; round < 12; ++round) {
      auto store = ProjectStore::open(root, "app", ProjectOpenMode::Write);
      if (!store.ok()) return false;
      for (int i = 0; i < 5; ++i) {
        if (!(*store)->create_task(new_task("more")).ok()) return false;
      }
      if (!(*store)->compact().ok()) return false;
    }
    return true;
  });
  for (int r = 0; r < 4; ++r) {
    spawn([&] {
      // The starting tasks were saved before the first reader began, so 120 is the least a load
      // may find. After that each load sets the bar for the next. A drop would mean that the
      // reader listed a file, lost it to a compaction and did not look for it again.
      std::size_t seen = kTasks;
      for (int i = 0; i < 25; ++i) {
        auto store = ProjectStore::open(root, "app", ProjectOpenMode::Read);
        if (!store.ok()) {
          // The child cannot report through the test framework, so it prints the reason itself;
          // the parent sees only the exit status.
          std::fprintf(stderr, "open: %s\n", error_text(store.error()).c_str());
          return false;
        }
        auto all = (*store)->load_tasks(true);
        if (!all.ok() || all->size() < seen) {
          std::fprintf(stderr, "saw %zu tasks after %zu\n", all.ok() ? all->size() : 0, seen);
          return false;
        }
        seen = all->size();
      }
      return true;
    });
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = ProjectStore::open(root, "app", ProjectOpenMode::Read);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->load_tasks(true)->size(), std::size_t{kTasks + 60});
}

// --- Compaction ---

class CompactionTest : public ProjectStoreTest {
 protected:
  // Leaves four change files, three creations and one close, which is where the count of 4 in the
  // tests below comes from. want_ is what a load must give in every intermediate state, and
  // snapshot_ is the base that a finished fold would write.
  void SetUp() override {
    auto store = init();
    ASSERT_TRUE(store);
    for (const char* title : {"a", "b", "c"}) {
      NewTask t = new_task(title);
      ASSERT_OK(store->create_task(t));
      ids_.push_back(t.id);
    }
    ASSERT_OK(store->close_task(ids_[0], kLater));
    want_ = *store->load_tasks(true);
    snapshot_ = *store->doc().export_public(kelp::ExportMode::snapshot());
  }

  // Moves every change file of changes/ into a new staging directory.
  fs::path stage_by_hand(bool keep_changes_dir) {
    // Copies the first step of a compaction, which moves the whole directory with one rename. The
    // flag says whether its second step, making an empty changes/, has happened as well.
    fs::path staging = staging_dir(project(), new_ulid());
    fs::rename(changes_dir(project()), staging);
    if (keep_changes_dir) fs::create_directory(changes_dir(project()));
    return staging;
  }

  std::vector<std::string> ids_;
  std::vector<Task> want_;
  std::vector<uint8_t> snapshot_;  // the document holding every change
};

TEST_F(CompactionTest, FoldsEverythingIntoTheSnapshot) {
  auto store = open(ProjectOpenMode::Write);
  ASSERT_TRUE(store);
  auto count = store->compact();
  ASSERT_TRUE(count.ok()) << error_text(count.error());
  EXPECT_EQ(*count, 4u);
  // The lock file stays after the work is done; the staging directory does not.
  EXPECT_EQ(entries(project()),
            (std::vector<std::string>{".project.lock", "base.kelp", "changes/"}));
  EXPECT_TRUE(entries(changes_dir(project())).empty());
  store.reset();
  EXPECT_EQ(tasks(), want_);
  // Nothing left to fold: an empty staging directory is made and removed.
  EXPECT_EQ(*open()->compact(), 0u);
  EXPECT_EQ(tasks(), want_);
}

TEST_F(CompactionTest, InterruptedStatesReopenToTheSameTasks) {
  struct Case {
    const char* name;
    std::function<void()> build;
    uint64_t count;  // what the next compaction removes
  };
  auto write_base = [&] {
    write_test_file(base_snapshot_path(project()), std::string(snapshot_.begin(), snapshot_.end()));
  };
  // The cases follow the steps of a compaction: rename, fresh changes/, new base, removal. In the
  // third the base already holds the four changes, but their files are still there, so the next
  // compaction counts them as four to remove. In the last, three files went with the first
  // directory and one is left in the second.
  std::vector<Case> cases = {
      {"after the rename", [&] { stage_by_hand(false); }, 4},
      {"after the fresh changes/", [&] { stage_by_hand(true); }, 4},
      {"after the snapshot",
       [&] {
         stage_by_hand(true);
         write_base();
       },
       4},
      {"during the removal",
       [&] {
         // Two staging directories, one already gone.
         fs::path first = stage_by_hand(true);
         fs::path second = staging_dir(project(), new_ulid());
         fs::create_directory(second);
         // Moves a single file. The loop ends right after the rename, so the iterator does not go
         // on over a directory that has just changed.
         for (const auto& e : fs::directory_iterator(first)) {
           fs::rename(e.path(), second / e.path().filename());
           break;
         }
         write_base();
         fs::remove_all(first);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes the project apart, so a copy is kept and moved back at the end of the round.
    // The next case then starts again from the four files of SetUp.
    fs::path copy = tmp_.path() / "copy";
    fs::remove_all(copy);
    fs::copy(project(), copy, fs::copy_options::recursive);
    c.build();
    // The tasks are checked before and after the next compaction: a reader must cope with the
    // interrupted state, and cleaning it up must lose nothing.
    EXPECT_EQ(tasks(), want_);
    // A store opened for reading can compact as well.
    auto count = open()->compact();
    ASSERT_TRUE(count.ok()) << error_text(count.error());
    EXPECT_EQ(*count, c.count);
    EXPECT_EQ(tasks(), want_);
    EXPECT_TRUE(entries(changes_dir(project())).empty());
    fs::remove_all(project());
    fs::rename(copy, project());
  }
}

TEST_F(CompactionTest, ReadersSeeFilesMovedBetweenTheirLooks) {
  // Each case stages the files by hand (and may write the new base), then
  // does a compaction's next step at one point of the reader's listing.
  struct Case {
    const char* name;
    // This one sets the staging path through its reference, and the step later receives it. Cases
    // that stage nothing beforehand leave it empty and ignore it.
    std::function<void(fs::path&)> before;  // given the staging dir, if any
    ListingStep when;
    std::function<void(const fs::path&)> step;
    std::function<void()> once_gone = nullptr;  // at the step that finds a folder gone
  };
  auto write_base = [&] {
    write_test_file(base_snapshot_path(project()), std::string(snapshot_.begin(), snapshot_.end()));
  };
  // Puts staged files back into changes/. With the old names, a reader between its two looks could
  // miss them in both places. With new names, a reader holding the old list cannot find them by
  // name and has to list again.
  auto move_back = [&](const fs::path& staging, bool rename) {
    for (const auto& e : fs::directory_iterator(staging)) {
      std::string name = rename ? new_ulid().to_string() + ".kelp" : e.path().filename().string();
      fs::rename(e.path(), changes_dir(project()) / name);
    }
  };
  std::vector<Case> cases = {
      {"put back between changes/ and the staging dir",
       [&](fs::path& staging) { staging = stage_by_hand(true); }, ListingStep::ChangesListed,
       [&](const fs::path& staging) { move_back(staging, false); }},
      {"put back under new names after the listing",
       [&](fs::path& staging) { staging = stage_by_hand(true); }, ListingStep::Listed,
       [&](const fs::path& staging) { move_back(staging, true); }},
      {"staging removed after the listing, its base already read",
       [&](fs::path& staging) {
         staging = stage_by_hand(true);
         write_base();
       },
       ListingStep::Listed, [&](const fs::path& staging) { fs::remove_all(staging); }},
      {"staged after the listing", [](fs::path&) {}, ListingStep::Listed,
       [&](const fs::path&) { stage_by_hand(true); }},
      // A folder gone between the look that found it and its opening.
      {"changes/ staged as it is opened, no fresh one yet", [](fs::path&) {},
       ListingStep::Opening, [&](const fs::path&) { stage_by_hand(false); }},
      {"changes/ staged as it is opened, a fresh one made as the opening fails", [](fs::path&) {},
       ListingStep::Opening, [&](const fs::path&) { stage_by_hand(false); },
       [&] { fs::create_directory(changes_dir(project())); }},
      {"staging removed as it is opened, its base already read",
       [&](fs::path& staging) {
         staging = stage_by_hand(false);
         write_base();
       },
       ListingStep::Opening, [&](const fs::path& staging) { fs::remove_all(staging); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path copy = tmp_.path() / "copy";
    fs::remove_all(copy);
    fs::copy(project(), copy, fs::copy_options::recursive);
    fs::path staging;
    c.before(staging);
    bool done = false;
    std::function<void()> once_gone = c.once_gone;
    // Acts as the compaction running beside the reader. The step is taken once, at the first
    // listing step that matches. once_gone can run only after that, when the reader reports a
    // folder as vanished; the exchange empties it before it is called, so it too runs once.
    set_listing_hook_for_testing([&](ListingStep step) {
      if (done && step == ListingStep::Vanished && once_gone) std::exchange(once_gone, nullptr)();
      if (done || step != c.when) return;
      done = true;
      c.step(staging);
    });
    testing::internal::CaptureStderr();
    // The load must give every task in spite of the move, and without a warning: a file that was
    // moved is not a damaged one.
    EXPECT_EQ(tasks(), want_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Without these two checks a case could pass because its moment never came. done shows that
    // the step was taken, and an empty once_gone that the reader did find the folder gone where
    // the case needs that.
    EXPECT_TRUE(done);
    EXPECT_FALSE(once_gone);
    // The hook refers to variables of this round, so it has to be cleared before they go out of
    // scope.
    set_listing_hook_for_testing(nullptr);
    fs::remove_all(project());
    fs::rename(copy, project());
  }
}

TEST_F(CompactionTest, KeepsFilesItCouldNotFold) {
  // A garbage file, and an update whose changes wait for a missing one.
  fs::path garbage = changes_dir(project()) / (new_ulid().to_string() + ".kelp");
  write_test_file(garbage, "garbage");
  kelp::KelpDoc other = kelp::KelpDoc::new_public();
  kelp::KelpMap tasks_map(other.get_map("tasks"));
  ASSERT_TRUE(tasks_map.insert("x", kelp::KelpValue::from_i64(1)).ok());
  // Closes the first change, so that the version noted next lies between the two inserts and the
  // second can be exported without the first.
  other.commit_then_renew();
  kelp::VersionVector first = other.oplog_vv();
  ASSERT_TRUE(tasks_map.insert("y", kelp::KelpValue::from_i64(2)).ok());
  // Exported from the empty version, this one holds the whole history of the other document. The
  // next export starts after the first insert, so on its own it depends on a change the project
  // does not have.
  auto missing = *other.export_public(kelp::ExportMode::updates({}));
  auto waiting = *other.export_public(kelp::ExportMode::updates(first));
  fs::path pending = changes_dir(project()) / (new_ulid().to_string() + ".kelp");
  write_test_file(pending, std::string(waiting.begin(), waiting.end()));

  ::testing::internal::CaptureStderr();
  auto store = open(ProjectOpenMode::Write);
  ASSERT_TRUE(store);
  auto count = store->compact();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(count.ok()) << error_text(count.error());
  EXPECT_EQ(*count, 4u);  // the four readable changes of SetUp
  // Both files are back in changes/ under their own names. A compaction removes only what its new
  // base really holds; deleting the waiting file would lose a change that can still become usable.
  EXPECT_EQ(entries(changes_dir(project())),
            (std::vector<std::string>{garbage.filename().string(), pending.filename().string()}));
  EXPECT_NE(err.find("warning: skipping unreadable delta '"), std::string::npos);
  store.reset();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tasks(), want_);
  ::testing::internal::GetCapturedStderr();

  // Once the missing change arrives, the waiting one applies.
  write_test_file(changes_dir(project()) / (new_ulid().to_string() + ".kelp"),
                  std::string(missing.begin(), missing.end()));
  ::testing::internal::CaptureStderr();
  auto reopened = open();
  ::testing::internal::GetCapturedStderr();
  // Reads the document directly, because x and y are plain numbers and not task maps.
  kelp::KelpValue doc = reopened->doc().get_deep_value().value();
  const kelp::KelpValue* y = doc.get_by_key("tasks")->get_by_key("y");
  ASSERT_NE(y, nullptr);
}

// --- Sync and bootstrap ---

class PeerTest : public ProjectStoreTest {
 protected:
  // A second data directory with its own device id plays the other machine.
  fs::path peer_root() const { return tmp_.path() / "peer"; }
};

// An empty root map is in no update: the copy must still have its task list.
TEST_F(PeerTest, BootstrapOfAProjectWithoutTasksLoadsAnEmptyList) {
  auto local = init();
  ASSERT_TRUE(local);
  // An empty version asks for the whole history, which is what a new copy needs.
  auto full = local->export_updates_since({});
  ASSERT_TRUE(full.ok());
  auto peer = bootstrap_project_and_bind(peer_root(), tmp_.path(), "app", *full, false);
  ASSERT_TRUE(peer.ok()) << error_text(peer.error());
  auto reopened = ProjectStore::open(peer_root(), "app", ProjectOpenMode::Read);
  ASSERT_TRUE(reopened.ok()) << error_text(reopened.error());
  auto tasks = (*reopened)->load_tasks(false);
  ASSERT_TRUE(tasks.ok()) << error_text(tasks.error());
  EXPECT_TRUE(tasks->empty());
}

TEST_F(PeerTest, BootstrapCopiesTheProjectAndImportsSaveThePeersBytes) {
  auto local = init();
  ASSERT_TRUE(local);
  NewTask a = new_task("a");
  ASSERT_OK(local->create_task(a));
  auto full = local->export_updates_since({});
  ASSERT_TRUE(full.ok());

  auto peer = bootstrap_project_and_bind(peer_root(), tmp_.path(), "app", *full, false);
  ASSERT_TRUE(peer.ok()) << error_text(peer.error());
  // The copy keeps the project id and does not get one of its own: both sides must agree that this
  // is the same project before they exchange updates.
  EXPECT_EQ(*(*peer)->project_id(), *local->project_id());
  EXPECT_EQ(entries(project_dir(peer_root(), "app")),
            (std::vector<std::string>{"base.kelp", "changes/"}));
  NewTask b = new_task("b");
  ASSERT_OK((*peer)->create_task(b));
  // Exported against the local version, the update holds only what the local store lacks, the
  // creation of b.
  auto update = (*peer)->export_updates_since(local->oplog_vv());
  ASSERT_TRUE(update.ok());

  auto saved = local->import_peer_update(*update);
  ASSERT_TRUE(saved.ok()) << error_text(saved.error());
  std::string bytes = read_test_file(*saved);
  // The file holds the peer's bytes unchanged, not a new export of the document after the import.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), *update);
  EXPECT_EQ(tasks().size(), 2u);

  // Bytes the document refuses are not kept.
  std::size_t files = change_files(project()).size();
  std::vector<uint8_t> junk = {1, 2, 3};
  auto refused = local->import_peer_update(junk);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to import delta");
  EXPECT_EQ(change_files(project()).size(), files);
}

TEST_F(PeerTest, PeerUpdateThatChangesTheIdentityIsNotKept) {
  auto local = init();
  ASSERT_TRUE(local);
  // Another project under the same name: it was created on its own, so its project id differs.
  auto stranger = ProjectStore::init(peer_root(), "app");
  ASSERT_TRUE(stranger.ok());
  // A later write of meta.project_id on another document of the same name.
  auto full = (*stranger)->export_updates_since({});
  kelp::KelpDoc doc = kelp::KelpDoc::new_public();
  ASSERT_TRUE(doc.import(*full).ok());
  ASSERT_TRUE(doc.import(*local->export_updates_since({})).ok());
  kelp::KelpMap meta(doc.get_map("meta"));
  // The write is made on a document that holds both histories, so it comes after either side's
  // project_id and would win once merged. The import has to notice that the identity would change
  // and refuse, because a saved file would change it at every later load.
  ASSERT_TRUE(meta.insert("project_id", kelp::KelpValue::from_string(new_id())).ok());
  auto update = *doc.export_public(kelp::ExportMode::updates(local->oplog_vv()));
  auto r = local->import_peer_update(update);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()), "peer update changes meta.project_id");
  EXPECT_TRUE(change_files(project()).empty());
}

// A copy of a project that holds changes under this device's own id may be
// another copy's of this data directory, which goes on writing under it:
// the device writes the bootstrapped project under a fresh id.
TEST_F(PeerTest, BootstrapHoldingTheDevicesOwnChangesMovesTheDevice) {
  auto local = init();
  ASSERT_TRUE(local);
  ASSERT_OK(local->create_task(new_task("a")));
  auto full = local->export_updates_since({});
  ASSERT_TRUE(full.ok());
  // The first round bootstraps with a device id of its own, which made none of the changes
  // received. The second copies this device's id to the peer, so the received history already
  // holds changes under it.
  for (bool own : {false, true}) {
    TempDir other;
    const fs::path peer = other.path() / "peer";
    if (own) {
      // The peer's data directory carries this one's device id.
      fs::create_directories(peer);
      fs::copy_file(root() / "device_id", peer / "device_id");
    }
    // Asking for the id before the bootstrap also creates it where there is none, so the
    // comparison below shows a real move and not a first creation.
    const kelp::PeerID before = *load_or_create_device_id(peer);
    auto store = bootstrap_project_and_bind(peer, tmp_.path(), "app", *full, false);
    ASSERT_TRUE(store.ok()) << error_text(store.error());
    const kelp::PeerID after = *load_or_create_device_id(peer);
    EXPECT_EQ(after != before, own) << own;
    // The store returned must already write under the id now on disk, moved or not.
    EXPECT_EQ((*store)->doc().peer_id(), after) << own;
  }
}

// A peer that answers a bootstrap with a snapshot instead of an update
// cannot have its stored state taken for the project's: the project is
// built from the snapshot's history, so it reads what every peer that
// syncs with it reads.
TEST_F(PeerTest, BootstrapFromASnapshotTakesItsHistoryNotItsState) {
  auto local = init();
  ASSERT_TRUE(local);
  NewTask a = new_task("theirs");
  ASSERT_OK(local->create_task(a));
  // Compacting gives a base.kelp that holds the task both as history and as stored state, which
  // the forging below needs.
  ASSERT_TRUE(local->compact().ok());
  local.reset();
  const std::string base = read_test_file(base_snapshot_path(project()));
  const std::vector<uint8_t> snapshot(base.begin(), base.end());
  auto loaded = kelp::KelpDoc::from_snapshot_public(snapshot);
  ASSERT_TRUE(loaded.ok());
  auto task = loaded->get_map("tasks").get(a.id);
  ASSERT_TRUE(task && task->is_container());
  std::vector<uint8_t> forged = snapshot_with_record(snapshot, task->container().id(), [](const kelp::Bytes& r) {
    std::string text(reinterpret_cast<const char*>(r.data()), r.size());
    size_t at = text.find("theirs");
    EXPECT_NE(at, std::string::npos);
    // Both words have six bytes, so the lengths stored in the record stay right and it still
    // decodes. Only the title differs from what the history says.
    text.replace(at, 6, "forged");
    return kelp::Bytes::copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  });
  // The forged state loads as it stands: only its history tells otherwise.
  auto forged_doc = kelp::KelpDoc::from_snapshot_public(forged);
  ASSERT_TRUE(forged_doc.ok());

  auto r = ProjectStore::create_from_bootstrap(peer_root(), "app", forged);
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  auto tasks = (*r)->load_tasks(true);
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().title, "theirs");
}

TEST_F(PeerTest, FailedBootstrapLeavesNothingBehind) {
  std::vector<uint8_t> junk = {9, 9, 9};
  auto r = ProjectStore::create_from_bootstrap(peer_root(), "app", junk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to import bootstrap delta from peer");
  // The directory must be gone as well, because an existing one blocks a later creation under this
  // name even when it has no base.kelp.
  EXPECT_FALSE(fs::exists(project_dir(peer_root(), "app")));

  // An update without meta.project_id.
  kelp::KelpDoc doc = kelp::KelpDoc::new_public();
  kelp::KelpMap tasks_map(doc.get_map("tasks"));
  ASSERT_TRUE(tasks_map.insert("k", kelp::KelpValue::from_i64(1)).ok());
  // A valid update, unlike the junk before it: the import works and the failure comes later, when
  // the project id is looked for. That path has to clean up too.
  auto anonymous = *doc.export_public(kelp::ExportMode::updates({}));
  r = ProjectStore::create_from_bootstrap(peer_root(), "app", anonymous);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()),
            "bootstrap delta is missing required project identity / missing meta.project_id in "
            "project doc");
  EXPECT_FALSE(fs::exists(project_dir(peer_root(), "app")));
  // What remains belongs to the device and not to the project; no building directory is among it.
  EXPECT_EQ(entries(peer_root()),
            (std::vector<std::string>{"device_id", "device_origin", "device_place", "projects/"}));

  // The retry works.
  auto local = init();
  ASSERT_TRUE(local);
  r = ProjectStore::create_from_bootstrap(peer_root(), "app", *local->export_updates_since({}));
  ASSERT_TRUE(r.ok()) << error_text(r.error());
}

// A bootstrap or init killed midway leaves its building directory behind;
// the next one removes it under the bindings lock, but never one that a
// live process still holds or that may not be locked yet.
TEST_F(PeerTest, StaleBuildingDirectoriesAreRemoved) {
  auto local = init();
  ASSERT_TRUE(local);
  uint64_t serial = 0;
  // Builds a leftover whose age lies in its name: the ULID carries a time age_ms in the past,
  // although the directory has just been made. The serial keeps the names distinct when two are
  // made in the same millisecond.
  auto building = [&](const fs::path& data, uint64_t age_ms) {
    Ulid id = make_ulid(new_ulid().timestamp_ms() - age_ms, 1, ++serial);
    fs::path dir = data / (".creating." + id.to_string());
    fs::create_directories(dir / "changes");
    std::ofstream(dir / "base.kelp") << "half";
    return dir;
  };
  for (const fs::path& data : {peer_root(), root()}) {
    // One hour old and unlocked, one hour old but locked, and new but unlocked. Only the first may
    // go: a lock shows a live owner, and a new directory may belong to a process that has not
    // locked it yet.
    fs::path stale = building(data, 3'600'000);
    fs::path held = building(data, 3'600'000);
    fs::path fresh = building(data, 0);
    // The lock must last through the bootstrap or init below, so its owner lives until the end of
    // the round.
    auto owner = FileLock::lock_directory(held);
    ASSERT_TRUE(owner.ok());
    // The peer's directory is cleaned by a bootstrap and the local one by an init, so both ways of
    // creating a project are covered. init_project_and_bind takes its data directory from HOME,
    // hence the link.
    if (data == peer_root()) {
      auto full = local->export_updates_since({});
      auto r = bootstrap_project_and_bind(data, tmp_.path(), "copy", *full, false);
      ASSERT_TRUE(r.ok()) << error_text(r.error());
    } else {
      ScopedEnv home("HOME", (tmp_.path() / "home").string());
      fs::create_directories(tmp_.path() / "home" / ".local" / "share");
      fs::create_symlink(data, tmp_.path() / "home" / ".local" / "share" / "ko");
      auto r = init_project_and_bind(tmp_.path(), "other");
      ASSERT_TRUE(r.ok()) << error_text(r.error());
    }
    EXPECT_FALSE(fs::exists(stale)) << data;
    EXPECT_TRUE(fs::exists(held / "base.kelp")) << data;
    EXPECT_TRUE(fs::exists(fresh / "base.kelp")) << data;
  }
}

TEST_F(ProjectStoreTest, NewerSchemaRefusesToOpen) {
  auto store = init();
  ASSERT_TRUE(store);
  // Noted before the edit, so that the file written below holds only the new schema version.
  kelp::VersionVector vv = store->oplog_vv();
  {
    kelp::KelpMap meta(store->doc().get_map("meta"));
    ASSERT_TRUE(meta.insert("schema_version", kelp::KelpValue::from_i64(2)).ok());
  }
  // The raised version arrives as a change file, as it would from a newer program. The check
  // therefore has to look at the document after the change files are loaded; the base alone still
  // says 1.
  ASSERT_OK(store->write_delta_file(*store->export_updates_since(vv)));
  auto r = ProjectStore::open(root(), "app");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()),
            "document schema version 2 is newer than supported (1); please upgrade ko");
}

TEST_F(ProjectStoreTest, SelectedProjectOpener) {
  // Set first, because data_dir() derives its path from HOME.
  ScopedEnv home("HOME", tmp_.path().string());
  fs::path data = *data_dir();
  ASSERT_TRUE(ProjectStore::init(data, "app").ok());
  {
    ScopedEnv none("KO_PROJECT", std::nullopt);
    // Without a selected project this function succeeds with a null store, while the opener below
    // treats the same state as an error. Callers choose between the two by whether they can go on
    // without a project.
    auto r = open_selected_project_if_any(tmp_.path());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, nullptr);
    // Making the opener does not fail; the missing selection shows only when it is called.
    auto opener = selected_project_opener(tmp_.path(), ProjectOpenMode::Read);
    auto failed = opener();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), kNoProjectSelected);
  }
  ScopedEnv chosen("KO_PROJECT", "app");
  // The mode given here is the one the opener uses when it is called later, and the access it
  // returns can write and read tasks as a store does.
  auto opener = selected_project_opener(tmp_.path(), ProjectOpenMode::Write);
  auto access = opener();
  ASSERT_TRUE(access.ok());
  NewTask t = new_task("via the opener");
  ASSERT_OK((*access)->create_task(t));
  EXPECT_TRUE((*(*access)->find_task(t.id, false)).has_value());
}

}  // namespace
}  // namespace ko
