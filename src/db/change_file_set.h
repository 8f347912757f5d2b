// ChangeFileSet: the change files a project document holds, by name, so a
// load imports only those it does not hold yet.
//
// A change file's name is a ULID in either case and ".kelp", so a name is
// kept as that ULID and its lower-case letters, which spell it again: one
// flat table of small keys instead of a string and a node for each of many
// thousand names.
#ifndef KO_DB_CHANGE_FILE_SET_H_
#define KO_DB_CHANGE_FILE_SET_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/db/delta_files.h"
#include "src/db/ulid.h"

namespace ko {

class ChangeFileSet {
 public:
  // Whether the file named as `f` is in the set.
  bool contains(const DeltaFile& f) const { return find(Key{f.ulid, f.lower_case}) != nullptr; }
  // Adds the name of `f` (a file of a listing: its ULID and case are its name's).
  void insert(const DeltaFile& f) { insert(Key{f.ulid, f.lower_case}); }
  // Adds the change file named `file_name`. A name that names no change file
  // is left out: no listing holds it, so none is ever looked up.
  void insert(std::string_view file_name);
  // Whether the change file named `file_name` is in the set.
  bool contains(std::string_view file_name) const;

  // Room for `n` names without growing.
  void reserve(size_t n);
  void clear();
  size_t size() const { return size_; }

 private:
  struct Key {
    Ulid ulid;
    uint32_t lower_case = 0;
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key;
    bool used = false;
  };

  static size_t hash(const Key& k) {
    return static_cast<size_t>(((k.ulid.lo ^ (k.ulid.hi * 0x9E3779B97F4A7C15ULL)) ^ k.lower_case) *
                               0xBF58476D1CE4E5B9ULL >> 17);
  }
  const Slot* find(const Key& key) const;
  void insert(const Key& key);
  void grow(size_t n);

  std::vector<Slot> slots_;  // open addressing, a power of two long, at most 7/8 used
  size_t size_ = 0;
};

}  // namespace ko

#endif  // KO_DB_CHANGE_FILE_SET_H_
