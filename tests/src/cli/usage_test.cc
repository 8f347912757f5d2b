// Help, version and usage errors: the status and the stream each ends with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/main/entry.h"

namespace ko {
namespace {

// Selects which string of a ParseExit must hold the text: out for kOut, err for kErr.
enum Stream { kOut, kErr };

// A command line that must end in a ParseExit and not in a command.
struct ExitCase {
  // Used as the test's name suffix, so it must be unique in the table and a valid identifier part
  // for gtest.
  const char* name;
  std::vector<std::string> args;
  // In this table 0 goes with help or version text on kOut, and 2 with anything written to kErr.
  int status;
  Stream stream;     // the one stream written; the other stays empty
  const char* text;  // a fragment of what it holds
};

class ExitTest : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitTest, Ends) {
  const ExitCase& c = GetParam();
  auto got = parse_command_line("ko", c.args, plain_palette());
  // Stops the test here when the words parsed as a command, since std::get on the next line would
  // throw.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << "parsed as a command";
  const ParseExit& e = std::get<ParseExit>(got);
  EXPECT_EQ(e.status, c.status);
  // The two references are always opposite halves of the same result, so the last check catches
  // text that is written to both streams or to the wrong one.
  const std::string& written = c.stream == kOut ? e.out : e.err;
  const std::string& other = c.stream == kOut ? e.err : e.out;
  // Looks for a fragment only, so the wording around it may change without breaking the case. On
  // failure the whole text is printed.
  EXPECT_NE(written.find(c.text), std::string::npos) << written;
  EXPECT_EQ(other, "");
}

// Expected both for a request for help and for an empty command line. Only the stream and status
// differ: "--help" gives it on out with 0, no words at all give it on err with 2.
constexpr const char* kAbout = "Todo tracker for AI agents";
// Plays the same double part for the nested command: "dep help" ends with 0, a bare "dep" with 2.
constexpr const char* kDepAbout = "Manage dependencies / blockers";
// The same wording that Cli::from_matches gives when its matches hold no subcommand.
constexpr const char* kMissingSub = "a subcommand is required but one was not provided";

// Small differences in the words decide the outcome. A bare "dep", also after a global option,
// shows its help, but "dep --json" has a word of its own and so reports the missing subcommand. A
// negative limit fails in two ways: in "-n -1" the word -1 looks like an option and the error
// names -n, while "--limit=-1" does hand over a value, which is then refused under the name limit.
// The overflow case is one above the largest 64-bit count.
const ExitCase kExits[] = {
    // Help and version: stdout, status 0.
    {"help_long", {"--help"}, 0, kOut, kAbout},
    {"help_short", {"-h"}, 0, kOut, kAbout},
    {"help_subcommand", {"help"}, 0, kOut, kAbout},
    {"help_of_create", {"help", "create"}, 0, kOut, "Create a new task"},
    {"help_of_alias", {"help", "ls"}, 0, kOut, "Filter by status"},
    {"create_help", {"create", "--help"}, 0, kOut, "Priority (low, medium, high)"},
    {"help_nested", {"help", "dep", "add"}, 0, kOut, "Task that blocks it"},
    {"dep_help_add",
     {"dep", "help", "add"},
     0,
     kOut,
     "Add a dependency (child is blocked by parent)"},
    {"dep_add_help", {"dep", "add", "--help"}, 0, kOut, "Task that blocks it"},
    {"dep_help", {"dep", "help"}, 0, kOut, kDepAbout},
    {"version_long", {"--version"}, 0, kOut, "0.1.3"},
    {"version_short", {"-V"}, 0, kOut, "0.1.3"},
    // Help if empty: stderr, status 2.
    {"nothing", {}, 2, kErr, kAbout},
    {"dep_alone", {"dep"}, 2, kErr, kDepAbout},
    {"dep_alone_after_global", {"--json", "dep"}, 2, kErr, kDepAbout},
    {"label_alone", {"label"}, 2, kErr, "Manage labels"},
    {"project_alone", {"project"}, 2, kErr, "Manage projects"},
    // Missing or unknown subcommands.
    {"json_alone", {"--json"}, 2, kErr, kMissingSub},
    {"project_option_alone", {"--project", "work"}, 2, kErr, kMissingSub},
    {"dep_json", {"dep", "--json"}, 2, kErr, kMissingSub},
    {"abbreviated", {"lis"}, 2, kErr, "'lis'"},
    {"wrong_case", {"Create"}, 2, kErr, "'Create'"},
    {"truncated", {"creat"}, 2, kErr, "'creat'"},
    {"unknown_nested", {"dep", "bogus"}, 2, kErr, "'bogus'"},
    {"help_unknown", {"help", "nope"}, 2, kErr, "'nope'"},
    // Options.
    {"project_without_value", {"--project"}, 2, kErr, "--project"},
    {"abbreviated_option", {"--jso", "list"}, 2, kErr, "--jso"},
    {"flag_with_value", {"doctor", "--fix=yes"}, 2, kErr, "--fix"},
    {"global_flag_with_value", {"list", "--json=1"}, 2, kErr, "--json"},
    {"global_flag_with_empty_value", {"list", "--json="}, 2, kErr, "--json"},
    {"value_taken_for_option", {"create", "--desc", "--json"}, 2, kErr, "--desc"},
    {"short_value_missing", {"create", "T", "-d"}, 2, kErr, "desc"},
    {"version_not_on_subcommand", {"list", "-V"}, 2, kErr, "-V"},
    {"limit_letter", {"next", "-n", "x"}, 2, kErr, "limit"},
    {"limit_negative", {"next", "-n", "-1"}, 2, kErr, "-n"},
    {"limit_negative_joined", {"next", "--limit=-1"}, 2, kErr, "limit"},
    {"limit_empty", {"next", "-n", ""}, 2, kErr, "limit"},
    {"limit_overflow", {"next", "-n", "18446744073709551616"}, 2, kErr, "limit"},
    {"limit_fraction", {"next", "-n", "1.5"}, 2, kErr, "limit"},
    // Positionals.
    {"done_without_ids", {"done"}, 2, kErr, "IDS"},
    {"reopen_without_ids", {"reopen"}, 2, kErr, "IDS"},
    {"rm_force_without_ids", {"rm", "-f"}, 2, kErr, "IDS"},
    {"show_without_id", {"show"}, 2, kErr, "ID"},
    {"search_without_query", {"search"}, 2, kErr, "QUERY"},
    {"log_without_message", {"log", "ID"}, 2, kErr, "MESSAGE"},
    {"dep_add_one", {"dep", "add", "A"}, 2, kErr, "PARENT"},
    {"label_list_without_id", {"label", "list"}, 2, kErr, "ID"},
    {"surplus_positional", {"show", "A", "B"}, 2, kErr, "B"},
    {"ready_with_argument", {"ready", "X"}, 2, kErr, "X"},
    {"hyphen_label", {"label", "add", "X", "-l"}, 2, kErr, "error:"},
    {"negative_number_id", {"done", "-1"}, 2, kErr, "-1"},
};

// Gives tests readable names such as Cli/ExitTest.Ends/help_long, which can be used to run a
// single case.
INSTANTIATE_TEST_SUITE_P(Cli, ExitTest, testing::ValuesIn(kExits),
                         [](const auto& info) { return std::string(info.param.name); });

// A usage error shows the usage line of the command it was met in, also
// when the pre-scan of the words finds it before the parser runs.
TEST(UsageLineTest, NamesTheCommandOfTheError) {
  // In "--project next done -1" the word next is the value of --project, so the command is done
  // and its usage line is expected. In "--json=1 list" the error comes before any subcommand,
  // which calls for the line of the program itself.
  const struct {
    std::vector<std::string> args;
    // For "dep tree" and "done" this is only the start of the line; what follows the command name
    // is left open.
    const char* usage;
  } cases[] = {
      {{"next", "-n", "-1"}, "Usage: ko next [OPTIONS]"},
      {{"next", "--limit", "--json"}, "Usage: ko next [OPTIONS]"},
      {{"doctor", "--fix=yes"}, "Usage: ko doctor [OPTIONS]"},
      {{"--json", "list", "--json=1"}, "Usage: ko list [OPTIONS]"},
      {{"dep", "tree", "-1"}, "Usage: ko dep tree"},
      {{"--project", "next", "done", "-1"}, "Usage: ko done"},
      {{"--json=1", "list"}, "Usage: ko [OPTIONS] SUBCOMMAND"},
      {{"next", "-x"}, "Usage: ko next [OPTIONS]"},
  };
  for (const auto& c : cases) {
    auto got = parse_command_line("ko", c.args, plain_palette());
    // Indexing the first word is fine because no row has an empty word list. A failed assertion
    // ends the test, so later rows are not tried.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << c.args[0];
    const std::string& err = std::get<ParseExit>(got).err;
    EXPECT_NE(err.find(c.usage), std::string::npos) << c.usage << "\n" << err;
  }
}

// Returns what was written to out, without looking at the status. Words that parse as a command
// make std::get throw. A usage error leaves out empty, so a search for any fragment then fails.
std::string help_of(std::vector<std::string> args) {
  auto got = parse_command_line("ko", args, plain_palette());
  return std::get<ParseExit>(got).out;
}

// Each fragment appears, after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& fragments) {
  // Where the next search begins: just behind the previous match.
  size_t at = 0;
  for (const std::string& p : fragments) {
    size_t found = text.find(p, at);
    // ASSERT macros return from the enclosing function, which must therefore return void. Only
    // this helper ends early; the calling test goes on with its next statement.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << text;
    // Skipping the whole match keeps a fragment from being found inside the one before it. If the
    // subcommand name "project" were missing from the page, the search would match inside "Manage
    // projects", and the search for that description would then start too late to find it.
    at = found + p.size();
  }
}

