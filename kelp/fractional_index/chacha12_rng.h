// ChaCha12Rng: a seeded stream of pseudo-random 32-bit words, the jitter
// source of fractional indexes. Not for secrets: a tree seeds it with its
// peer id so that two peers' jitter bytes differ.
//
// State: the ChaCha block input (constants, a 256-bit key, a 64-bit block
// counter, a zero nonce), one block of 16 output words and the next word to
// hand out. The key comes from the 64-bit seed through PCG32, one output per
// key word. Copying a generator copies its position in the stream.
#ifndef KELP_FRACTIONAL_INDEX_CHACHA12_RNG_H_
#define KELP_FRACTIONAL_INDEX_CHACHA12_RNG_H_

#include <array>
#include <cstdint>

namespace kelp {

class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(uint64_t seed);

  uint32_t next_u32();

  friend bool operator==(const ChaCha12Rng&, const ChaCha12Rng&) = default;

 private:
  void refill();

  std::array<uint32_t, 16> input_{};  // constants, key, block counter, nonce
  std::array<uint32_t, 16> block_{};  // the current block's output
  uint32_t next_ = 16;                // next word of block_ to hand out
};

}  // namespace kelp

#endif  // KELP_FRACTIONAL_INDEX_CHACHA12_RNG_H_
