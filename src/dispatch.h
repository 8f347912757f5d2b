// dispatch_command: the one place where a parsed command line becomes
// work. It applies the global --project option, then routes the command
// to its handler and returns the handler's result unchanged.
#ifndef KO_DISPATCH_H_
#define KO_DISPATCH_H_

#include "src/cli/cli.h"
#include "src/error.h"

namespace ko {

// Runs `cli`'s command. With --project given, KO_PROJECT is set to its
// text first, for the rest of the process, so that every project lookup
// reads that one variable. Commands whose handlers are not part of this
// build fail with "command '{words}' is not available in this build".
AppResult<void> dispatch_command(const Cli& cli);

}  // namespace ko

#endif  // KO_DISPATCH_H_
