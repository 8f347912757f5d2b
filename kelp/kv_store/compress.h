// Stored form of table blocks: compression kinds, compression and the block
// checksum. A stored block is its payload (the body, raw or as one LZ4 frame)
// followed by a u32 little-endian xxHash32 of the payload, seeded with "KELP".
#ifndef KELP_KV_STORE_COMPRESS_H_
#define KELP_KV_STORE_COMPRESS_H_

#include <cstdint>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/kv_store/bytes.h"

namespace kelp {

enum class CompressionType : uint8_t { None = 0, LZ4 = 1 };

// The seed of every checksum of a table image: "KELP" read as little-endian.
inline constexpr uint32_t kKelpMagicSeed = 0x504C454Bu;
// Bodies longer than this are compressed at kDenseCompressionLevel (an
// LZ4 high-compression level; the frame is the same format), shorter ones
// at the fast default.
inline constexpr size_t kDenseCompressionFrom = 8192;
inline constexpr int kDenseCompressionLevel = 4;
// Largest decompressed block body accepted from an image.
inline constexpr size_t kMaxDecompressedSize = size_t{256} << 20;

// 0 gives None, 1 gives LZ4; any other code fails with
// "Invalid compression type: {code}".
Result<CompressionType> compression_type_from_u8(uint8_t code);
// Debug name: "None" or "LZ4".
const char* compression_type_name(CompressionType t);

// xxHash32 of `data` seeded with kKelpMagicSeed.
uint32_t kelp_checksum(ByteView data);

// Appends the stored payload of `body` to `out`: the body itself for None,
// one LZ4 frame (independent blocks, no checksums, no content size) for LZ4.
void compress(std::vector<uint8_t>& out, ByteView body, CompressionType t);
// Appends the decoded body of `payload` to `out`. Fails with a decode error
// when the payload is not one valid frame or decodes to more than
// kMaxDecompressedSize bytes.
Result<void> decompress(std::vector<uint8_t>& out, ByteView payload, CompressionType t);

// Little-endian helpers shared by the table writer and reader.
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace kelp

#endif  // KELP_KV_STORE_COMPRESS_H_
