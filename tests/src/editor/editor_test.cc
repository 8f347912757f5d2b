/*
 * Tests the path from the environment to the edited text: choosing an editor command, running it
 * on a temporary file and parsing what it leaves. The flow tests point EDITOR at a shell script in
 * a private directory; FAKE_MODE and FAKE_TEXT tell the script what to do, and the records it
 * writes beside itself are read once edit_in_editor returns. The later tests call the command
 * choice, the terminal check, the parser and the templates directly and start no process.
 * Environment changes go through ScopedEnv, so they end with the test.
 */
#include "src/editor/editor.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ko {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records its value. A loop may set FAKE_MODE many times, and
    // the destructor still puts back what was there before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied at once: the pointer from getenv may stop being valid after the setenv or unsetenv
      // below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives bare names in no fixed order. A directory that cannot be opened gives an empty list, so
// TearDown has nothing to unlink when SetUp stopped before the directories existed.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// The fake editor: records its arguments, the file's mode and the text it
// was given, then acts as FAKE_MODE says on the file (its last argument).
const char kFakeEditor[] = R"(#!/bin/sh
for f; do :; done
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/args"
stat -c %a "$f" > "$here/mode"
cat "$f" > "$here/seen"
sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > "$here/sigign"
case "$FAKE_MODE" in
  fail) exit 3 ;;
  kill) kill -KILL $$ ;;
  keep) ;;
  *) printf '%s' "$FAKE_TEXT" > "$f" ;;
esac
)";

class EditorFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ko-editor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tmp_ = root_ + "/tmp";
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    script_ = root_ + "/fake-editor";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the script, so it is complete and no longer open for writing when it is started.
    std::ofstream(script_) << kFakeEditor;
    ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
    env_.set("TMPDIR", tmp_);
    // KO_FORCE_EDITOR and VISUAL are both preferred to EDITOR, so values from the caller's
    // environment would keep the script from running.
    env_.set("KO_FORCE_EDITOR", std::nullopt);
    env_.set("VISUAL", std::nullopt);
    env_.set("EDITOR", script_);
    env_.set("FAKE_MODE", std::nullopt);
    env_.set("FAKE_TEXT", std::nullopt);
  }
  void TearDown() override {
    // tmp_ goes first, as rmdir refuses a directory that still has entries. Neither loop descends
    // further, so a test that makes another directory under root_ has to remove it itself.
    for (const auto& n : list_dir(tmp_)) ::unlink((tmp_ + "/" + n).c_str());
    ::rmdir(tmp_.c_str());
    for (const auto& n : list_dir(root_)) ::unlink((root_ + "/" + n).c_str());
    ::rmdir(root_.c_str());
  }

  std::string root_, tmp_, script_;
  ScopedEnv env_;
};

struct FlowCase {
  const char* name;
  const char* mode;   // FAKE_MODE
  std::string saved;  // FAKE_TEXT, what the "user" saves
  std::string title;  // expected when error is empty
  std::string description;
  std::string error;
};

TEST_F(EditorFlowTest, Runs) {
  const FlowCase cases[] = {
      {"title only", "", "Fix the build\n", "Fix the build", "", ""},
      {"title and description", "", "Title\n\nline one\nline two\n", "Title", "line one\nline two",
       ""},
      {"comment lines dropped", "", "KO: note\nT\nKO: more\nD\n", "T", "D", ""},
      {"template saved unchanged", "keep", "", "", "",
       "editor returned an empty message; task creation aborted"},
      {"empty file", "", "", "", "", "editor returned an empty message; task creation aborted"},
      {"non-zero exit", "fail", "", "", "", "editor exited with status exit status: 3"},
      {"killed by a signal", "kill", "", "", "", "editor exited with status signal: 9 (SIGKILL)"},
      {"not utf-8", "", "T\xff\n", "", "", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    env_.set("FAKE_MODE", std::string(c.mode));
    env_.set("FAKE_TEXT", c.saved);
    AppResult<EditedText> r = edit_in_editor(kCreateEditorTemplate);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->title, c.title) << c.name;
      EXPECT_EQ(r->description, c.description) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_EQ(r.error().chain().size(), 1u) << c.name;
    }
    // Holds for the failing rows too, because the script writes its records before it acts on
    // FAKE_MODE.
    EXPECT_EQ(read_text(root_ + "/seen"), kCreateEditorTemplate) << c.name;
    EXPECT_EQ(read_text(root_ + "/mode"), "600\n") << c.name;
    EXPECT_TRUE(list_dir(tmp_).empty()) << c.name << ": temporary file left behind";
  }
}

