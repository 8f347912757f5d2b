/*
 * Checks the file that maps directories to projects, and the locks that guard it and the projects.
 * The format tests turn text into a BindingsFile and back without touching the disk. The fixture
 * tests run bind, unbind, delete and list on real directories under a temporary HOME and then
 * reload the file to see what was kept. The lock tests probe with flock from a second descriptor.
 */
#include "src/db/bindings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/db/data_dir.h"
#include "src/db/file_lock.h"
#include "src/db/project_selection.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// Each case is checked both ways, so what format_bindings writes must read back as the same map.
// The entries come out in key order: back\slash is given second but printed first, since b sorts
// before c. Quotes and backslashes are escaped, non-ASCII bytes are not, and the text ends without
// a newline.
TEST(BindingsFormatTest, Golden) {
  struct Case {
    BindingsFile file;
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {{}, "{\n  \"bindings\": {}\n}", "empty"},
      {{{{"/home/me/app", "app"}}},
       "{\n  \"bindings\": {\n    \"/home/me/app\": \"app\"\n  }\n}",
       "one"},
      {{{{"/w/caf\xC3\xA9", "\xE2\x9C\x93 done"}, {"/w/back\\slash", "q\"uote"}}},
       "{\n  \"bindings\": {\n"
       "    \"/w/back\\\\slash\": \"q\\\"uote\",\n"
       "    \"/w/caf\xC3\xA9\": \"\xE2\x9C\x93 done\"\n"
       "  }\n}",
       "two, sorted, escaped, non-ASCII raw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_bindings(c.file), c.text) << c.name;
    auto back = parse_bindings(c.text);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(back->bindings, c.file.bindings) << c.name;
  }
}

TEST(BindingsParseTest, Cases) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count;
    const char* name;
  };
  // Repeats are treated by level: the same directory twice is accepted and leaves one entry, while
  // a second `bindings` member is an error. A missing member is an empty map, but empty text is
  // not valid.
  const Case cases[] = {
      {"{}", true, 0, "no bindings member"},
      {R"({"bindings":{"/a":"x"},"other":[1,2]})", true, 1, "unknown member ignored"},
      {R"({"bindings":{"/a":"x","/a":"y"}})", true, 1, "repeated key: the last wins"},
      {R"({"bindings":{"/a":1}})", false, 0, "number value"},
      {R"({"bindings":[]})", false, 0, "bindings not a map"},
      {R"({"bindings":{},"bindings":{}})", false, 0, "repeated bindings member"},
      {R"([])", false, 0, "not an object"},
      {"{", false, 0, "truncated"},
      {"", false, 0, "empty text"},
  };
  for (const auto& c : cases) {
    auto r = parse_bindings(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->bindings.size(), c.count) << c.name;
    }
  }
  // The count of 1 above cannot tell which value won; this can.
  EXPECT_EQ(parse_bindings(R"({"bindings":{"/a":"x","/a":"y"}})")->bindings.at("/a"), "y");
  EXPECT_EQ(parse_bindings(R"({"bindings":{"/a":1}})").error().message(),
            "invalid type: integer `1`, expected a string");
}

// A data directory under a temporary HOME with a few real directories.
class BindingsOpsTest : public ::testing::Test {
 protected:
  // bind_directory and its companions take no root and find the data directory through the
  // environment, so root_ must spell out the place they derive from HOME.
  BindingsOpsTest() : home_("HOME", tmp_.path().string()), root_(tmp_.path() / ".local/share/ko") {
    // The names are chosen for path matching: app is a string prefix of apple and the parent of
    // app/src, yet each must be its own key.
    for (const char* d : {"work/app", "work/apple", "work/app/src", "other"}) {
      fs::create_directories(tmp_.path() / d);
    }
  }
  // The base snapshot is what makes a directory count as a project; a directory with only changes
  // in it does not.
  void make_project(const std::string& name) {
    write_test_file(base_snapshot_path(project_dir(root_, name)), "snapshot");
  }
  // Reads the file again on each call, so the tests see what was really written.
  std::map<std::string, std::string> bindings() { return load_bindings(root_)->bindings; }
  std::string dir(const char* d) { return (tmp_.path() / d).string(); }

