// The parser is CLI11, driven from the Command tree, with a thin layer for
// what CLI11 does differently from the rules in parser.h: CLI11 takes any
// next word as an option's value, accepts a value on a flag, treats "-1" as
// a positional, reads "--opt=" as a missing value, ends a subcommand at
// "++", splits "[a,b]" into two values of a list, knows no `help`
// subcommand and no help-if-empty setting, and uses its own exit codes.
// The pre-scan (check_words, protect) and the error mapping cover these.
#include "src/cli/parser.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

namespace ko {

namespace {

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// One level of the CLI11 tree beside the Command it was built from.
struct Level {
  const Command* cmd = nullptr;
  CLI::App* app = nullptr;
  std::string path;  // "ko dep add": the words that name this level
  std::vector<std::pair<const Arg*, CLI::Option*>> opts;
  std::vector<std::unique_ptr<Level>> subs;  // parallel to cmd->subcommands
  CLI::App* help_app = nullptr;              // its `help` subcommand, if any
  CLI::Option* help_words = nullptr;
};

std::string option_names(const Arg& a) {
  std::string names;
  if (a.short_name != '\0') names = std::string("-") + a.short_name;
  if (!a.long_name.empty()) {
    if (!names.empty()) names += ",";
    names += "--" + a.long_name;
  }
  return names;
}

void add_arg(Level& level, const Arg& a) {
  CLI::App* app = level.app;
  CLI::Option* o;
  if (a.kind == ArgKind::kFlag) {
    o = app->add_flag(option_names(a))->description(a.help);
  } else {
    o = app->add_option(a.is_positional() ? a.value_name : option_names(a))->description(a.help);
    o->type_name(a.is_positional() ? "" : a.value_name);
    if (a.default_value) o->default_str(*a.default_value);
    if (a.kind == ArgKind::kList) {
      o->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args(true);
    }
    if (a.occurrence != Occurrence::kOptional) o->required();
    if (a.kind == ArgKind::kCount) {
      o->check(CLI::Validator(
          [](std::string& s) -> std::string {
            if (parse_count(s)) return std::string();
            return "invalid value '" + s + "': expected an unsigned integer";
          },
          "", ""));
    }
  }
  level.opts.emplace_back(&a, o);
}

void build(Level& level, const std::vector<const Arg*>& inherited) {
  const Command& c = *level.cmd;
  std::vector<const Arg*> globals = inherited;
  for (const Arg* g : inherited) add_arg(level, *g);
  for (const Arg& a : c.args) {
    add_arg(level, a);
    if (a.global) globals.push_back(&a);
  }
  for (const std::string& alias : c.aliases) level.app->alias(alias);
  if (!c.version.empty()) level.app->set_version_flag("-V,--version", level.path + " " + c.version);
  for (const Command& sc : c.subcommands) {
    auto sub = std::make_unique<Level>();
    sub->cmd = &sc;
    sub->path = level.path + " " + sc.name;
    sub->app = level.app->add_subcommand(sc.name, sc.about);
    build(*sub, globals);
    level.subs.push_back(std::move(sub));
  }
  if (!c.subcommands.empty()) {
    level.app->require_subcommand(c.subcommand_required ? 1 : 0, 1);
    level.help_app = level.app->add_subcommand("help", kHelpAbout);
    level.help_words = level.help_app->add_option("COMMAND")
                           ->description("The subcommand whose help to print")
                           ->type_name("")
                           ->expected(0, CLI::detail::expected_max_vector_size)
                           ->allow_extra_args(true);
  }
}

// The option names of the whole tree by kind, for the pre-scan.
struct OptionNames {
  std::set<char> flag_shorts{'h', 'V'};
  std::set<std::string> flag_longs{"help", "version"};
  std::set<char> value_shorts;
  std::map<std::string, std::string> value_longs;  // long name -> value name
};

void collect(const Command& c, OptionNames& n) {
  for (const Arg& a : c.args) {
    if (a.is_positional()) continue;
    if (a.kind == ArgKind::kFlag) {
      if (a.short_name) n.flag_shorts.insert(a.short_name);
      if (!a.long_name.empty()) n.flag_longs.insert(a.long_name);
    } else {
      if (a.short_name) n.value_shorts.insert(a.short_name);
      if (!a.long_name.empty()) n.value_longs[a.long_name] = a.value_name;
    }
  }
  for (const Command& s : c.subcommands) collect(s, n);
}

bool looks_like_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

const Level* find_sub(const Level& level, const std::string& word) {
  for (const auto& s : level.subs) {
    const Command& c = *s->cmd;
    if (c.name == word || std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) {
      return s.get();
    }
  }
  return nullptr;
}

// A word the rules refuse, and the level whose usage line goes with it.
struct WordError {
  const Level* level;
  std::string message;
};

// Checks the words for what CLI11 would accept but the rules refuse, and
// splits "--opt=" into "--opt" and an empty value. Stops at a lone "--".
// Follows the subcommand words from `root`, so an error names the usage of
// the command it was met in.
std::optional<WordError> check_words(const OptionNames& n, const Level& root,
                                     std::vector<std::string>& words) {
  const Level* level = &root;
  auto fail = [&](std::string message) { return WordError{level, std::move(message)}; };
  auto needs_value = [&](size_t i, const std::string& shown) -> std::optional<WordError> {
    if (i + 1 < words.size() && looks_like_option(words[i + 1])) {
      return fail("a value is required for '" + shown + "' but none was supplied");
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
      size_t eq = w.find('=');
      std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (n.flag_longs.count(name) && eq != std::string::npos) {
        return fail("unexpected value '" + w.substr(eq + 1) + "' for '--" + name +
                    "' found; no more were expected");
      }
      auto v = n.value_longs.find(name);
      if (v == n.value_longs.end()) continue;
      if (eq == std::string::npos) {
        if (auto e = needs_value(i, "--" + name + " <" + v->second + ">")) return e;
        ++i;
      } else if (eq + 1 == w.size()) {
        words[i] = "--" + name;
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
        ++i;
      }
      continue;
    }
    if (!looks_like_option(w)) {
      if (const Level* sub = find_sub(*level, w)) level = sub;
      continue;
    }
    if (w[1] >= '0' && w[1] <= '9') {
      return fail("unexpected argument '" + w + "' found; to pass it as a value, use '-- " + w +
                  "'");
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (n.flag_shorts.count(c)) continue;
      if (n.value_shorts.count(c) && j + 1 == w.size()) {
        if (auto e = needs_value(i, std::string("-") + c)) return e;
        ++i;
      }
      break;  // a joined value, or a letter CLI11 will refuse
    }
  }
  return std::nullopt;
}

// Words CLI11 would read as syntax ("++", "[a,b]") get a NUL byte in
// front, which no process argument can hold, and lose it again when read.
void protect(std::vector<std::string>& words) {
  for (std::string& w : words) {
    if (w == "++" || (w.size() >= 2 && w.front() == '[' && w.back() == ']')) w.insert(0, 1, '\0');
  }
}

std::string unprotect(std::string w) {
  if (!w.empty() && w.front() == '\0') w.erase(0, 1);
  return w;
}

std::vector<std::string> results_of(const CLI::Option* opt) {
  std::vector<std::string> values;
  for (const std::string& r : opt->results()) values.push_back(unprotect(r));
  return values;
}

// The deepest selected level, following the parsed subcommands.
Level* deepest(Level& root) {
  Level* level = &root;
  for (;;) {
    std::vector<CLI::App*> chosen = level->app->get_subcommands();
    if (chosen.empty()) return level;
    Level* next = nullptr;
    for (auto& s : level->subs) {
      if (s->app == chosen.front()) next = s.get();
    }
    if (next == nullptr) return level;  // the `help` subcommand
    level = next;
  }
}

const CLI::Formatter& formatter() {
  static const CLI::Formatter f;
  return f;
}

std::string help_text(const Level& level) {
  return formatter().make_help(level.app, level.path, CLI::AppFormatMode::Normal);
}

ParseExit error_exit(const Level& level, const std::string& message, const Palette& p) {
  ParseExit e;
  e.status = 2;
  e.err = std::string(p.red) + "error:" + p.reset + " " + message + "\n\n" +
          formatter().make_usage(level.app, level.path) + "\nFor more information, try '--help'.\n";
  return e;
}

// What one level matched. Global values are the same at every level: a
// flag given at any depth, the innermost value of a text option.
void fill(const Level& level, ArgMatches& m,
          const std::map<const Arg*, std::vector<std::string>>& globals) {
  for (const auto& [arg, opt] : level.opts) {
    if (arg->global) {
      auto g = globals.find(arg);
      if (g != globals.end()) m.set(arg->id, arg->kind, g->second);
      continue;
    }
    std::vector<std::string> values;
    if (arg->kind == ArgKind::kFlag) {
      values.push_back(opt->count() > 0 ? "true" : "false");
    } else if (opt->count() > 0) {
      values = results_of(opt);
    } else if (arg->default_value) {
      values.push_back(*arg->default_value);
    } else {
      continue;
    }
    m.set(arg->id, arg->kind, std::move(values));
  }
}

class Parser {
 public:
  Parser(const Command& root, const std::string& program) {
    app_ = std::make_unique<CLI::App>(root.about, program);
    root_.cmd = &root;
    root_.app = app_.get();
    root_.path = program;
    build(root_, {});
    collect(root, names_);
  }

