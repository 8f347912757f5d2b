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

// The calling thread's records, one per group it holds a lock of. A thread
// rarely holds locks of more than one or two documents, so a short table
// scanned linearly is the cheapest; a record back at kind 0 is dropped,
// which is the same as a fresh record, so groups leave nothing behind. The
// first few records sit in a plain array of plain fields, which a thread
// reaches without any per-thread constructor or destructor; the rest, a
// rare case, in a vector.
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
constexpr size_t kInlineRecords = 8;
thread_local ThreadRecord inline_records[kInlineRecords];
thread_local size_t inline_count = 0;

[[gnu::noinline]] std::vector<ThreadRecord>& more_records() {
  thread_local std::vector<ThreadRecord> more;
  return more;
}

ThreadRecord* find_record(uint64_t group) {
  for (size_t i = 0; i < inline_count; ++i) {
    if (inline_records[i].group == group) return &inline_records[i];
  }
  if (inline_count < kInlineRecords) return nullptr;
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

LockInfo LockGroup::current() const {
  const ThreadRecord* r = find_record(id_);
  return r ? r->info() : LockInfo{};
}

void LockGroup::set_current(const LockInfo& info) const {
  const bool fresh = info.kind == LockKind::None && !info.location;
  if (ThreadRecord* r = find_record(id_)) {
    if (fresh) {
      drop_record(r);
    } else {
      r->set(info);
    }
    return;
  }
  if (!fresh) add_record(id_, info);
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
