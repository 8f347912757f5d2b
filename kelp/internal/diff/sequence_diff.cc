/*
 * Trims what the two sequences share at both ends, sizes two diagonal tables once for the middle
 * that is left, then works through that middle recursively. Each range is trimmed again, then
 * reported directly if one side is empty, solved by a small best-first search if that is allowed
 * and fits, or split in two by Myers' search. The whole recursion shares the tables, so a range
 * must have its split point before it recurses. Left ranges finish before right ones, which gives
 * the hook its edits in order of old position.
 */
#include "kelp/internal/diff/sequence_diff.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/fatal.h"

namespace kelp {

namespace {

// Ranges the exhaustive search takes on: the product of their lengths, and
// the states it may settle or queue before it leaves the range to Myers.
constexpr size_t kRefinedMaxProduct = 16383;
// Both lengths must fit the 16-bit coordinates of a heap entry and the 32-bit key that packs two
// of them.
constexpr size_t kRefinedMaxLen = 65534;
constexpr size_t kRefinedMaxStates = 10000;

enum class Step : uint8_t { Insert, Delete, Equal };

// Whole milliseconds since 1970; none before it (the limit is then ignored).
std::optional<double> now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::nullopt;
  return static_cast<double>(ms);
}

// A min-heap of candidate states by cost alone. Its sifts follow the
// standard binary heap exactly, since among equally cheap scripts the one
// found first is the one reported.
class CandidateHeap {
 public:
  // A position reached after using x old and y new elements, with the cost so far and the kind of
  // the step that led there, which decides what the next step costs.
  struct Entry {
    uint32_t cost;
    uint16_t x;
    uint16_t y;
    Step kind;
  };

  size_t size() const { return v_.size(); }

  void push(Entry e) {
    v_.push_back(e);
    sift_up(v_.size() - 1);
  }

  std::optional<Entry> pop() {
    if (v_.empty()) return std::nullopt;
    Entry item = v_.back();
    v_.pop_back();
    // The last entry takes the root's place and the old root is returned; when the last entry was
    // the only one, it is the result itself.
    if (!v_.empty()) {
      std::swap(item, v_[0]);
      sift_down_to_bottom();
    }
    return item;
  }

 private:
  void sift_up(size_t pos) {
    Entry e = v_[pos];
    while (pos > 0) {
      size_t parent = (pos - 1) / 2;
      // An entry stops below a parent of equal cost, so it does not overtake that parent. Changing
      // this to a strict comparison would change which of several equally cheap scripts is
      // reported.
      if (e.cost >= v_[parent].cost) break;
      v_[pos] = v_[parent];
      pos = parent;
    }
    v_[pos] = e;
  }

  // Moves the root's hole to the bottom by the cheaper child (the second on
  // a tie), then sifts the displaced entry up from there.
  void sift_down_to_bottom() {
    const size_t end = v_.size();
    Entry e = v_[0];
    size_t hole = 0;
    size_t child = 1;
    // The test on end keeps end - 2 from wrapping around when a single entry is left.
    while (end >= 2 && child <= end - 2) {
      if (v_[child].cost >= v_[child + 1].cost) ++child;
      v_[hole] = v_[child];
      hole = child;
      child = 2 * hole + 1;
    }
    // With an even number of entries, the last parent has one child and no sibling to compare it
    // with.
    if (child == end - 1) {
      v_[hole] = v_[child];
      hole = child;
    }
    v_[hole] = e;
    sift_up(hole);
  }

  std::vector<Entry> v_;
};

class Differ {
 public:
  Differ(SequenceDiffHook& hook, SequenceDiffOptions options, std::span<const uint32_t> old_seq,
         std::span<const uint32_t> new_seq)
      : hook_(hook), options_(options), old_(old_seq), new_(new_seq) {}

  SequenceDiffResult run() {
    size_t a = 0, b = old_.size(), c = 0, d = new_.size();
    trim(a, b, c, d);
    if (a == b && c == d) return SequenceDiffResult::Ok;
    if (!allocate((b - a) + (d - c))) {
      replace(a, b, c, d);
      return SequenceDiffResult::Ok;
    }
    if (options_.timeout) start_ms_ = now_ms();
    return range(a, b, c, d);
  }

 private:
  enum class Snake : uint8_t { Found, NotFound, Timeout };

  // The suffix loop tests the bounds left by the prefix loop, so no element is matched twice: old
  // 1 1 against new 1 uses up the new side in the prefix and leaves one old element to delete.
  void trim(size_t& a, size_t& b, size_t& c, size_t& d) const {
    while (a < b && c < d && old_[a] == new_[c]) ++a, ++c;
    while (a < b && c < d && old_[b - 1] == new_[d - 1]) --b, --d;
  }

  void replace(size_t a, size_t b, size_t c, size_t d) {
    if (b > a) hook_.del(a, b - a);
    if (d > c) hook_.insert(a, c, d - c);
  }

