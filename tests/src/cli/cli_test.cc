/*
 * Checks how command-line words turn into a Cli value, and how the steps behind that behave when
 * called directly. Each row of a table is run through parse_command_line, and the result must
 * equal a Cli built by hand with make, create and with. The error paths of Cli::from_matches are
 * driven with ArgMatches filled in by the tests, so no words are parsed there. The remaining tests
 * call parse_count and the words() method of a command on their own.
 */
#include "src/cli/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/main/entry.h"

namespace ko {
namespace {

using C = CliCommand;
using Words = std::vector<std::string>;

// A call with just a C::Project picks this overload, because a plain function wins over a template
// when both match equally well. Calls that also pass json, as in project_list_json_after, go to
// the template below.
Cli make(C::Project p) { return Cli{false, std::nullopt, C{std::move(p)}}; }
template <typename T>
Cli make(T v, bool json = false, std::optional<std::string> project = std::nullopt) {
  // An unset project stays std::nullopt, which is a different value from the empty string that
  // project_empty and project_empty_joined expect.
  return Cli{json, std::move(project), C{std::move(v)}};
}

// The result of a create command with no options: priority, effort and type already hold their
// default words, and the remaining three members stay unset. Cases that give options change this
// base through with().
C::Create create(std::optional<std::string> title) {
  return C::Create{std::move(title), "medium", "medium", "task", {}, {}, {}};
}

struct RecordCase {
  // Becomes the last part of the test's name, so gtest needs it to be unique in the table and made
  // of letters, digits and underscores.
  const char* name;
  Words args;
  Cli want;
};

class RecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, Parses) {
  const RecordCase& c = GetParam();
  auto got = parse_command_line("ko", c.args, plain_palette());
  // The result holds either a Cli or a ParseExit. Checking for the exit first reports its status
  // and text; std::get<Cli> on it would throw and hide why the words were refused.
  if (auto* exit = std::get_if<ParseExit>(&got)) {
    FAIL() << "exit " << exit->status << ": " << exit->out << exit->err;
  }
  // Comparing inside EXPECT_TRUE needs only an operator== on Cli. A failure does not print the two
  // values, so the case name is what identifies it.
  EXPECT_TRUE(std::get<Cli>(got) == c.want);
}

// Takes the command by value, so the edit touches only this copy. The function pointer accepts
// lambdas without captures only.
C::Create with(C::Create c, void (*f)(C::Create&)) {
  f(c);
  return c;
}

// Empty braces in an expected record mean an option that was not given, while "" means one given
// with an empty value. Words such as priority "urgent" or mode "other" come through unchanged, so
// this stage does not check them. Repeated ids keep their order and their duplicates. In "-vn7"
// the flag v takes no value, so the cluster goes on to n, which takes the rest: verbose is true
// and the limit is 7.
const RecordCase kRecords[] = {
    {"json_before", {"-j", "list"}, make(C::List{}, true)},
    {"json_after", {"list", "-j"}, make(C::List{}, true)},
    {"json_long", {"list", "--json"}, make(C::List{}, true)},
    {"json_absent", {"list"}, make(C::List{})},
    {"json_between_nested",
     {"dep", "tree", "--json", "ID"},
     make(C::Dep{DepCommand::Tree{"ID"}}, true)},
    {"json_before_nested",
     {"--json", "dep", "tree", "ID"},
     make(C::Dep{DepCommand::Tree{"ID"}}, true)},
    {"json_after_nested", {"dep", "tree", "ID", "-j"}, make(C::Dep{DepCommand::Tree{"ID"}}, true)},
    {"project_before", {"--project", "work", "list"}, make(C::List{}, false, "work")},
    {"project_after", {"list", "--project", "work"}, make(C::List{}, false, "work")},
    {"project_joined", {"--project=work", "list"}, make(C::List{}, false, "work")},
    {"project_empty", {"list", "--project", ""}, make(C::List{}, false, "")},
    {"project_innermost_wins",
     {"--project", "a", "list", "--project", "b"},
     make(C::List{}, false, "b")},
    {"project_empty_joined", {"--project=", "list"}, make(C::List{}, false, "")},
    {"json_and_project_show",
     {"--json", "--project", "p", "show", "X"},
     make(C::Show{"X"}, true, "p")},
    {"json_after_show_id",
     {"--project", "p", "show", "X", "--json"},
     make(C::Show{"X"}, true, "p")},
    {"add_alias", {"add", "Title"}, make(create("Title"))},
    {"create_no_title", {"create"}, make(create(std::nullopt))},
    {"create_labels_as_typed",
     {"create", "T", "--labels", "a, b,c"},
     make(with(create("T"), [](C::Create& c) { c.labels = "a, b,c"; }))},
    {"create_unchecked_priority",
     {"create", "T", "-p", "urgent"},
     make(with(create("T"), [](C::Create& c) { c.priority = "urgent"; }))},
    {"create_every_option",
     {"create", "--type=bug", "-dDesc", "--parent", "P", "-e", "high", "T"},
     make(with(create("T"),
               [](C::Create& c) {
                 // The words mix the accepted spellings: --type=bug is joined, -dDesc is attached
                 // to its letter, --parent and -e take the next word, and the title comes last.
                 c.task_type = "bug";
                 c.desc = "Desc";
                 c.parent = "P";
                 c.effort = "high";
               }))},
    {"create_title_named_like_command", {"create", "list"}, make(create("list"))},
    {"create_title_after_separator", {"create", "--", "-x"}, make(create("-x"))},
    {"ls_alias_status", {"ls", "-s", "open"}, make(C::List{"open", {}, {}, {}})},
    {"list_empty_status", {"list", "--status", ""}, make(C::List{"", {}, {}, {}})},
    {"list_empty_status_joined", {"list", "--status="}, make(C::List{"", {}, {}, {}})},
    {"list_filters",
     {"list", "-p", "HIGH", "-e", "low", "-l", "x"},
     make(C::List{{}, "HIGH", "low", "x"})},
    {"show", {"show", "X"}, make(C::Show{"X"})},
    {"log", {"log", "X", "did it"}, make(C::Log{"X", "did it"})},
    {"update_bare", {"update", "ID"}, make(C::Update{"ID", {}, {}, {}, {}, {}})},
    {"update_all",
     {"update", "ID", "-s", "closed", "-p", "high", "-e", "low", "-t", "New", "-d", "D"},
     make(C::Update{"ID", "closed", "high", "low", "New", "D"})},
    {"close_alias", {"close", "A", "B"}, make(C::Done{{"A", "B"}})},
    {"done_order_and_repeats", {"done", "A", "B", "A"}, make(C::Done{{"A", "B", "A"}})},
    {"done_bracketed_id_kept_whole", {"done", "[A,B]", "++"}, make(C::Done{{"[A,B]", "++"}})},
    {"create_title_plus_plus", {"create", "++"}, make(create("++"))},
    {"rm_one", {"rm", "X"}, make(C::Rm{false, false, {"X"}})},
    {"rm_clustered_flags", {"rm", "-fr", "X", "Y"}, make(C::Rm{true, true, {"X", "Y"}})},
    {"reopen", {"reopen", "A"}, make(C::Reopen{{"A"}})},
    {"dep_add", {"dep", "add", "A", "B"}, make(C::Dep{DepCommand::Add{"A", "B"}})},
    {"dep_rm", {"dep", "rm", "A", "B"}, make(C::Dep{DepCommand::Rm{"A", "B"}})},
    {"label_add_hyphen_after_separator",
     {"label", "add", "X", "--", "-l"},
     make(C::Label{LabelCommand::Add{"X", "-l"}})},
    {"label_rm", {"label", "rm", "X", "y"}, make(C::Label{LabelCommand::Rm{"X", "y"}})},
    {"label_list", {"label", "list", "X"}, make(C::Label{LabelCommand::List{"X"}})},
    {"label_list_all", {"label", "list-all"}, make(C::Label{LabelCommand::ListAll{}})},
    {"project_init_empty", {"project", "init", ""}, make(C::Project{ProjectCommand::Init{""}})},
    {"project_bind", {"project", "bind", "n"}, make(C::Project{ProjectCommand::Bind{"n"}})},
    {"project_unbind", {"project", "unbind"}, make(C::Project{ProjectCommand::Unbind{}})},
    {"project_delete", {"project", "delete", "n"}, make(C::Project{ProjectCommand::Delete{"n"}})},
    {"project_list_json_after",
     {"project", "list", "--json"},
     make(C::Project{ProjectCommand::List{}}, true)},
    {"project_list_json_before",
     {"--json", "project", "list"},
     make(C::Project{ProjectCommand::List{}}, true)},
    {"search", {"search", "q"}, make(C::Search{"q"})},
    {"ready_json", {"ready", "--json"}, make(C::Ready{}, true)},
    {"next_defaults", {"next"}, make(C::Next{"impact", false, 5})},
    {"next_zero", {"next", "-n", "0"}, make(C::Next{"impact", false, 0})},
    {"next_plus", {"next", "-n", "+3"}, make(C::Next{"impact", false, 3})},
    {"next_max",
     {"next", "--limit=18446744073709551615"},
     make(C::Next{"impact", false, UINT64_MAX})},
    {"next_mode_verbose", {"next", "-m", "effort", "-v"}, make(C::Next{"effort", true, 5})},
    {"next_cluster", {"next", "-vn7"}, make(C::Next{"impact", true, 7})},
    {"next_unchecked_mode", {"next", "-m", "other"}, make(C::Next{"other", false, 5})},
    {"stats", {"stats"}, make(C::Stats{})},
    {"doctor_fix", {"doctor", "--fix"}, make(C::Doctor{true})},
    {"tidy", {"tidy"}, make(C::Tidy{})},
    {"export", {"export"}, make(C::Export{})},
    {"import_stdin", {"import", "-"}, make(C::Import{"-"})},
    {"sync_no_code", {"sync"}, make(C::Sync{})},
    {"sync_code", {"sync", "7-guitar-revenge"}, make(C::Sync{"7-guitar-revenge"})},
    {"skill", {"skill"}, make(C::Skill{})},
    {"skill_dir", {"skill", "--dir", "D"}, make(C::Skill{"D"})},
};

// Names each test after its case instead of its index, as in Cli/RecordTest.Parses/json_before.
INSTANTIATE_TEST_SUITE_P(Cli, RecordTest, testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// The conversion's own checks, which parsed input never reaches.
TEST(FromMatchesTest, Errors) {
  // Holds json but no subcommand. The checks built on copies of it therefore get past json, whose
  // absence is an error of its own, as the last check shows.
  ArgMatches none;
  none.set("json", ArgKind::kFlag, {"false"});
  auto r = Cli::from_matches(none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ParseErrorKind::kMissingSubcommand);
  EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");

  // Works on a copy, so that none stays without a subcommand and can serve again for the create
  // check.
  ArgMatches bogus = none;
  bogus.set_subcommand("bogus", ArgMatches());
  r = Cli::from_matches(bogus);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ParseErrorKind::kInvalidSubcommand);
  EXPECT_EQ(r.error().message, "the subcommand 'bogus' wasn't recognized");

  // Of the three values that have defaults on the command line, only task_type is left out, so the
  // message must name it. The missing title is no error.
  ArgMatches create_args;
  create_args.set("priority", ArgKind::kText, {"medium"});
  create_args.set("effort", ArgKind::kText, {"medium"});
  ArgMatches create = none;
  create.set_subcommand("create", create_args);
  r = Cli::from_matches(create);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ParseErrorKind::kMissingRequiredArgument);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: task_type");

