/*
 * The constructor only fills the block input; next_u32 hands out a mixed block word by word and
 * refills once all 16 are used, so equal seeds give equal streams.
 */
#include "kelp/fractional_index/chacha12_rng.h"

#include <bit>

namespace kelp {
namespace {

void quarter_round(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaCha12Rng::ChaCha12Rng(uint64_t seed) {
  input_[0] = 0x61707865;  // "expand 32-byte k"
  input_[1] = 0x3320646e;
  input_[2] = 0x79622d32;
  input_[3] = 0x6b206574;
  uint64_t state = seed;
  for (int i = 4; i < 12; ++i) {
    // Stepping before the output, modulo 2^64, gives even seed 0 a nonzero first state.
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    input_[i] = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
}

uint32_t ChaCha12Rng::next_u32() {
  if (next_ == 16) refill();
  return block_[next_++];
}

void ChaCha12Rng::refill() {
  block_ = input_;
  // Each pass is two rounds, columns then diagonals, so six passes make twelve.
  for (int round = 0; round < 12; round += 2) {
    quarter_round(block_, 0, 4, 8, 12);
    quarter_round(block_, 1, 5, 9, 13);
    quarter_round(block_, 2, 6, 10, 14);
    quarter_round(block_, 3, 7, 11, 15);
    quarter_round(block_, 0, 5, 10, 15);
    quarter_round(block_, 1, 6, 11, 12);
    quarter_round(block_, 2, 7, 8, 13);
    quarter_round(block_, 3, 4, 9, 14);
  }
  // Must come before the counter step, as the sum needs the input this block was mixed from.
  for (int i = 0; i < 16; ++i) block_[i] += input_[i];
  if (++input_[12] == 0) ++input_[13];
  next_ = 0;
}

}  // namespace kelp
