/*
 * Finds keys by linear probing: a search starts at the hashed slot, wraps at the table's end, and
 * stops at the key or at the first unused slot. Growth therefore keeps some slots unused, or a
 * search for an absent key would not end. Keys leave only all together, in clear().
 */
#include "src/db/change_file_set.h"

#include <utility>

namespace ko {

const ChangeFileSet::Slot* ChangeFileSet::find(const Key& key) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.used) return nullptr;
    if (s.key == key) return &s;
  }
}

void ChangeFileSet::insert(std::string_view file_name) {
  uint32_t lower_case = 0;
  if (std::optional<Ulid> ulid = change_file_ulid(file_name, &lower_case)) {
    insert(Key{*ulid, lower_case});
  }
}

bool ChangeFileSet::contains(std::string_view file_name) const {
  uint32_t lower_case = 0;
  std::optional<Ulid> ulid = change_file_ulid(file_name, &lower_case);
  return ulid && find(Key{*ulid, lower_case}) != nullptr;
}

void ChangeFileSet::insert(const Key& key) {
  // An empty table becomes 16 slots here, so the mask is valid. 16 slots take 14 keys (14 * 8 = 16
  // * 7); the next insert doubles them.
  if ((size_ + 1) * 8 > slots_.size() * 7) grow(size_ + 1);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.used) {
      s = Slot{key, true};
      ++size_;
      return;
    }
    if (s.key == key) return;
  }
}

void ChangeFileSet::reserve(size_t n) {
  if (n * 8 > slots_.size() * 7) grow(n);
}

void ChangeFileSet::clear() {
  slots_.clear();
  size_ = 0;
}

void ChangeFileSet::grow(size_t n) {
  size_t capacity = 16;
  while (capacity * 7 < n * 8) capacity *= 2;
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  // insert counts the keys again, and does not grow since they already fit.
  size_ = 0;
  for (const Slot& s : old) {
    if (s.used) insert(s.key);
  }
}

}  // namespace ko
