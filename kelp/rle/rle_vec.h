// Run-length items and RleVec, the vector of runs that folds on push.
//
// A run stands for many consecutive atoms (list elements, characters,
// deletions, the ops of a change). Every run type offers:
//
//   size_t atom_len() const             atoms the run stands for
//   T slice(size_t from, size_t to) const   atoms [from, to); from < to <= atom_len
//   bool is_mergeable(const T& next) const   next continues this run
//   void merge(const T& next)           extend by next; only after is_mergeable
//
// RleVec keeps its first run inline, so the common one-run vector (a change
// with one op) allocates nothing; from the second run on all runs live in
// heap storage.
#ifndef KELP_RLE_RLE_VEC_H_
#define KELP_RLE_RLE_VEC_H_

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelp/common/debug.h"

namespace kelp {

template <typename T>
concept RunLengthItem = requires(T& a, const T& b, size_t n) {
  { b.atom_len() } -> std::convertible_to<size_t>;
  { b.is_mergeable(b) } -> std::convertible_to<bool>;
  a.merge(b);
};

// A run whose start index is known (for ops: their counter); RleVec can
// then find the run that holds an index.
template <typename T>
concept IndexedRun = RunLengthItem<T> && requires(const T& b) {
  b.rle_start();
};

template <RunLengthItem T>
class RleVec {
 public:
  RleVec() = default;
  explicit RleVec(std::vector<T> runs) {
    if (runs.size() == 1) {
      inline_.emplace(std::move(runs[0]));
    } else if (!runs.empty()) {
      heap_ = std::move(runs);
    }
  }

  // Folds `run` into the last run when it continues it, else appends it.
  // Returns whether it folded.
  bool push(T&& run) {
    if (!empty()) {
      T& last = back();
      if (last.is_mergeable(run)) {
        last.merge(run);
        return true;
      }
    }
    push_unmerged(std::move(run));
    return false;
  }
  bool push(const T& run) { return push(T(run)); }

  // Appends without trying to fold.
  void push_unmerged(const T& run) { push_unmerged(T(run)); }
  void push_unmerged(T&& run) {
    if (inline_) {
      heap_.reserve(4);
      heap_.push_back(std::move(*inline_));
      inline_.reset();
      heap_.push_back(std::move(run));
    } else if (heap_.empty() && heap_.capacity() == 0) {
      inline_.emplace(std::move(run));
    } else {
      heap_.push_back(std::move(run));
    }
  }

  // Whether the next push_unmerged keeps its run inline (the vector holds
  // no run and never held heap storage).
  bool takes_inline() const { return !inline_ && heap_.capacity() == 0; }
  // When takes_inline(): makes the one run in place from `make()`, a
  // function returning the run, without moving it; returns the run.
  template <typename F>
  T& emplace_inline(F&& make) {
    struct Made {
      F& f;
      operator T() const { return f(); }
    };
    return inline_.emplace(Made{make});
  }

  // Room for `n` runs without growing. Two or more are then kept in heap
  // storage from the first on; a vector of one run stays inline.
  void reserve(size_t n) {
    if (n < 2 || heap_.capacity() >= n) return;
    heap_.reserve(n);
    if (inline_) {
      heap_.push_back(std::move(*inline_));
      inline_.reset();
    }
  }

  size_t size() const { return inline_ ? 1 : heap_.size(); }
  // Runs held before the storage grows (the inline run counts as one).
  size_t capacity() const { return inline_ ? 1 : heap_.capacity(); }
  bool empty() const { return !inline_ && heap_.empty(); }
  std::span<T> runs() { return inline_ ? std::span<T>(&*inline_, 1) : std::span<T>(heap_); }
  std::span<const T> runs() const { return inline_ ? std::span<const T>(&*inline_, 1) : std::span<const T>(heap_); }
  T& operator[](size_t i) { return runs()[i]; }
  const T& operator[](size_t i) const { return runs()[i]; }
  T& front() { return runs().front(); }
  const T& front() const { return runs().front(); }
  T& back() { return inline_ ? *inline_ : heap_.back(); }
  const T& back() const { return inline_ ? *inline_ : heap_.back(); }
  auto begin() { return runs().begin(); }
  auto end() { return runs().end(); }
  auto begin() const { return runs().begin(); }
  auto end() const { return runs().end(); }
  void clear() {
    inline_.reset();
    heap_.clear();
  }
  // True while the runs are held inline (no heap storage).
  bool is_inline() const { return heap_.capacity() == 0; }

  // The position of the run with the greatest start not above `index`.
  // Requires a non-empty vector and index >= the first run's start.
  template <typename I>
  requires IndexedRun<T> size_t find_index(I index)
  const {
    auto v = runs();
    if (v.empty()) fatal("index out of bounds: the len is 0 but the index is 0");
    size_t lo = 0, hi = v.size() - 1;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      auto start = v[mid].rle_start();
      if (start == index) {
        lo = mid;
        break;
      }
      if (start < index) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (index < v[lo].rle_start()) return lo - 1;
    return lo;
  }

  bool operator==(const RleVec& o) const requires std::equality_comparable<T> {
    auto a = runs();
    auto b = o.runs();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  std::optional<T> inline_;  // the only run, while there is just one
  std::vector<T> heap_;      // all runs, from the second on
};

}  // namespace kelp

#endif  // KELP_RLE_RLE_VEC_H_