// Global options come first, then the subcommands with their aliases beside them. The fragments
// leave out the spacing between columns, so only wording and order are fixed.
TEST(HelpTest, ProgramPageListsOptionsAndSubcommandsInOrder) {
  expect_in_order(help_of({"--help"}), {"Todo tracker for AI agents",
                                        "-j,--json",
                                        "Output JSON",
                                        "--project PROJECT",
                                        "Select a project explicitly (overrides cwd binding)",
                                        "project",
                                        "Manage projects",
                                        "create, add",
                                        "Create a new task",
                                        "list, ls",
                                        "List tasks",
                                        "show",
                                        "Show task details",
                                        "log",
                                        "Append a work log entry to a task",
                                        "update",
                                        "Update a task",
                                        "done, close",
                                        "Mark task(s) as closed",
                                        "rm",
                                        "Delete task(s)",
                                        "reopen",
                                        "Reopen task(s)",
                                        "dep",
                                        "Manage dependencies / blockers",
                                        "label",
                                        "Manage labels",
                                        "search",
                                        "Search tasks by title or description",
                                        "ready",
                                        "Show tasks with no open blockers",
                                        "next",
                                        "Recommend next task(s) to work on",
                                        "stats",
                                        "Show task statistics (always JSON)",
                                        "doctor",
                                        "Diagnose and repair CRDT document integrity",
                                        "tidy",
                                        "Compact accumulated delta files into the base snapshot",
                                        "export",
                                        "Export tasks to JSONL (one JSON object per line)",
                                        "import",
                                        "Import tasks from a JSONL file",
                                        "sync",
                                        "Sync project state with a peer via magic wormhole",
                                        "skill",
                                        "Install the agent skill file (SKILL.md)"});
  // Both ways of asking must give the same page, character for character.
  EXPECT_EQ(help_of({"--help"}), help_of({"help"}));
}

