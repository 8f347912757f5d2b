// KelpMutex: the mutex that guards a document's shared parts and checks that
// every thread takes them in one fixed order and releases them in reverse.
//
// Each mutex has a kind (1 transaction slot, 2 op log, 3 document state,
// 4 diff calculator). A thread's record per document (its `LockGroup`) names
// the lock it took last among those it still holds. `lock` refuses a kind that
// is not above the record, before waiting, so a wrong order fails at once on
// the thread that breaks it instead of deadlocking two threads now and then.
// Records belong to one group, so locks of two documents never constrain
// each other.
#ifndef KELP_INTERNAL_LOCK_KELP_MUTEX_H_
#define KELP_INTERNAL_LOCK_KELP_MUTEX_H_

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "kelp/common/word_mutex.h"

namespace kelp {

enum class LockKind : uint8_t {
  None = 0,  // start value of every record; never the kind of a mutex
  Txn = 1,
  OpLog = 2,
  DocState = 3,
  DiffCalculator = 4,
};

// A source position of a `lock` call.
struct LockLocation {
  const char* file = "";
  uint32_t line = 0;
  uint32_t column = 0;

  static LockLocation from(const std::source_location& loc) {
    return LockLocation{loc.file_name(), loc.line(), loc.column()};
  }
};

// What a thread holds of one document's locks, and where it took it.
struct LockInfo {
  LockKind kind = LockKind::None;
  std::optional<LockLocation> location;

  // "LockInfo(kind: 3, location: file:line:col)" or "... location: None)".
  std::string to_string() const;
};

// The lock-order scope of one document, shared by its four mutexes.
class LockGroup {
 public:
  LockGroup();
  LockGroup(const LockGroup&) = delete;
  LockGroup& operator=(const LockGroup&) = delete;

  static std::shared_ptr<LockGroup> make() { return std::make_shared<LockGroup>(); }

  // The calling thread's record in this group.
  LockInfo current() const;
  // Replaces the calling thread's record.
  void set_current(const LockInfo& info) const;

  uint64_t id() const { return id_; }

 private:
  uint64_t id_;  // unique for the process's life; keys the per-thread records
};

namespace lock_detail {

// A `LockInfo` in plain fields (no location when `file` is null), as the
// records and the guards keep it.
struct LockMark {
  LockKind kind = LockKind::None;
  const char* file = nullptr;
  uint32_t line = 0, column = 0;