  ArgMatches no_json;
  // C::Ready carries no values of its own, which leaves the absent json as the only thing to
  // complain about.
  no_json.set_subcommand("ready", ArgMatches());
  r = Cli::from_matches(no_json);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the following required argument was not provided: json");
}

// The suite name ends in DeathTest so that gtest runs it ahead of the ordinary suites.
TEST(FromMatchesDeathTest, ReadingUnderAnotherKindStops) {
  ArgMatches m;
  m.set("title", ArgKind::kText, {"a"});
  // The argument was stored as text but is read as a flag. The process must end with a message on
  // stderr that matches the pattern, and not return a made-up value.
  EXPECT_DEATH((void)m.flag("title"), "argument 'title'");
}

TEST(ParseCountTest, Forms) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // One leading plus and leading zeros are accepted; a sign without digits, a second plus, a space
  // or a fraction is not. The largest value, 18446744073709551615, has 20 digits, and so do the
  // two rejected numbers after it, so the length alone cannot decide: the value itself must be
  // checked for overflow.
  const Case cases[] = {
      {"0", 0},
      {"+3", 3},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_count(c.text), c.want) << c.text;
}

// The expected text is the path of names as typed, outer command first, with one space between the
// levels.
TEST(CommandWordsTest, NamesNestedCommands) {
  EXPECT_EQ(make(C::List{}).command.words(), "list");
  EXPECT_EQ(make(C::Label{LabelCommand::ListAll{}}).command.words(), "label list-all");
  EXPECT_EQ(make(C::Project{ProjectCommand::Unbind{}}).command.words(), "project unbind");
}

}  // namespace
}  // namespace ko
