// Cli: the typed command record built once from the parse and consumed by
// the dispatcher. Every text is owned; the record does not depend on the
// parser's matches. Texts are carried as typed: priority, effort, status,
// type and mode are checked later, where they are used.
//
// The declarations (define_args / define_subcommands) and the extractions
// (from_matches) share the argument ids; each field is read under the id
// and kind its argument is declared with.
#ifndef KO_CLI_CLI_H_
#define KO_CLI_CLI_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/cli/arg_matches.h"
#include "src/cli/command.h"

namespace ko {

struct ProjectCommand {
  struct Init {
    std::string name;
    bool operator==(const Init&) const = default;
  };
  struct Bind {
    std::string name;
    bool operator==(const Bind&) const = default;
  };
  struct Unbind {
    bool operator==(const Unbind&) const = default;
  };
  struct Delete {
    std::string name;
    bool operator==(const Delete&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  std::variant<Init, Bind, Unbind, Delete, List> value;
  bool operator==(const ProjectCommand&) const = default;

  // Adds init, bind, unbind, delete and list to the group command.
  static Command define_subcommands(Command group);
  // Reads the matches of the `project` command.
  static ParseResult<ProjectCommand> from_matches(const ArgMatches& m);
};

struct DepCommand {
  // `child` is the blocked task, `parent` the task that blocks it.
  struct Add {
    std::string child;
    std::string parent;
    bool operator==(const Add&) const = default;
  };
  struct Rm {
    std::string child;
    std::string parent;
    bool operator==(const Rm&) const = default;
  };
  struct Tree {
    std::string id;
    bool operator==(const Tree&) const = default;
  };
  std::variant<Add, Rm, Tree> value;
  bool operator==(const DepCommand&) const = default;

  static Command define_subcommands(Command group);
  static ParseResult<DepCommand> from_matches(const ArgMatches& m);
};

struct LabelCommand {
  struct Add {
    std::string id;
    std::string label;
    bool operator==(const Add&) const = default;
  };
  struct Rm {
    std::string id;
    std::string label;
    bool operator==(const Rm&) const = default;
  };
  struct List {
    std::string id;
    bool operator==(const List&) const = default;
  };
  struct ListAll {
    bool operator==(const ListAll&) const = default;
  };
  std::variant<Add, Rm, List, ListAll> value;
  bool operator==(const LabelCommand&) const = default;

  static Command define_subcommands(Command group);
  static ParseResult<LabelCommand> from_matches(const ArgMatches& m);
};

struct CliCommand {
  using Project = ProjectCommand;
  struct Create {
    std::optional<std::string> title;
    std::string priority;
    std::string effort;
    std::string task_type;
    std::optional<std::string> desc;
    std::optional<std::string> parent;
    std::optional<std::string> labels;  // comma-separated, not split here
    bool operator==(const Create&) const = default;
  };
  struct List {
    std::optional<std::string> status;
    std::optional<std::string> priority;
    std::optional<std::string> effort;
    std::optional<std::string> label;
    bool operator==(const List&) const = default;
  };
  struct Show {
    std::string id;
    bool operator==(const Show&) const = default;
  };
  struct Log {
    std::string id;
    std::string message;
    bool operator==(const Log&) const = default;
  };
  struct Update {
    std::string id;
    std::optional<std::string> status;
    std::optional<std::string> priority;
    std::optional<std::string> effort;
    std::optional<std::string> title;
    std::optional<std::string> desc;
    bool operator==(const Update&) const = default;
  };
  struct Done {
    std::vector<std::string> ids;  // order and repeats as typed
    bool operator==(const Done&) const = default;
  };
  struct Rm {
    bool force = false;
    bool recursive = false;
    std::vector<std::string> ids;
    bool operator==(const Rm&) const = default;
  };
  struct Reopen {
    std::vector<std::string> ids;
    bool operator==(const Reopen&) const = default;
  };
  using Dep = DepCommand;
  using Label = LabelCommand;
  struct Search {
    std::string query;
    bool operator==(const Search&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Next {
    std::string mode;
    bool verbose = false;
    uint64_t limit = 0;
    bool operator==(const Next&) const = default;
  };
  struct Stats {
    bool operator==(const Stats&) const = default;
  };
  struct Doctor {
    bool fix = false;
    bool operator==(const Doctor&) const = default;
  };
  struct Tidy {
    bool operator==(const Tidy&) const = default;
  };
  struct Export {
    bool operator==(const Export&) const = default;
  };
  struct Import {
    std::string file;  // "-" means standard input
    bool operator==(const Import&) const = default;
  };
  struct Sync {
    std::optional<std::string> code;
    bool operator==(const Sync&) const = default;
  };
  struct Skill {
    std::optional<std::string> dir;
    bool operator==(const Skill&) const = default;
  };

  // Alternatives in declaration order; the index is the command's tag.
  std::variant<Project, Create, List, Show, Log, Update, Done, Rm, Reopen, Dep, Label, Search,
               Ready, Next, Stats, Doctor, Tidy, Export, Import, Sync, Skill>
      value;
  bool operator==(const CliCommand&) const = default;

  // Appends the 21 subcommands, in declaration order, to `program`.
  static Command define_subcommands(Command program);
  // Reads the chosen subcommand out of the top-level matches.
  static ParseResult<CliCommand> from_matches(const ArgMatches& m);

  // The command words, e.g. "list" or "dep add".
  std::string words() const;
};

struct Cli {
  bool json = false;
  std::optional<std::string> project;
  CliCommand command;
  bool operator==(const Cli&) const = default;

  // Completes the program's definition (already named by the caller) with
  // the global options, the subcommands, the settings, version and about.
  static Command define_args(Command program);
  static ParseResult<Cli> from_matches(const ArgMatches& m);
};

}  // namespace ko

#endif  // KO_CLI_CLI_H_
