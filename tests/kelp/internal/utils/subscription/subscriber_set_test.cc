/*
 * Exercises a subscriber set with callbacks that answer true to stay subscribed and false to be
 * removed. Inserting a callback gives a handle and a separate activation step; only after
 * activation does an emit under the same key reach it. Releasing or dropping the handle
 * unsubscribes, while forgetting it leaves the callback to its own answers. Several cases call
 * back into the set from inside a delivery, where a new emit is queued and changes to the
 * subscribers wait for the next payload. Logs and counters captured by reference show which
 * callbacks ran and in what order.
 */
#include "kelp/internal/utils/subscription/subscriber_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelp {
namespace {

using Cb = std::function<bool(const int&)>;
using Set = SubscriberSet<UnitKey, Cb, int>;
using KeyedSet = SubscriberSet<int, Cb, int>;

Subscription subscribe(Set& set, Cb cb) {
  auto [sub, activate] = set.insert(UnitKey{}, std::move(cb));
  std::move(activate)();
  // The structured binding sub is not moved implicitly on return, so the move-only style of
  // handing over the handle has to be spelled out.
  return std::move(sub);
}

TEST(SubscriberSetTest, DeliversInSubscriptionOrderAndHonoursKeepAnswer) {
  Set set;
  std::vector<std::string> log;
  Subscription a = subscribe(set, [&](const int& p) {
    log.push_back("a" + std::to_string(p));
    return true;
  });
  Subscription b = subscribe(set, [&](const int& p) {
    log.push_back("b" + std::to_string(p));
    return false;
  });
  Subscription c = subscribe(set, [&](const int& p) {
    log.push_back("c" + std::to_string(p));
    return true;
  });
  // Payload 1 reaches all three, and b's false answer removes it, so payload 2 goes to a and c
  // only.
  set.emit(UnitKey{}, 1);
  set.emit(UnitKey{}, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "c1", "a2", "c2"}));
  b.release();  // its subscriber is already gone: nothing happens
  set.emit(UnitKey{}, 3);
  // Five calls from the first two emits plus a3 and c3 make seven; releasing b did not disturb its
  // neighbours.
  EXPECT_EQ(log.size(), 7u);
}

TEST(SubscriberSetTest, InactiveSubscriberIsSkippedAndKept) {
  Set set;
  int calls = 0;
  auto [sub, activate] = set.insert(UnitKey{}, [&](const int&) {
    ++calls;
    return true;
  });
  set.emit(UnitKey{}, 1);
  EXPECT_EQ(calls, 0);
  std::move(activate)();
  // Only payload 2 is counted: the payload emitted before activation was skipped for this
  // subscriber, not saved up for it.
  set.emit(UnitKey{}, 2);
  EXPECT_EQ(calls, 1);
}

TEST(SubscriberSetTest, EntryLifecycle) {
  Set set;
  EXPECT_TRUE(set.is_empty());
  {
    Subscription s = subscribe(set, [](const int&) { return true; });
    EXPECT_FALSE(set.is_empty());
  }
  // Released on an idle key: the key's entry goes too.
  EXPECT_TRUE(set.is_empty());

  // This subscriber leaves through its false answer while its handle is still held, so a delivery
  // and not a release empties the key.
  Subscription s = subscribe(set, [](const int&) { return false; });
  set.emit(UnitKey{}, 1);
  // Emptied by a delivery: the entry stays.
  EXPECT_FALSE(set.is_empty());
  EXPECT_TRUE(set.contains_key(UnitKey{}));
}

TEST(SubscriberSetTest, RetainRefusesReentryOnSameThread) {
  KeyedSet set;
  // Starts without a value so that the later comparison with false also fails if the callback
  // never ran.
  std::optional<bool> inner_ok;
  bool emitting_inside = false;
  auto [s1, a1] = set.insert(1, [&](const int&) {
    emitting_inside = set.is_emitting_on_current_thread(1);
    int other_calls = 0;
    auto r = set.retain(1, [&](Cb&) {
      ++other_calls;
      return true;
    });
    // Becomes false only if the inner retain reported an error and also visited no callback; a
    // refusal that had already called the visitor would count as a failure.
    inner_ok = r.ok() || other_calls != 0;
    return true;
  });
  std::move(a1)();
  // The visitor runs the stored callback itself, which puts the inner retain on the same thread
  // and key while the outer one is still in progress.
  ASSERT_TRUE(set.retain(1, [](Cb& cb) { return cb(0); }).ok());
  EXPECT_TRUE(emitting_inside);
  EXPECT_EQ(inner_ok, false);
  EXPECT_FALSE(set.is_emitting_on_current_thread(1));
  // Other keys are not busy.
  EXPECT_TRUE(set.retain(2, [](Cb&) { return true; }).ok());
}

