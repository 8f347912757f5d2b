// SubscriberSet<Key, Callback, Payload>: the engine's one registry of
// callbacks, grouped under ordered keys and delivered in subscription order.
//
// Callbacks run with no lock held, so they may subscribe, unsubscribe and
// emit again. While a key is being delivered its entry is marked with the
// delivering thread: another thread polls every 10 ms until the mark is gone;
// the same thread is refused by retain() and deferred by emit(). Payloads
// deferred during one delivery are delivered after it, the last one first.
// Unsubscriptions that arrive during a delivery of their key are applied
// when it ends.
//
// Callback is any movable callable type; retain() hands it to a visitor.
// emit() requires Callback to be callable as `bool(const Payload&)`
// answering whether the subscriber stays.
#ifndef KELP_INTERNAL_UTILS_SUBSCRIPTION_SUBSCRIBER_SET_H_
#define KELP_INTERNAL_UTILS_SUBSCRIPTION_SUBSCRIBER_SET_H_

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/internal/utils/subscription/subscription.h"

namespace kelp {

// The key of sets that have a single key.
struct UnitKey {
  friend auto operator<=>(const UnitKey&, const UnitKey&) = default;
};

// The error of SubscriberSet::retain.
enum class SubscriptionError : uint8_t {
  // The calling thread is itself delivering to the key.
  CannotEmitEventDueToRecursiveCall,
};

inline std::string_view subscription_error_text(SubscriptionError) { return "CannotEmitEventDueToRecursiveCall"; }

template <typename Key, typename Callback, typename Payload>
class WeakSubscriberSet;

template <typename Key, typename Callback, typename Payload>
class SubscriberSet {
 public:
  // Switches the new subscriber on; until it runs, deliveries skip it.
  class Activate {
   public:
    explicit Activate(std::shared_ptr<std::atomic<bool>> active) : active_(std::move(active)) {}
    void operator()() && { active_->store(true, std::memory_order_release); }

   private:
    std::shared_ptr<std::atomic<bool>> active_;
  };

  SubscriberSet() : state_(std::make_shared<State>()), queue_(std::make_shared<Queue>()) {}

  // Registers `callback` under `key`. The subscriber receives nothing until
  // the returned activation step runs. Inserted under a key being delivered,
  // it joins after that delivery.
  std::pair<Subscription, Activate> insert(const Key& key, Callback callback) {
    auto active = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> g(state_->mu);
    uint64_t id = state_->id_counter++;
    std::weak_ptr<State> weak = state_;
    auto [sub, inner] = Subscription::make([weak, key, id] { unsubscribe_action(weak, key, id); });
    KeyEntry& e = state_->entries[key];
    state_->has_entries.store(true, std::memory_order_release);
    Entry entry{active, std::move(callback), std::move(inner)};
    if (e.emitting) {
      e.inserted.emplace(id, std::move(entry));
    } else {
      e.subs.emplace(id, std::move(entry));
    }
    return {std::move(sub), Activate(std::move(active))};
  }

  // Calls `visit(Callback&) -> bool` for each active subscriber of `key` in
  // subscription order; false removes the subscriber. Waits while another
  // thread delivers the key; refuses when this thread does.
  template <typename Visit>
  Result<void, SubscriptionError> retain(const Key& key, Visit&& visit) {
    Subs taken;
    {
      std::unique_lock<std::mutex> g(state_->mu);
      while (true) {
        auto it = state_->entries.find(key);
        if (it == state_->entries.end()) return Result<void, SubscriptionError>();
        KeyEntry& e = it->second;
        if (!e.emitting) {
          taken = std::move(e.subs);
          e.subs.clear();
          e.emitting = true;
          e.thread = std::this_thread::get_id();
          break;
        }
        if (e.thread == std::this_thread::get_id()) {
          return Result<void, SubscriptionError>(SubscriptionError::CannotEmitEventDueToRecursiveCall);
        }
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        g.lock();
      }
    }
    for (auto it = taken.begin(); it != taken.end();) {
      if (!it->second.active->load(std::memory_order_acquire) || visit(it->second.callback)) {
        ++it;
      } else {
        it = taken.erase(it);  // destroyed with no lock held
      }
    }
    std::vector<Entry> dropped;  // destroyed after the lock: see unsubscribe_action
    std::lock_guard<std::mutex> g(state_->mu);
    auto it = state_->entries.find(key);
    if (it != state_->entries.end()) {
      for (auto& [id, entry] : it->second.inserted) taken.emplace(id, std::move(entry));
      state_->entries.erase(it);
    }
    std::set<std::pair<Key, uint64_t>> removals = std::move(state_->deferred_removals);
    state_->deferred_removals.clear();
    for (auto& r : removals) {
      if (r.first == key) {
        auto t = taken.find(r.second);
        if (t != taken.end()) {
          dropped.push_back(std::move(t->second));
          taken.erase(t);
        }
      } else {
        state_->deferred_removals.insert(r);
      }
    }
    // The entry stays even when empty: only an unsubscription removes it.
    state_->entries[key].subs = std::move(taken);
    return Result<void, SubscriptionError>();
  }

