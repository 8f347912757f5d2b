// dispatch_command: the one place where a parsed command line becomes
// work. It applies the global --project option, converts the priority and
// effort texts, routes the command to its handler and returns the
// handler's result unchanged. Every command has its handler under src/cmd/.
//
// What each handler is given: the current directory (all but project and
// skill, which find what they need themselves) and the --json flag (all
// but stats, tidy, export, import and skill, on which it has no effect).
// Commands that change the project open it with its write lock held until
// their change files are written.
#ifndef KO_MAIN_DISPATCH_H_
#define KO_MAIN_DISPATCH_H_

#include "src/cli/cli.h"
#include "src/cmd/create.h"
#include "src/cmd/list.h"
#include "src/cmd/update.h"
#include "src/error.h"

namespace ko {

// The typed arguments of create, list and update. Priority is converted
// before effort, so with both texts wrong only "invalid priority '{}'" is
// reported; then "invalid effort '{}'". Exact, case-sensitive words.
AppResult<CreateArgs> create_args(const CliCommand::Create& c);
AppResult<ListArgs> list_args(const CliCommand::List& c);
AppResult<UpdateArgs> update_args(const CliCommand::Update& c);

// Runs `cli`'s command. With --project given, KO_PROJECT is set to its
// text first, for the rest of the process, so that every project lookup
// reads that one variable; a --project text that is not UTF-8 is refused
// first with "invalid project name '{}'". Errors: "failed to read the
// current directory" (before any handler runs), the conversions' above,
// and every handler's unchanged.
AppResult<void> dispatch_command(const Cli& cli);

}  // namespace ko

#endif  // KO_MAIN_DISPATCH_H_