  std::variant<ArgMatches, ParseExit> parse(std::vector<std::string> words, const Palette& p) {
    if (words.empty() && root_.cmd->help_if_empty) return ParseExit{2, "", help_text(root_)};
    if (auto e = check_words(names_, root_, words)) return error_exit(*e->level, e->message, p);
    protect(words);
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
      app_->parse(reversed);
    } catch (const CLI::CallForHelp&) {
      return ParseExit{0, help_text(*deepest(root_)), ""};
    } catch (const CLI::CallForAllHelp&) {
      return ParseExit{0, help_text(*deepest(root_)), ""};
    } catch (const CLI::CallForVersion& e) {
      return ParseExit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
      return failure(e, p);
    }
    Level* last = deepest(root_);
    if (last->help_app != nullptr && !last->app->get_subcommands().empty()) {
      return help_request(*last, p);
    }
    return matches();
  }

 private:
  ParseExit failure(const CLI::ParseError& e, const Palette& p) {
    Level* level = deepest(root_);
    const bool no_subcommand =
        !level->cmd->subcommands.empty() && level->app->get_subcommands().empty();
    if (no_subcommand) {
      std::vector<std::string> rest = level->app->remaining();
      if (!rest.empty() && !looks_like_option(rest.front())) {
        return error_exit(*level, "unrecognized subcommand '" + unprotect(rest.front()) + "'", p);
      }
      size_t given = 0;  // CLI11's count_all() also counts the command word
      for (const auto& [arg, opt] : level->opts) given += opt->count();
      if (level->cmd->help_if_empty && given == 0 && rest.empty()) {
        return ParseExit{2, "", help_text(*level)};
      }
      if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && rest.empty()) {
        return error_exit(*level, "a subcommand is required but one was not provided", p);
      }
    }
    return error_exit(*level, e.what(), p);
  }