TEST_F(EditorFlowTest, PassesWordsThenPath) {
  // With a script at /s the value reads '/s' --wait "two words". It splits into three words: the
  // program, then two arguments that come before the file's path.
  env_.set("EDITOR", "'" + script_ + "' --wait \"two words\"");
  env_.set("FAKE_TEXT", "T");
  ASSERT_TRUE(edit_in_editor("x").ok());
  std::vector<std::string> args;
  std::istringstream lines(read_text(root_ + "/args"));
  // The script prints one argument per line, so "two words" fills a single line only if it arrived
  // as one argument.
  for (std::string l; std::getline(lines, l);) args.push_back(l);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "--wait");
  EXPECT_EQ(args[1], "two words");
  const std::string prefix = tmp_ + "/ko-edit-";
  // The name is the prefix, 26 characters and .md. The length is asserted first because size() - 3
  // below would wrap round on a shorter string.
  ASSERT_EQ(args[2].size(), prefix.size() + 26 + 3) << args[2];
  EXPECT_EQ(args[2].substr(0, prefix.size()), prefix);
  EXPECT_EQ(args[2].substr(args[2].size() - 3), ".md");
  // This process ignores Ctrl-C while waiting; the editor must not.
  const unsigned long ignored = std::stoul(read_text(root_ + "/sigign"), nullptr, 16);
  // Ignored signals stay ignored across exec, so the child has to reset them. In the SigIgn mask
  // signal n is bit n - 1: SIGINT (2) is 0x2 and SIGQUIT (3) is 0x4, so neither bit of 0x6 may be
  // set.
  EXPECT_EQ(ignored & ((1ul << (SIGINT - 1)) | (1ul << (SIGQUIT - 1))), 0ul);
}

TEST_F(EditorFlowTest, RelativeTempDirIsNotAnOption) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::mkdir((root_ + "/-n").c_str(), 0700), 0);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  // Joined plainly, this directory would give a path starting with -n, which an editor could take
  // for an option. The expected path starts with ./ instead.
  env_.set("TMPDIR", "-n");
  env_.set("FAKE_TEXT", "T");
  AppResult<EditedText> r = edit_in_editor("x");
  // The working directory belongs to the whole process. Results are gathered first and asserted
  // only after the chdir back, since an ASSERT returning early would leave later tests in a
  // directory that TearDown removes.
  const std::string args = read_text(root_ + "/args");
  const bool emptied = list_dir(root_ + "/-n").empty();
  ::rmdir((root_ + "/-n").c_str());
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(args.substr(0, 13), "./-n/ko-edit-");
  EXPECT_TRUE(emptied);
}

TEST_F(EditorFlowTest, NoShellIsInvolved) {
  // A shell would run the command substitution and create the marker.
  const std::string marker = root_ + "/marker";
  // With a script at /s and a marker at /m, the words after the program are $(touch /m), ;touch
  // and /m, all plain arguments. A shell would end the command at the semicolon and run touch.
  env_.set("EDITOR", script_ + " '$(touch " + marker + ")' ;touch" + " " + marker);
  env_.set("FAKE_TEXT", "T");
  ASSERT_TRUE(edit_in_editor("x").ok());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(EditorFlowTest, LaunchFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> force;
    std::optional<std::string> editor;
    std::string error;
  };
  // KO_FORCE_EDITOR holds a command, not a switch: the value 1 makes the launch look for a program
  // named 1. VISUAL stays unset from SetUp throughout.
  const Case cases[] = {
      {"forced editor chooses the program", "1", std::nullopt,
       "failed to launch editor \"1\": No such file or directory (os error 2)"},
      {"unclosed quote", std::nullopt, "vi \"x",
       "could not parse editor command \"vi \\\"x\": missing closing quote"},
      {"empty forced editor", "", "vi",
       "editor command is empty; set $VISUAL or $EDITOR to a valid command"},
  };
  for (const auto& c : cases) {
    env_.set("KO_FORCE_EDITOR", c.force);
    env_.set("EDITOR", c.editor);
    AppResult<EditedText> r = edit_in_editor("x");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(list_dir(tmp_).empty()) << c.name;
  }
}

TEST_F(EditorFlowTest, MissingTempDirStartsNoEditor) {
  env_.set("TMPDIR", root_ + "/absent");
  AppResult<EditedText> r = edit_in_editor("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"failed to create temp file in '" + root_ + "/absent'",
                                      "No such file or directory (os error 2)"}));
  // EDITOR still names the script, which would have written args had it been started.
  EXPECT_NE(::access((root_ + "/args").c_str(), F_OK), 0);
}