  // Delivers `payload` to every active subscriber of `key`; when this thread
  // is already delivering the key, queues it for after that delivery.
  void emit(const Key& key, Payload payload) {
    struct Item {
      Key key;
      Payload payload;
    };
    std::optional<Item> first(Item{key, std::move(payload)});
    std::vector<Item> more;
    while (first || !more.empty()) {
      Item item = more.empty() ? std::move(*first) : std::move(more.back());
      if (more.empty()) {
        first.reset();
      } else {
        more.pop_back();
      }
      auto r = retain(item.key, [&](Callback& cb) { return static_cast<bool>(cb(item.payload)); });
      std::lock_guard<std::mutex> g(queue_->mu);
      if (!r.ok()) {
        queue_->deferred[item.key].push_back(std::move(item.payload));
        continue;
      }
      auto q = queue_->deferred.find(item.key);
      if (q != queue_->deferred.end()) {
        for (Payload& p : q->second) more.push_back(Item{item.key, std::move(p)});
        queue_->deferred.erase(q);
      }
    }
  }

  // True when no key has an entry. Asked on every commit: it reads a flag
  // the changes of the entries keep, without the lock.
  bool is_empty() const { return !state_->has_entries.load(std::memory_order_acquire); }

  // The subscribers under every key; none while some key is being
  // delivered (its subscribers are out of the set meanwhile).
  std::optional<size_t> idle_len() const {
    std::lock_guard<std::mutex> g(state_->mu);
    size_t n = 0;
    for (const auto& [key, e] : state_->entries) {
      if (e.emitting) return std::nullopt;
      n += e.subs.size();
    }
    return n;
  }

  // True when `key` has an entry, even one with no subscriber left.
  bool contains_key(const Key& key) const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->entries.count(key) != 0;
  }

  // True when the calling thread is delivering `key` right now.
  bool is_emitting_on_current_thread(const Key& key) const {
    std::lock_guard<std::mutex> g(state_->mu);
    auto it = state_->entries.find(key);
    return it != state_->entries.end() && it->second.emitting && it->second.thread == std::this_thread::get_id();
  }

  // A form that keeps neither part alive.
  WeakSubscriberSet<Key, Callback, Payload> downgrade() const {
    return WeakSubscriberSet<Key, Callback, Payload>(state_, queue_);
  }

 private:
  friend class WeakSubscriberSet<Key, Callback, Payload>;

  struct Entry {
    std::shared_ptr<std::atomic<bool>> active;
    Callback callback;
    SubscriptionInnerLink inner_link;
  };
  using Subs = std::map<uint64_t, Entry>;

  struct KeyEntry {
    bool emitting = false;
    std::thread::id thread;  // the delivering thread, while emitting
    Subs subs;               // idle: the subscribers
    Subs inserted;           // emitting: inserted since the delivery began
  };

  struct State {
    mutable std::mutex mu;
    std::map<Key, KeyEntry> entries;
    std::atomic<bool> has_entries{false};  // !entries.empty(), set with the lock held after each change
    std::set<std::pair<Key, uint64_t>> deferred_removals;
    uint64_t id_counter = 0;
  };

  struct Queue {
    std::mutex mu;
    std::map<Key, std::vector<Payload>> deferred;
  };

  SubscriberSet(std::shared_ptr<State> s, std::shared_ptr<Queue> q) : state_(std::move(s)), queue_(std::move(q)) {}

  static void unsubscribe_action(const std::weak_ptr<State>& weak, const Key& key, uint64_t id) {
    std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    // The callback is destroyed with no lock held: it may own the last
    // handle of what feeds this set (a document that commits into it).
    std::optional<Entry> gone;
    std::lock_guard<std::mutex> g(state->mu);
    auto it = state->entries.find(key);
    if (it == state->entries.end()) return;
    if (it->second.emitting) {
      state->deferred_removals.emplace(key, id);
      return;
    }
    auto sub = it->second.subs.find(id);
    if (sub != it->second.subs.end()) {
      gone.emplace(std::move(sub->second));
      it->second.subs.erase(sub);
    }
    if (it->second.subs.empty()) state->entries.erase(it);
    state->has_entries.store(!state->entries.empty(), std::memory_order_release);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Queue> queue_;
};

template <typename Key, typename Callback, typename Payload>
class WeakSubscriberSet {
 public:
  WeakSubscriberSet() = default;

  // The set, when both its parts are still alive.
  std::optional<SubscriberSet<Key, Callback, Payload>> upgrade() const {
    auto s = state_.lock();
    if (!s) return std::nullopt;
    auto q = queue_.lock();
    if (!q) return std::nullopt;
    return SubscriberSet<Key, Callback, Payload>(std::move(s), std::move(q));
  }

 private:
  friend class SubscriberSet<Key, Callback, Payload>;
  using Set = SubscriberSet<Key, Callback, Payload>;
  WeakSubscriberSet(const std::shared_ptr<typename Set::State>& s, const std::shared_ptr<typename Set::Queue>& q)
      : state_(s), queue_(q) {}
  std::weak_ptr<typename Set::State> state_;
  std::weak_ptr<typename Set::Queue> queue_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_UTILS_SUBSCRIPTION_SUBSCRIBER_SET_H_
