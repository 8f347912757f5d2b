#include "kelp/fractional_index/fractional_index.h"

#include <cstring>
#include <utility>

namespace kelp {
namespace {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

constexpr uint8_t kTerm = FractionalIndex::kTerminator;

// A key being built, over storage the caller sized for the longest key the
// bounds allow (a body is at most one byte longer than the longer bound).
class KeyBuf {
 public:
  explicit KeyBuf(uint8_t* p) : p_(p) {}
  void push_back(uint8_t b) { p_[n_++] = b; }
  void append(View v) {
    if (!v.empty()) std::memcpy(p_ + n_, v.data(), v.size());
    n_ += v.size();
  }
  size_t size() const { return n_; }
  // Shrinks only; the bytes dropped are zeroed again.
  void resize(size_t n) {
    std::memset(p_ + n, 0, n_ - n);
    n_ = n;
  }
  View view() const { return {p_, n_}; }

 private:
  uint8_t* p_;
  size_t n_ = 0;
};

void append(KeyBuf& out, View v) { out.append(v); }

// Rule A: a body that, once terminated, sorts after `s`. A body of only 0xFF
// bytes (or none) has no byte to raise: `s` itself serves, as the terminator
// then extends it.
void push_after(KeyBuf& out, View s) {
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t b = s[i];
    if (b < kTerm) {
      append(out, s.first(i));
      return;
    }
    if (b != 0xFF) {
      append(out, s.first(i));
      out.push_back(static_cast<uint8_t>(b + 1));
      return;
    }
  }
  append(out, s);
}

// Rule B: a body that, once terminated, sorts before `s`; false when none
// does (only zero bytes, or none).
bool push_before(KeyBuf& out, View s) {
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t b = s[i];
    if (b > kTerm) {
      append(out, s.first(i));
      return true;
    }
    if (b != 0) {
      append(out, s.first(i));
      out.push_back(static_cast<uint8_t>(b - 1));
      return true;
    }
  }
  return false;
}

// Rule C: a body between `l` and `u`. The last common position is compared
// against the other key's byte rather than the terminator, so keys ending in
// jitter bytes (which may differ only there) still find room.
bool push_between(KeyBuf& out, View l, View u) {
  if (l.empty()) return !u.empty() && push_before(out, u);
  if (u.empty()) return false;
  size_t k = std::min(l.size(), u.size());
  for (size_t i = 0; i + 1 < k; ++i) {
    unsigned a = l[i], b = u[i];
    if (a > b) return false;
    if (b - a >= 2) {
      append(out, l.first(i));
      out.push_back(static_cast<uint8_t>(a + (b - a) / 2));
      return true;
    }
    if (b - a == 1) {
      append(out, l.first(i + 1));
      push_after(out, l.subspan(i + 1));
      return true;
    }
  }
  unsigned a = l[k - 1], b = u[k - 1];
  if (l.size() == u.size()) {
    if (a >= b) return false;
    if (b - a >= 2) {
      append(out, l.first(k - 1));
      out.push_back(static_cast<uint8_t>(a + (b - a) / 2));
    } else {
      append(out, l);
    }
    return true;
  }
  if (l.size() > u.size()) {
    if (a >= b) return false;
    append(out, l.first(k));
    push_after(out, l.subspan(k));
    return true;
  }
  if (b < a) return false;
  size_t mark = out.size();
  append(out, u.first(k));
  if (push_before(out, u.subspan(k))) return true;
  out.resize(mark);
  if (b == a) return false;  // u is l followed by zero bytes: nothing between
  append(out, l);
  return true;
}

// Rule E without the unbounded case: the body for the given bounds.
bool push_body(KeyBuf& out, const FractionalIndex* lower, const FractionalIndex* upper) {
  if (lower && upper) return push_between(out, lower->bytes(), upper->bytes());
  if (lower) {
    push_after(out, lower->bytes());
    return true;
  }
  return push_before(out, upper->bytes());
}

struct Jitter {
  ChaCha12Rng* rng = nullptr;
  uint8_t count = 0;
};

std::optional<FractionalIndex> make_key(const FractionalIndex* lower, const FractionalIndex* upper, Jitter jitter) {
  if (!lower && !upper && !jitter.rng) return FractionalIndex::default_();
  const size_t need = std::max(lower ? lower->size() : 0, upper ? upper->size() : 0) + 2 + jitter.count;
  // Zeroed: a short key leaves zeros past its end (the rules write each
  // byte of the result in order), so it is copied as one block.
  uint8_t small[64] = {};
  Bytes big;
  if (need > sizeof(small)) big.resize(need);
  KeyBuf out(need > sizeof(small) ? big.data() : small);
  if ((lower || upper) && !push_body(out, lower, upper)) return std::nullopt;
  out.push_back(kTerm);
  for (int i = 0; i < jitter.count; ++i) out.push_back(static_cast<uint8_t>(jitter.rng->next_u32()));
  if (need <= sizeof(small) && out.size() <= FractionalIndex::kInline) {
    return FractionalIndex::from_padded(small, out.size());
  }
  return FractionalIndex::from_bytes(out.view());
}

