// sync_exchange: the body of `ko sync`. It opens the selected project (if
// any), meets the peer through a wormhole mailbox and runs the exchange of
// exchange.h.
//
//   no CODE    create a mailbox, show the code, wait for the peer:
//                standard error: "wormhole: run on the other machine:" / "" /
//                                "  ko sync <code>" / "" / "waiting for peer..."
//                with --json, standard output: {"code":"<code>"}
//   CODE       parse it ("invalid wormhole code" before any traffic), join its
//              mailbox, "wormhole: connecting..."
//   then       agree keys; "wormhole: connected, syncing..." (selected),
//              "... syncing all shared projects..." or "... bootstrapping from
//              peer..." (no selection, with or without local projects)
//
// With --json no "wormhole:" line is printed. The code is a secret: it is
// shown only in the announcement, never in an error.
#ifndef KO_SYNC_SYNC_EXCHANGE_H_
#define KO_SYNC_SYNC_EXCHANGE_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "src/command_env.h"
#include "src/error.h"
#include "wormhole/config.h"
#include "wormhole/runtime.h"

namespace ko {

inline constexpr const char* KO_SYNC_APP_ID = "ko.sync.v1";
inline constexpr int SYNC_CODE_WORDS = 2;
// How long the peer may stay silent once the keys are agreed: a peer that
// stops mid-exchange fails the sync after that, with nothing saved. The
// wait for the peer to join has no limit.
inline constexpr std::chrono::seconds kPeerSilenceLimit{300};

// App id, rendezvous URL (KO_SYNC_RENDEZVOUS_URL when set) and the
// application version {"v":1}.
wormhole::AppConfig wormhole_app_config();

// Runs the whole sync on the calling thread; the network work runs on
// `runtime`'s workers. Output is appended to `env` and written out (with
// flush_output) as soon as it is due, so the code shows while the command
// waits. Errors, outermost first: the store's; "failed to create wormhole
// mailbox", "invalid wormhole code", "failed to connect to wormhole
// mailbox", "wormhole key exchange failed" (over the client's message);
// those of the exchanges.
// `peer_silence`: see kPeerSilenceLimit (tests shorten it).
AppResult<void> sync_exchange(wormhole::Runtime& runtime, const std::filesystem::path& cwd,
                              const std::optional<std::string>& code, bool json, CommandEnv& env,
                              std::chrono::seconds peer_silence = kPeerSilenceLimit);

}  // namespace ko

#endif  // KO_SYNC_SYNC_EXCHANGE_H_
