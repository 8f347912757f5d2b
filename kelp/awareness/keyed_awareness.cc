/*
 * Keeps a map from key to a timestamped value or deletion mark, in an Inner shared by the copies
 * of a handle. A local write replaces the entry outright and then hands its encoded record to the
 * local-update subscribers, while a received message is decoded whole before the lock is taken and
 * merged record by record, the later timestamp winning. Changed keys are gathered in a Noted and
 * emitted once the mutex is free, because it is not recursive and a callback may need it. Encoding
 * fills a byte cache in each entry, and replacing the whole State empties it.
 */
#include "kelp/awareness/keyed_awareness.h"

#include <functional>
#include <mutex>
#include <utility>

#include "kelp/awareness/awareness_records.h"
#include "kelp/common/compact.h"
#include "kelp/common/hash.h"

namespace kelp {

namespace {

using LocalUpdateSubscribers = SubscriberSet<UnitKey, KeyedAwareness::LocalUpdateCallback, std::vector<uint8_t>>;
using EventSubscribers = SubscriberSet<UnitKey, KeyedAwareness::EventCallback, KeyedAwarenessEvent>;

// The event lists being gathered, in the order keys are noted.
struct Noted {
  std::vector<std::string> added, updated, removed;

  // Where a write of `key` (a value or a mark) over `had_entry` belongs.
  void note(std::string_view key, bool had_entry, bool has_value) {
    // The entry written over may itself be a mark: a value over a mark counts as updated, and a
    // mark over a mark is listed as removed again.
    if (has_value) {
      (had_entry ? updated : added).emplace_back(key);
    } else if (had_entry) {
      removed.emplace_back(key);
    }
  }
  bool empty() const { return added.empty() && updated.empty() && removed.empty(); }
  // Callable only on an rvalue because it moves the lists out and leaves the Noted spent.
  KeyedAwarenessEvent event(KeyedAwarenessCause by) && {
    auto share = [](std::vector<std::string>& v) {
      return std::make_shared<const std::vector<std::string>>(std::move(v));
    };
    return KeyedAwarenessEvent{share(added), share(updated), share(removed), by};
  }
};

}  // namespace

struct KeyedAwareness::Inner {
  // One key's entry.
  struct State {
    std::optional<KelpValue> state;  // none: a deletion mark
    int64_t timestamp = 0;           // ms since the epoch
    // The record's message bytes, written by the first encoding after the
    // entry changed (empty until then); guarded by mu like the entry.
    mutable std::vector<uint8_t> encoded = {};
  };

  LocalUpdateSubscribers local_update_subs;
  EventSubscribers event_subs;
  mutable std::mutex mu;
  // The transparent hash and equality let find() take a string_view without building a string.
  std::unordered_map<std::string, State, TextHash, std::equal_to<>> states;  // guarded by mu
  int64_t timeout;
  AwarenessClock clock;

  int64_t now() const { return clock ? clock() : awareness_now(); }

