#include "src/main/entry.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kelp/base/utf8.h"
#include "src/main/dispatch.h"
#include "src/output/escape.h"

namespace ko {

namespace {

// The program name shown in usage lines: the file name of the program
// path when it is valid text, else "ko".
std::string program_name(const char* path) {
  if (path == nullptr) return "ko";
  std::string p(path);
  size_t slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || !kelp::is_valid_utf8(name)) return "ko";
  return name;
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const Palette& err_palette) {
  ParseResult<Cli> cli = ParseError{};
  {
    Command def = Cli::define_args(Command("ko"));
    std::variant<ArgMatches, ParseExit> parsed = parse_args(def, program, args, err_palette);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
    cli = Cli::from_matches(std::get<ArgMatches>(parsed));
  }  // the matches and the definition are released here
  if (!cli.ok()) {
    return usage_error(Cli::define_args(Command("ko")), program, cli.error(), err_palette);
  }
  return std::move(cli).value();
}

std::string format_error_report(const AppError& error, const Palette& p) {
  std::string out;
  const std::vector<std::string>& chain = error.chain();
  for (size_t i = 0; i < chain.size(); ++i) {
    out += p.red;
    out += i == 0 ? "error:" : "caused by:";
    out += p.reset;
    out += ' ';
    // Messages quote text from import files, stored documents and peers
    // as it is; escaped here, none of it can drive the terminal. (Text
    // escaped already passes unchanged.)
    append_escaped_control(&out, chain[i]);
    out += '\n';
  }
  return out;
}

void write_error_report(std::FILE* stream, const AppError& error) {
  std::string report = format_error_report(error, palette_for_fd(fileno(stream)));
  std::fwrite(report.data(), 1, report.size(), stream);
  std::fflush(stream);
}

AppResult<void> run_cli(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::variant<Cli, ParseExit> parsed =
      parse_command_line(program_name(argc > 0 ? argv[0] : nullptr), args, stderr_palette());
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stdout);
    std::exit(exit->status);
  }
  return dispatch_command(std::get<Cli>(parsed));
}

AppResult<void> run_guarded(const std::function<AppResult<void>()>& command) {
  try {
    return command();
  } catch (const std::bad_alloc&) {
    return AppError("out of memory");
  }
}

void ko_main(int argc, char** argv) {
  AppResult<void> r = run_guarded([&] { return run_cli(argc, argv); });
  if (r.ok()) return;
  std::fflush(stdout);  // what the command printed comes before the report
  write_error_report(stderr, r.error());
  std::exit(1);
}

}  // namespace ko
