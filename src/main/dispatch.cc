/*
 * Carries one parsed command line to one handler and hands its result back. dispatch_command first
 * settles the project choice in the environment, then takes skill and project out early;
 * run_in_dir picks the handler for everything else by the type held in the command variant.
 * create_args, list_args and update_args turn option texts into typed values before a handler is
 * called, so a bad word ends the run there. One CommandEnv is built per run and passed by
 * reference to the handlers that print through it, and its output is flushed once, after the
 * handler has returned.
 */
#include "src/main/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "kelp/base/utf8.h"
#include "src/cmd/dep.h"
#include "src/cmd/doctor.h"
#include "src/cmd/done.h"
#include "src/cmd/export.h"
#include "src/cmd/import.h"
#include "src/cmd/label.h"
#include "src/cmd/log.h"
#include "src/cmd/next.h"
#include "src/cmd/project.h"
#include "src/cmd/ready.h"
#include "src/cmd/reopen.h"
#include "src/cmd/rm.h"
#include "src/cmd/search.h"
#include "src/cmd/show.h"
#include "src/cmd/skill.h"
#include "src/cmd/stats.h"
#include "src/cmd/sync.h"
#include "src/cmd/tidy.h"
#include "src/command_env.h"
#include "src/db/fs_error.h"
#include "src/db/project_store.h"
#include "src/db/task.h"
#include "src/db/timestamp.h"
#include "src/editor/editor.h"
#include "src/output/palette.h"

