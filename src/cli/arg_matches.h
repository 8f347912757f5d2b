// ArgMatches: the values a parse matched at one command level, keyed by
// argument id, plus the chosen subcommand with its own matches. Defaults
// and flag values are already filled in, so readers see a default exactly
// as if it had been typed. Independent of the parser that produced it.
#ifndef KO_CLI_ARG_MATCHES_H_
#define KO_CLI_ARG_MATCHES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "src/cli/command.h"

namespace ko {

enum class ParseErrorKind {
  kUsage,                    // any error the parser itself detects
  kMissingRequiredArgument,  // an id read as required had no value
  kMissingSubcommand,
  kInvalidSubcommand,
};

// A usage error: reported on stderr with a usage line, exit status 2.
struct ParseError {
  ParseErrorKind kind = ParseErrorKind::kUsage;
  std::string message;
};

template <typename T>
using ParseResult = kelp::Result<T, ParseError>;

class ArgMatches {
 public:
  // Records the value(s) of `id`. A flag holds "true" or "false"; a count
  // holds its decimal text, already checked by the parser.
  void set(const std::string& id, ArgKind kind, std::vector<std::string> values);
  void set_subcommand(std::string name, ArgMatches matches);

  // Readers by id and declared kind. Reading an id under another kind than
  // it was recorded with is a broken declaration: a fatal stop naming it.
  // Required reads fail with kMissingRequiredArgument when the id is absent.
  ParseResult<std::string> text(std::string_view id) const;
  std::optional<std::string> optional_text(std::string_view id) const;
  ParseResult<bool> flag(std::string_view id) const;
  ParseResult<uint64_t> count(std::string_view id) const;
  std::vector<std::string> list(std::string_view id) const;

  // The chosen subcommand's canonical name, or null when none was chosen.
  const std::string* subcommand_name() const { return sub_ ? &sub_name_ : nullptr; }
  // Its matches; valid while this object lives. Requires a subcommand.
  const ArgMatches& subcommand_matches() const { return *sub_; }

 private:
  struct Value {
    ArgKind kind;
    std::vector<std::string> values;
  };
  const Value* find(std::string_view id, ArgKind kind) const;

  std::map<std::string, Value, std::less<>> values_;
  std::string sub_name_;
  std::shared_ptr<ArgMatches> sub_;  // shared only to keep ArgMatches copyable
};

// The error of a required id without a value.
ParseError missing_argument(std::string_view id);

// Reads the unsigned decimal of a count: optional "+", then one or more
// digits, at most 18446744073709551615. Anything else is nullopt.
std::optional<uint64_t> parse_count(std::string_view text);

}  // namespace ko

#endif  // KO_CLI_ARG_MATCHES_H_
