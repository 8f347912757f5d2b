#include "kelp/internal/lock/kelp_mutex.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelp {
namespace {

// The four locks of one document, as the document builds them.
struct Doc {
  std::shared_ptr<LockGroup> group = LockGroup::make();
  KelpMutex<int> txn{group, LockKind::Txn, 0};
  KelpMutex<int> oplog{group, LockKind::OpLog, 0};
  KelpMutex<int> state{group, LockKind::DocState, 0};
  KelpMutex<int> diff{group, LockKind::DiffCalculator, 0};

  KelpMutex<int>& by_kind(LockKind k) {
    switch (k) {
      case LockKind::Txn: return txn;
      case LockKind::OpLog: return oplog;
      case LockKind::DocState: return state;
      default: return diff;
    }
  }
};

// Escapes a literal for the death-test regex.
std::string re(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string info(int kind, const std::source_location& loc) {
  return "LockInfo(kind: " + std::to_string(kind) + ", location: " + loc.file_name() + ":" +
         std::to_string(loc.line()) + ":" + std::to_string(loc.column()) + ")";
}

TEST(LockInfoTest, TextForm) {
  EXPECT_EQ(LockInfo{}.to_string(), "LockInfo(kind: 0, location: None)");
  LockInfo i{LockKind::DocState, LockLocation{"src/doc.cc", 12, 7}};
  EXPECT_EQ(i.to_string(), "LockInfo(kind: 3, location: src/doc.cc:12:7)");
}

TEST(KelpMutexTest, FullOrderAndReverseReleaseRestoresRecord) {
  Doc d;
  {
    auto t = d.txn.lock();
    auto o = d.oplog.lock();
    auto s = d.state.lock();
    auto c = d.diff.lock();
    EXPECT_EQ(d.group->current().kind, LockKind::DiffCalculator);
    EXPECT_EQ(c.last_info().kind, LockKind::DocState);
    *s = 5;
  }
  LockInfo after = d.group->current();
  EXPECT_EQ(after.kind, LockKind::None);
  EXPECT_FALSE(after.location.has_value());
  EXPECT_EQ(*d.state.lock(), 5);
}

TEST(KelpMutexTest, SkippingKindsIsAllowed) {
  Doc d;
  auto t = d.txn.lock();
  auto c = d.diff.lock();
  EXPECT_EQ(d.group->current().kind, LockKind::DiffCalculator);
}

// The op log and the state taken as a pair are refused as the op log
// alone would be.
TEST(KelpMutexDeathTest, OrderViolationNamesBothLocks) {
  struct Case {
    LockKind held, taken;
    const char* name;
    bool pair = false;  // the op log and the state taken as a pair
  } cases[] = {
      {LockKind::DocState, LockKind::OpLog, "state then op log"},
      {LockKind::DocState, LockKind::DocState, "same lock twice"},
      {LockKind::DiffCalculator, LockKind::DocState, "diff calculator then state"},
      {LockKind::OpLog, LockKind::Txn, "op log then transaction slot"},
      {LockKind::OpLog, LockKind::OpLog, "op log then the pair", true},
      {LockKind::DocState, LockKind::OpLog, "state then the pair", true},
      {LockKind::DiffCalculator, LockKind::OpLog, "diff calculator then the pair", true},
  };
  for (const Case& c : cases) {
    Doc d;
    std::source_location held_at = std::source_location::current();
    auto g = d.by_kind(c.held).lock(held_at);
    std::source_location taken_at = std::source_location::current();
    std::string msg = "Locking order violation. Current lock: " + info(static_cast<int>(c.held), held_at) +
                      ", New lock: " + info(static_cast<int>(c.taken), taken_at);
    if (c.pair) {
      EXPECT_DEATH((KelpMutexPairGuard<int, int>(d.oplog, d.state, taken_at)), re(msg)) << c.name;
    } else {
      EXPECT_DEATH(d.by_kind(c.taken).lock(taken_at), re(msg)) << c.name;
    }
  }
}

TEST(KelpMutexDeathTest, ReleaseOutOfOrder) {
  Doc d;
  std::source_location oplog_at = std::source_location::current();
  std::source_location state_at = std::source_location::current();
  std::string msg = "Locking release order violation. self.this: " + info(2, oplog_at) +
                    ", self.last: LockInfo(kind: 0, location: None), current: " + info(3, state_at);
  EXPECT_DEATH(
      {
        std::optional<KelpMutexGuard<int>> o(d.oplog.lock(oplog_at));
        auto s = d.state.lock(state_at);
        o.reset();
      },
      "Locking release order violation callstack:\n(.|\n)*" + re(msg));
}

TEST(KelpMutexTest, TwoDocumentsDoNotConstrainEachOther) {
  Doc a, b;
  auto sa = a.state.lock();
  auto ob = b.oplog.lock();  // lower kind, other document
  EXPECT_EQ(a.group->current().kind, LockKind::DocState);
  EXPECT_EQ(b.group->current().kind, LockKind::OpLog);
}

// A thread holding locks of many documents at once keeps each one's
// record, however the documents' guards are released relative to each other.
TEST(KelpMutexTest, ManyDocumentsKeepTheirRecords) {
  constexpr int kDocs = 13;  // more than the records a thread keeps inline
  struct Order {
    const char* name;
    std::vector<int> release;
  } orders[] = {
      {"reverse", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"as taken", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"mixed", {3, 12, 0, 8, 7, 11, 1, 9, 2, 10, 6, 4, 5}},
  };
  for (const Order& o : orders) {
    std::vector<Doc> docs(kDocs);
    std::vector<std::optional<KelpMutexGuard<int>>> oplogs(kDocs), states(kDocs);
    for (int i = 0; i < kDocs; ++i) oplogs[i].emplace(docs[i].oplog.lock());
    for (int i = 0; i < kDocs; i += 2) states[i].emplace(docs[i].state.lock());
    std::vector<bool> held(kDocs, true);
    for (int r : o.release) {
      states[r].reset();
      oplogs[r].reset();
      held[r] = false;
      for (int i = 0; i < kDocs; ++i) {
        LockKind want = !held[i] ? LockKind::None : i % 2 == 0 ? LockKind::DocState : LockKind::OpLog;
        EXPECT_EQ(docs[i].group->current().kind, want) << o.name << ", doc " << i << " after " << r;
      }
    }
  }
}

TEST(KelpMutexTest, ThreadsKeepTheirOwnRecords) {
  Doc d;
  auto s = d.state.lock();
  LockKind seen = LockKind::DocState;
  std::thread t([&] {
    // This thread holds nothing yet: the op log passes the check here.
    auto o = d.oplog.lock();
    seen = d.group->current().kind;
  });
  t.join();
  EXPECT_EQ(seen, LockKind::OpLog);
  EXPECT_EQ(d.group->current().kind, LockKind::DocState);
}

TEST(KelpMutexTest, IsLocked) {
  Doc d;
  EXPECT_FALSE(d.oplog.is_locked());
  {
    auto o = d.oplog.lock();
    EXPECT_TRUE(d.oplog.is_locked());  // held by the asking thread
    bool from_other = false;
    std::thread t([&] { from_other = d.oplog.is_locked(); });
    t.join();
    EXPECT_TRUE(from_other);
  }
  EXPECT_FALSE(d.oplog.is_locked());
}

// Threads that take one lock in turn never see each other's updates half
// done, and each one waiting is woken when the lock comes free.
TEST(KelpMutexTest, ContendedLockExcludesAndWakes) {
  Doc d;
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto s = d.state.lock();
        int seen = *s;
        if (i % 64 == 0) std::this_thread::yield();  // hold it while others wait
        *s = seen + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(*d.state.lock(), kThreads * kRounds);
  EXPECT_FALSE(d.state.is_locked());
}

// A lock taken and released while an exception unwinds, by a destructor
// that runs during the unwinding, leaves the mutex sound: only unwinding
// that began after the lock was taken poisons it.
TEST(KelpMutexTest, LockTakenDuringUnwindingIsNotPoisoned) {
  Doc d;
  struct TakesLock {
    Doc& d;
    ~TakesLock() { *d.state.lock() += 1; }
  };
  try {
    TakesLock t{d};
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*d.state.lock(), 1);
  EXPECT_FALSE(d.state.is_locked());
}

TEST(KelpMutexDeathTest, PoisonedMutexStopsTheNextLock) {
  Doc d;
  try {
    auto s = d.state.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(d.group->current().kind, LockKind::None);  // the record was restored
  EXPECT_TRUE(d.state.is_locked());
  EXPECT_FALSE(d.state.lock_unless_poisoned().has_value());
  EXPECT_EQ(d.group->current().kind, LockKind::None);
  EXPECT_DEATH(d.state.lock(), re("called `Result::unwrap()` on an `Err` value: PoisonError"));
}

// The op log and the state taken as a pair read as the two taken one
// after the other: the record names the state while held, the next kind
// up may be taken, and releasing restores what was there before.
TEST(KelpMutexTest, PairHoldsBothAndRestoresRecord) {
  Doc d;
  auto t = d.txn.lock();
  {
    KelpMutexPairGuard<int, int> both(d.oplog, d.state);
    EXPECT_EQ(d.group->current().kind, LockKind::DocState);
    EXPECT_TRUE(d.oplog.is_locked());
    EXPECT_TRUE(d.state.is_locked());
    both.first() = 1;
    both.second() = 2;
    auto c = d.diff.lock();
    EXPECT_EQ(c.last_info().kind, LockKind::DocState);
  }
  EXPECT_EQ(d.group->current().kind, LockKind::Txn);
  EXPECT_FALSE(d.oplog.is_locked());
  EXPECT_FALSE(d.state.is_locked());
  EXPECT_EQ(*d.oplog.lock(), 1);
  EXPECT_EQ(*d.state.lock(), 2);
}

TEST(KelpMutexDeathTest, PairUnwoundPoisonsBoth) {
  Doc d;
  try {
    KelpMutexPairGuard<int, int> both(d.oplog, d.state);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(d.group->current().kind, LockKind::None);
  EXPECT_FALSE(d.oplog.lock_unless_poisoned().has_value());
  EXPECT_FALSE(d.state.lock_unless_poisoned().has_value());
  EXPECT_DEATH((KelpMutexPairGuard<int, int>(d.oplog, d.state)),
               re("called `Result::unwrap()` on an `Err` value: PoisonError"));
}

// Three taken at once read as the three taken one after the other: the
// record names the last while held, a lower kind held first is an order
// violation, and unwinding poisons all three.
TEST(KelpMutexTest, TripleHoldsAllAndRestoresRecord) {
  Doc d;
  {
    KelpMutexTripleGuard<int, int, int> all(d.txn, d.oplog, d.state);
    EXPECT_EQ(d.group->current().kind, LockKind::DocState);
    EXPECT_TRUE(d.txn.is_locked() && d.oplog.is_locked() && d.state.is_locked());
    all.first() = 1;
    all.second() = 2;
    all.third() = 3;
    auto c = d.diff.lock();
    EXPECT_EQ(c.last_info().kind, LockKind::DocState);
  }
  EXPECT_EQ(d.group->current().kind, LockKind::None);
  EXPECT_FALSE(d.txn.is_locked() || d.oplog.is_locked() || d.state.is_locked());
  EXPECT_EQ(*d.txn.lock(), 1);
  EXPECT_EQ(*d.oplog.lock(), 2);
  EXPECT_EQ(*d.state.lock(), 3);
}

TEST(KelpMutexDeathTest, TripleChecksOrderAndPoisonsAll) {
  Doc d;
  {
    auto o = d.oplog.lock();
    EXPECT_DEATH((KelpMutexTripleGuard<int, int, int>(d.txn, d.oplog, d.state)), "Locking order violation");
  }
  EXPECT_DEATH((KelpMutexTripleGuard<int, int, int>(d.txn, d.state, d.oplog)), "Locking order violation");
  try {
    KelpMutexTripleGuard<int, int, int> all(d.txn, d.oplog, d.state);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(d.group->current().kind, LockKind::None);
  EXPECT_FALSE(d.txn.lock_unless_poisoned().has_value());
  EXPECT_FALSE(d.oplog.lock_unless_poisoned().has_value());
  EXPECT_FALSE(d.state.lock_unless_poisoned().has_value());
}

}  // namespace
}  // namespace kelp