namespace ko {

namespace {

// The environment of a real run: colour judged once per stream, the system
// clock, new ULIDs and the user's editor.
CommandEnv process_env() {
  CommandEnv env;
  // Kept in a field and reused two lines below, so the flag and the output palette cannot disagree
  // within a run.
  env.out_colour = stdout_colour_enabled();
  env.out_width = stdout_table_width();
  // Both palettes are static constants, so the pointers stay valid however long env lives.
  env.out_palette = env.out_colour ? &colour_palette() : &plain_palette();
  env.err_palette = stderr_colour_enabled() ? &colour_palette() : &plain_palette();
  // This and the next assignment hand over the functions uncalled: a handler gets a time or an id
  // at the moment it asks, not one fixed at startup.
  env.now = now_timestamp;
  env.fresh_id = new_id;
  env.editor_allowed = ko::editor_allowed;
  env.edit = edit_in_editor;
  return env;
}

// A priority or effort that was not given stays absent.
template <typename T>
AppResult<std::optional<T>> parse_optional(const std::optional<std::string>& text,
                                           AppResult<T> (*parse)(std::string_view)) {
  // Tests presence, not content: an empty text that was given still goes to the parser and can
  // fail there.
  if (!text) return std::optional<T>();
  KELP_ASSIGN_OR_RETURN(T v, parse(*text));
  return std::optional<T>(v);
}

// Runs one arm that works in the current directory `cwd`.
AppResult<void> run_in_dir(const Cli& cli, const std::filesystem::path& cwd, CommandEnv& env) {
  const bool json = cli.json;
  // Neither opener is made until an arm calls its lambda, so a command asks for one mode only, and
  // not at all when its arguments fail to convert.
  auto reading = [&cwd] { return selected_project_opener(cwd, ProjectOpenMode::Read); };
  auto writing = [&cwd] { return selected_project_opener(cwd, ProjectOpenMode::Write); };
  return std::visit(
      [&](const auto& c) -> AppResult<void> {
        using C = std::decay_t<decltype(c)>;
        // The chain has to be `if constexpr`: each arm uses fields that only its own command type
        // has, and the arms not chosen are discarded for the type at hand.
        if constexpr (std::is_same_v<C, CliCommand::Create>) {
          KELP_ASSIGN_OR_RETURN(CreateArgs args, create_args(c));
          return cmd_create(writing(), args, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::List>) {
          KELP_ASSIGN_OR_RETURN(ListArgs args, list_args(c));
          return cmd_list(reading(), args, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Show>) {
          return cmd_show(reading(), c.id, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Log>) {
          return cmd_log(writing(), c.id, c.message, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Update>) {
          KELP_ASSIGN_OR_RETURN(UpdateArgs args, update_args(c));
          return cmd_update(writing(), c.id, args, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Done>) {
          return cmd_done(writing(), c.ids, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Rm>) {
          return cmd_rm(writing(), c.ids, c.recursive, c.force, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Reopen>) {
          return cmd_reopen(writing(), c.ids, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Dep>) {
          // Tree is the one form opened for reading; a dep subcommand added later gets write mode
          // unless it is named here.
          bool tree = std::holds_alternative<DepCommand::Tree>(c.value);
          return cmd_dep(tree ? reading() : writing(), c, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Label>) {
          // The reverse of dep: the changing forms are listed, so a label subcommand added later
          // is opened for reading until it joins this test.
          bool changes = std::holds_alternative<LabelCommand::Add>(c.value) ||
                         std::holds_alternative<LabelCommand::Rm>(c.value);
          return cmd_label(changes ? writing() : reading(), c, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Search>) {
          return cmd_search(reading(), c.query, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Ready>) {
          return cmd_ready(reading(), json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Next>) {
          return cmd_next(reading(), c.mode, c.verbose, c.limit, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Stats>) {
          return cmd_stats(reading(), env);
        } else if constexpr (std::is_same_v<C, CliCommand::Doctor>) {
          // Write mode is asked for only with the fix flag; a plain check opens the project for
          // reading.
          return cmd_doctor(c.fix ? writing() : reading(), c.fix, json, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Tidy>) {
          return cmd_tidy(cwd, env);
        } else if constexpr (std::is_same_v<C, CliCommand::Export>) {
          return cmd_export(reading(), env);
        } else if constexpr (std::is_same_v<C, CliCommand::Import>) {
          return cmd_import(writing(), c.file);
        } else if constexpr (std::is_same_v<C, CliCommand::Sync>) {
          return cmd_sync(c, json, env);
        } else {
          // project and skill are run before the current directory is read.
          static_assert(std::is_same_v<C, CliCommand::Project> ||
                        std::is_same_v<C, CliCommand::Skill>);
          // dispatch_command never gets here, but the visitor must return something for these two
          // types. The assertion makes a new command without an arm fail to compile instead of
          // ending in this error.
          return AppError("command '" + cli.command.words() + "' has no handler");
        }
      },
      cli.command.value);
}

}  // namespace

// Priority and effort are plain texts here, not optional ones as in list and update, so both are
// parsed on every call.
AppResult<CreateArgs> create_args(const CliCommand::Create& c) {
  CreateArgs args;
  KELP_ASSIGN_OR_RETURN(args.priority, parse_priority(c.priority));
  KELP_ASSIGN_OR_RETURN(args.effort, parse_effort(c.effort));
  args.title = c.title;
  args.description = c.desc;
  args.parent = c.parent;
  args.labels = c.labels;
  args.task_type = c.task_type;
  return args;
}

// Only priority and effort are converted; status and label pass through as they were parsed.
AppResult<ListArgs> list_args(const CliCommand::List& c) {
  ListArgs args;
  KELP_ASSIGN_OR_RETURN(args.priority, parse_optional<Priority>(c.priority, parse_priority));
  KELP_ASSIGN_OR_RETURN(args.effort, parse_optional<Effort>(c.effort, parse_effort));
  args.status = c.status;
  args.label = c.label;
  return args;
}

// With only an effort text given, args.effort holds a value and args.priority stays empty, which
// lets the handler tell a field left out from one to set.
AppResult<UpdateArgs> update_args(const CliCommand::Update& c) {
  UpdateArgs args;
  KELP_ASSIGN_OR_RETURN(args.priority, parse_optional<Priority>(c.priority, parse_priority));
  KELP_ASSIGN_OR_RETURN(args.effort, parse_optional<Effort>(c.effort, parse_effort));
  args.status = c.status;
  args.title = c.title;
  args.description = c.desc;
  return args;
}

AppResult<void> dispatch_command(const Cli& cli) {
  if (cli.project) {
    // KO_PROJECT that is not UTF-8 counts as unset, so such a name would
    // silently give way to the directory's binding.
    if (!kelp::is_valid_utf8(*cli.project)) {
      // The bytes go into the message raw; format_error_report escapes them when the error is
      // printed, a byte 0xff as \xff.
      return AppError("invalid project name '" + *cli.project + "'");
    }
    // The final 1 overwrites a value inherited from the environment, so the option wins over it.
    // If setting fails, going on could work on a different project than the one named, hence the
    // abort.
    if (setenv("KO_PROJECT", cli.project->c_str(), 1) != 0) {
      std::fputs("cannot set KO_PROJECT\n", stderr);
      std::abort();
    }
  }
  // Returns before env exists, so the flush at the end does not apply to this command.
  if (const auto* skill = std::get_if<CliCommand::Skill>(&cli.command.value)) {
    return cmd_skill(skill->dir);
  }
  CommandEnv env = process_env();
  // Wrapped in a lambda so that each early return inside it, a failed directory lookup included,
  // still passes through the flush below.
  AppResult<void> result = [&]() -> AppResult<void> {
    if (const auto* project = std::get_if<CliCommand::Project>(&cli.command.value)) {
      return cmd_project(*project, cli.json, store_project_ops(), env);
    }
    std::error_code ec;
    // The error_code form reports a failed lookup, such as a deleted directory, as a value; a
    // filesystem_error thrown here would get past run_guarded, which catches only bad_alloc.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return os_error(ec).context("failed to read the current directory");
    return run_in_dir(cli, cwd, env);
  }();
  // Commands append only what is to be printed, also when they fail.
  flush_output(env);
  return result;
}

}  // namespace ko
