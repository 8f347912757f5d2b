/*
 * Holds the parts of the lock-order check that stay out of the inline lock path: the source of
 * group ids, the per-thread store for records past the fixed array, and the fatal stops. The
 * header's find_record enters that store only while more_in_use is set, so the functions here keep
 * the flag in step with the vector. The stops print to stderr and abort, so no guard is unwound
 * after one.
 */
#include "kelp/internal/lock/kelp_mutex.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kelp {

namespace {

// Relaxed order is enough: fetch_add alone makes each id distinct, and no other data is published
// through it.
std::atomic<uint64_t> next_group_id{1};

}  // namespace

namespace lock_detail {

namespace {

// The records past the array, a rare case.
[[gnu::noinline]] std::vector<ThreadRecord>& more_records() {
  thread_local std::vector<ThreadRecord> more;
  return more;
}

}  // namespace

ThreadRecord* find_more_record(uint64_t group) {
  for (ThreadRecord& r : more_records()) {
    if (r.group == group) return &r;
  }
  return nullptr;
}

void add_more_record(uint64_t group, const LockMark& mark) {
  // A push can move the vector's storage, so a pointer from find_more_record holds only until the
  // next add or drop.
  more_records().push_back(ThreadRecord{group, mark});
  more_in_use = true;
}

// Overwrites the dropped record with the last one, then pops, as lookup goes by group and needs no
// order. Dropping group 9 from 9, 10, 11 leaves 11, 10.
void drop_record_slow(ThreadRecord* r) {
  std::vector<ThreadRecord>& more = more_records();
  *r = more.back();
  more.pop_back();
  more_in_use = !more.empty();
}

}  // namespace lock_detail

namespace {

[[noreturn]] void fatal(const std::string& msg, const std::optional<LockLocation>& at) {
  if (at) {
    std::fprintf(stderr, "fatal at %s:%u:%u:\n%s\n", at->file, at->line, at->column, msg.c_str());
  } else {
    std::fprintf(stderr, "%s\n", msg.c_str());
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// GCC 12 at -O3 sees an overlap in the inlined copy of a literal + std::string
// that cannot happen (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string LockInfo::to_string() const {
  std::string s = "LockInfo(kind: " + std::to_string(static_cast<unsigned>(kind)) + ", location: ";
  if (location) {
    s += location->file;
    s += ":" + std::to_string(location->line) + ":" + std::to_string(location->column);
  } else {
    s += "None";
  }
  s += ")";
  return s;
}
#pragma GCC diagnostic pop

LockGroup::LockGroup() : id_(next_group_id.fetch_add(1, std::memory_order_relaxed)) {}

namespace lock_detail {

void order_violation(const LockInfo& current, const LockInfo& next) {
  fatal("Locking order violation. Current lock: " + current.to_string() + ", New lock: " + next.to_string(),
        next.location);
}

void release_violation(const LockInfo& self_this, const LockInfo& self_last, const LockInfo& current) {
  std::fprintf(stderr, "Locking release order violation callstack:\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  // backtrace_symbols_fd writes to the descriptor directly, past stdio, so the heading must be
  // flushed first to come out ahead of the frames.
  std::fflush(stderr);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fprintf(stderr, "\n");
  fatal("Locking release order violation. self.this: " + self_this.to_string() +
            ", self.last: " + self_last.to_string() + ", current: " + current.to_string(),
        std::nullopt);
}

void poisoned(const LockInfo& at) {
  fatal("called `Result::unwrap()` on an `Err` value: PoisonError { .. }", at.location);
}

}  // namespace lock_detail

}  // namespace kelp
