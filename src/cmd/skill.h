// `ko skill [--dir DIR]`: writes the agent skill file that teaches an AI
// agent when and how to use ko:
//
//   <skills dir>/managing-tasks-with-ko/SKILL.md
//
// The skills directory is DIR when given, else $XDG_CONFIG_HOME joined with
// "agents/skills", else $HOME joined with ".config/agents/skills" (a value
// that is not valid UTF-8 counts as unset; an empty XDG_CONFIG_HOME counts
// as set). The file is replaced whole; the command needs no project.
// Standard error: "{blue}info:{reset} wrote <path as joined>".
#ifndef KO_CMD_SKILL_H_
#define KO_CMD_SKILL_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/error.h"
#include "src/output/palette.h"

namespace ko {

// The built-in text of SKILL.md.
std::string_view skill_markdown();

// The environment value of a name, or none when unset.
using GetEnvFn = std::function<std::optional<std::string>(const char*)>;

// The skills directory by the rules above. Error: "neither $XDG_CONFIG_HOME
// nor $HOME is set".
AppResult<std::filesystem::path> resolve_skills_dir(const std::optional<std::string>& dir,
                                                    const GetEnvFn& getenv);

// Writes the file and appends the info line to `err`. Errors: "failed to
// create directory '{}'", "failed to write '{}'" (SKILL.md), each over the
// platform error (the info line is then not written).
AppResult<void> run_skill(const std::optional<std::string>& dir, const GetEnvFn& getenv,
                          const Palette& err_palette, std::string& err);

// The handler: the process environment, standard error and its palette.
AppResult<void> cmd_skill(const std::optional<std::string>& dir);

}  // namespace ko

#endif  // KO_CMD_SKILL_H_