  // `help WORDS...` under `level`: the help of the command the words name.
  ParseExit help_request(const Level& level, const Palette& p) {
    const Level* target = &level;
    for (const std::string& w : results_of(level.help_words)) {
      const Level* next = find_sub(*target, w);
      if (next == nullptr) return error_exit(*target, "unrecognized subcommand '" + w + "'", p);
      target = next;
    }
    return ParseExit{0, help_text(*target), ""};
  }

  ArgMatches matches() {
    // Global values across the chosen levels.
    std::map<const Arg*, std::vector<std::string>> globals;
    std::vector<const Level*> chain;
    for (const Level* l = &root_;;) {
      chain.push_back(l);
      std::vector<CLI::App*> chosen = l->app->get_subcommands();
      const Level* next = nullptr;
      for (const auto& s : l->subs) {
        if (!chosen.empty() && s->app == chosen.front()) next = s.get();
      }
      if (next == nullptr) break;
      l = next;
    }
    for (const Level* l : chain) {
      for (const auto& [arg, opt] : l->opts) {
        if (!arg->global) continue;
        std::vector<std::string>& v = globals[arg];
        if (arg->kind == ArgKind::kFlag) {
          bool given = opt->count() > 0 || (!v.empty() && v.back() == "true");
          v.assign(1, given ? "true" : "false");
        } else if (opt->count() > 0) {
          v = results_of(opt);
        }
      }
    }
    for (auto it = globals.begin(); it != globals.end();) {
      it = it->second.empty() ? globals.erase(it) : std::next(it);
    }
    // Innermost first, so each level can take in its subcommand's matches.
    ArgMatches inner;
    bool has_inner = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      ArgMatches m;
      fill(**it, m, globals);
      if (has_inner) m.set_subcommand((*(it - 1))->cmd->name, std::move(inner));
      inner = std::move(m);
      has_inner = true;
    }
    return inner;
  }

  std::unique_ptr<CLI::App> app_;
  Level root_;
  OptionNames names_;
};

}  // namespace

std::variant<ArgMatches, ParseExit> parse_args(const Command& root, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const Palette& err_palette) {
  Parser parser(root, program);
  return parser.parse(args, err_palette);
}

ParseExit usage_error(const Command& root, const std::string& program, const ParseError& error,
                      const Palette& err_palette) {
  Level level;
  CLI::App app(root.about, program);
  level.cmd = &root;
  level.app = &app;
  level.path = program;
  build(level, {});
  return error_exit(level, error.message, err_palette);
}

}  // namespace ko