TEST(ResolveEditorCommandTest, Choice) {
  struct Case {
    const char* name;
    std::optional<std::string> force, visual, editor;
    std::vector<std::string> words;  // expected when error is empty
    std::string error;
  };
  const std::optional<std::string> unset;
  // The order is KO_FORCE_EDITOR, VISUAL, EDITOR, then vi. A value that is not valid UTF-8 counts
  // as absent, so \xff gives way to nano. A readable value is final even when it holds no words:
  // "# nothing" is an error and does not fall back to vi.
  const Case cases[] = {
      {"fallback", unset, unset, unset, {"vi"}, ""},
      {"editor", unset, unset, "nano", {"nano"}, ""},
      {"visual before editor", unset, "gvim -f", "nano", {"gvim", "-f"}, ""},
      {"forced before visual", "ed", "gvim", "nano", {"ed"}, ""},
      {"invalid utf-8 is passed over", "\xff", unset, "nano", {"nano"}, ""},
      {"empty value is taken",
       unset,
       "",
       "nano",
       {},
       "editor command is empty; set $VISUAL or $EDITOR to a valid command"},
      {"comment only",
       unset,
       unset,
       "# nothing",
       {},
       "editor command is empty; set $VISUAL or $EDITOR to a valid command"},
      {"unclosed quote",
       unset,
       unset,
       "'ed",
       {},
       "could not parse editor command \"'ed\": missing closing quote"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("KO_FORCE_EDITOR", c.force);
    env.set("VISUAL", c.visual);
    env.set("EDITOR", c.editor);
    AppResult<std::vector<std::string>> r = resolve_editor_command();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.words) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(EditorAllowedTest, ForcedOrTerminal) {
  ScopedEnv env;
  env.set("KO_FORCE_EDITOR", "");
  EXPECT_TRUE(editor_allowed());
  // Not valid UTF-8, so it counts as unset and the answer depends on standard input. The expected
  // side asks isatty itself, which lets the test pass both from a terminal and without one.
  env.set("KO_FORCE_EDITOR", "\xff");
  EXPECT_EQ(editor_allowed(), ::isatty(STDIN_FILENO) != 0);
  env.set("KO_FORCE_EDITOR", std::nullopt);
  EXPECT_EQ(editor_allowed(), ::isatty(STDIN_FILENO) != 0);
}

TEST(ParseEditorMessageTest, Cases) {
  const std::string empty = "editor returned an empty message; task creation aborted";
  struct Case {
    const char* name;
    std::string text;
    std::string title, description, error;
  };
  // The comment prefix is the four characters "KO: " at the very start of a line, tested before
  // trimming: "KO:" alone and an indented " KO: x" are both kept as titles. The first line with
  // text is the title. The rest is trimmed at its ends only, so "T\nA\n\n\nB" keeps the blank
  // lines between A and B.
  const Case cases[] = {
      {"title only", "Title", "Title", "", ""},
      {"title and description", "Title\n\nline one\nline two", "Title", "line one\nline two", ""},
      {"leading blank lines skipped", "\n \n\t\nTitle\nD", "Title", "D", ""},
      {"surrounding white space trimmed", "  Title  \n\n  D  \n\n", "Title", "D", ""},
      {"blank lines inside description kept", "T\nA\n\n\nB", "T", "A\n\n\nB", ""},
      {"crlf same as lf", "T\r\n\r\nA\r\nB\r\n", "T", "A\nB", ""},
      {"comments anywhere dropped", "KO: x\nT\nKO: y\nD\nKO: z", "T", "D", ""},
      {"comment prefix needs the blank", "KO:\nT", "KO:", "T", ""},
      {"indented prefix is kept", " KO: x", "KO: x", "", ""},
      {"prefix is case-sensitive", "ko: x", "ko: x", "", ""},
      {"unicode white space trimmed",
       "\xe3\x80\x80T\xc2\xa0\n\xe2\x80\x83"
       "D\xe2\x80\xa8",
       "T", "D", ""},
      {"non-space unicode kept", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "", ""},
      {"create template unchanged", kCreateEditorTemplate, "", "", empty},
      {"update template round trip", update_editor_template("Old title", "Old\n\ndesc"),
       "Old title", "Old\n\ndesc", ""},
      {"update template with empty description", update_editor_template("T", ""), "T", "", ""},
      {"nothing", "", "", "", empty},
      {"white space only", " \n\t\r\n\xe3\x80\x80", "", "", empty},
  };
  for (const auto& c : cases) {
    AppResult<EditedText> r = parse_editor_message(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->title, c.title) << c.name;
      EXPECT_EQ(r->description, c.description) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(EditorTemplateTest, Texts) {
  // The length is pinned, so an edit that adds or drops characters in the create template has to
  // change this number as well.
  EXPECT_EQ(std::string(kCreateEditorTemplate).size(), 165u);
  EXPECT_EQ(update_editor_template("T", "D"),
            "T\n\nD\n\n"
            "KO: Edit the title and description above. The first line is the\n"
            "KO: title; everything after the blank line is the description.\n"
            "KO: Lines starting with 'KO: ' will be ignored. Saving an empty\n"
            "KO: message aborts the update.");
}

}  // namespace
}  // namespace ko
