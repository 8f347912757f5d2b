// KeyedAwareness: short-lived shared state under text keys. Any peer may set
// or delete any key; the latest write by timestamp wins (a deletion is a
// write, kept as a mark until it expires); a key nobody refreshes for
// `timeout` ms expires. It never enters a document's history: it produces
// and takes byte messages (the keyed message of awareness_records.h) that
// the caller carries between peers.
//
// A handle: copies reach the same store. Any thread may call anything; the
// map is guarded by one mutex, and subscribers are told after it is
// released, so a callback may call back into the store.
#ifndef KELP_AWARENESS_KEYED_AWARENESS_H_
#define KELP_AWARENESS_KEYED_AWARENESS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelp/awareness/awareness_clock.h"
#include "kelp/base/result.h"
#include "kelp/common/value.h"
#include "kelp/internal/utils/subscription/subscriber_set.h"
#include "kelp/internal/utils/subscription/subscription.h"

namespace kelp {

// What caused an event: Local (set, delete), Import (apply_remote) or
// Timeout (drop_expired).
enum class KeyedAwarenessCause : uint8_t { Local = 0, Import = 1, Timeout = 2 };

// One change of the store. The lists are shared: every callback of one
// emission sees the same ones.
struct KeyedAwarenessEvent {
  using Keys = std::shared_ptr<const std::vector<std::string>>;
  Keys added;    // keys that had no entry and now hold a value
  Keys updated;  // keys that had an entry (value or mark) and now hold a value
  Keys removed;  // keys that now hold a mark after an entry, or expired holding a value
  KeyedAwarenessCause by = KeyedAwarenessCause::Local;
};

class KeyedAwareness {
 public:
  using LocalUpdateCallback = std::function<bool(const std::vector<uint8_t>&)>;
  using EventCallback = std::function<bool(const KeyedAwarenessEvent&)>;

  // An empty store; `clock` defaults to the system clock.
  explicit KeyedAwareness(int64_t timeout, AwarenessClock clock = {});

  int64_t timeout() const;

  // Stores {value, now} under `key`; no value is a deletion mark. Then
  // hands the key's message to the local-update subscribers and an event
  // to the others (none for a mark where there was no entry).
  void set(std::string_view key, std::optional<KelpValue> value) const;
  void delete_(std::string_view key) const { set(key, std::nullopt); }

  // The value under `key`; none for no entry or a mark. Expiry not checked.
  std::optional<KelpValue> get(std::string_view key) const;
  // Every key that holds a value, in map order (keys_with_state); expiry
  // not checked.
  std::vector<std::string> keys() const;
  // Every key with its value; marks left out, expiry not checked.
  std::unordered_map<std::string, KelpValue> all_states() const;

  // A message of the key's record (a mark too) when it is live; an empty
  // byte string when it has expired; zero records (the byte 0) without it.
  std::vector<uint8_t> encode_key(std::string_view key) const;
  // A message of every live record, marks included, in map order.
  std::vector<uint8_t> encode_all() const;

  // Takes in a message. A record is skipped when it has expired by the
  // local clock or the key holds a write as late or later (the stored one
  // wins ties); a timestamp more than kAwarenessMaxSkew ahead of now is
  // taken as now plus that. Tells the event subscribers once, lists empty
  // or not. Bytes that do not decode change nothing, notify nobody and fail
  // with "Failed to decode data: " and the decoder's kind.
  Result<void, std::string> apply_remote(std::span<const uint8_t> bytes) const;

  // Removes every expired entry; one event listing the keys that held a
  // value, even when none did.
  void drop_expired() const;

  // Callbacks answer whether they stay subscribed; both are active at once.
  Subscription subscribe_local_updates(LocalUpdateCallback callback) const;
  Subscription subscribe(EventCallback callback) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace kelp

#endif  // KELP_AWARENESS_KEYED_AWARENESS_H_
