// Makes the checksums of engine bytes right again after they were changed,
// so that mutated input gets past the checksum checks to the decoders behind
// them (any peer can recompute a checksum, so the decoders must hold on
// their own). Bytes whose layout cannot be followed are left as they are.
#ifndef FUZZ_RESEAL_H_
#define FUZZ_RESEAL_H_

#include <cstdint>
#include <span>
#include <vector>

namespace kelp::fuzz {

// A table image: every block's trailing checksum and the meta section's.
void reseal_table_image(std::span<uint8_t> image);

// An export blob: for a snapshot (mode 3) its table images first, then for
// modes 3 and 4 the header's xxHash32. Modes 1 and 2 (MD5) are left alone.
void reseal_blob(std::vector<uint8_t>& blob);

}  // namespace kelp::fuzz

#endif  // FUZZ_RESEAL_H_
