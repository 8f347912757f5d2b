#include "kelp/internal/state/prefix_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace kelp {

KeyPrefix key_prefix(std::span<const uint8_t> key, uint32_t k) {
  static_assert(std::endian::native == std::endian::little, "the words are read little-endian and swapped");
  uint8_t prefix[16] = {};
  if (!key.empty()) std::memcpy(prefix, key.data(), std::min<size_t>(key.size(), 16));
  KeyPrefix p;
  std::memcpy(&p.hi, prefix, 8);
  std::memcpy(&p.lo, prefix + 8, 8);
  p.hi = __builtin_bswap64(p.hi);
  p.lo = __builtin_bswap64(p.lo);
  p.k = k;
  return p;
}

void sort_by_prefix(std::vector<KeyPrefix>& items) {
  const size_t n = items.size();
  if (n < 2) return;
  if (n < 256) {  // too few to pay for the counts
    std::stable_sort(items.begin(), items.end(), [](const KeyPrefix& x, const KeyPrefix& y) {
      return x.hi != y.hi ? x.hi < y.hi : x.lo < y.lo;
    });
    return;
  }
  // Byte c of the prefix from the least significant: 0-7 in lo, 8-15 in hi.
  auto byte_of = [](const KeyPrefix& x, int c) {
    return static_cast<uint8_t>((c < 8 ? x.lo : x.hi) >> (8 * (c % 8)));
  };
  uint64_t differ_hi = 0, differ_lo = 0;
  for (const KeyPrefix& x : items) {
    differ_hi |= x.hi ^ items[0].hi;
    differ_lo |= x.lo ^ items[0].lo;
  }
  int columns[16];
  int m = 0;
  for (int c = 0; c < 16; ++c) {
    if ((((c < 8 ? differ_lo : differ_hi) >> (8 * (c % 8))) & 0xff) != 0) columns[m++] = c;
  }
  if (m == 0) return;
  std::vector<std::array<uint32_t, 256>> starts(static_cast<size_t>(m));
  for (auto& s : starts) s.fill(0);
  for (const KeyPrefix& x : items) {
    for (int j = 0; j < m; ++j) ++starts[j][byte_of(x, columns[j])];
  }
  for (auto& s : starts) {
    uint32_t sum = 0;
    for (uint32_t& c : s) sum += std::exchange(c, sum);
  }
  // Least significant byte first; each pass is stable, so ties keep the
  // order of the pass before.
  std::vector<KeyPrefix> other(n);
  for (int j = 0; j < m; ++j) {
    std::array<uint32_t, 256>& at = starts[j];
    const int c = columns[j];
    for (const KeyPrefix& x : items) other[at[byte_of(x, c)]++] = x;
    items.swap(other);
  }
}

}  // namespace kelp
