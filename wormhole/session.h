// Session: one side's conversation with the rendezvous server and, through
// its mailbox, with the peer. Messages on the server connection are JSON
// objects with a "type"; every one we send carries a random "id":
//
//   we send                          the server answers
//   bind {appid, side}               (welcome {welcome: {motd?, error?}} comes unasked on connect)
//   list                             nameplates {nameplates: [{id}]}
//   allocate                         allocated {nameplate}
//   claim {nameplate}                claimed {mailbox}
//   open {mailbox}                   message {side, phase, body} for every message, ours included
//   add {phase, body}                (a message to both sides)
//   release {nameplate}              released
//   close {mailbox, mood}            closed
//   anything it refuses              error {error, orig}
//
// "ack" answers every message and is ignored, as are types we do not know.
// Bodies are hex. Phases in the mailbox: "pake" (plain JSON {"pake_v1": hex of
// the SPAKE2 message}), then sealed ones: "version" (JSON {"app_versions":
// <app version>}) and "0", "1", ... the application's messages in order.
// Our own messages come back to us and are skipped; a phase seen twice is
// taken once. The nameplate is released as soon as the peer's first message
// arrives, as the reference client does, so the code cannot be used again.
//
// All calls block the calling thread; the server connection runs on the
// Runtime. An error from the server or the connection sticks: every later
// call returns it.
#ifndef WORMHOLE_SESSION_H_
#define WORMHOLE_SESSION_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wormhole/code.h"
#include "wormhole/config.h"
#include "wormhole/error.h"
#include "wormhole/hex.h"
#include "wormhole/runtime.h"
#include "wormhole/server_connection.h"
#include "wormhole/spake2.h"

namespace wormhole {

// Parses one text message of the server. A top-level "body" string is cut
// out before parsing (bodies can be megabytes of hex) and handed back in
// `body`, the parsed message holding "" in its place. A discarded value when
// the text is not JSON.
nlohmann::json parse_server_message(std::string& text, std::optional<std::string>& body);

class Session {
 public:
  // Connects, binds with a fresh random side, and waits for the welcome; an
  // error in the welcome fails the call.
  static Result<std::unique_ptr<Session>> connect(Runtime& runtime, const AppConfig& config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Asks the server for a free nameplate.
  Result<std::string> allocate();
  // Whether the server lists `nameplate` among the ones in use.
  Result<bool> is_listed(const std::string& nameplate);
  // Claims the code's nameplate, opens its mailbox and posts our key message.
  Result<void> claim_and_open(const Code& code);
  // Waits for the peer's key message, derives the key, exchanges versions and
  // so confirms that both sides hold the same key (kWrongCode when not).
  Result<void> agree_key();

  // Seals and posts the next numbered phase. Requires agree_key().
  Result<void> send(std::span<const uint8_t> plaintext);
  // The peer's next numbered phase, opened. Requires agree_key(). Fails with
  // kTimeout when the peer timeout passes first.
  Result<Bytes> receive();
  // Replaces the config's peer timeout for every later wait for the peer.
  void set_peer_timeout(std::chrono::milliseconds timeout) { config_.peer_timeout = timeout; }

  // Releases the nameplate, closes the mailbox with `mood` and ends the
  // server connection. Fails when the server does not confirm.
  Result<void> close(std::string_view mood);
  // Ends the server connection without any goodbye.
  void drop();

  const nlohmann::json& peer_app_version() const { return peer_app_version_; }
  bool closed() const { return done_; }

 private:
  Session(const AppConfig& config, ServerConnection conn, std::string side);

  void send_message(nlohmann::json msg);
  void post_phase(const std::string& phase, std::span<const uint8_t> body);
  Clock::time_point server_deadline() const;
  Clock::time_point peer_deadline() const;
  // Handles server messages until `ready()` holds, an error sticks, or the deadline.
  Result<void> wait_until(const std::function<bool()>& ready, Clock::time_point deadline);
  // `cut_body`: the text of "body" when it was cut out before parsing.
  Result<void> handle(const nlohmann::json& msg, std::optional<std::string> cut_body);
  std::optional<Bytes> take_phase(const std::string& phase);
  void release_nameplate();

  AppConfig config_;
  ServerConnection conn_;
  std::string side_;       // our random id in the mailbox
  std::string peer_side_;  // learnt from the peer's first message
  std::optional<Error> failure_;
  bool done_ = false;  // closed or dropped

  bool welcomed_ = false;
  std::optional<std::string> allocated_;
  std::optional<std::vector<std::string>> nameplates_;
  std::optional<std::string> mailbox_;
  std::string nameplate_;
  bool release_sent_ = false;
  bool released_ = false;
  bool mailbox_closed_ = false;

  std::unique_ptr<Spake2Symmetric> spake_;
  std::optional<SessionKey> key_;
  std::map<std::string, Bytes> peer_phases_;  // received, not yet taken
  std::set<std::string> seen_phases_;
  uint64_t next_send_phase_ = 0;
  uint64_t next_receive_phase_ = 0;
  nlohmann::json peer_app_version_ = nlohmann::json::object();
};

}  // namespace wormhole

#endif  // WORMHOLE_SESSION_H_