  // Sizes vf and vb for every range inside one of `len` elements. False
  // when that is past the bound or the memory is not there.
  bool allocate(size_t len) {
    if (len > kMaxSequenceDiffSearch) return false;
    // A search over len elements visits diagonals from -(len + 1) / 2 to (len + 1) / 2. For len 5
    // that is -3 to 3, which offset 4 maps to slots 1 to 7 of 8. Subranges are no longer than
    // this, so they fit as well.
    offset_ = (len + 1) / 2 + 1;
    try {
      vf_.assign(2 * offset_, 0);
      vb_.assign(2 * offset_, 0);
    } catch (const std::bad_alloc&) {
      vf_ = {};
      vb_ = {};
      return false;
    }
    return true;
  }

  bool timed_out() const {
    // A start time exists only when a limit was given, so the limit can be read below. Exactly the
    // limit does not count as past it, and neither does a system clock that was set back.
    if (!start_ms_) return false;
    std::optional<double> now = now_ms();
    return now && *now - *start_ms_ > *options_.timeout;
  }

  SequenceDiffResult range(size_t a, size_t b, size_t c, size_t d) {
    trim(a, b, c, d);
    if (a == b && c == d) return SequenceDiffResult::Ok;
    // An empty side counts as 1, so the product is then the other side's length instead of 0. Two
    // sides of 128 give 16384 and are one past the bound.
    if (options_.refined && std::max<size_t>(b - a, 1) * std::max<size_t>(d - c, 1) <= kRefinedMaxProduct &&
        b - a <= kRefinedMaxLen && d - c <= kRefinedMaxLen) {
      if (a == b) {
        hook_.insert(a, c, d - c);
        return SequenceDiffResult::Ok;
      }
      if (c == d) {
        hook_.del(a, b - a);
        return SequenceDiffResult::Ok;
      }
      // The search reports its edits only after it has succeeded, so on failure Myers can take
      // over the range without any edit being reported twice.
      if (refined(a, b, c, d)) return SequenceDiffResult::Ok;
    }
    if (c == d) {
      hook_.del(a, b - a);
      return SequenceDiffResult::Ok;
    }
    if (a == b) {
      hook_.insert(a, c, d - c);
      return SequenceDiffResult::Ok;
    }
    size_t x = 0, y = 0;
    switch (middle_snake(a, b, c, d, x, y)) {
      case Snake::Timeout: return SequenceDiffResult::Timeout;
      case Snake::NotFound: replace(a, b, c, d); return SequenceDiffResult::Ok;
      case Snake::Found: break;
    }
    if (range(a, x, c, y) == SequenceDiffResult::Timeout) return SequenceDiffResult::Timeout;
    return range(x, b, y, d);
  }

  uint32_t& vf(int64_t k) { return vf_[static_cast<size_t>(static_cast<int64_t>(offset_) + k)]; }
  uint32_t& vb(int64_t k) { return vb_[static_cast<size_t>(static_cast<int64_t>(offset_) + k)]; }

