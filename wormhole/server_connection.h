// ServerConnection: one WebSocket connection to the rendezvous server, run on
// the Runtime's workers. Text messages are read continuously into an inbox and
// written from an outbox in order; the calling thread sends without waiting
// and blocks only to take the next received message.
#ifndef WORMHOLE_SERVER_CONNECTION_H_
#define WORMHOLE_SERVER_CONNECTION_H_

#include <chrono>
#include <memory>
#include <string>

#include "wormhole/error.h"
#include "wormhole/runtime.h"
#include "wormhole/ws_url.h"

namespace wormhole {

using Clock = std::chrono::steady_clock;

// Largest message taken from the server: a 128 MiB body as hex plus framing.
inline constexpr size_t kMaxServerMessage = size_t{256} << 20;

class ServerConnection {
 public:
  // Resolves, connects and runs the WebSocket handshake, all within `timeout`.
  // Fails with kConnection (or kTimeout). `runtime` must outlive the connection.
  static Result<ServerConnection> open(Runtime& runtime, const WsUrl& url,
                                       std::chrono::milliseconds timeout);

  // Drops the connection without a closing handshake.
  ~ServerConnection();
  ServerConnection(ServerConnection&&) noexcept;
  ServerConnection& operator=(ServerConnection&&) noexcept;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Queues one text message. A write failure shows at the next receive().
  void send(std::string text);

  // The next message from the server, waiting until `deadline`
  // (Clock::time_point::max() waits without limit). Messages that arrived
  // before the connection broke are still handed out first. Fails with
  // kTimeout at the deadline, kConnection once the connection is gone.
  Result<std::string> receive(Clock::time_point deadline);

  // Flushes the outbox, runs the closing handshake and waits for the socket
  // to end, at most `timeout`; then the socket is closed in any case.
  void close(std::chrono::milliseconds timeout);

  // Closes the socket at once; pending reads and writes end.
  void abort();

 private:
  struct State;
  explicit ServerConnection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace wormhole

#endif  // WORMHOLE_SERVER_CONNECTION_H_
