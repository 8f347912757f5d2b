/*
 * Opens the selected project for writing, announces the compaction, runs it and reports the count
 * it returns; a failure in either step returns at once.
 */
#include "src/cmd/tidy.h"

#include <cstdint>
#include <memory>
#include <string>

#include "src/db/project_store.h"

namespace ko {

AppResult<void> cmd_tidy(const std::filesystem::path& cwd, CommandEnv& env) {
  KELP_ASSIGN_OR_RETURN(std::unique_ptr<ProjectStore> project,
                        open_selected_project(cwd, ProjectOpenMode::Write));
  const Palette& p = *env.err_palette;
  env.err += std::string(p.blue) + "info:" + p.reset + " compacting deltas into snapshot...\n";
  flush_output(env);
  KELP_ASSIGN_OR_RETURN(uint64_t removed, project->compact());
  // Stays in `env.err` for the caller to write out, unlike the first line.
  env.err += std::string(p.blue) + "info:" + p.reset + " removed " + std::to_string(removed) +
             " delta file(s)\n";
  return {};
}

}  // namespace ko