  // Myers' middle snake of old [a, b) and new [c, d), both non-empty.
  Snake middle_snake(size_t a, size_t b, size_t c, size_t d, size_t& sx, size_t& sy) {
    const int64_t n = static_cast<int64_t>(b - a);
    const int64_t m = static_cast<int64_t>(d - c);
    const int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    const int64_t d_max = (n + m + 1) / 2;
    if (static_cast<int64_t>(vf_.size()) < d_max) fatal("assertion failed: vf.len() >= d_max");
    if (static_cast<int64_t>(vb_.size()) < d_max) fatal("assertion failed: vb.len() >= d_max");
    // Diagonal 1 is the only seed needed. Round 0 reads it, and later rounds read what this call
    // has already written, so values left by an earlier range do no harm.
    vf(1) = 0;
    vb(1) = 0;
    for (int64_t dd = 0; dd <= d_max; ++dd) {
      for (int64_t k = dd; k >= -dd; k -= 2) {
        int64_t x = (k == -dd || (k != dd && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
        int64_t y = x - k;
        const int64_t x0 = x, y0 = y;
        while (x < n && y < m && old_[a + x] == new_[c + y]) ++x, ++y;
        vf(k) = static_cast<uint32_t>(x);
        // Forward diagonal k is backward diagonal delta - k. When delta is odd, the forward path
        // meets a backward path of the previous round, hence dd - 1; they overlap once their x
        // values together cover n.
        if (odd && std::abs(k - delta) <= dd - 1 && x + vb(delta - k) >= n) {
          sx = a + static_cast<size_t>(x0);
          sy = c + static_cast<size_t>(y0);
          return Snake::Found;
        }
        if (timed_out()) return Snake::Timeout;
      }
      for (int64_t k = dd; k >= -dd; k -= 2) {
        int64_t x = (k == -dd || (k != dd && vb(k - 1) < vb(k + 1))) ? vb(k + 1) : vb(k - 1) + 1;
        int64_t y = x - k;
        while (x < n && y < m && old_[a + (n - x - 1)] == new_[c + (m - y - 1)]) ++x, ++y;
        vb(k) = static_cast<uint32_t>(x);
        // Backward x and y count from the ends, so they are turned around here. The split lies
        // before the equal run, as in the forward case, and the right range trims that run. Old 1
        // 2 and new 2 3 split at (1, 0): the left range deletes 1, the right one skips 2 and
        // inserts 3.
        if (!odd && std::abs(k - delta) <= dd && x + vf(delta - k) >= n) {
          sx = a + static_cast<size_t>(n - x);
          sy = c + static_cast<size_t>(m - y);
          return Snake::Found;
        }
        if (timed_out()) return Snake::Timeout;
      }
    }
    return Snake::NotFound;
  }

  // The cheapest script for old [a, b) and new [c, d), both non-empty and
  // small; false when the search passes its state budget.
  bool refined(size_t a, size_t b, size_t c, size_t d) {
    const auto n = static_cast<uint16_t>(b - a);
    const auto m = static_cast<uint16_t>(d - c);
    auto key = [](uint32_t x, uint32_t y) { return (x << 16) | y; };
    std::unordered_map<uint32_t, Step> visited;
    CandidateHeap heap;
    heap.push({0, 0, 0, Step::Equal});
    for (;;) {
      std::optional<CandidateHeap::Entry> top = heap.pop();
      if (!top) return false;
      const CandidateHeap::Entry e = *top;
      // A position can be queued several times by different routes. The first one popped settles
      // it and fixes its step kind; later ones are dropped.
      if (!visited.emplace(key(e.x, e.y), e.kind).second) continue;
      if (e.x == n && e.y == m) break;
      if (visited.size() + heap.size() > kRefinedMaxStates) return false;
      // Continuing a run costs 1, opening one 9, and an equal step right after an edit 1. For old
      // 1 2 and new 2 3, delete, keep, insert costs 9 + 1 + 9 = 19 and beats replacing both at 9 +
      // 1 + 9 + 1 = 20.
      auto open = [&](Step k) { return e.kind == k ? 1u : 9u; };
      if (e.x < n && !visited.contains(key(e.x + 1, e.y))) {
        heap.push({e.cost + open(Step::Delete), static_cast<uint16_t>(e.x + 1), e.y, Step::Delete});
      }
      if (e.y < m && !visited.contains(key(e.x, e.y + 1))) {
        heap.push({e.cost + open(Step::Insert), e.x, static_cast<uint16_t>(e.y + 1), Step::Insert});
      }
      if (e.x < n && e.y < m && old_[a + e.x] == new_[c + e.y] && !visited.contains(key(e.x + 1, e.y + 1))) {
        heap.push({e.kind == Step::Equal ? e.cost : e.cost + 1, static_cast<uint16_t>(e.x + 1),
                   static_cast<uint16_t>(e.y + 1), Step::Equal});
      }
    }
    std::vector<std::pair<Step, size_t>> runs;
    uint32_t x = n, y = m;
    // Walks back from the end, undoing the step recorded at each position. Runs are therefore
    // collected last to first and reversed before they are reported.
    while (x > 0 || y > 0) {
      auto it = visited.find(key(x, y));
      if (it == visited.end()) fatal("called `Option::unwrap()` on a `None` value");
      const Step k = it->second;
      if (!runs.empty() && runs.back().first == k) {
        ++runs.back().second;
      } else {
        runs.emplace_back(k, 1);
      }
      if (k != Step::Insert) --x;
      if (k != Step::Delete) --y;
    }
    std::reverse(runs.begin(), runs.end());
    size_t i = a, j = c;
    for (const auto& [k, len] : runs) {
      switch (k) {
        case Step::Equal: i += len, j += len; break;
        case Step::Delete: hook_.del(i, len), i += len; break;
        case Step::Insert: hook_.insert(i, j, len), j += len; break;
      }
    }
    return true;
  }

  SequenceDiffHook& hook_;
  SequenceDiffOptions options_;
  std::span<const uint32_t> old_;
  std::span<const uint32_t> new_;
  std::vector<uint32_t> vf_;  // forward furthest x per diagonal, at offset_ + k
  std::vector<uint32_t> vb_;  // backward furthest x per diagonal, at offset_ + k
  size_t offset_ = 0;
  std::optional<double> start_ms_;  // set when a time limit is given
};

}  // namespace

SequenceDiffResult sequence_diff(SequenceDiffHook& hook, SequenceDiffOptions options, std::span<const uint32_t> old_seq,
                                 std::span<const uint32_t> new_seq) {
  return Differ(hook, options, old_seq, new_seq).run();
}

}  // namespace kelp