  // Must stay first: members are built in declaration order, and both home_ and root_ use its
  // path. It is also destroyed last, after the variable's guard.
  TempDir tmp_;
  ScopedEnv home_;
  fs::path root_;
};

TEST_F(BindingsOpsTest, BindRebindAndUnbind) {
  // No such project exists here, and the bind still works: bind_directory checks only the name,
  // unlike bind_project.
  ASSERT_TRUE(bind_directory(tmp_.path() / "work/app", "app").ok());
  // Another spelling of the same directory binds the same key.
  ASSERT_TRUE(bind_directory(tmp_.path() / "work/app/src/../", "web").ok());
  ASSERT_TRUE(bind_directory(tmp_.path() / "other", "web").ok());
  // Three binds leave two keys, because the second one replaced app with web for the same
  // directory. The keys are canonical paths, so this comparison needs tmp_.path() to be free of
  // symbolic links.
  EXPECT_EQ(bindings(),
            (std::map<std::string, std::string>{{dir("other"), "web"}, {dir("work/app"), "web"}}));

  // Unbinding wants the exact directory. A parent's binding is neither removed nor reported as a
  // match.
  auto sub = unbind_directory(tmp_.path() / "work/app/src");
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message(),
            "path '" + dir("work/app/src") + "' is not bound to any project");
  auto unbound = unbind_directory(tmp_.path() / "work/app");
  ASSERT_TRUE(unbound.ok());
  // The returned path is the key that was removed.
  EXPECT_EQ(*unbound, dir("work/app"));
  EXPECT_EQ(bindings(), (std::map<std::string, std::string>{{dir("other"), "web"}}));
}

TEST_F(BindingsOpsTest, BindErrors) {
  auto missing_dir = bind_directory(tmp_.path() / "nope", "app");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message(), "failed to canonicalize '" + dir("nope") + "'");
  EXPECT_EQ(bind_directory(tmp_.path() / "other", "a/b").error().message(),
            "invalid project name 'a/b'");
  EXPECT_EQ(bind_project(tmp_.path() / "other", "ghost").error().message(),
            "project 'ghost' not found. Run 'ko project list' to list known projects");
  make_project("real");
  EXPECT_TRUE(bind_project(tmp_.path() / "other", "real").ok());

  // A file that cannot be parsed must stop the bind. Treating it as empty would overwrite the
  // user's other bindings.
  write_test_file(bindings_path(root_), R"({"bindings":{"/a":7}})");
  auto damaged = bind_directory(tmp_.path() / "other", "x");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message(),
            "invalid bindings file '" + bindings_path(root_).string() + "'");
  EXPECT_EQ(read_test_file(bindings_path(root_)), R"({"bindings":{"/a":7}})") << "left alone";
}

TEST_F(BindingsOpsTest, DeleteRemovesProjectAndItsBindingsOnly) {
  make_project("app");
  make_project("web");
  write_test_file(changes_dir(project_dir(root_, "app")) / "x.kelp", "c");
  // A link inside the project must not take its target along.
  write_test_file(tmp_.path() / "outside/keep", "keep");
  fs::create_directory_symlink(tmp_.path() / "outside", project_dir(root_, "app") / "link");
  for (const char* d : {"work/app", "work/apple", "work/app/src"}) {
    ASSERT_TRUE(bind_directory(tmp_.path() / d, "app").ok());
  }
  ASSERT_TRUE(bind_directory(tmp_.path() / "other", "web").ok());

  ASSERT_TRUE(delete_project("app").ok());
  // symlink_status looks at the entry itself, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_dir(root_, "app"))));
  EXPECT_EQ(read_test_file(tmp_.path() / "outside/keep"), "keep");
  // All three directories bound to app are gone, while the one bound to web stays.
  EXPECT_EQ(bindings(), (std::map<std::string, std::string>{{dir("other"), "web"}}));
  EXPECT_EQ(*list_projects(root_), std::vector<std::string>{"web"});

  EXPECT_EQ(delete_project("app").error().message(), "project 'app' not found");
  // Has changes but no base snapshot, so it is refused like a project that does not exist.
  fs::create_directories(changes_dir(project_dir(root_, "half")));
  EXPECT_EQ(delete_project("half").error().message(), "project 'half' not found");
  EXPECT_EQ(delete_project("..").error().message(), "invalid project name '..'");
}

