/*
 * Stores short text inside the handle's word and shares longer text through one process-wide,
 * reference-counted set. A long text is looked up or added under the set's mutex; copying a handle
 * then touches just the atomic count. The set holds a reference of its own, so a count of 2 on a
 * registered entry means one handle is left, and release uses that to unregister it. Entries that
 * racing releases leave with the set's reference alone are collected by a sweep in intern.
 */
#include "kelp/common/internal_string.h"

#include <xxhash.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

using Entry = InternalString::Entry;

std::string_view entry_text(const Entry* e) { return std::string_view(const_cast<Entry*>(e)->text(), e->len); }

struct EntryHash {
  using is_transparent = void;
  // Both overloads must give the same hash for the same text, because intern searches by plain
  // text for entries that were hashed through their pointer.
  size_t operator()(std::string_view s) const { return XXH3_64bits(s.data(), s.size()); }
  size_t operator()(const Entry* e) const { return (*this)(entry_text(e)); }
};

struct EntryEq {
  using is_transparent = void;
  bool operator()(const Entry* a, const Entry* b) const { return a == b || entry_text(a) == entry_text(b); }
  bool operator()(std::string_view a, const Entry* b) const { return a == entry_text(b); }
  bool operator()(const Entry* a, std::string_view b) const { return entry_text(a) == b; }
};

// The process-wide intern set, its mutex and the cleanup threshold (read
// and changed only under the mutex). Created once, never freed.
struct InternSet {
  std::mutex mu;
  std::unordered_set<Entry*, EntryHash, EntryEq> set;
  size_t threshold = 65536;

  // Entries the set can hold before it next grows.
  size_t capacity() const {
    return static_cast<size_t>(static_cast<double>(set.bucket_count()) * set.max_load_factor());
  }
};

InternSet& intern_set() {
  // Since the set is not destroyed at exit, handles with static storage can still release their
  // entries then.
  static InternSet* s = new InternSet();
  return *s;
}

// Header and text share one allocation, and the text gets no terminating zero, so len is needed to
// read it.
Entry* new_entry(std::string_view text, int64_t refs) {
  void* mem = ::operator new(sizeof(Entry) + text.size());
  Entry* e = new (mem) Entry{{refs}, text.size()};
  if (!text.empty()) std::memcpy(e->text(), text.data(), text.size());
  return e;
}

void free_entry(Entry* e) {
  e->~Entry();
  ::operator delete(e);
}

// Drops one reference; frees the entry when it was the last.
void unref(Entry* e) {
  if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_entry(e);
}

}  // namespace

InternalString::InternalString(std::string_view text) {
  if (text.size() <= 7) {
    // Tag, length, then bytes: "ab" becomes 0x626121. Unused bytes stay zero, so equal short texts
    // have equal words.
    uint64_t w = 1 | (static_cast<uint64_t>(text.size()) << 4);
    for (size_t i = 0; i < text.size(); ++i) {
      w |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (8 * (i + 1));
    }
    word_ = w;
  } else {
    word_ = reinterpret_cast<uint64_t>(intern(text));
  }
}

InternalString::Entry* InternalString::intern(std::string_view text) {
  InternSet& s = intern_set();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.set.empty()) {
    auto it = s.set.find(text);
    if (it != s.set.end()) {
      (*it)->refs.fetch_add(1, std::memory_order_relaxed);
      return *it;
    }
  }
  Entry* e = new_entry(text, 2);  // the set and the caller
  s.set.insert(e);
  // The sweep runs when the table has grown to the threshold. The new entry survives it, since its
  // count is already 2.
  if (s.capacity() >= s.threshold) {
    size_t removed = 0;
    for (auto it = s.set.begin(); it != s.set.end();) {
      Entry* x = *it;
      // A count of 1 is the set's own reference. No handle is left to copy from, and intern cannot
      // hand the entry out while the mutex is held.
      if (x->refs.load(std::memory_order_acquire) <= 1) {
        // Erased before the reference is dropped, because the set may read an entry's text to hash
        // it.
        it = s.set.erase(it);
        unref(x);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed > s.set.size() / 2) s.set.rehash(0);
    // Doubled even when little was removed, so a large live set is not rescanned on each
    // insertion.
    s.threshold *= 2;
  }
  return e;
}

std::string_view InternalString::shared_str() const {
  if ((word_ & 3) != 0) fatal("InternalString: invalid tag");
  return entry_text(reinterpret_cast<const Entry*>(word_));
}

void InternalString::retain() const {
  if ((word_ & 3) == 1) return;
  auto* e = reinterpret_cast<Entry*>(word_);
  // Relaxed is enough here: this handle already holds a reference, so the entry cannot go away
  // meanwhile.
  if (e->refs.fetch_add(1, std::memory_order_relaxed) == INT64_MAX) std::abort();
}

void InternalString::release() {
  uint64_t w = word_;
  word_ = kEmpty;
  if ((w & 3) == 1) {
    if (((w >> 2) & 3) != 0 || ((w >> 4) & 0xf) > 7) fatal("InternalString: invalid inline word");
    return;
  }
  if ((w & 3) != 0) fatal("InternalString: invalid tag");
  auto* e = reinterpret_cast<Entry*>(w);
  if (e->refs.load(std::memory_order_acquire) != 2) {
    unref(e);
    return;
  }
  // The set and this handle: unregister, then let go of both references.
  InternSet& s = intern_set();
  std::lock_guard<std::mutex> lock(s.mu);
  // Looked up by text, as the count was read before locking and the registered entry may by now be
  // another one with equal text, or none. The set's reference is dropped on whichever is found,
  // this handle's on e.
  auto it = s.set.find(entry_text(e));
  if (it != s.set.end()) {
    Entry* registered = *it;
    s.set.erase(it);
    unref(registered);
  }
  unref(e);
  size_t cap = s.capacity();
  // Small tables are left alone; a capacity of 1000 shrinks once fewer than 500 entries remain.
  if (cap > 128 && s.set.size() < cap / 2) s.set.rehash(0);
}

std::string InternalString::debug_string() const {
  std::string out = "InternalString(";
  append_debug_quoted(out, as_str());
  out += ")";
  return out;
}

int64_t InternalString::debug_ref_count() const {
  if ((word_ & 3) == 1) return 0;
  return reinterpret_cast<const Entry*>(word_)->refs.load();
}

size_t InternalString::debug_set_size() {
  InternSet& s = intern_set();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.set.size();
}

CompactResult<InternalString> read_internal_string(CompactReader& r) {
  KELP_ASSIGN_OR_RETURN(std::string_view s, r.read_str());
  return InternalString(s);
}

}  // namespace kelp