  static LockMark at(LockKind kind, const std::source_location& loc) {
    return LockMark{kind, loc.file_name(), loc.line(), loc.column()};
  }
  static LockMark of(const LockInfo& i) {
    LockMark m{i.kind};
    if (i.location) m.file = i.location->file, m.line = i.location->line, m.column = i.location->column;
    return m;
  }
  LockInfo info() const {
    LockInfo i;
    i.kind = kind;
    if (file) i.location = LockLocation{file, line, column};
    return i;
  }
  // A thread's start record: the same as having none.
  bool is_fresh() const { return kind == LockKind::None && file == nullptr; }
};

// The calling thread's records, one per group it holds a lock of. A thread
// rarely holds locks of more than one or two documents, so a short table
// scanned linearly is the cheapest. The first few records sit in a plain
// array of plain fields, which a thread reaches without any per-thread
// constructor or destructor and the lock path reads inline; a record there
// back at its start stays in its slot (the same as having none), so a
// thread that takes one document's locks again and again writes only its
// mark, and a group new to the thread takes such a slot, so groups leave
// nothing behind. The rest, a rare case, sit in a vector (kelp_mutex.cc),
// whose records are dropped when back at their start.
struct ThreadRecord {
  uint64_t group;
  LockMark mark;
};
inline constexpr size_t kInlineRecords = 8;
inline constinit thread_local ThreadRecord inline_records[kInlineRecords] = {};
inline constinit thread_local size_t inline_count = 0;   // slots of the array in use
inline constinit thread_local bool more_in_use = false;  // records past the array exist

// The record of `group` past the array.
ThreadRecord* find_more_record(uint64_t group);
// Adds a record past the full array.
void add_more_record(uint64_t group, const LockMark& mark);
// Drops `r`, a record past the array.
void drop_record_slow(ThreadRecord* r);

[[gnu::always_inline]] inline ThreadRecord* find_record(uint64_t group) {
  for (size_t i = 0; i < inline_count; ++i) {
    if (inline_records[i].group == group) return &inline_records[i];
  }
  return more_in_use ? find_more_record(group) : nullptr;
}

// Adds a record for a group that has none: into a slot of the array whose
// record is back at its start, else after the array's records.
[[gnu::noinline]] inline void add_record(uint64_t group, const LockMark& mark) {
  for (size_t i = 0; i < inline_count; ++i) {
    if (inline_records[i].mark.is_fresh()) {
      inline_records[i] = ThreadRecord{group, mark};
      return;
    }
  }
  if (inline_count < kInlineRecords) {
    inline_records[inline_count++] = ThreadRecord{group, mark};
  } else {
    add_more_record(group, mark);
  }
}

inline bool in_array(const ThreadRecord* r) {
  const auto at = reinterpret_cast<uintptr_t>(r);
  const auto first = reinterpret_cast<uintptr_t>(&inline_records[0]);
  return at >= first && at < first + sizeof(inline_records);
}

// Sets the record of `group` to `mark`: a fresh mark stays in its slot of
// the array and drops a record past it.
[[gnu::always_inline]] inline void set_record(uint64_t group, ThreadRecord* r, const LockMark& mark) {
  if (r == nullptr) {
    if (!mark.is_fresh()) add_record(group, mark);
  } else if (mark.is_fresh() && !in_array(r)) {
    drop_record_slow(r);
  } else {
    r->mark = mark;
  }
}

// std::uncaught_exceptions(), without its two calls into the C++ runtime and
// its dynamic thread-local lookup on every lock and release: the runtime's
// per-thread exception globals (the Itanium C++ ABI's __cxa_eh_globals, the
// caught-exception list and then the uncaught count) keep one address for
// the thread's life, which is looked up once.
#if defined(__GLIBCXX__)
struct EhGlobals {
  void* caught;
  unsigned int uncaught;
};
inline constinit thread_local const EhGlobals* eh_globals = nullptr;
inline int uncaught_exceptions() {
  if (eh_globals == nullptr) eh_globals = reinterpret_cast<const EhGlobals*>(abi::__cxa_get_globals());
  return static_cast<int>(eh_globals->uncaught);
}
#else
inline int uncaught_exceptions() { return std::uncaught_exceptions(); }
#endif

}  // namespace lock_detail

inline LockInfo LockGroup::current() const {
  const lock_detail::ThreadRecord* r = lock_detail::find_record(id_);
  return r ? r->mark.info() : LockInfo{};
}

inline void LockGroup::set_current(const LockInfo& info) const {
  lock_detail::set_record(id_, lock_detail::find_record(id_), lock_detail::LockMark::of(info));
}

namespace lock_detail {
[[noreturn]] void order_violation(const LockInfo& current, const LockInfo& next);
[[noreturn]] void release_violation(const LockInfo& self_this, const LockInfo& self_last, const LockInfo& current);
[[noreturn]] void poisoned(const LockInfo& at);
}  // namespace lock_detail

template <typename T>
class KelpMutex;
template <typename A, typename B>
class KelpMutexPairGuard;
template <typename A, typename B, typename C>
class KelpMutexTripleGuard;
namespace lock_detail {
struct MultiLock;
}  // namespace lock_detail

// Holds one `KelpMutex`; releasing it (destruction) restores the thread's
// record. Must be released on the thread that took it, in reverse order.
template <typename T>
class KelpMutexGuard {
 public:
  KelpMutexGuard(const KelpMutexGuard&) = delete;
  KelpMutexGuard& operator=(const KelpMutexGuard&) = delete;
  KelpMutexGuard(KelpMutexGuard&& o) noexcept
      : mutex_(std::exchange(o.mutex_, nullptr)), this_(o.this_), last_(o.last_), exceptions_(o.exceptions_) {}
  ~KelpMutexGuard() { release(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  LockInfo this_info() const { return this_.info(); }
  LockInfo last_info() const { return last_.info(); }

 private:
  friend class KelpMutex<T>;
  KelpMutexGuard(KelpMutex<T>* m, const lock_detail::LockMark& self_this, const lock_detail::LockMark& self_last)
      : mutex_(m), this_(self_this), last_(self_last), exceptions_(lock_detail::uncaught_exceptions()) {}

  void release() {
    if (mutex_ == nullptr) return;
    KelpMutex<T>* m = std::exchange(mutex_, nullptr);
    // Unwinding that began after the lock was taken leaves the value suspect.
    if (lock_detail::uncaught_exceptions() > exceptions_) m->poisoned_.store(true, std::memory_order_relaxed);
    m->inner_.unlock();
    lock_detail::ThreadRecord* r = lock_detail::find_record(m->group_id_);
    if (r == nullptr || r->mark.kind != this_.kind) {
      lock_detail::release_violation(this_.info(), last_.info(), r ? r->mark.info() : LockInfo{});
    }
    lock_detail::set_record(m->group_id_, r, last_);
  }

  KelpMutex<T>* mutex_;
  lock_detail::LockMark this_;  // this acquisition
  lock_detail::LockMark last_;  // the record it replaced
  int exceptions_;              // uncaught exceptions when the lock was taken
};

template <typename T>
class KelpMutex {
 public:
  KelpMutex(std::shared_ptr<LockGroup> group, LockKind kind, T value)
      : group_(std::move(group)), group_id_(group_->id()), value_(std::move(value)), kind_(kind) {}
  KelpMutex(const KelpMutex&) = delete;
  KelpMutex& operator=(const KelpMutex&) = delete;

  // Takes the lock, after checking the order (fatal "Locking order
  // violation. Current lock: {}, New lock: {}" before any wait). A poisoned
  // mutex is a fatal stop; the thread's record is then left unchanged.
  KelpMutexGuard<T> lock(std::source_location loc = std::source_location::current()) {
    lock_detail::ThreadRecord* r = lock_detail::find_record(group_id_);
    const lock_detail::LockMark current = r ? r->mark : lock_detail::LockMark{};
    const lock_detail::LockMark next = lock_detail::LockMark::at(kind_, loc);
    if (current.kind >= kind_) lock_detail::order_violation(current.info(), next.info());
    inner_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      inner_.unlock();
      lock_detail::poisoned(next.info());
    }
    lock_detail::set_record(group_id_, r, next);
    return KelpMutexGuard<T>(this, next, current);  // built in place: no move of the guard
  }

  // As lock(), but a poisoned mutex gives none (the lock is released again
  // and the thread's record left unchanged), for callers that report it as
  // an error instead of stopping.
  std::optional<KelpMutexGuard<T>> lock_unless_poisoned(std::source_location loc = std::source_location::current()) {
    lock_detail::ThreadRecord* r = lock_detail::find_record(group_id_);
    const lock_detail::LockMark current = r ? r->mark : lock_detail::LockMark{};
    const lock_detail::LockMark next = lock_detail::LockMark::at(kind_, loc);
    if (current.kind >= kind_) lock_detail::order_violation(current.info(), next.info());
    inner_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      inner_.unlock();
      return std::nullopt;
    }
    lock_detail::set_record(group_id_, r, next);
    return KelpMutexGuard<T>(this, next, current);
  }

