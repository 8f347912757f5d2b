// Hash functions for the hash map tests: a good one and ones that make the
// keys collide in the ways probing must survive.
#ifndef TESTS_KELP_COMMON_TEST_HASHES_H_
#define TESTS_KELP_COMMON_TEST_HASHES_H_

#include <cstddef>
#include <cstdint>

namespace kelp::test_hashes {

struct IntHash {
  size_t operator()(uint64_t k) const { return k * 0x9E3779B97F4A7C15ull; }
};
// Every key hashes the same: only the key comparison tells them apart.
struct ConstantHash {
  size_t operator()(uint64_t) const { return 0; }
};
// Distinct hashes whose low bits are all ones, so every key starts at the
// table's last slot and probing wraps around to the front.
struct LastSlotHash {
  size_t operator()(uint64_t k) const { return (k << 40) | 0xFFFF; }
};
// Distinct hashes that differ only above the index bits of small tables.
struct HighBitsHash {
  size_t operator()(uint64_t k) const { return k << 45; }
};

}  // namespace kelp::test_hashes

#endif  // TESTS_KELP_COMMON_TEST_HASHES_H_
