// SyncChannel: the ordered, whole-message byte pipe between two syncing
// sides (a connected wormhole in a real run, an in-memory pair in tests).
//
// The first message of each side is its handshake; every later one is an
// engine update for the peer, possibly empty (nothing to send). In place of
// any of them a side may send an abort notice:
//
//   {"sync_error":"<why this side stopped>"}
//
// An engine export always starts with the magic "kelp", so the notice can
// never be taken for one, nor for a handshake (no "mode"). A side that
// fails once the channel exists sends the notice before it goes away: its
// peer, which may be waiting for the next message, then fails at once
// instead of waiting forever. An older peer that does not know the notice
// fails to read or import it, which ends its wait too.
#ifndef KO_SYNC_CHANNEL_H_
#define KO_SYNC_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace wormhole {
class Wormhole;
}  // namespace wormhole

namespace ko {

class SyncChannel {
 public:
  virtual ~SyncChannel() = default;

  // Sends `bytes` (may be empty) as the next message. Errors: the
  // transport's message.
  virtual AppResult<void> send(std::span<const uint8_t> bytes) = 0;
  // The peer's next message, whole. Errors: the transport's message.
  virtual AppResult<std::vector<uint8_t>> receive() = 0;
  // Ends the channel in good order. Errors: the transport's message.
  virtual AppResult<void> close() = 0;
  // True once close() was called, whatever its outcome.
  virtual bool closed() const = 0;

  // The peer's next handshake or update: as receive(), but an abort notice
  // fails with "peer stopped the sync: {}" (the peer's reason, control
  // characters escaped).
  AppResult<std::vector<uint8_t>> receive_update();

  // Tells the peer that this side stops because of `error` (its outermost
  // message) and closes, ignoring every failure. Does nothing once closed.
  void abort(const AppError& error);
};

// The channel over a connected wormhole. A receive that waits longer than
// `silence` for the peer fails with "no message from the peer within {}
// seconds", so a peer that stops answering cannot hold this side forever.
std::unique_ptr<SyncChannel> wormhole_channel(wormhole::Wormhole wormhole,
                                              std::chrono::seconds silence);

// The abort notice for `reason`, and whether `bytes` are one (with the
// reason when they are).
std::vector<uint8_t> abort_notice(std::string_view reason);
bool read_abort_notice(std::span<const uint8_t> bytes, std::string* reason);

}  // namespace ko

#endif  // KO_SYNC_CHANNEL_H_