  // True when the lock is held by any thread (the caller included) or
  // poisoned. Neither reads nor changes the lock order.
  bool is_locked() const { return inner_.held() || poisoned_.load(std::memory_order_relaxed); }

  LockKind kind() const { return kind_; }
  const std::shared_ptr<LockGroup>& group() const { return group_; }

 private:
  friend class KelpMutexGuard<T>;
  template <typename A, typename B>
  friend class KelpMutexPairGuard;
  template <typename A, typename B, typename C>
  friend class KelpMutexTripleGuard;
  friend struct lock_detail::MultiLock;
  std::shared_ptr<LockGroup> group_;
  uint64_t group_id_;  // group_->id(), read on every lock and release
  WordMutex inner_;
  T value_;
  LockKind kind_;
  std::atomic<bool> poisoned_{false};
};

namespace lock_detail {

// The steps the guards over several mutexes of one group share.
struct MultiLock {
  // Checks that the kinds rise from `last` through `ms` (all of one group),
  // before any wait, then takes each in turn: a poisoned one is released
  // with those taken before it (last first) and stops.
  template <typename M, typename... Ms>
  static void take(const LockMark& last, const std::source_location& loc, M& m, Ms&... ms) {
    LockKind prev = m.kind_;
    const bool ordered =
        last.kind < m.kind_ && ((ms.group_id_ == m.group_id_ && prev < ms.kind_ && (prev = ms.kind_, true)) && ...);
    if (!ordered) [[unlikely]]
      stop_unordered(last, loc, m, ms...);
    WordMutex* const words[] = {&m.inner_, &ms.inner_...};
    size_t i = 0;
    // Left to right, stopping at the first poisoned one.
    const bool clean = ((words[i]->lock(), !m.poisoned_.load(std::memory_order_relaxed) && (++i, true)) &&
                        ((words[i]->lock(), !ms.poisoned_.load(std::memory_order_relaxed) && (++i, true)) && ...));
    if (!clean) [[unlikely]]
      stop_poisoned(words, i, loc, m, ms...);
  }
  template <typename... Ms>
  [[noreturn, gnu::cold]] static void stop_unordered(const LockMark& last, const std::source_location& loc, Ms&... ms) {
    const LockMark marks[] = {LockMark::at(ms.kind_, loc)...};
    const uint64_t groups[] = {ms.group_id_...};
    if (last.kind >= marks[0].kind) order_violation(last.info(), marks[0].info());
    for (size_t k = 1; k < sizeof...(Ms); ++k) {
      if (groups[k] != groups[0] || marks[k - 1].kind >= marks[k].kind) {
        order_violation(marks[k - 1].info(), marks[k].info());
      }
    }
    order_violation(last.info(), marks[0].info());
  }
  // The `i`-th of `ms` is poisoned: releases it and those before it.
  template <typename... Ms>
  [[noreturn, gnu::cold]] static void stop_poisoned(WordMutex* const* words, size_t i, const std::source_location& loc,
                                                    Ms&... ms) {
    const LockKind kinds[] = {ms.kind_...};
    for (size_t k = i + 1; k-- > 0;) words[k]->unlock();
    poisoned(LockMark::at(kinds[i], loc).info());
  }
  // Releases `ms` (given in the order taken) last first; unwinding that
  // began after they were taken (`exceptions` then) leaves all suspect.
  template <typename... Ms>
  static void give_back(int exceptions, Ms&... ms) {
    if (uncaught_exceptions() > exceptions) [[unlikely]]
      (ms.poisoned_.store(true, std::memory_order_relaxed), ...);
    unlock_last_first(ms...);
  }
  template <typename M, typename... Ms>
  static void unlock_last_first(M& m, Ms&... ms) {
    if constexpr (sizeof...(Ms) > 0) unlock_last_first(ms...);
    m.inner_.unlock();
  }
  // Puts the thread's record of `group` back to `last`, checking that it
  // still names `self`, the guard's last acquisition.
  static void restore(uint64_t group, const LockMark& self, const LockMark& last) {
    ThreadRecord* r = find_record(group);
    if (r == nullptr || r->mark.kind != self.kind) {
      release_violation(self.info(), last.info(), r ? r->mark.info() : LockInfo{});
    }
    set_record(group, r, last);
  }
};

}  // namespace lock_detail

// Holds two mutexes of one group, `first` of a kind below `second`'s, taken
// one after the other as two guards would (first.lock(), then
// second.lock()) and released together: the thread's record is read and
// written once each way instead of twice, for the paths that always take
// both. The same checks and stops as two guards.
template <typename A, typename B>
class KelpMutexPairGuard {
 public:
  KelpMutexPairGuard(KelpMutex<A>& first, KelpMutex<B>& second,
                     std::source_location loc = std::source_location::current())
      : first_(&first), second_(&second) {
    lock_detail::ThreadRecord* r = lock_detail::find_record(first.group_id_);
    last_ = r ? r->mark : lock_detail::LockMark{};
    this_ = lock_detail::LockMark::at(second.kind_, loc);
    lock_detail::MultiLock::take(last_, loc, first, second);
    lock_detail::set_record(first.group_id_, r, this_);
    exceptions_ = lock_detail::uncaught_exceptions();
  }
  KelpMutexPairGuard(const KelpMutexPairGuard&) = delete;
  KelpMutexPairGuard& operator=(const KelpMutexPairGuard&) = delete;
  ~KelpMutexPairGuard() {
    lock_detail::MultiLock::give_back(exceptions_, *first_, *second_);
    lock_detail::MultiLock::restore(first_->group_id_, this_, last_);
  }

