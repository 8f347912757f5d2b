// The sync exchanges, run once both sides hold a channel with agreed keys.
// Each side sends before it receives at every stage, so neither waits for
// the other to speak first:
//
//   stage 1  handshake (handshake.h)        -> peer, peer's <-
//   stage 2  one update per project and direction, in an order both sides
//            derive from the two handshakes alone
//
// but for a side that bootstraps a project: it receives the full update,
// saves the new project and only then sends its empty message, which so
// tells the peer that the bootstrap is done (a failure sends the abort
// notice instead). The peer sent first, so nobody waits on a silent side.
//
// What runs is decided by the pair of handshakes:
//
//   this side \ peer     Sync                 Bootstrap (older)   SyncAll
//   Sync (selected)      ids must match       export from its vv  export from its entry
//                                                                 for our id, or all
//   SyncAll (none)       sync our project of  refused             every project both
//                        that id, else fetch                      hold, by project id
//                        the peer's (bootstrap)
//
// Before anything of a project is sent or imported, a peer that holds
// changes under this device's own peer id past what the device issued in it
// (another copy of the data directory issued them: device_history.h) fails
// the sync, and the peer gets the abort notice.
//
// Projects are matched by project id, never by name alone: a shared id under
// two names is synced with a warning. A name from the peer is validated
// before it can build a path. A side that fails after sending its handshake
// sends the peer the abort notice of channel.h and closes. The peer's update
// is imported into the local project and then saved, byte for byte, as a
// new change file; reports are printed only after every exchange succeeded.
#ifndef KO_SYNC_EXCHANGE_H_
#define KO_SYNC_EXCHANGE_H_

#include <filesystem>
#include <span>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_store.h"
#include "src/error.h"
#include "src/sync/channel.h"
#include "src/sync/handshake.h"
#include "src/sync/report.h"

namespace ko {

// One entry per initialized project of `data_dir`, in name order, with its
// id and op-log version. Errors: the store's, unchanged (one project that
// cannot be opened stops the whole sync).
AppResult<std::vector<ProjectEntry>> collect_project_entries(const std::filesystem::path& data_dir);

// Imports a peer's update into `store` and saves exactly `bytes` as a new
// change file; false for an empty message (nothing imported, nothing
// written). Errors: the store's ("failed to import delta", a refused change
// of identity or schema version, write errors); no file is written then.
AppResult<bool> import_peer_delta(ProjectStore& store, std::span<const uint8_t> bytes);

// This side has `store` selected: sends Sync, answers the peer's handshake,
// swaps one update each way, closes, imports and reports.
AppResult<void> sync_selected_project(SyncChannel& channel, ProjectStore& store, bool json,
                                      CommandEnv& env);

// No project is selected here; `entries` are this side's projects
// (collect_project_entries). Sends SyncAll; then bootstraps or syncs the
// peer's selected project, or syncs every shared project, and reports.
AppResult<void> sync_without_selection(SyncChannel& channel, const std::filesystem::path& data_dir,
                                       const std::filesystem::path& cwd,
                                       const std::vector<ProjectEntry>& entries, bool json,
                                       CommandEnv& env);

}  // namespace ko

#endif  // KO_SYNC_EXCHANGE_H_