  // Appends the entry's record, written in place and its bytes kept from
  // there when none are kept.
  static void write_state(std::vector<uint8_t>& out, const std::string& key, const State& s) {
    // Empty can stand for "not kept" because a written record is never empty: it has at least a
    // key length, a tag and a timestamp byte.
    if (!s.encoded.empty()) {
      out.insert(out.end(), s.encoded.begin(), s.encoded.end());
      return;
    }
    // An offset rather than an iterator, since appending the record may reallocate `out`.
    size_t start = out.size();
    write_ephemeral_entry(out, key, s.state, s.timestamp);
    s.encoded.assign(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  }
};

KeyedAwareness::KeyedAwareness(int64_t timeout, AwarenessClock clock) : inner_(std::make_shared<Inner>()) {
  inner_->timeout = timeout;
  inner_->clock = std::move(clock);
}

int64_t KeyedAwareness::timeout() const { return inner_->timeout; }

void KeyedAwareness::set(std::string_view key, std::optional<KelpValue> value) const {
  bool has_value = value.has_value();
  bool had_entry = false;
  {
    // The clock may be a function the caller supplied, so it runs before the lock is taken.
    int64_t t = inner_->now();
    std::lock_guard<std::mutex> g(inner_->mu);
    auto [it, added] = inner_->states.try_emplace(std::string(key));
    had_entry = !added;
    // Assigning a whole State also clears the kept bytes; changing only the value would leave the
    // next encoding sending the old record. Unlike apply_remote, a local write does not compare
    // timestamps.
    it->second = Inner::State{std::move(value), t};
  }
  // encode_key takes the mutex itself, so it can run only after the block above has released it.
  // It looks the key up again, so the message carries what the entry holds by then.
  if (!inner_->local_update_subs.is_empty()) inner_->local_update_subs.emit(UnitKey{}, encode_key(key));
  if (inner_->event_subs.is_empty()) return;
  Noted noted;
  noted.note(key, had_entry, has_value);
  if (noted.empty()) return;
  inner_->event_subs.emit(UnitKey{}, std::move(noted).event(KeyedAwarenessCause::Local));
}

std::optional<KelpValue> KeyedAwareness::get(std::string_view key) const {
  std::lock_guard<std::mutex> g(inner_->mu);
  auto it = inner_->states.find(key);
  if (it == inner_->states.end()) return std::nullopt;
  return it->second.state;
}

std::vector<std::string> KeyedAwareness::keys() const {
  std::lock_guard<std::mutex> g(inner_->mu);
  std::vector<std::string> out;
  for (const auto& [k, s] : inner_->states) {
    if (s.state) out.push_back(k);
  }
  return out;
}

std::unordered_map<std::string, KelpValue> KeyedAwareness::all_states() const {
  std::lock_guard<std::mutex> g(inner_->mu);
  std::unordered_map<std::string, KelpValue> out;
  for (const auto& [k, s] : inner_->states) {
    if (s.state) out.emplace(k, *s.state);
  }
  return out;
}

std::vector<uint8_t> KeyedAwareness::encode_key(std::string_view key) const {
  int64_t t = inner_->now();
  std::lock_guard<std::mutex> g(inner_->mu);
  std::vector<uint8_t> out;
  auto it = inner_->states.find(key);
  if (it == inner_->states.end()) {
    write_uleb128(out, 0);
    return out;
  }
  if (awareness_expired(t, it->second.timestamp, inner_->timeout)) return out;
  write_uleb128(out, 1);
  Inner::write_state(out, it->first, it->second);
  return out;
}

std::vector<uint8_t> KeyedAwareness::encode_all() const {
  int64_t t = inner_->now();
  std::lock_guard<std::mutex> g(inner_->mu);
  uint64_t live = 0;
  size_t size = 10;  // the records' size where kept, a guess where not
  // The count comes first in the message and its varint has no fixed length, so live entries are
  // counted before the records are written. Both passes use the same `t` under one lock, which
  // keeps the count equal to the number of records.
  for (const auto& [k, s] : inner_->states) {
    if (awareness_expired(t, s.timestamp, inner_->timeout)) continue;
    ++live;
    // Two live entries with 25 kept bytes each and one with none give 10 + 25 + 25 + 40 = 100.
    // This is only a reservation, so a low guess costs a reallocation.
    size += s.encoded.empty() ? 40 : s.encoded.size();
  }
  std::vector<uint8_t> out;
  out.reserve(size);
  write_uleb128(out, live);
  for (const auto& [k, s] : inner_->states) {
    if (!awareness_expired(t, s.timestamp, inner_->timeout)) Inner::write_state(out, k, s);
  }
  return out;
}

Result<void, std::string> KeyedAwareness::apply_remote(std::span<const uint8_t> bytes) const {
  auto records = decode_ephemeral_entries(bytes);
  if (!records.ok()) return awareness_decode_error(records.error());
  Noted noted;
  {
    int64_t t = inner_->now();
    std::lock_guard<std::mutex> g(inner_->mu);
    for (EncodedState& r : *records) {
      // At now = 100000 a received timestamp of 500000 becomes 110000, so with a timeout of 30000
      // the record expires after 140000.
      int64_t ts = clamp_remote_timestamp(r.timestamp, t);
      // Tested before the key is inserted, so a late message cannot bring back an expired record
      // that drop_expired() has removed.
      if (awareness_expired(t, ts, inner_->timeout)) continue;
      // The key may be moved from here, so the code below reads it from it->first.
      auto [it, added] = inner_->states.try_emplace(std::move(r.key));
      // A fresh entry has timestamp 0, so without the `!added` test a first record stamped 0 or
      // earlier would lose to it. A new key that comes twice in one message with values, the
      // second one later, is listed both as added and as updated.
      if (!added && it->second.timestamp >= ts) continue;
      noted.note(it->first, !added, r.state.has_value());
      it->second = Inner::State{std::move(r.state), ts};
    }
  }
  if (!inner_->event_subs.is_empty()) {
    inner_->event_subs.emit(UnitKey{}, std::move(noted).event(KeyedAwarenessCause::Import));
  }
  return Result<void, std::string>();
}

void KeyedAwareness::drop_expired() const {
  Noted noted;
  {
    int64_t t = inner_->now();
    std::lock_guard<std::mutex> g(inner_->mu);
    for (auto it = inner_->states.begin(); it != inner_->states.end();) {
      if (!awareness_expired(t, it->second.timestamp, inner_->timeout)) {
        ++it;
        continue;
      }
      // A mark that expires is not listed, as its key already held no value.
      if (it->second.state) noted.removed.push_back(it->first);
      // erase() returns the next entry, so the loop advances by itself only past entries it keeps.
      it = inner_->states.erase(it);
    }
  }
  if (!inner_->event_subs.is_empty()) {
    inner_->event_subs.emit(UnitKey{}, std::move(noted).event(KeyedAwarenessCause::Timeout));
  }
}

Subscription KeyedAwareness::subscribe_local_updates(LocalUpdateCallback callback) const {
  auto [sub, activate] = inner_->local_update_subs.insert(UnitKey{}, std::move(callback));
  std::move(activate)();
  // `sub` is a structured binding, which a plain return would not move.
  return std::move(sub);
}

Subscription KeyedAwareness::subscribe(EventCallback callback) const {
  auto [sub, activate] = inner_->event_subs.insert(UnitKey{}, std::move(callback));
  std::move(activate)();
  return std::move(sub);
}

}  // namespace kelp
