// `ko done ID...` (alias `close`): closes each task, in the order given.
// Every task changed in one run gets the same updated_at and its own change
// file. The first failure ends the run: tasks closed before it stay closed
// and nothing is printed.
//
// Output on standard output, after every task succeeded:
//   text:  {green}closed{reset} <short id>        one line per reference
//   JSON:  [{"id":<short id>,"status":"closed"},...]
#ifndef KO_CMD_DONE_H_
#define KO_CMD_DONE_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/error.h"
#include "src/output/palette.h"

namespace ko {

// Appends the result lines (or the JSON array) of a run that set the
// tasks `ids` to `status_word` ("closed"/"open"), printing `verb`.
void format_status_changes(const std::vector<std::string>& ids, std::string_view verb,
                           std::string_view status_word, bool json, const Palette& p,
                           std::string& out);

namespace status_change_detail {
// The run of done (`closing`) or reopen.
AppResult<void> run(const ProjectOpener& open, const std::vector<std::string>& references,
                    bool closing, bool json, CommandEnv& env);
}  // namespace status_change_detail

// Errors: those of opening and loading, of each reference, of the store.
AppResult<void> cmd_done(const ProjectOpener& open, const std::vector<std::string>& references,
                         bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_DONE_H_
