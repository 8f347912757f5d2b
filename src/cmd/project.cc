/*
 * Runs one project subcommand through a set of store callbacks and prints its outcome. cmd_project
 * reads the current directory, visits the command variant and calls the matching callback of
 * ProjectOps; store_project_ops fills those callbacks with the real store, and the dispatch itself
 * works with whatever set it is handed. In each branch the callback comes first and its error is
 * returned at once, so success is printed only after the store has done the work. Plain text for
 * init, unbind and delete goes to env.err, while bind, list and the JSON forms go to env.out.
 */
#include "src/cmd/project.h"

#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>

#include "kelp/base/utf8.h"
#include "src/db/bindings.h"
#include "src/db/data_dir.h"
#include "src/db/fs_error.h"
#include "src/db/project_store.h"
#include "src/output/text_out.h"

namespace ko {

namespace {

// Leaves the line open: the caller appends the rest of the sentence and the newline. It uses the
// palette of standard error because that is where the text goes.
void append_info(CommandEnv& env, std::string_view text) {
  const Palette& p = *env.err_palette;
  env.err += p.blue;
  env.err += "info:";
  env.err += p.reset;
  env.err += ' ';
  env.err += text;
}

// A POSIX path may hold bytes that are not UTF-8, but JSON text must be UTF-8, so such a path
// becomes an error here instead of reaching the JSON writer.
AppResult<std::string> path_text(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!kelp::is_valid_utf8(s)) return AppError("path contains invalid UTF-8 characters");
  return s;
}

// The bound object of init and bind.
AppResult<void> append_bound_json(const std::filesystem::path& cwd, std::string_view name,
                                  std::string& out) {
  // Checked before anything is appended, so a failure leaves `out` as it was. The operation itself
  // has already run by then and is not undone.
  auto path = path_text(cwd);
  if (!path.ok()) return std::move(path).error();
  append_json_line(out, {{"bound_path", *path}, {"project", name}, {"success", true}});
  return {};
}

}  // namespace

ProjectOps store_project_ops() {
  ProjectOps ops;
  ops.current_dir = []() -> AppResult<std::filesystem::path> {
    // The error_code overload reports a failure, such as a removed working directory, in `ec`
    // instead of throwing.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return os_error(ec).context("failed to read the current directory");
    return cwd;
  };
  ops.init = [](const std::filesystem::path& cwd, std::string_view name) -> AppResult<void> {
    // Only success or failure passes through the callback type, so the value held by the result is
    // dropped here.
    auto project = init_project_and_bind(cwd, name);
    if (!project.ok()) return std::move(project).error();
    return {};
  };
  ops.bind = [](const std::filesystem::path& cwd, std::string_view name) {
    return bind_project(cwd, name);
  };
  ops.unbind = [](const std::filesystem::path& cwd) -> AppResult<void> {
    auto key = unbind_directory(cwd);
    if (!key.ok()) return std::move(key).error();
    return {};
  };
  ops.remove = [](std::string_view name) { return delete_project(name); };
  ops.list = []() -> AppResult<std::vector<std::string>> {
    // Looked up on each call, not when the operations are built, so a failure to find the data
    // directory is an error of list alone.
    auto root = data_dir();
    if (!root.ok()) return std::move(root).error();
    return list_projects(*root);
  };
  return ops;
}

AppResult<void> cmd_project(const ProjectCommand& command, bool json, const ProjectOps& ops,
                            CommandEnv& env) {
  // Read for delete and list too, although they do not use it, so those also fail when it cannot
  // be read.
  auto cwd_result = ops.current_dir();
  if (!cwd_result.ok()) return std::move(cwd_result).error();
  const std::filesystem::path& cwd = *cwd_result;
  // The lambda names its return type because its branches return errors, `{}` and the result of
  // append_bound_json, which must agree on one type. The last branch takes whatever alternative
  // the tests above it did not, so a new subcommand needs its own test or it would run as list.
  return std::visit(
      [&](const auto& c) -> AppResult<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ProjectCommand::Init>) {
          KELP_TRY(ops.init(cwd, c.name));
          if (json) return append_bound_json(cwd, c.name, env.out);
          append_info(env, "initialized project '");
          append_text(env.err, c.name);
          env.err += "'\n";
        } else if constexpr (std::is_same_v<C, ProjectCommand::Bind>) {
          KELP_TRY(ops.bind(cwd, c.name));
          if (json) return append_bound_json(cwd, c.name, env.out);
          const Palette& p = *env.out_palette;
          env.out += p.green;
          env.out += "bound";
          env.out += p.reset;
          env.out += ' ';
          // The text form takes the native path without path_text, so the UTF-8 check applies only
          // with `json`.
          append_text(env.out, cwd.native());
          env.out += " -> ";
          append_text(env.out, c.name);
          env.out += '\n';
        } else if constexpr (std::is_same_v<C, ProjectCommand::Unbind>) {
          KELP_TRY(ops.unbind(cwd));
          if (json) {
            append_json_line(env.out, {{"success", true}});
            return {};
          }
          append_info(env, "unbound ");
          append_text(env.err, cwd.native());
          env.err += '\n';
        } else if constexpr (std::is_same_v<C, ProjectCommand::Delete>) {
          KELP_TRY(ops.remove(c.name));
          if (json) {
            append_json_line(env.out, {{"project", c.name}, {"success", true}});
            return {};
          }
          append_info(env, "deleted project '");
          append_text(env.err, c.name);
          env.err += "'\n";
        } else {
          auto names = ops.list();
          if (!names.ok()) return std::move(names).error();
          if (json) {
            // The parentheses matter: with braces nlohmann can read the vector as the one element
            // of an initializer list and give [["a"]] instead of ["a"]. No names give "[]" here
            // and no output at all in the text form.
            append_json_line(env.out, nlohmann::json(*names));
            return {};
          }
          for (const std::string& name : *names) {
            append_text(env.out, name);
            env.out += '\n';
          }
        }
        return {};
      },
      command.value);
}

}  // namespace ko
