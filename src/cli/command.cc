/*
 * Builds the three forms of Arg, setting the kind each is later read under, and looks up a direct
 * subcommand by its declared name.
 */
#include "src/cli/command.h"

#include <utility>

namespace ko {

Arg Arg::positional(std::string id, std::string value_name, std::string help,
                    Occurrence occurrence) {
  // Both option names stay unset, which is what is_positional() tests.
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.occurrence = occurrence;
  a.kind = occurrence == Occurrence::kOneOrMore ? ArgKind::kList : ArgKind::kText;
  return a;
}

Arg Arg::option(std::string id, char short_name, std::string long_name, std::string value_name,
                std::string help) {
  Arg a;
  a.id = std::move(id);
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Arg Arg::flag(std::string id, char short_name, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.kind = ArgKind::kFlag;
  a.help = std::move(help);
  return a;
}

// The pointer refers into subcommands, so changing that vector can invalidate it.
const Command* Command::find_subcommand(const std::string& word) const {
  for (const Command& c : subcommands) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

}  // namespace ko
