// Observer: the document's event hub. Callbacks watch one container (and
// everything below it) or the whole document; emit() routes each diff of a
// DocEvent to the watchers of its container and of every ancestor, then to
// the whole-document watchers. An event raised while this thread is still
// delivering to a key it concerns waits in a queue and follows, first in,
// first out. No lock of the observer is held while a callback runs.
#ifndef KELP_INTERNAL_EVENT_OBSERVER_H_
#define KELP_INTERNAL_EVENT_OBSERVER_H_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/utils/subscription/subscriber_set.h"

namespace kelp {

// What a callback receives; valid only during the call.
struct ObserverEvent {
  std::optional<ContainerID> target;     // none for whole-document callbacks
  std::vector<const TargetDiff*> diffs;  // in the event's order
  const DocEvent* doc_event = nullptr;
};

using EventCallback = std::shared_ptr<std::function<void(const ObserverEvent&)>>;

class Observer {
 public:
  explicit Observer(SharedArena arena) : arena_(std::move(arena)) {}
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Watches `id` and what lies below it; registers the id when new.
  Subscription subscribe(const ContainerID& id, EventCallback callback);
  // Watches the whole document.
  Subscription subscribe_all(EventCallback callback);
  // Delivers `event`, then whatever queued up meanwhile.
  void emit(DocEvent event);
  // The callbacks watching anything; none while an event is being
  // delivered.
  std::optional<size_t> subscriber_count() const { return subscribers_.idle_len(); }

  // "Observer"
  static const char* debug_string() { return "Observer"; }

 private:
  struct NoPayload {};
  using Key = std::optional<ContainerIdx>;

  // False when the event was queued instead.
  bool deliver_one(DocEvent& event);

  SubscriberSet<Key, EventCallback, NoPayload> subscribers_;
  std::mutex queue_mu_;
  std::deque<DocEvent> queue_;
  SharedArena arena_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_OBSERVER_H_
