#include "kelp/kv_store/compress.h"

#include <lz4frame.h>
#include <xxhash.h>

#include <memory>
#include <string>

#include "kelp/kv_store/errors.h"

namespace kelp {

Result<CompressionType> compression_type_from_u8(uint8_t code) {
  switch (code) {
    case 0: return CompressionType::None;
    case 1: return CompressionType::LZ4;
    default: return kv_decode_error("Invalid compression type: " + std::to_string(code));
  }
}

const char* compression_type_name(CompressionType t) { return t == CompressionType::None ? "None" : "LZ4"; }

uint32_t kelp_checksum(ByteView data) { return XXH32(data.data(), data.size(), kKelpMagicSeed); }

namespace {

// Compression and decompression contexts are kept per thread: making one
// allocates and clears buffers larger than a whole block.
struct CctxDeleter {
  void operator()(LZ4F_cctx* c) const { LZ4F_freeCompressionContext(c); }
};
struct DctxDeleter {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

std::unique_ptr<LZ4F_cctx, CctxDeleter> new_cctx() {
  LZ4F_cctx* c = nullptr;
  if (LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION))) return nullptr;
  return std::unique_ptr<LZ4F_cctx, CctxDeleter>(c);
}

std::unique_ptr<LZ4F_dctx, DctxDeleter> new_dctx() {
  LZ4F_dctx* d = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) return nullptr;
  return std::unique_ptr<LZ4F_dctx, DctxDeleter>(d);
}

// One whole frame through a reused context; returns its size or an LZ4F error code.
size_t frame_with(LZ4F_cctx* cctx, uint8_t* dst, size_t cap, ByteView body, const LZ4F_preferences_t& prefs) {
  size_t h = LZ4F_compressBegin(cctx, dst, cap, &prefs);
  if (LZ4F_isError(h)) return h;
  size_t m = LZ4F_compressUpdate(cctx, dst + h, cap - h, body.data(), body.size(), nullptr);
  if (LZ4F_isError(m)) return m;
  size_t e = LZ4F_compressEnd(cctx, dst + h + m, cap - h - m, nullptr);
  if (LZ4F_isError(e)) return e;
  return h + m + e;
}

}  // namespace

void compress(std::vector<uint8_t>& out, ByteView body, CompressionType t) {
  if (t == CompressionType::None) {
    out.insert(out.end(), body.begin(), body.end());
    return;
  }
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = 0;
  // Bodies past a normal block (the large blocks: a text's state, a long
  // run of typing) are written once per export and read by any LZ4 decoder
  // alike, so they take the slower, denser match search.
  if (body.size() > kDenseCompressionFrom) prefs.compressionLevel = kDenseCompressionLevel;
  // The frame bound is at least one 64 KiB block; a reused scratch buffer
  // spares clearing that much for every small block.
  thread_local std::vector<uint8_t> scratch;
  size_t bound = LZ4F_compressFrameBound(body.size(), &prefs);
  if (scratch.size() < bound) scratch.resize(bound);
  thread_local std::unique_ptr<LZ4F_cctx, CctxDeleter> cctx = new_cctx();
  size_t n = cctx ? frame_with(cctx.get(), scratch.data(), bound, body, prefs)
                  : LZ4F_compressFrame(scratch.data(), bound, body.data(), body.size(), &prefs);
  if (LZ4F_isError(n)) {
    // Cannot happen with a bound-sized buffer; keep the body raw rather than
    // write a broken frame.
    out.insert(out.end(), body.begin(), body.end());
    return;
  }
  out.insert(out.end(), scratch.data(), scratch.data() + n);
}

Result<void> decompress(std::vector<uint8_t>& out, ByteView payload, CompressionType t) {
  if (t == CompressionType::None) {
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
  }
  thread_local std::unique_ptr<LZ4F_dctx, DctxDeleter> dctx = new_dctx();
  if (!dctx) return kv_decode_error("LZ4 decompression context could not be created");
  LZ4F_resetDecompressionContext(dctx.get());
  // Decoded through a reused buffer as large as a frame block (so the
  // decoder writes straight into it), then appended: growing `out` for the
  // decoder would clear far more than a block decodes to.
  thread_local std::vector<uint8_t> scratch(size_t{64} << 10);
  const size_t base = out.size();
  const uint8_t* src = payload.data();
  size_t src_left = payload.size();
  while (true) {
    if (out.size() - base >= kMaxDecompressedSize) {
      out.resize(base);
      return kv_decode_error("LZ4 frame decodes to more than the block limit");
    }
    size_t dst_size = scratch.size();
    size_t src_size = src_left;
    size_t hint = LZ4F_decompress(dctx.get(), scratch.data(), &dst_size, src, &src_size, nullptr);
    if (LZ4F_isError(hint)) {
      out.resize(base);
      return kv_decode_error(LZ4F_getErrorName(hint));
    }
    out.insert(out.end(), scratch.data(), scratch.data() + dst_size);
    src += src_size;
    src_left -= src_size;
    if (hint == 0) break;                  // frame complete
    if (dst_size == 0 && src_size == 0) {  // no progress: truncated
      out.resize(base);
      return kv_decode_error("LZ4 frame is truncated");
    }
  }
  if (src_left != 0) {
    out.resize(base);
    return kv_decode_error("trailing bytes after the LZ4 frame");
  }
  return {};
}

}  // namespace kelp