// Every entry point that takes a project name from outside refuses the same
// names, before it touches a file.
TEST_F(BindingsOpsTest, EveryEntryPointValidatesNames) {
  fs::create_directories(tmp_.path() / "outside/projects");
  write_test_file(tmp_.path() / "outside/base.kelp", "not a project");
  // Bad names cover the empty one, the dot names, both kinds of slash and a control character.
  // Only the empty name has its own message.
  for (std::string bad : {"", ".", "..", "a/b", "a\\b", "../../outside", "x\n"}) {
    std::string want =
        bad.empty() ? "project name cannot be empty" : "invalid project name '" + bad + "'";
    fs::path here = tmp_.path() / "other";
    EXPECT_EQ(resolve_project_name(here, root_, bad).error().message(), want) << bad;
    EXPECT_EQ(bind_directory(here, bad).error().message(), want) << bad;
    EXPECT_EQ(bind_project(here, bad).error().message(), want) << bad;
    EXPECT_EQ(delete_project(bad).error().message(), want) << bad;
  }
  EXPECT_TRUE(fs::exists(tmp_.path() / "outside/base.kelp"));
  // Nothing was ever bound, so the file must not even have been created.
  EXPECT_FALSE(fs::exists(bindings_path(root_)));
}

// Each bind reads the whole file, adds an entry and writes it back. Without a lock around all of
// that, two processes could start from the same text and the later write would drop the other's
// entry, leaving fewer than six.
TEST_F(BindingsOpsTest, ConcurrentBindsKeepEveryBinding) {
  constexpr int kWriters = 6;
  for (int i = 0; i < kWriters; ++i)
    fs::create_directories(tmp_.path() / ("w" + std::to_string(i)));
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status and leaves with _exit, so it runs neither the
    // fixture's destructors nor the rest of the test run.
    if (pid == 0) {
      bool ok =
          bind_directory(tmp_.path() / ("w" + std::to_string(i)), "p" + std::to_string(i)).ok();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Every child must have ended before the file is counted.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(bindings().size(), static_cast<std::size_t>(kWriters));
}

TEST_F(BindingsOpsTest, ListProjects) {
  // The data directory does not exist yet; that gives an empty list, not an error.
  EXPECT_TRUE(list_projects(root_)->empty());
  make_project("b");
  make_project("A");
  make_project("a");
  fs::create_directories(changes_dir(project_dir(root_, "half")));
  write_test_file(projects_dir(root_) / "stray", "");
  // Byte order puts the capital A before a. The directory without a snapshot and the plain file
  // are left out.
  EXPECT_EQ(*list_projects(root_), (std::vector<std::string>{"A", "a", "b"}));
}

TEST(FileLockTest, ExclusiveUntilReleased) {
  TempDir tmp;
  fs::path root = tmp.path() / "data";
  // A flock belongs to the open file description, so a second open conflicts even within one
  // process. LOCK_NB makes the probe return at once, and closing the descriptor gives up a lock it
  // did get.
  auto try_lock = [&] {
    int fd = ::open(bindings_lock_path(root).c_str(), O_WRONLY);
    bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    auto held = lock_bindings(root);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(try_lock());
    // The lock must move with the object: held is now empty, and only the end of the block
    // releases it.
    FileLock moved = std::move(*held);
    EXPECT_FALSE(try_lock());
  }
  // The open has no O_CREAT, so this also needs the lock file to remain after release.
  EXPECT_TRUE(try_lock());

  // Makes app an initialised project, which lock_project_for_write requires.
  write_test_file(tmp.path() / "data/projects/app/base.kelp", "b");
  {
    auto held = lock_project_for_write(root, "app");
    ASSERT_TRUE(held.ok());
    int fd = ::open((tmp.path() / "data/projects/app/.project.lock").c_str(), O_WRONLY);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  EXPECT_EQ(lock_project_for_write(root, "ghost").error().message(),
            "project 'ghost' is not initialized. Run 'ko project init ghost'");

  // lock_project takes the project's directory itself and does not create it.
  auto no_dir = lock_project(tmp.path() / "missing");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message(),
            "failed to open lock file '" + (tmp.path() / "missing/.project.lock").string() + "'");
}

}  // namespace
}  // namespace ko
