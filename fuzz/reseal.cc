#include "fuzz/reseal.h"

#include "kelp/internal/codec/export_header.h"
#include "kelp/kv_store/compress.h"

namespace kelp::fuzz {

namespace {

uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t get_u16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void put_u32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Stores at `at` the checksum of [from, at).
void seal(std::span<uint8_t> b, size_t from, size_t at) {
  put_u32(b, at, kelp_checksum(ByteView(b.data() + from, at - from)));
}

}  // namespace

// Layout (kelp/kv_store/sstable.h): "KELP" u8 | blocks | u32 N, N entries
// {u32 offset | u16 L1 | key | u8 flags | [u16 L2 | key]} | u32 checksum |
// u32 meta offset. Each block ends in the checksum of its other bytes.
void reseal_table_image(std::span<uint8_t> image) {
  const size_t len = image.size();
  if (len < 17) return;
  const size_t meta = get_u32(image, len - 4);
  if (meta < 5 || meta + 12 > len) return;
  const size_t n = get_u32(image, meta);
  std::vector<size_t> offsets;
  size_t pos = meta + 4;
  const size_t end = len - 8;  // where the entries must end
  for (size_t i = 0; i < n; ++i) {
    if (end - pos < 7) break;
    offsets.push_back(get_u32(image, pos));
    size_t l1 = get_u16(image, pos + 4);
    pos += 6;
    if (end - pos < l1 + 1) break;
    pos += l1;
    bool large = (image[pos++] & 0x80) != 0;
    if (large) continue;
    if (end - pos < 2) break;
    size_t l2 = get_u16(image, pos);
    pos += 2;
    if (end - pos < l2) break;
    pos += l2;
  }
  for (size_t i = 0; i < offsets.size(); ++i) {
    size_t from = offsets[i];
    size_t to = i + 1 < offsets.size() ? offsets[i + 1] : meta;
    if (from >= 5 && to <= meta && from + 4 <= to) seal(image, from, to - 4);
  }
  seal(image, meta + 4, end);
}

void reseal_blob(std::vector<uint8_t>& blob) {
  if (blob.size() < 22 || blob[0] != 'k' || blob[1] != 'e' || blob[2] != 'l' || blob[3] != 'p') return;
  const uint16_t mode = static_cast<uint16_t>(blob[20] << 8 | blob[21]);
  if (mode != 3 && mode != 4) return;
  if (mode == 3) {
    // Three parts, each a u32 length and that many bytes: the op-log
    // table, the state table (or "E"), the shallow-root table (or empty).
    std::span<uint8_t> body(blob.data() + 22, blob.size() - 22);
    size_t pos = 0;
    for (int part = 0; part < 3 && body.size() - pos >= 4; ++part) {
      size_t n = get_u32(body, pos);
      pos += 4;
      if (n > body.size() - pos) break;
      reseal_table_image(body.subspan(pos, n));
      pos += n;
    }
  }
  finish_blob(blob);
}

}  // namespace kelp::fuzz
