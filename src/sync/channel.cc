/*
 * Adapts a connected wormhole to the sync channel interface and turns a failure on one side into
 * an error on the other. abort wraps the reason in a one-key JSON object and sends it as an
 * ordinary message; the peer's receive_update recognises that object and fails with the reason.
 * Both are built on the virtual calls, so they work over any channel.
 */
#include "src/sync/channel.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/output/escape.h"
#include "wormhole/wormhole.h"

namespace ko {

namespace {

constexpr std::string_view kAbortKey = "sync_error";

class WormholeChannel final : public SyncChannel {
 public:
  WormholeChannel(wormhole::Wormhole w, std::chrono::seconds silence)
      : wormhole_(std::move(w)), silence_(silence) {
    // The wormhole enforces the wait; silence_ is kept to word the timeout error.
    wormhole_.set_peer_timeout(silence);
  }

  AppResult<void> send(std::span<const uint8_t> bytes) override {
    auto r = wormhole_.send_bytes(bytes);
    if (!r.ok()) return AppError(r.error().message);
    return {};
  }
  AppResult<std::vector<uint8_t>> receive() override {
    auto r = wormhole_.receive_bytes();
    if (!r.ok()) {
      if (r.error().kind == wormhole::ErrorKind::kTimeout) {
        return AppError("no message from the peer within " + std::to_string(silence_.count()) +
                        " seconds");
      }
      return AppError(r.error().message);
    }
    return std::move(*r);
  }
  AppResult<void> close() override {
    // Set before the wormhole closes, so a failed close still counts as closed and a later abort
    // sends nothing.
    closed_ = true;
    auto r = wormhole_.close();
    if (!r.ok()) return AppError(r.error().message);
    return {};
  }
  bool closed() const override { return closed_; }

 private:
  wormhole::Wormhole wormhole_;
  std::chrono::seconds silence_;  // longest wait for the peer's next message
  bool closed_ = false;
};

}  // namespace

std::vector<uint8_t> abort_notice(std::string_view reason) {
  nlohmann::json j = nlohmann::json::object();
  // Invalid UTF-8 would make the writer fail; the reason is for people only.
  j[std::string(kAbortKey)] = escape_control(reason);
  std::string text = j.dump();
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool read_abort_notice(std::span<const uint8_t> bytes, std::string* reason) {
  // An empty update is valid and no notice; the first-byte test spares other messages a JSON
  // parse.
  if (bytes.empty() || bytes[0] != '{') return false;
  // Without exceptions, malformed input gives a discarded value, which the is_object test rejects.
  auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.size() != 1) return false;
  auto it = j.find(kAbortKey);
  if (it == j.end() || !it->is_string()) return false;
  *reason = it->get<std::string>();
  return true;
}

AppResult<std::vector<uint8_t>> SyncChannel::receive_update() {
  auto r = receive();
  if (!r.ok()) return r;
  std::string reason;
  if (read_abort_notice(*r, &reason)) {
    // Escaped again here because the peer may not have escaped its reason.
    return AppError("peer stopped the sync: " + escape_control(reason));
  }
  return r;
}

void SyncChannel::abort(const AppError& error) {
  if (closed()) return;
  (void)send(abort_notice(error.message()));
  (void)close();
}

std::unique_ptr<SyncChannel> wormhole_channel(wormhole::Wormhole wormhole,
                                              std::chrono::seconds silence) {
  return std::make_unique<WormholeChannel>(std::move(wormhole), silence);
}

}  // namespace ko
