// `ko sync [CODE]`: makes this machine and a peer converge their projects
// over an end-to-end encrypted Magic Wormhole channel. Without CODE it opens
// a mailbox, shows the code the peer must type and waits; with CODE it joins
// that mailbox. The exchange itself lives in src/sync/.
#ifndef KO_CMD_SYNC_H_
#define KO_CMD_SYNC_H_

#include "src/cli/cli.h"
#include "src/command_env.h"
#include "src/error.h"

namespace ko {

// Runs the whole sync of the current directory's selected project, or of
// every project shared with the peer when none is selected. Unlike the
// other commands it writes `env`'s output as it goes (the code must be shown
// while the command waits for the peer), so `env` is empty on return.
AppResult<void> cmd_sync(const CliCommand::Sync& args, bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_SYNC_H_
