// Command: a parser-independent declaration of one command of the command
// line, with its arguments and nested subcommands. The tree is plain data;
// parser.h turns it into a parser and the parse result into ArgMatches.
#ifndef KO_CLI_COMMAND_H_
#define KO_CLI_COMMAND_H_

#include <optional>
#include <string>
#include <vector>

namespace ko {

// How an argument's value is read back from the matches.
enum class ArgKind {
  kFlag,   // no value; false unless given
  kText,   // one text value
  kCount,  // one unsigned 64-bit decimal value ("+" allowed, no sign)
  kList,   // every value, in command-line order
};

enum class Occurrence { kOptional, kRequired, kOneOrMore };

struct Arg {
  std::string id;          // key of the value in ArgMatches
  char short_name = '\0';  // '\0': none
  std::string long_name;   // without "--"; a positional has neither name
  std::string value_name;  // placeholder shown in help; empty for flags
  ArgKind kind = ArgKind::kText;
  std::optional<std::string> default_value;
  Occurrence occurrence = Occurrence::kOptional;
  std::string help;
  bool global = false;  // accepted at every depth below its command too

  bool is_positional() const { return short_name == '\0' && long_name.empty(); }

  // Shorthands for the three forms used by the declarations.
  static Arg positional(std::string id, std::string value_name, std::string help,
                        Occurrence occurrence = Occurrence::kRequired);
  static Arg option(std::string id, char short_name, std::string long_name, std::string value_name,
                    std::string help);
  static Arg flag(std::string id, char short_name, std::string long_name, std::string help);

  Arg&& with_default(std::string value) && {
    default_value = std::move(value);
    return std::move(*this);
  }
  Arg&& with_kind(ArgKind k) && {
    kind = k;
    return std::move(*this);
  }
  Arg&& make_global() && {
    global = true;
    return std::move(*this);
  }
};

// A named set of argument ids. The groups of this program allow every
// combination and require none, so they document structure only.
struct ArgGroup {
  std::string name;
  std::vector<std::string> members;
};

struct Command {
  std::string name;
  std::string about;
  std::string version;               // empty: no version option
  std::vector<std::string> aliases;  // visible in help
  std::vector<ArgGroup> groups;
  std::vector<Arg> args;             // declaration order = help order
  std::vector<Command> subcommands;  // declaration order = help order
  bool subcommand_required = false;
  bool help_if_empty = false;  // no argument at all: help on stderr, status 2

  Command() = default;
  explicit Command(std::string n) : name(std::move(n)) {}

  // The subcommand whose name (not alias) is `word`, or null.
  const Command* find_subcommand(const std::string& word) const;
};

}  // namespace ko

#endif  // KO_CLI_COMMAND_H_
