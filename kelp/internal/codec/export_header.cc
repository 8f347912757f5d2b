/*
 * Frames an export body behind a fixed-size header, and splits and checks such a blob on the way
 * back in. Writing runs begin_blob, then the body append, then finish_blob, because the hash
 * covers bytes that are complete only at the end. Reading goes through parse_header_and_body, and
 * choose_import_path turns a mode into a load or a merge. No state is kept between calls.
 */
#include "kelp/internal/codec/export_header.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <cstring>

namespace kelp {

namespace {

constexpr uint8_t kMagic[4] = {'k', 'e', 'l', 'p'};

// parse_header_and_body casts to EncodeMode only after this test, so the value is a declared
// enumerator. A new mode must be added here as well as to the switches below.
bool is_known_mode(uint16_t m) { return (m >= 1 && m <= 4) || m == 255; }

uint32_t read_u32_le(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t export_xxhash32(std::span<const uint8_t> bytes) {
  return XXH32(bytes.data(), bytes.size(), kExportXxHashSeed);
}

std::array<uint8_t, 16> export_md5(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> digest{};
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate; a zero digest
  // then simply never matches a stored one.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_md5(), nullptr) != 1 || len != digest.size()) {
    digest.fill(0);
  }
  return digest;
}

Result<ParsedBlob> parse_header_and_body(std::span<const uint8_t> blob, bool check_checksum) {
  if (blob.size() < kExportHeaderSize) return KelpError::DecodeError("Invalid import data");
  if (std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
    return KelpError::DecodeError("Invalid magic bytes");
  }
  // High byte first: stored bytes 00 03 give 3, while 03 00 give 768, which is refused as unknown.
  uint16_t raw = static_cast<uint16_t>(blob[kExportModeOffset] << 8 | blob[kExportModeOffset + 1]);
  if (!is_known_mode(raw)) return KelpError::IncompatibleFutureEncodingError(raw);

  ParsedBlob parsed;
  parsed.mode = static_cast<EncodeMode>(raw);
  parsed.covered_bytes = blob.subspan(kExportModeOffset);
  // The length test above keeps this in range; a blob of exactly 22 bytes gives an empty body.
  parsed.body = blob.subspan(kExportHeaderSize);
  std::memcpy(parsed.checksum.data(), blob.data() + kExportChecksumOffset, parsed.checksum.size());

  if (check_checksum) {
    switch (parsed.mode) {
      case EncodeMode::DeprecatedUpdates:
      case EncodeMode::DeprecatedSnapshot:
        if (export_md5(parsed.covered_bytes) != parsed.checksum) {
          return KelpError::DecodeChecksumMismatchError();
        }
        break;
      case EncodeMode::FastSnapshot:
      case EncodeMode::FastUpdates:
        if (export_xxhash32(parsed.covered_bytes) != read_u32_le(blob.data() + kExportXxHashOffset)) {
          return KelpError::DecodeChecksumMismatchError();
        }
        break;
      case EncodeMode::Unset:
        // No checksum rule covers this mode, so nothing vouches for its bytes.
        return KelpError::IncompatibleFutureEncodingError(raw);
    }
  }
  return parsed;
}

void begin_blob(EncodeMode mode, std::vector<uint8_t>& out) {
  out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
  // Reserves the whole checksum field, so the mode lands at offset 20; finish_blob later
  // overwrites only the last four of these zeros.
  out.resize(out.size() + 16, 0);
  uint16_t m = static_cast<uint16_t>(mode);
  out.push_back(static_cast<uint8_t>(m >> 8));
  out.push_back(static_cast<uint8_t>(m & 0xff));
}

void finish_blob(std::vector<uint8_t>& blob) {
  // Any change to the mode or body after this point makes the stored hash stale.
  uint32_t h = export_xxhash32(std::span<const uint8_t>(blob).subspan(kExportModeOffset));
  // Lowest byte first, as read_u32_le expects: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; i++) blob[kExportXxHashOffset + i] = static_cast<uint8_t>(h >> (8 * i));
}

Result<std::vector<uint8_t>> encode_with_header(EncodeMode mode, const BodyWriter& writer) {
  std::vector<uint8_t> blob;
  begin_blob(mode, blob);
  KELP_TRY(writer(blob));
  finish_blob(blob);
  return blob;
}

Result<ImportPath> choose_import_path(EncodeMode mode, bool doc_is_empty, bool state_in_txn) {
  switch (mode) {
    case EncodeMode::DeprecatedUpdates:
      if (state_in_txn) return KelpError::ImportWhenInTxn();
      return ImportPath::Updates;
    case EncodeMode::DeprecatedSnapshot:
    // A document that already has content cannot be replaced by a whole load, so the snapshot's
    // changes are merged instead.
    case EncodeMode::FastSnapshot: return doc_is_empty ? ImportPath::Snapshot : ImportPath::Updates;
    case EncodeMode::FastUpdates: return ImportPath::Updates;
    case EncodeMode::Unset: break;
  }
  return KelpError::IncompatibleFutureEncodingError(static_cast<uint16_t>(mode));
}

}  // namespace kelp
