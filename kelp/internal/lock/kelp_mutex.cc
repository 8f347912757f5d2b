#include "kelp/internal/lock/kelp_mutex.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace kelp {

namespace {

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

// Drops `r`, a record of the table, by moving the last record into it.
void drop_record(ThreadRecord* r) {
  std::less<const ThreadRecord*> before;
  if (!before(r, inline_records) && before(r, inline_records + kInlineRecords)) {
    *r = inline_records[--inline_count];
    if (inline_count == kInlineRecords - 1 && !more_records().empty()) {
      // Refill the array from the vector: the vector holds records only
      // while the array is full.
      inline_records[inline_count++] = more_records().back();
      more_records().pop_back();
    }
  } else {
    *r = more_records().back();
    more_records().pop_back();
  }
}

void add_record(uint64_t group, const LockInfo& info) {
  ThreadRecord r;
  r.group = group;
  r.set(info);
  if (inline_count < kInlineRecords) {
    inline_records[inline_count++] = r;
  } else {
    more_records().push_back(r);
  }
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

void LockGroup::set_current_slow(const LockInfo& info) const {
  const bool fresh = info.kind == LockKind::None && !info.location;
  if (lock_detail::ThreadRecord* r = lock_detail::find_record(id_)) {
    if (fresh) {
      lock_detail::drop_record(r);
    } else {
      r->set(info);
    }
    return;
  }
  if (!fresh) lock_detail::add_record(id_, info);
}

namespace lock_detail {

void order_violation(const LockInfo& current, const LockInfo& next) {
  fatal("Locking order violation. Current lock: " + current.to_string() + ", New lock: " + next.to_string(),
        next.location);
}

void release_violation(const LockInfo& self_this, const LockInfo& self_last, const LockInfo& current) {
  std::fprintf(stderr, "Locking release order violation callstack:\n");
  void* frames[64];
  int n = backtrace(frames, 64);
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
