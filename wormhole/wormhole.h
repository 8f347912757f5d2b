// The Magic Wormhole client: two programs that share a short one-time code
// meet through a rendezvous server, agree a key with SPAKE2 and exchange
// end-to-end encrypted messages through the server's mailbox.
//
//   creating side                          joining side
//   create_mailbox -> code (show it)       parse_code(typed text)
//                                          connect_to_mailbox(code, allocate = false)
//   key_exchange (waits for the peer)      key_exchange
//   send_* / receive_* ...                 send_* / receive_* ...
//   close                                  close
//
// Every call blocks the calling thread until it is done; the network work runs
// on the Runtime's workers, which must outlive every connection. Failures are
// Error values; nothing throws. Messages in one direction arrive in the order
// sent, and either side may send before the other receives. The code is a
// secret: this library never logs or prints it, nor any key.
#ifndef WORMHOLE_WORMHOLE_H_
#define WORMHOLE_WORMHOLE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "wormhole/code.h"
#include "wormhole/config.h"
#include "wormhole/error.h"
#include "wormhole/hex.h"
#include "wormhole/runtime.h"

namespace wormhole {

class Session;
class Wormhole;

// A mailbox connection: the nameplate is claimed, the mailbox open and our key
// message posted; the keys are not agreed yet. Dropping it drops the server
// connection without releasing anything (the server cleans up later).
class MailboxConnection {
 public:
  MailboxConnection(MailboxConnection&&) noexcept;
  MailboxConnection& operator=(MailboxConnection&&) noexcept;
  ~MailboxConnection();

  const Code& code() const { return code_; }

 private:
  friend Result<struct CreatedMailbox> create_mailbox(Runtime&, const AppConfig&, int);
  friend Result<MailboxConnection> connect_to_mailbox(Runtime&, const AppConfig&, const Code&,
                                                      bool);
  friend Result<Wormhole> key_exchange(MailboxConnection&&);
  MailboxConnection(std::unique_ptr<Session> session, Code code);
  std::unique_ptr<Session> session_;
  Code code_;
};

struct CreatedMailbox {
  MailboxConnection mailbox;
  Code code;  // nameplate from the server, `word_count` PGP words
};

// Connects, allocates and claims a fresh nameplate, and makes the code.
// Requires word_count >= 1.
Result<CreatedMailbox> create_mailbox(Runtime& runtime, const AppConfig& config, int word_count);

// Connects to the mailbox of `code`. With allocate = false the server's list
// of nameplates is read first and an unlisted nameplate fails with
// kUnknownNameplate after the server connection is closed, so joining never
// creates a nameplate; allocate = true claims the nameplate in any case.
Result<MailboxConnection> connect_to_mailbox(Runtime& runtime, const AppConfig& config,
                                             const Code& code, bool allocate);

// A wormhole whose keys both sides agree on.
class Wormhole {
 public:
  Wormhole(Wormhole&&) noexcept;
  Wormhole& operator=(Wormhole&&) noexcept;
  // Drops without closing when close() was not called.
  ~Wormhole();

  // Sends `bytes` (may be empty) as the next message, delivered whole. A
  // message is at most about 100 MiB: the server connection refuses larger.
  Result<void> send_bytes(std::span<const uint8_t> bytes);
  // The peer's next message, whole.
  Result<Bytes> receive_bytes();

  // Sends `value` as compact JSON text, in the order its members are held.
  Result<void> send_json(const nlohmann::ordered_json& value);
  // The peer's next message parsed as JSON (member order kept). A message that
  // is not JSON fails with kParse, unlike a failure to receive it.
  Result<nlohmann::ordered_json> receive_json();

  // What the peer sent as its application version.
  const nlohmann::json& peer_app_version() const;

  // Longest wait for each later message of the peer (receive_bytes,
  // receive_json), replacing the config's peer_timeout; zero waits without
  // limit. A wait that runs out fails with kTimeout.
  void set_peer_timeout(std::chrono::milliseconds timeout);

  // Releases the nameplate, closes the mailbox ("happy") and the connection.
  // Fails when the server does not confirm, or with kClosed the second time.
  Result<void> close();

 private:
  friend Result<Wormhole> key_exchange(MailboxConnection&&);
  explicit Wormhole(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

// Waits until the peer has joined and both sides agree on the key (no time
// limit unless the config's peer_timeout sets one). Fails with kWrongCode
// when the two codes differ, or with the connection's error.
Result<Wormhole> key_exchange(MailboxConnection&& mailbox);

}  // namespace wormhole

#endif  // WORMHOLE_WORMHOLE_H_