// The values after the equals signs are the defaults that an omitted option yields: a bare "next"
// parses to mode "impact" and limit 5.
TEST(HelpTest, SubcommandPagesShowValueNamesDefaultsAndGlobals) {
  expect_in_order(
      help_of({"next", "--help"}),
      {"Recommend next task(s) to work on", "-j,--json", "--project PROJECT",
       "-m,--mode MODE=impact", "Scoring strategy: impact (default) or effort", "-v,--verbose",
       "Show signal breakdown and equation", "-n,--limit LIMIT=5", "Maximum number of results"});
  // The command path comes first, then the names of the two positionals, and after them their
  // descriptions.
  expect_in_order(help_of({"label", "add", "-h"}), {"Add a label to a task", "ko label add", "ID",
                                                    "LABEL", "Task ID", "Label to add"});
  // The description of init itself contains the word bind. The search for the subcommand bind
  // starts after that description and so cannot be satisfied by it.
  expect_in_order(help_of({"help", "project"}),
                  {"Manage projects", "init",
                   "Initialise a central project and bind the current directory to it", "bind",
                   "Bind the current directory to an existing project", "unbind",
                   "Remove the binding for the current directory", "delete",
                   "Delete a project from central storage and remove all directory bindings",
                   "list", "List all known projects in central storage"});
}

}  // namespace
}  // namespace ko