// Rule F by an explicit stack: each task places `n` keys between two bounds
// (indexes into `keys`, or absent) and writes them from `at` on.
std::optional<std::vector<FractionalIndex>> spread(const FractionalIndex* lower, const FractionalIndex* upper, size_t n,
                                                   Jitter jitter) {
  if (n == 0) return std::vector<FractionalIndex>{};
  if (lower && upper && !(*lower < *upper)) return std::nullopt;
  std::vector<std::optional<FractionalIndex>> slots(n);
  struct Task {
    const FractionalIndex* lo;
    const FractionalIndex* hi;
    size_t at;
    size_t n;
  };
  std::vector<Task> stack{{lower, upper, 0, n}};
  while (!stack.empty()) {
    Task t = stack.back();
    stack.pop_back();
    if (t.n == 0) continue;
    size_t left = t.n / 2;
    std::optional<FractionalIndex> mid = make_key(t.lo, t.hi, jitter);
    if (!mid) return std::nullopt;
    slots[t.at + left] = std::move(mid);
    const FractionalIndex* m = &*slots[t.at + left];
    // The right half goes below the left one on the stack: the generator is
    // drawn in the order of the recursive form (mid, left half, right half).
    stack.push_back({m, t.hi, t.at + left + 1, t.n - left - 1});
    stack.push_back({t.lo, m, t.at, left});
  }
  std::vector<FractionalIndex> keys;
  keys.reserve(n);
  for (std::optional<FractionalIndex>& k : slots) keys.push_back(std::move(*k));
  return keys;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const FractionalIndex& FractionalIndex::default_() {
  // Shared, not inline: every copy of the default views this one buffer.
  static const FractionalIndex key = [] {
    std::shared_ptr<uint8_t[]> data = std::make_shared_for_overwrite<uint8_t[]>(1);
    data[0] = kTerm;
    return over(std::move(data), 1);
  }();
  return key;
}

FractionalIndex FractionalIndex::over(std::shared_ptr<const uint8_t[]> owner, size_t size) {
  FractionalIndex key;
  new (&key.heap_) std::shared_ptr<const uint8_t[]>(std::move(owner));
  key.shared_ = true;
  key.size_ = size;
  return key;
}

FractionalIndex FractionalIndex::from_vec(std::vector<uint8_t> bytes) { return from_bytes(bytes); }

FractionalIndex FractionalIndex::from_bytes(std::span<const uint8_t> bytes) {
  FractionalIndex key;
  if (bytes.size() <= kInline) {
    if (!bytes.empty()) std::memcpy(key.inline_, bytes.data(), bytes.size());
    key.size_ = bytes.size();
    return key;
  }
  std::shared_ptr<uint8_t[]> data = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  return over(std::move(data), bytes.size());
}

std::vector<FractionalIndex> FractionalIndex::views_of(std::vector<uint8_t> bytes,
                                                       std::span<const std::pair<size_t, size_t>> ranges) {
  std::vector<FractionalIndex> keys;
  keys.reserve(ranges.size());
  // Long keys view one shared buffer; short ones are copied inline.
  std::shared_ptr<const std::vector<uint8_t>> owner;
  for (auto [offset, size] : ranges) {
    if (size > kInline) {
      owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
      break;
    }
  }
  const uint8_t* base = owner ? owner->data() : bytes.data();
  for (auto [offset, size] : ranges) {
    if (size <= kInline) {
      keys.push_back(from_bytes(std::span<const uint8_t>(base + offset, size)));
    } else {
      keys.push_back(over(std::shared_ptr<const uint8_t[]>(owner, base + offset), size));
    }
  }
  return keys;
}

std::optional<FractionalIndex> FractionalIndex::from_hex_string(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = text[i] == '+' ? 0 : hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return from_vec(std::move(out));
}

std::optional<FractionalIndex> FractionalIndex::new_(const FractionalIndex* lower, const FractionalIndex* upper) {
  return make_key(lower, upper, Jitter{});
}

std::optional<FractionalIndex> FractionalIndex::new_jitter(const FractionalIndex* lower, const FractionalIndex* upper,
                                                           ChaCha12Rng& rng, uint8_t jitter) {
  return make_key(lower, upper, Jitter{&rng, jitter});
}

std::optional<std::vector<FractionalIndex>> FractionalIndex::generate_n_evenly(const FractionalIndex* lower,
                                                                               const FractionalIndex* upper, size_t n) {
  return spread(lower, upper, n, Jitter{});
}

std::optional<std::vector<FractionalIndex>> FractionalIndex::generate_n_evenly_jitter(const FractionalIndex* lower,
                                                                                      const FractionalIndex* upper,
                                                                                      size_t n, ChaCha12Rng& rng,
                                                                                      uint8_t jitter) {
  return spread(lower, upper, n, Jitter{&rng, jitter});
}

std::string FractionalIndex::to_string() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(size_ * 2);
  for (uint8_t b : bytes()) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

std::string FractionalIndex::debug_string() const {
  std::string s = "FractionalIndex([";
  bool first = true;
  for (uint8_t b : bytes()) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(b);
  }
  return s + "])";
}

int FractionalIndex::compare(const FractionalIndex& other) const {
  const uint8_t* a = data();
  const uint8_t* b = other.data();
  // Keys viewing one buffer may share a start and differ in length.
  const size_t n = std::min(size_, other.size_);
  int c = n == 0 || a == b ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c;
  if (size_ == other.size_) return 0;
  return size_ < other.size_ ? -1 : 1;
}

}  // namespace kelp
