/*
 * Checks what the project command prints, on which stream, and what it returns when an operation
 * fails. cmd_project gets its operations as a ProjectOps of callbacks, so a Recorder can supply
 * them with no real store and keep the calls as text for the tests to compare. Output is read back
 * from the out and err strings of a CommandEnv.
 */
#include "src/cmd/project.h"

#include <gtest/gtest.h>

#include "tests/src/cmd/project_fake.h"

namespace ko {
namespace {

// Operations that record their call and succeed, unless `fail` is set.
struct Recorder {
  std::string calls;
  std::optional<std::string> fail;
  std::vector<std::string> names = {"alpha", "beta"};

  // The call is noted before the failure is returned, so calls also holds operations that failed.
  AppResult<void> result(std::string call) {
    calls += call;
    if (fail) return AppError(*fail);
    return {};
  }
  // The callbacks point back to this Recorder, so it must outlive the ops, and setting fail after
  // ops() still takes effect.
  ProjectOps ops(std::filesystem::path cwd) {
    ProjectOps o;
    o.current_dir = [cwd]() -> AppResult<std::filesystem::path> { return cwd; };
    o.init = [this](const std::filesystem::path& d, std::string_view n) {
      return result("init " + d.native() + " " + std::string(n));
    };
    o.bind = [this](const std::filesystem::path& d, std::string_view n) {
      return result("bind " + d.native() + " " + std::string(n));
    };
    o.unbind = [this](const std::filesystem::path& d) { return result("unbind " + d.native()); };
    o.remove = [this](std::string_view n) { return result("delete " + std::string(n)); };
    o.list = [this]() -> AppResult<std::vector<std::string>> { return names; };
    return o;
  }
};

TEST(ProjectTest, Outputs) {
  using P = ProjectCommand;
  struct Case {
    const char* name;
    ProjectCommand command;
    bool json;
    const char* out;
    const char* err;
  } cases[] = {
      {"Init", {P::Init{"demo"}}, false, "", "info: initialized project 'demo'\n"},
      {"InitJson",
       {P::Init{"demo"}},
       true,
       "{\"bound_path\":\"/w/app\",\"project\":\"demo\",\"success\":true}\n",
       ""},
      {"Bind", {P::Bind{"demo"}}, false, "bound /w/app -> demo\n", ""},
      {"BindJson",
       {P::Bind{"demo"}},
       true,
       "{\"bound_path\":\"/w/app\",\"project\":\"demo\",\"success\":true}\n",
       ""},
      {"Unbind", {P::Unbind{}}, false, "", "info: unbound /w/app\n"},
      {"UnbindJson", {P::Unbind{}}, true, "{\"success\":true}\n", ""},
      {"Delete", {P::Delete{"demo"}}, false, "", "info: deleted project 'demo'\n"},
      {"DeleteJson", {P::Delete{"demo"}}, true, "{\"project\":\"demo\",\"success\":true}\n", ""},
      {"List", {P::List{}}, false, "alpha\nbeta\n", ""},
      {"ListJson", {P::List{}}, true, "[\"alpha\",\"beta\"]\n", ""},
  };
  for (const Case& c : cases) {
    // A fresh recorder and environment keep the output of one case out of the next. In text mode
    // init, unbind and delete report on stderr, while bind and list write to stdout; in JSON mode
    // the reply goes to stdout and stderr stays empty.
    Recorder rec;
    CommandEnv env = testing::test_env();
    ASSERT_TRUE(cmd_project(c.command, c.json, rec.ops("/w/app"), env).ok()) << c.name;
    EXPECT_EQ(env.out, c.out) << c.name;
    EXPECT_EQ(env.err, c.err) << c.name;
  }
}

TEST(ProjectTest, PalettesPerStream) {
  Recorder rec;
  CommandEnv env = testing::test_env();
  env.err_palette = &colour_palette();  // stdout redirected, stderr a terminal
  ASSERT_TRUE(cmd_project({ProjectCommand::Init{"d"}}, false, rec.ops("/w"), env).ok());
  ASSERT_TRUE(cmd_project({ProjectCommand::Bind{"d"}}, false, rec.ops("/w"), env).ok());
  // Only the info label is coloured, and the bind line stays plain because stdout kept the palette
  // of test_env().
  EXPECT_EQ(env.err, "\x1b[34minfo:\x1b[0m initialized project 'd'\n");
  EXPECT_EQ(env.out, "bound /w -> d\n");
}

TEST(ProjectTest, Errors) {
  Recorder rec;
  rec.fail = "project 'demo' already exists";
  CommandEnv env = testing::test_env();
  auto r = cmd_project({ProjectCommand::Init{"demo"}}, false, rec.ops("/w"), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "project 'demo' already exists");
  EXPECT_EQ(env.err, "");

  // The JSON of init needs the directory as text, after the store succeeded.
  Recorder ok;
  // The byte ff can occur in a path but never in valid UTF-8. The recorded call shows that init
  // ran before the error.
  r = cmd_project({ProjectCommand::Init{"demo"}}, true, ok.ops("/w/\xff"), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(ok.calls, "init /w/\xff demo");

  // No current directory: nothing runs.
  ProjectOps ops = ok.ops("/w");
  ops.current_dir = []() -> AppResult<std::filesystem::path> {
    return AppError("No such file or directory (os error 2)");
  };
  ok.calls.clear();
  // List prints no path, yet it fails too when the current directory cannot be read.
  r = cmd_project({ProjectCommand::List{}}, false, ops, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ok.calls, "");
}

}  // namespace
}  // namespace ko