TEST(SubscriberSetTest, NestedEmitsAreDeferredLastFirst) {
  Set set;
  std::vector<int> got_a, got_b;
  Subscription a = subscribe(set, [&](const int& p) {
    got_a.push_back(p);
    if (p == 0) {
      // Both payloads are queued behind the running delivery. Once 0 has gone to a and b, the
      // outer emit takes the newest first, so 2 precedes 1 for both subscribers.
      set.emit(UnitKey{}, 1);
      set.emit(UnitKey{}, 2);
      EXPECT_EQ(got_a.size(), 1u);  // inner emits return without delivering
    }
    return true;
  });
  Subscription b = subscribe(set, [&](const int& p) {
    got_b.push_back(p);
    return true;
  });
  set.emit(UnitKey{}, 0);
  EXPECT_EQ(got_a, (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(got_b, (std::vector<int>{0, 2, 1}));
}

TEST(SubscriberSetTest, ChangesMadeDuringDelivery) {
  struct Case {
    const char* name;
    bool release_later;                      // the first callback releases the second's handle
    bool subscribe_same;                     // the first callback subscribes under the same key
    std::vector<std::string> first, second;  // calls in deliveries 1 and 2
  };
  // A delivery works with the subscribers it started with. The released b is still called in
  // delivery 1 and is gone in delivery 2, and the added n is first called in delivery 2.
  const Case cases[] = {
      {"release later subscriber", true, false, {"a", "b"}, {"a"}},
      {"subscribe during delivery", false, true, {"a", "b"}, {"a", "b", "n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set set;
    std::vector<std::string> log;
    // Both handles exist before the first callback is created, because it captures them by
    // reference; b receives its real subscription before the first emit.
    Subscription b;
    Subscription added;
    bool done = false;
    Subscription a = subscribe(set, [&](const int&) {
      log.push_back("a");
      // Limits the change to delivery 1. Without this guard, delivery 2 would subscribe again and
      // replace the handle in added.
      if (!done) {
        done = true;
        if (c.release_later) b.release();
        if (c.subscribe_same)
          added = subscribe(set, [&](const int&) {
            log.push_back("n");
            return true;
          });
      }
      return true;
    });
    b = subscribe(set, [&](const int&) {
      log.push_back("b");
      return true;
    });
    set.emit(UnitKey{}, 0);
    EXPECT_EQ(log, c.first);
    log.clear();
    set.emit(UnitKey{}, 0);
    EXPECT_EQ(log, c.second);
  }
}

TEST(SubscriberSetTest, ReleasingOwnHandleInsideCallback) {
  Set set;
  int calls = 0;
  Subscription self;
  self = subscribe(set, [&](const int&) {
    ++calls;
    // The release wins over the true answer that follows, so the second emit finds no subscriber
    // and calls stays at 1.
    self.release();
    return true;
  });
  set.emit(UnitKey{}, 0);
  set.emit(UnitKey{}, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(set.contains_key(UnitKey{}));  // emptied by the delivery's end
}

// A callback that owns the last handle of a document is destroyed by its
// unsubscription, and the document commits into the set as it goes: the set
// must destroy callbacks with its lock released, idle or after a delivery.
TEST(SubscriberSetTest, CallbacksAreDestroyedWithTheLockReleased) {
  struct UsesSetWhenDestroyed {
    UsesSetWhenDestroyed(Set* s, std::atomic<bool>* u) : set(s), used(u) {}
    // With copying ruled out, the destructor runs once per object, at the moment the last shared
    // owner goes.
    UsesSetWhenDestroyed(const UsesSetWhenDestroyed&) = delete;
    Set* set;
    std::atomic<bool>* used;
    ~UsesSetWhenDestroyed() {
      set->emit(UnitKey{}, 9);
      used->store(true);
    }
  };
  // A re-entry under the lock would hang: fail instead of waiting for the
  // test timeout.
  auto within_seconds = [](const std::function<void()>& f) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([f, done] {
      f();
      done->store(true);
    });
    // Polls up to 1000 times at 10 ms, so a hang is reported after roughly ten seconds.
    for (int i = 0; i < 1000 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done->load()) {
      std::fprintf(stderr, "a callback was destroyed under the set's lock\n");
      // A stuck thread can't be joined, and destroying a joinable std::thread would terminate the
      // program anyway, so the process ends here without running destructors.
      std::_Exit(1);
    }
    t.join();
  };
  for (bool during_delivery : {false, true}) {
    SCOPED_TRACE(during_delivery ? "removed during a delivery" : "removed while idle");
    Set set;
    std::atomic<bool> used{false};
    auto owner = std::make_shared<UsesSetWhenDestroyed>(&set, &used);
    Subscription owning = subscribe(set, [owner](const int&) { return true; });
    // Leaves the stored callback as the owner, so destroying that callback is what triggers the
    // emit in the destructor.
    owner.reset();
    Subscription other;
    if (during_delivery) {
      other = subscribe(set, [&](const int& p) {
        // The destructor's payload 9 can arrive here too, so the release is tied to payload 0.
        if (p == 0) owning.release();
        return true;
      });
    }
    within_seconds([&] {
      if (during_delivery) {
        set.emit(UnitKey{}, 0);
      } else {
        owning.release();
      }
    });
    EXPECT_TRUE(used.load());
  }
}

TEST(SubscriberSetTest, EmitWithoutSubscriberStillTakesDeferredPayloads) {
  Set set;
  std::vector<int> got;
  Subscription s = subscribe(set, [&](const int& p) {
    got.push_back(p);
    // Queued while this delivery runs; the false answer then removes the only subscriber before 5
    // is taken.
    if (p == 0) set.emit(UnitKey{}, 5);
    return false;  // leaves after the first call
  });
  set.emit(UnitKey{}, 0);
  // The deferred 5 was taken by the outer emit and reached nobody.
  EXPECT_EQ(got, (std::vector<int>{0}));
  set.emit(UnitKey{}, 1);
  EXPECT_EQ(got, (std::vector<int>{0}));
}

TEST(SubscriberSetTest, TwoThreadsDeliverOneAtATime) {
  Set set;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> calls{0};
  std::atomic<bool> first_entered{false};
  Subscription s = subscribe(set, [&](const int& p) {
    int now = ++inside;
    max_inside = std::max(max_inside.load(), now);
    if (p == 1) {
      // Set from inside the callback, so the second thread starts only once the first delivery is
      // under way. The sleep holds that delivery open long enough for the two emits to overlap.
      first_entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ++calls;
    --inside;
    return true;
  });
  std::thread t1([&] { set.emit(UnitKey{}, 1); });
  while (!first_entered) std::this_thread::yield();
  std::thread t2([&] { set.emit(UnitKey{}, 2); });
  t1.join();
  t2.join();
  // Both payloads must have been delivered once the two threads are joined, whichever thread made
  // the second call.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(max_inside, 1);
}

TEST(SubscriberSetTest, HandlesOutliveTheSet) {
  Subscription s;
  WeakSubscriberSet<UnitKey, Cb, int> weak;
  {
    Set set;
    s = subscribe(set, [](const int&) { return true; });
    weak = set.downgrade();
    // The upgraded set is a temporary that dies with this statement, so it does not keep the set
    // alive beyond the block.
    ASSERT_TRUE(weak.upgrade().has_value());
  }
  EXPECT_FALSE(weak.upgrade().has_value());
  s.release();  // nothing to do
  Subscription empty;
  empty.release();
  std::move(Subscription()).forget();
}

TEST(SubscriberSetTest, ForgottenHandleKeepsCallback) {
  Set set;
  int calls = 0;
  {
    // Answers true on the first call and false on the second, so the third emit reaches nobody.
    Subscription s = subscribe(set, [&](const int&) { return ++calls < 2; });
    std::move(s).forget();
  }
  set.emit(UnitKey{}, 0);
  set.emit(UnitKey{}, 0);
  set.emit(UnitKey{}, 0);
  EXPECT_EQ(calls, 2);  // kept until its own answer removed it
}

}  // namespace
}  // namespace kelp
