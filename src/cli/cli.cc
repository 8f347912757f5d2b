/*
 * Declares the program's command line as a tree of Command data and turns a finished parse of it
 * back into a typed Cli record. Cli::define_args builds the tree through CliCommand down to the
 * nested project, dep and label groups; the parser works from it and hands back ArgMatches.
 * Cli::from_matches then walks the same levels, passing nested matches down, and the first failed
 * read ends the walk with its error. Only argument ids, kinds and subcommand names tie the two
 * halves together, so a change in one needs its match in the other. CliCommand::words turns a
 * record back into its command words.
 */
#include "src/cli/cli.h"

#include <utility>

#include "src/cli/version.h"

namespace ko {

namespace {

using Occ = Occurrence;

// A subcommand with its argument group (named after its record variant)
// holding every argument id, then its arguments, about text and alias.
Command leaf(std::string name, std::string group, std::vector<Arg> args, std::string about,
             std::string alias = "") {
  // An empty group name leaves the command without an argument group, and an empty alias adds
  // none.
  Command c(std::move(name));
  if (!group.empty()) {
    ArgGroup g{std::move(group), {}};
    // The ids are copied while args still holds them; the vector is moved into the command just
    // below, so this loop has to come first.
    for (const Arg& a : args) g.members.push_back(a.id);
    c.groups.push_back(std::move(g));
  }
  c.args = std::move(args);
  c.about = std::move(about);
  if (!alias.empty()) c.aliases.push_back(std::move(alias));
  return c;
}

// A command group: its empty argument group, its nested subcommands, the
// two settings, then its about text.
Command group(std::string name, std::string group_name, Command (*define)(Command),
              std::string about) {
  Command c(std::move(name));
  c.groups.push_back(ArgGroup{std::move(group_name), {}});
  // define takes the command by value and returns it with the subcommands appended, so the result
  // must be assigned back.
  c = define(std::move(c));
  // The two settings work together in the parser: `dep` with nothing after it gets the group's
  // help with status 2, while `dep --json` is told that a subcommand is required.
  c.subcommand_required = true;
  c.help_if_empty = true;
  c.about = std::move(about);
  return c;
}

// Leaves the occurrence at Arg::positional's default, kRequired, so a parse without the value
// fails and from_matches can read the id with text().
Arg pos(std::string id, std::string value_name, std::string help) {
  return Arg::positional(std::move(id), std::move(value_name), std::move(help));
}

// Shorthand for "read the field or return the read's error".
#define KO_READ(var, expr)                              \
  auto var##_r = (expr);                                \
  if (!var##_r.ok()) return std::move(var##_r).error(); \
  auto var = std::move(var##_r).value()

// The parser refuses unknown words itself, so this error is met when a subcommand is declared in
// the tree but its from_matches has no branch for the name.
ParseError invalid_subcommand(const std::string& name) {
  return ParseError{ParseErrorKind::kInvalidSubcommand,
                    "the subcommand '" + name + "' wasn't recognized"};
}

ParseError missing_subcommand() {
  return ParseError{ParseErrorKind::kMissingSubcommand,
                    "a subcommand is required but one was not provided"};
}

}  // namespace

// The id "name" serves init, bind and delete without a clash because each subcommand's values go
// into its own ArgMatches.
Command ProjectCommand::define_subcommands(Command g) {
  const char* kName = "Project name";
  g.subcommands.push_back(
      leaf("init", "Init", {pos("name", "NAME", kName)},
           "Initialise a central project and bind the current directory to it"));
  g.subcommands.push_back(leaf("bind", "Bind", {pos("name", "NAME", kName)},
                               "Bind the current directory to an existing project"));
  g.subcommands.push_back(leaf("unbind", "", {}, "Remove the binding for the current directory"));
  g.subcommands.push_back(
      leaf("delete", "Delete", {pos("name", "NAME", kName)},
           "Delete a project from central storage and remove all directory bindings"));
  g.subcommands.push_back(leaf("list", "", {}, "List all known projects in central storage"));
  return g;
}

// Positionals fill in the order they are listed, so `dep add A B` records A as the blocked child
// and B as the parent blocking it. Swapping the two entries would reverse the meaning of the
// command.
Command DepCommand::define_subcommands(Command g) {
  g.subcommands.push_back(leaf("add", "Add",
                               {pos("child", "CHILD", "Task that is blocked"),
                                pos("parent", "PARENT", "Task that blocks it")},
                               "Add a dependency (child is blocked by parent)"));
  g.subcommands.push_back(leaf("rm", "Rm",
                               {pos("child", "CHILD", "Task that was blocked"),
                                pos("parent", "PARENT", "Task that was blocking")},
                               "Remove a dependency"));
  g.subcommands.push_back(
      leaf("tree", "Tree", {pos("id", "ID", "Parent task ID")}, "Show child tasks"));
  return g;
}

Command LabelCommand::define_subcommands(Command g) {
  g.subcommands.push_back(leaf("add", "Add",
                               {pos("id", "ID", "Task ID"), pos("label", "LABEL", "Label to add")},
                               "Add a label to a task"));
  g.subcommands.push_back(
      leaf("rm", "Rm", {pos("id", "ID", "Task ID"), pos("label", "LABEL", "Label to remove")},
           "Remove a label from a task"));
  g.subcommands.push_back(
      leaf("list", "List", {pos("id", "ID", "Task ID")}, "List labels on a task"));
  g.subcommands.push_back(leaf("list-all", "", {}, "List all distinct labels"));
  return g;
}

// The order of the push_back calls sets the order in the help. The tag used by words() comes from
// the variant in CliCommand, not from this order.
Command CliCommand::define_subcommands(Command p) {
  auto& s = p.subcommands;
  const char* kTaskId = "Task ID";
  const char* kTaskIds = "Task IDs";
  s.push_back(group("project", "Project", &ProjectCommand::define_subcommands, "Manage projects"));
  // priority, effort and task_type carry defaults because from_matches reads them with text():
  // without one, leaving the option out would fail as a missing argument. The option is typed
  // `--type` but its value is stored under the id "task_type".
  s.push_back(
      leaf("create", "Create",
           {Arg::positional("title", "TITLE", "Task title", Occ::kOptional),
            Arg::option("priority", 'p', "priority", "PRIORITY", "Priority (low, medium, high)")
                .with_default("medium"),
            Arg::option("effort", 'e', "effort", "EFFORT", "Effort (low, medium, high)")
                .with_default("medium"),
            Arg::option("task_type", 't', "type", "TASK_TYPE", "Task type").with_default("task"),
            Arg::option("desc", 'd', "desc", "DESC", "Description"),
            Arg::option("parent", '\0', "parent", "PARENT", "Parent task ID (creates a subtask)"),
            Arg::option("labels", 'l', "labels", "LABELS", "Labels (comma-separated)")},
           "Create a new task", "add"));
  // None of these filters has a default, so one left out stays nullopt in the record and can be
  // told apart from one that was typed.
  s.push_back(
      leaf("list", "List",
           {Arg::option("status", 's', "status", "STATUS", "Filter by status"),
            Arg::option("priority", 'p', "priority", "PRIORITY",
                        "Filter by priority (low, medium, high)"),
            Arg::option("effort", 'e', "effort", "EFFORT", "Filter by effort (low, medium, high)"),
            Arg::option("label", 'l', "label", "LABEL", "Filter by label")},
           "List tasks", "ls"));
  s.push_back(leaf("show", "Show", {pos("id", "ID", kTaskId)}, "Show task details"));
  s.push_back(leaf("log", "Log",
                   {pos("id", "ID", kTaskId), pos("message", "MESSAGE", "Log entry body")},
                   "Append a work log entry to a task"));
  // Here -t sets the title, while under create it sets the type. That works because both take a
  // value: the parser's pre-scan pools the option letters of the whole tree, and a letter that is
  // a flag in any command is scanned as a flag everywhere.
  s.push_back(leaf(
      "update", "Update",
      {pos("id", "ID", kTaskId), Arg::option("status", 's', "status", "STATUS", "Set status"),
       Arg::option("priority", 'p', "priority", "PRIORITY", "Set priority (low, medium, high)"),
       Arg::option("effort", 'e', "effort", "EFFORT", "Set effort (low, medium, high)"),
       Arg::option("title", 't', "title", "TITLE", "Set title"),
       Arg::option("desc", 'd', "desc", "DESC", "Set description")},
      "Update a task"));
  // kOneOrMore also makes the argument a kList, so its values must be read with list(); the parser
  // refuses the command when no id is given.
  s.push_back(leaf("done", "Done", {Arg::positional("ids", "IDS", kTaskIds, Occ::kOneOrMore)},
                   "Mark task(s) as closed", "close"));
  s.push_back(leaf(
      "rm", "Rm",
      {Arg::flag("force", 'f', "force", "Skip warnings about dependents becoming unblocked"),
       Arg::flag("recursive", 'r', "recursive", "Delete the whole subtree (task and descendants)"),
       Arg::positional("ids", "IDS", kTaskIds, Occ::kOneOrMore)},
      "Delete task(s)"));
  s.push_back(leaf("reopen", "Reopen", {Arg::positional("ids", "IDS", kTaskIds, Occ::kOneOrMore)},
                   "Reopen task(s)"));
  s.push_back(
      group("dep", "Dep", &DepCommand::define_subcommands, "Manage dependencies / blockers"));
  s.push_back(group("label", "Label", &LabelCommand::define_subcommands, "Manage labels"));
  s.push_back(leaf("search", "Search", {pos("query", "QUERY", "Search query")},
                   "Search tasks by title or description"));
  s.push_back(leaf("ready", "", {}, "Show tasks with no open blockers"));
  // option() produces a kText argument, so limit needs with_kind before count() may read it. The
  // default is given as text like a typed value: "5" is stored and becomes the number 5 when read.
  s.push_back(
      leaf("next", "Next",
           {Arg::option("mode", 'm', "mode", "MODE", "Scoring strategy: impact (default) or effort")
                .with_default("impact"),
            Arg::flag("verbose", 'v', "verbose", "Show signal breakdown and equation"),
            Arg::option("limit", 'n', "limit", "LIMIT", "Maximum number of results")
                .with_kind(ArgKind::kCount)
                .with_default("5")},
           "Recommend next task(s) to work on"));
  s.push_back(leaf("stats", "", {}, "Show task statistics (always JSON)"));
  // The '\0' leaves --fix without a short form.
  s.push_back(leaf("doctor", "Doctor",
                   {Arg::flag("fix", '\0', "fix", "Apply non-destructive repairs")},
                   "Diagnose and repair CRDT document integrity"));
  s.push_back(leaf("tidy", "", {}, "Compact accumulated delta files into the base snapshot"));
  s.push_back(leaf("export", "", {}, "Export tasks to JSONL (one JSON object per line)"));
  s.push_back(leaf("import", "Import", {pos("file", "FILE", "Path to JSONL file (- for stdin)")},
                   "Import tasks from a JSONL file"));
  s.push_back(leaf(
      "sync", "Sync",
      {Arg::positional("code", "CODE", "Wormhole code to connect to a peer (omit to generate one)",
                       Occ::kOptional)},
      "Sync project state with a peer via magic wormhole"));
  s.push_back(
      leaf("skill", "Skill",
           {Arg::option("dir", '\0', "dir", "DIR",
                        "Skills directory (writes managing-tasks-with-ko/SKILL.md inside)")},
           "Install the agent skill file (SKILL.md)"));
  return p;
}

// Both options are global, so the parser adds them to every nested subcommand and `--json list`
// and `list --json` give the same result. The group's members are written out by hand here, unlike
// in leaf(), and must follow any change to the ids.
Command Cli::define_args(Command program) {
  program.groups.push_back(ArgGroup{"Cli", {"json", "project"}});
  program.args.push_back(Arg::flag("json", 'j', "json", "Output JSON").make_global());
  program.args.push_back(Arg::option("project", '\0', "project", "PROJECT",
                                     "Select a project explicitly (overrides cwd binding)")
                             .make_global());
  program = CliCommand::define_subcommands(std::move(program));
  program.subcommand_required = true;
  program.help_if_empty = true;
  // The parser adds -V and --version only to a command whose version is not empty.
  program.version = version();
  program.about = "Todo tracker for AI agents";
  return program;
}

ParseResult<Cli> Cli::from_matches(const ArgMatches& m) {
  Cli cli;
  // KO_READ expands to several statements, declares two variables and may return from the
  // enclosing function. It therefore needs a braced scope, and a variable name can be used once
  // per scope.
  KO_READ(json, m.flag("json"));
  cli.json = json;
  // This "project" is the id of the global option; the subcommand of the same name is found
  // through subcommand_name(), so the two don't collide.
  cli.project = m.optional_text("project");
  // The same matches go on to CliCommand, since the top level holds the global values as well as
  // the chosen subcommand.
  KO_READ(command, CliCommand::from_matches(m));
  cli.command = std::move(command);
  return cli;
}

ParseResult<ProjectCommand> ProjectCommand::from_matches(const ArgMatches& m) {
  const std::string* name = m.subcommand_name();
  // This check has to precede subcommand_matches(), which dereferences the nested matches and
  // requires that a subcommand was chosen.
  if (name == nullptr) return missing_subcommand();
  const ArgMatches& s = m.subcommand_matches();
  if (*name == "init") {
    KO_READ(n, s.text("name"));
    return ProjectCommand{Init{std::move(n)}};
  }
  if (*name == "bind") {
    KO_READ(n, s.text("name"));
    return ProjectCommand{Bind{std::move(n)}};
  }
  if (*name == "unbind") return ProjectCommand{Unbind{}};
  if (*name == "delete") {
    KO_READ(n, s.text("name"));
    return ProjectCommand{Delete{std::move(n)}};
  }
  if (*name == "list") return ProjectCommand{List{}};
  return invalid_subcommand(*name);
}

ParseResult<DepCommand> DepCommand::from_matches(const ArgMatches& m) {
  const std::string* name = m.subcommand_name();
  if (name == nullptr) return missing_subcommand();
  const ArgMatches& s = m.subcommand_matches();
  // add and rm declare the same two ids, so one pair of reads serves both and the name is compared
  // again only to pick the alternative.
  if (*name == "add" || *name == "rm") {
    KO_READ(child, s.text("child"));
    KO_READ(parent, s.text("parent"));
    if (*name == "add") return DepCommand{Add{std::move(child), std::move(parent)}};
    return DepCommand{Rm{std::move(child), std::move(parent)}};
  }
  if (*name == "tree") {
    KO_READ(id, s.text("id"));
    return DepCommand{Tree{std::move(id)}};
  }
  return invalid_subcommand(*name);
}

ParseResult<LabelCommand> LabelCommand::from_matches(const ArgMatches& m) {
  const std::string* name = m.subcommand_name();
  if (name == nullptr) return missing_subcommand();
  const ArgMatches& s = m.subcommand_matches();
  // As with dep, the shared reads come first; the strings are moved in just one of the two
  // returns.
  if (*name == "add" || *name == "rm") {
    KO_READ(id, s.text("id"));
    KO_READ(label, s.text("label"));
    if (*name == "add") return LabelCommand{Add{std::move(id), std::move(label)}};
    return LabelCommand{Rm{std::move(id), std::move(label)}};
  }
  if (*name == "list") {
    KO_READ(id, s.text("id"));
    return LabelCommand{List{std::move(id)}};
  }
  if (*name == "list-all") return LabelCommand{ListAll{}};
  return invalid_subcommand(*name);
}

ParseResult<CliCommand> CliCommand::from_matches(const ArgMatches& m) {
  const std::string* name = m.subcommand_name();
  if (name == nullptr) return missing_subcommand();
  // The parser records the declared name rather than the word typed, so aliases need no branch
  // here: `ls` arrives as "list", `add` as "create" and `close` as "done".
  const std::string& w = *name;
  const ArgMatches& s = m.subcommand_matches();
  if (w == "project") {
    // s is already one level down, so the nested from_matches finds its own subcommand there: for
    // `project init X` it sees "init". The type of c then selects the variant alternative.
    KO_READ(c, ProjectCommand::from_matches(s));
    return CliCommand{std::move(c)};
  }
  if (w == "create") {
    Create c;
    c.title = s.optional_text("title");
    KO_READ(priority, s.text("priority"));
    KO_READ(effort, s.text("effort"));
    KO_READ(task_type, s.text("task_type"));
    c.priority = std::move(priority);
    c.effort = std::move(effort);
    c.task_type = std::move(task_type);
    c.desc = s.optional_text("desc");
    c.parent = s.optional_text("parent");
    c.labels = s.optional_text("labels");
    return CliCommand{std::move(c)};
  }
  if (w == "list") {
    // The braces fill List by position and all four fields have the same type, so reordering the
    // struct would still compile but put the filters in the wrong fields.
    return CliCommand{List{s.optional_text("status"), s.optional_text("priority"),
                           s.optional_text("effort"), s.optional_text("label")}};
  }
  if (w == "show") {
    KO_READ(id, s.text("id"));
    return CliCommand{Show{std::move(id)}};
  }
  if (w == "log") {
    KO_READ(id, s.text("id"));
    KO_READ(message, s.text("message"));
    return CliCommand{Log{std::move(id), std::move(message)}};
  }
  if (w == "update") {
    KO_READ(id, s.text("id"));
    // Again filled by position, in the field order of Update. An option that was not given stays
    // nullopt.
    return CliCommand{Update{std::move(id), s.optional_text("status"), s.optional_text("priority"),
                             s.optional_text("effort"), s.optional_text("title"),
                             s.optional_text("desc")}};
  }
  if (w == "done") return CliCommand{Done{s.list("ids")}};
  if (w == "rm") {
    KO_READ(force, s.flag("force"));
    KO_READ(recursive, s.flag("recursive"));
    // force and recursive are adjacent bools filled by position, so their order must stay that of
    // the struct.
    return CliCommand{Rm{force, recursive, s.list("ids")}};
  }
  if (w == "reopen") return CliCommand{Reopen{s.list("ids")}};
  if (w == "dep") {
    KO_READ(c, DepCommand::from_matches(s));
    return CliCommand{std::move(c)};
  }
  if (w == "label") {
    KO_READ(c, LabelCommand::from_matches(s));
    return CliCommand{std::move(c)};
  }
  if (w == "search") {
    KO_READ(query, s.text("query"));
    return CliCommand{Search{std::move(query)}};
  }
  if (w == "ready") return CliCommand{Ready{}};
  if (w == "next") {
    KO_READ(mode, s.text("mode"));
    KO_READ(verbose, s.flag("verbose"));
    // The parser has already checked the text as an unsigned decimal; this read turns it into the
    // uint64_t that Next stores.
    KO_READ(limit, s.count("limit"));
    return CliCommand{Next{std::move(mode), verbose, limit}};
  }
  if (w == "stats") return CliCommand{Stats{}};
  if (w == "doctor") {
    KO_READ(fix, s.flag("fix"));
    return CliCommand{Doctor{fix}};
  }
  if (w == "tidy") return CliCommand{Tidy{}};
  if (w == "export") return CliCommand{Export{}};
  if (w == "import") {
    KO_READ(file, s.text("file"));
    return CliCommand{Import{std::move(file)}};
  }
  if (w == "sync") return CliCommand{Sync{s.optional_text("code")}};
  if (w == "skill") return CliCommand{Skill{s.optional_text("dir")}};
  return invalid_subcommand(w);
}

// Yields declared names whatever alias was typed. A `dep rm` record has index 9 in the outer
// variant and 1 in the inner one, giving "dep" and then " rm".
std::string CliCommand::words() const {
  static constexpr const char* kWords[] = {
      "project", "create", "list", "show",   "log",    "update", "done",
      "rm",      "reopen", "dep",  "label",  "search", "ready",  "next",
      "stats",   "doctor", "tidy", "export", "import", "sync",   "skill"};
  // The variant's index selects the word, so kWords must list the words in the order of the
  // alternatives, and a new alternative needs its word at the same position.
  std::string w = kWords[value.index()];
  // Only these three alternatives hold a variant of their own; each kSub table follows the order
  // of that inner variant.
  if (const auto* p = std::get_if<Project>(&value)) {
    static constexpr const char* kSub[] = {"init", "bind", "unbind", "delete", "list"};
    w += std::string(" ") + kSub[p->value.index()];
  } else if (const auto* d = std::get_if<Dep>(&value)) {
    static constexpr const char* kSub[] = {"add", "rm", "tree"};
    w += std::string(" ") + kSub[d->value.index()];
  } else if (const auto* l = std::get_if<Label>(&value)) {
    static constexpr const char* kSub[] = {"add", "rm", "list", "list-all"};
    w += std::string(" ") + kSub[l->value.index()];
  }
  return w;
}

}  // namespace ko
