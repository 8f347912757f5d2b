/*
 * Writes a built-in Markdown text to SKILL.md in a directory chosen from the argument or the
 * environment. cmd_skill supplies the process environment and the error palette to run_skill,
 * which gets the base directory from resolve_skills_dir, creates the folder, writes the bytes and
 * only then appends the info line. The environment lookup and the message buffer are parameters,
 * so run_skill can be driven with made-up variables and its message read back as a string. The
 * first error ends the run and is returned as an AppResult.
 */
#include "src/cmd/skill.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kelp/base/utf8.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"

namespace ko {

namespace {

// The raw string needs its md delimiter: the shell examples contain a closing parenthesis followed
// by a double quote, which would end a raw string that has no delimiter. The three dashes must
// follow the opening parenthesis directly, because front matter has to start on the first line of
// the file. The name given there equals the folder name in run_skill, so change the two together.
// Backslashes, dollar signs and line breaks reach the file exactly as typed. The view's length is
// found from the terminating null, so the text must not contain a null character.
constexpr std::string_view kSkill = R"md(---
name: managing-tasks-with-ko
description: Manages tasks with the ko CLI. Use when tracking work items, creating todos, managing task dependencies, or when the user mentions ko, tasks, or todos in a project using ko. When the project obviously uses something else, or the user doesn't mention ko explicitly, do not read.
---

Always keep the single quotes around the 'EOF' delimiter of the here-documents below: a quoted delimiter stops the shell from interpolating `$VARIABLES`, backticks and backslashes, which would otherwise mangle the Markdown of task descriptions and log messages.

## Projects and initialisation

ko keeps its data centrally, under `~/.local/share/ko`, never inside the working directory. Each project is one named kelp CRDT document: a base snapshot plus one small change file per mutation. Directories are bound to projects; ko finds the project of the current directory by the longest prefix match of its canonical path against the bound directories, so subdirectories of a bound directory use the same project. `--project NAME` or the `KO_PROJECT` environment variable override the binding for one command.

When the same project lives on several machines, initialise it once, on the first machine, and let every other machine bootstrap from it with `ko sync`. Never run `ko project init` for the same project on a second machine: the two would be different documents with different identities and could not be synced. The bootstrap runs in a directory that is not bound to any project; it creates the project under the first machine's name but binds no directory, so afterwards run `ko project bind NAME` in the directory to work in (`ko project list` shows the name).

```bash
# Create a project and bind the current directory to it
ko project init myapp

# Bind the current directory to an existing project
ko project bind myapp

# List the known projects
ko project list

# First machine, in the project's directory: print a code for the peer
ko sync

# Second machine, in a directory bound to no project: fetch the project
# (this binds no directory)
ko sync 7-crossword-mango

# Second machine, in the directory to work in: bind it to the fetched project
ko project bind myapp

# One command against another project
ko --project otherapp list

# The same through the environment
KO_PROJECT=otherapp ko ready
```

## General reference

These commands are used less often than the ones in the later sections. Task ids are 26-character ULIDs; every command that takes a task accepts a shortened reference such as `ko-4X7KQ2M` or any unambiguous suffix of the id, with or without the `ko-` prefix. Deletion is a soft delete: `rm` sets `deleted_at` and closes the task. Deleted tasks are hidden from list, ready and next, but show still displays them and export includes them.

```bash
# Delete one or several tasks
ko rm ko-4X7KQ2M
ko rm ko-4X7KQ2M ko-9PZ3RTA

# Delete a task with its whole subtree; --force skips the warning about
# dependents that become unblocked
ko rm --recursive ko-4X7KQ2M
ko rm --force ko-9PZ3RTA

# List tasks, optionally filtered
ko list
ko list --status in_progress
ko list --priority high --effort low
ko list --label backend

# Labels
ko label add ko-4X7KQ2M backend
ko label rm ko-4X7KQ2M backend
ko label list ko-4X7KQ2M
ko label list-all

# Everything about one task, its logs included
ko show ko-4X7KQ2M

# Open tasks without open blockers
ko ready

# Search titles and descriptions
ko search "login timeout"
```

## Creating tasks

`ko create TITLE` takes `--priority` and `--effort` (each `low`, `medium` (the default) or `high`), `--type` (for example bug, feature, chore), `--desc` for the description, `--parent` for a subtask and `--labels` as comma-separated text. Write titles and descriptions that stand on their own a year from now, for someone who has never seen the conversation: name the component, the symptom and the goal. Put the nuances in the description when the task is created, or add them later as logs.

```bash
ko create "Session cookie dropped after password reset" --type bug --priority high --effort medium --desc "$(cat <<'EOF'
After a password reset the user is logged out on the next request.

Steps to reproduce:
1. Log in, open Settings > Security, reset the password.
2. Click any link in the app.

Expected: the session survives the reset.
Actual: redirect to /login; the `sid` cookie is gone.

Code involved: `auth/session.rs` (rotate_session), `web/middleware/cookies.ts`.
EOF
)"

ko create "Support RFC 9457 problem details in API errors" --type feature --effort high --desc "$(cat <<'EOF'
Return `application/problem+json` bodies as described by RFC 9457
(type, title, status, detail, instance) for every 4xx and 5xx answer.
Keep the old `error` field for one release for existing clients.
EOF
)"

ko create "Flaky test: upload resumes after network drop" --type chore --priority low --labels ci,flaky,uploads --desc "$(cat <<'EOF'
`tests/upload_resume_test` fails about one run in twenty on CI, never locally.
It waits a fixed 200 ms for the reconnect; the CI machines are slower.
EOF
)"

# A subtask
ko create "Add problem details to the auth endpoints" --parent ko-7QW2M4K
```

## Dependencies

Dependencies are central to ko: use them liberally. A task blocked by an open task does not show in `ko next` or `ko ready`, so recording what waits on what keeps the recommendations honest. Blocker links also reveal which tasks can run in parallel: tasks with no open blockers between them are independent. Work on them in parallel through subagents only after explicitly asking the user. When tasks are not scoped well enough to tell what blocks what, offer to interview the user about them.

```bash
# The child waits for the blocker to close
ko dep add ko-CHILD01 ko-BLOCKER

# Remove a dependency
ko dep rm ko-CHILD01 ko-BLOCKER

# The children of a task
ko dep tree ko-7QW2M4K
```

## Updating tasks

Set a task to `in_progress` as soon as work on it evidently begins, before the first edit, so that others (and `ko next`) know it is taken. Close tasks when they are done; reopen one only when the user explicitly asks for it.

```bash
ko update ko-4X7KQ2M --status in_progress
ko update ko-4X7KQ2M --priority high --effort low
ko update ko-4X7KQ2M --title "Keep the session across password resets" --desc "Rotate the session id instead of dropping it."

# Close one or several tasks
ko done ko-4X7KQ2M
ko done ko-4X7KQ2M ko-9PZ3RTA

# Only on explicit request
ko reopen ko-4X7KQ2M
```

## Logging and looking for work

`log`, `show` and `next` are the commands used most. Logs are the scratchpad for whoever continues the task, maybe you after the context is gone: record discoveries, deviations from the plan, decisions and the user's preferences. Write the why more than the what; the diff already shows the what.

`ko next` ranks the startable tasks by how much finishing each one would unblock, weighted by priority and effort. Impact mode is the default; use effort mode (`--mode effort`, which favours quick wins) and the verbose scoring breakdown only when the user asks for them.

```bash
ko log ko-4X7KQ2M "Root cause: rotate_session deletes the old row before the new cookie is set."
ko log ko-4X7KQ2M "Chose to rotate in one transaction instead of adding a grace period; simpler to test."
ko log ko-4X7KQ2M "User prefers no new dependencies; kept the hand-written cookie parser."
ko log ko-4X7KQ2M "Deviation: the middleware also strips cookies on 304 answers; fixed there too."
ko log ko-4X7KQ2M "Discovered: mobile clients cache the sid for 5 minutes; see ko-9PZ3RTA."
ko log ko-4X7KQ2M "Test added: tests/auth/reset_keeps_session; fails before the fix, passes after."
ko log ko-4X7KQ2M "Open question for the user: should other devices be logged out on reset?"
ko log ko-4X7KQ2M "Blocked on review of the migration; continue with the docs meanwhile."

# What should I work on next?
ko next
ko next --mode effort
ko next --verbose
ko next --limit 3
ko next --mode effort --verbose
```

Remember: set the status to `in_progress` before starting a task, and attach high-signal, low-noise logs to it frequently while you work.
)md";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run of the program and the
// caller has nothing to free.
std::string_view skill_markdown() { return kSkill; }

// The first source that yields a value wins, and later ones are not even asked: with `dir` given
// the environment is never read, and HOME is looked up only when XDG_CONFIG_HOME is unset or
// rejected. The result is only a path; whether it exists is left to run_skill, which creates it.
AppResult<std::filesystem::path> resolve_skills_dir(const std::optional<std::string>& dir,
                                                    const GetEnvFn& getenv) {
  if (dir) return std::filesystem::path(*dir);
  // Folds "unset" and "not valid UTF-8" into one empty optional, so a malformed XDG_CONFIG_HOME
  // falls through to HOME instead of stopping the command. `dir` does not pass through this check.
  auto valid = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> v = getenv(name);
    if (v && !kelp::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  // The joined parts must stay relative, since the path operator drops its left side when the
  // right side is absolute. For example, XDG_CONFIG_HOME=/home/u/cfg gives
  // /home/u/cfg/agents/skills, while HOME=/home/u alone gives /home/u/.config/agents/skills.
  if (auto xdg = valid("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg) / "agents/skills";
  if (auto home = valid("HOME")) return std::filesystem::path(*home) / ".config/agents/skills";
  return AppError("neither $XDG_CONFIG_HOME nor $HOME is set");
}

// The steps run in a fixed order: resolve, create the folder, open, write, close, report. Each
// failure returns before the info line is built, so `err` is touched only after the file has been
// closed successfully. Text already in `err` is kept, because the line is appended.
AppResult<void> run_skill(const std::optional<std::string>& dir, const GetEnvFn& getenv,
                          const Palette& err_palette, std::string& err) {
  auto skills = resolve_skills_dir(dir, getenv);
  if (!skills.ok()) return std::move(skills).error();
  std::filesystem::path folder = *skills / "managing-tasks-with-ko";
  KELP_TRY(create_dir_all(folder));
  std::filesystem::path file = folder / "SKILL.md";
  // Takes the error number as an argument, so errno is read before the message is put together;
  // the string allocations in here could otherwise change it.
  auto failed = [&](int e) {
    return os_error(e).context("failed to write '" + file.string() + "'");
  };
  // Mode "w" creates a missing file and cuts an existing one to length zero, so no tail of a
  // longer earlier text remains. The "b" keeps line feeds unconverted where the platform makes a
  // difference.
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return failed(errno);
  std::string_view text = skill_markdown();
  // With an element size of 1, fwrite returns the number of bytes accepted, so anything below the
  // text's size is a failed write.
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved at once because fclose may overwrite errno. The value means something only when the
  // write fell short; after a full write it is not used unless fclose replaces it below.
  int write_errno = errno;
  // fclose stands first in the condition so that the stream is closed even after a failed write.
  // It also flushes buffered bytes, so a full disk may show up only here. When both calls fail,
  // the earlier error from the write is the one reported.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) return failed(write_errno);
  err += err_palette.blue;
  err += "info:";
  err += err_palette.reset;
  err += " wrote ";
  err += file.string();
  err += '\n';
  return {};
}

// Collects the message in a local string and prints it after run_skill succeeds; on an error the
// macro returns first, and reporting is left to the caller.
AppResult<void> cmd_skill(const std::optional<std::string>& dir) {
  std::string err;
  // Copies the value into a string, since the pointer from std::getenv may stop being valid when
  // the environment is changed later. A null pointer becomes an empty optional, which keeps
  // "unset" apart from "set to an empty text".
  auto getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  KELP_TRY(run_skill(dir, getenv, stderr_palette(), err));
  std::fputs(err.c_str(), stderr);
  return {};
}

}  // namespace ko
