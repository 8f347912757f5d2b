// Delta: the internal difference of one list: a run-length list of retain,
// insert and delete items whose inserts are runs of list values with the id
// of their first element. List calculators build it item by item; the
// document state composes two recorded diffs of one list.
//
// Built through push, a delta never holds two adjacent deletes or two
// adjacent retains, and no insert directly follows a delete (an insert
// pushed after a delete goes before it).
#ifndef KELP_INTERNAL_DIFF_SEQ_DELTA_H_
#define KELP_INTERNAL_DIFF_SEQ_DELTA_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kelp/internal/container/list/slice_with_id.h"

namespace kelp {

struct SeqDeltaItem {
  struct Retain {
    uint64_t retain = 0;
  };
  struct Insert {
    SliceWithId insert;
  };
  struct Delete {
    uint64_t del = 0;
  };
  std::variant<Retain, Insert, Delete> v;

  static SeqDeltaItem retain(uint64_t n) { return SeqDeltaItem{Retain{n}}; }
  static SeqDeltaItem insert(SliceWithId s) { return SeqDeltaItem{Insert{std::move(s)}}; }
  static SeqDeltaItem del(uint64_t n) { return SeqDeltaItem{Delete{n}}; }

  bool is_retain() const { return std::holds_alternative<Retain>(v); }
  bool is_insert() const { return std::holds_alternative<Insert>(v); }
  bool is_delete() const { return std::holds_alternative<Delete>(v); }
  // Retain and Delete: their count; Insert: its run's length.
  uint64_t len() const;
};

class Delta {
 public:
  const std::vector<SeqDeltaItem>& vec() const { return vec_; }
  bool empty() const { return vec_.empty(); }
  // Room for n items, for a builder that knows how many it pushes.
  void reserve(size_t n) { vec_.reserve(n); }

  // Appends one item, merging with the last one or moving an insert in front
  // of a trailing delete.
  void push(SeqDeltaItem item);
  // Builder forms; a retain or delete of 0 appends nothing.
  Delta&& retain(uint64_t n) &&;
  Delta&& del(uint64_t n) &&;
  Delta&& insert(SliceWithId s) &&;

  // The effect of `a`, then `b` (which applies to the result of `a`). Never
  // ends in a retain.
  static Delta compose(Delta a, Delta b);

  // "Delta { vec: [Retain(2), Insert(SliceRange(0..3) @ 10@7), Delete(1)] }"
  std::string debug_string() const;

 private:
  std::vector<SeqDeltaItem> vec_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_SEQ_DELTA_H_