  A& first() const { return first_->value_; }
  B& second() const { return second_->value_; }

 private:
  KelpMutex<A>* first_;
  KelpMutex<B>* second_;
  lock_detail::LockMark this_;  // the second acquisition, the record while held
  lock_detail::LockMark last_;  // the record it replaced
  int exceptions_ = 0;          // uncaught exceptions when the locks were taken
};

// The same for three mutexes of one group in rising kinds, for the commit
// that takes the transaction slot, the op log and the state at once.
template <typename A, typename B, typename C>
class KelpMutexTripleGuard {
 public:
  KelpMutexTripleGuard(KelpMutex<A>& first, KelpMutex<B>& second, KelpMutex<C>& third,
                       std::source_location loc = std::source_location::current())
      : first_(&first), second_(&second), third_(&third) {
    lock_detail::ThreadRecord* r = lock_detail::find_record(first.group_id_);
    last_ = r ? r->mark : lock_detail::LockMark{};
    this_ = lock_detail::LockMark::at(third.kind_, loc);
    lock_detail::MultiLock::take(last_, loc, first, second, third);
    lock_detail::set_record(first.group_id_, r, this_);
    exceptions_ = lock_detail::uncaught_exceptions();
  }
  KelpMutexTripleGuard(const KelpMutexTripleGuard&) = delete;
  KelpMutexTripleGuard& operator=(const KelpMutexTripleGuard&) = delete;
  ~KelpMutexTripleGuard() {
    lock_detail::MultiLock::give_back(exceptions_, *first_, *second_, *third_);
    lock_detail::MultiLock::restore(first_->group_id_, this_, last_);
  }

  A& first() const { return first_->value_; }
  B& second() const { return second_->value_; }
  C& third() const { return third_->value_; }

 private:
  KelpMutex<A>* first_;
  KelpMutex<B>* second_;
  KelpMutex<C>* third_;
  lock_detail::LockMark this_;  // the third acquisition, the record while held
  lock_detail::LockMark last_;  // the record it replaced
  int exceptions_ = 0;          // uncaught exceptions when the locks were taken
};

}  // namespace kelp

#endif  // KELP_INTERNAL_LOCK_KELP_MUTEX_H_
