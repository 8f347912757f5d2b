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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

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

 private:
  void set_current_slow(const LockInfo& info) const;

  uint64_t id_;  // unique for the process's life; keys the per-thread records
};

namespace lock_detail {

// The calling thread's records, one per group it holds a lock of. A thread
// rarely holds locks of more than one or two documents, so a short table
// scanned linearly is the cheapest; a record back at kind 0 is dropped,
// which is the same as a fresh record, so groups leave nothing behind. The
// first few records sit in a plain array of plain fields, which a thread
// reaches without any per-thread constructor or destructor and the lock
// path reads inline; the rest, a rare case, in a vector (kelp_mutex.cc).
struct ThreadRecord {
  uint64_t group;
  LockKind kind;
  bool located;
  const char* file;
  uint32_t line, column;

  LockInfo info() const {
    LockInfo i;
    i.kind = kind;
    if (located) i.location = LockLocation{file, line, column};
    return i;
  }
  void set(const LockInfo& i) {
    kind = i.kind;
    located = i.location.has_value();
    LockLocation at = i.location.value_or(LockLocation{});
    file = at.file, line = at.line, column = at.column;
  }
};
inline constexpr size_t kInlineRecords = 8;
inline thread_local ThreadRecord inline_records[kInlineRecords];
inline thread_local size_t inline_count = 0;

// The record of `group` past the array; only looked for when it is full.
ThreadRecord* find_more_record(uint64_t group);
// Drops `r`, a record of the table.
void drop_record(ThreadRecord* r);
// Adds a record for a group that has none.
void add_record(uint64_t group, const LockInfo& info);

inline ThreadRecord* find_record(uint64_t group) {
  for (size_t i = 0; i < inline_count; ++i) {
    if (inline_records[i].group == group) return &inline_records[i];
  }
  return inline_count < kInlineRecords ? nullptr : find_more_record(group);
}

}  // namespace lock_detail

inline LockInfo LockGroup::current() const {
  const lock_detail::ThreadRecord* r = lock_detail::find_record(id_);
  return r ? r->info() : LockInfo{};
}

inline void LockGroup::set_current(const LockInfo& info) const {
  // Most calls move an existing record to another lock of the group.
  if (info.kind != LockKind::None) {
    if (lock_detail::ThreadRecord* r = lock_detail::find_record(id_)) {
      r->set(info);
      return;
    }
  }
  set_current_slow(info);
}

namespace lock_detail {
[[noreturn]] void order_violation(const LockInfo& current, const LockInfo& next);
[[noreturn]] void release_violation(const LockInfo& self_this, const LockInfo& self_last, const LockInfo& current);
[[noreturn]] void poisoned(const LockInfo& at);
}  // namespace lock_detail

template <typename T>
class KelpMutex;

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

  const LockInfo& this_info() const { return this_; }
  const LockInfo& last_info() const { return last_; }

 private:
  friend class KelpMutex<T>;
  KelpMutexGuard(KelpMutex<T>* m, LockInfo self_this, LockInfo self_last)
      : mutex_(m), this_(std::move(self_this)), last_(std::move(self_last)), exceptions_(std::uncaught_exceptions()) {}

  void release() {
    if (mutex_ == nullptr) return;
    KelpMutex<T>* m = std::exchange(mutex_, nullptr);
    // Unwinding that began after the lock was taken leaves the value suspect.
    if (std::uncaught_exceptions() > exceptions_) m->poisoned_.store(true, std::memory_order_relaxed);
    m->held_.store(false, std::memory_order_relaxed);
    m->inner_.unlock();
    LockInfo current = m->group_->current();
    if (current.kind != this_.kind) lock_detail::release_violation(this_, last_, current);
    m->group_->set_current(last_);
  }

  KelpMutex<T>* mutex_;
  LockInfo this_;   // this acquisition
  LockInfo last_;   // the record it replaced
  int exceptions_;  // uncaught exceptions when the lock was taken
};

template <typename T>
class KelpMutex {
 public:
  KelpMutex(std::shared_ptr<LockGroup> group, LockKind kind, T value)
      : group_(std::move(group)), value_(std::move(value)), kind_(kind) {}
  KelpMutex(const KelpMutex&) = delete;
  KelpMutex& operator=(const KelpMutex&) = delete;

  // Takes the lock, after checking the order (fatal "Locking order
  // violation. Current lock: {}, New lock: {}" before any wait). A poisoned
  // mutex is a fatal stop; the thread's record is then left unchanged.
  KelpMutexGuard<T> lock(std::source_location loc = std::source_location::current()) {
    LockInfo current = group_->current();
    LockInfo next{kind_, LockLocation::from(loc)};
    if (current.kind >= kind_) lock_detail::order_violation(current, next);
    inner_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      inner_.unlock();
      lock_detail::poisoned(next);
    }
    held_.store(true, std::memory_order_relaxed);
    group_->set_current(next);
    return KelpMutexGuard<T>(this, next, current);  // built in place: no move of the guard
  }

  // As lock(), but a poisoned mutex gives none (the lock is released again
  // and the thread's record left unchanged), for callers that report it as
  // an error instead of stopping.
  std::optional<KelpMutexGuard<T>> lock_unless_poisoned(std::source_location loc = std::source_location::current()) {
    LockInfo current = group_->current();
    LockInfo next{kind_, LockLocation::from(loc)};
    if (current.kind >= kind_) lock_detail::order_violation(current, next);
    inner_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      inner_.unlock();
      return std::nullopt;
    }
    held_.store(true, std::memory_order_relaxed);
    group_->set_current(next);
    return KelpMutexGuard<T>(this, next, current);
  }

  // True when the lock is held by any thread (the caller included) or
  // poisoned. Neither reads nor changes the lock order.
  bool is_locked() const { return held_.load(std::memory_order_relaxed) || poisoned_.load(std::memory_order_relaxed); }

  LockKind kind() const { return kind_; }
  const std::shared_ptr<LockGroup>& group() const { return group_; }

 private:
  friend class KelpMutexGuard<T>;
  std::shared_ptr<LockGroup> group_;
  std::mutex inner_;
  T value_;
  LockKind kind_;
  std::atomic<bool> held_{false};
  std::atomic<bool> poisoned_{false};
};

}  // namespace kelp

#endif  // KELP_INTERNAL_LOCK_KELP_MUTEX_H_
