// The export envelope: every blob the engine hands out (a snapshot file, a
// change file, an update for a sync peer) starts with this 22-byte header.
//
//  offset width  field
//   0      4     magic, the ASCII bytes "kelp"
//   4      16    checksum field:
//                  modes 1, 2: MD5 digest of bytes 20..end, in digest order
//                  modes 3, 4: bytes 4..15 zero; bytes 16..19 the xxHash32
//                  of bytes 20..end (seed "KELP" read little-endian),
//                  little-endian
//   20     2     mode (EncodeMode), big-endian
//   22     rest  body of the mode, possibly empty
//
// Both checksums cover the mode field and the body, never the magic or the
// checksum field itself.
#ifndef KELP_INTERNAL_CODEC_EXPORT_HEADER_H_
#define KELP_INTERNAL_CODEC_EXPORT_HEADER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"

namespace kelp {

// The value of the header's mode field. Every other value is refused.
enum class EncodeMode : uint16_t {
  DeprecatedUpdates = 1,   // an older update format; no longer imported
  DeprecatedSnapshot = 2,  // an older snapshot format; no longer imported
  FastSnapshot = 3,
  FastUpdates = 4,
  Unset = 255,  // passes an unchecked parse only; no import path exists
};

// Sizes and offsets of the header.
inline constexpr size_t kExportHeaderSize = 22;
inline constexpr size_t kExportChecksumOffset = 4;
inline constexpr size_t kExportXxHashOffset = 16;
inline constexpr size_t kExportModeOffset = 20;
// "KELP" read as a little-endian unsigned 32-bit integer.
inline constexpr uint32_t kExportXxHashSeed = 0x504C454Bu;

// The header as stored.
struct KelpExportHeader {
  std::array<uint8_t, 16> checksum{};  // bytes 4..19
  EncodeMode mode = EncodeMode::Unset;
};

// A blob whose header passed the check. Views into the parsed bytes: valid
// as long as those bytes are.
struct ParsedBlob {
  std::span<const uint8_t> covered_bytes;  // bytes 20..end, mode and body
  std::span<const uint8_t> body;           // bytes 22..end
  std::array<uint8_t, 16> checksum{};      // bytes 4..19 as stored
  EncodeMode mode = EncodeMode::Unset;
};

// Checks length, magic and mode, then (if `check_checksum`) the checksum of
// the mode. Errors: DecodeError "Invalid import data" (under 22 bytes),
// DecodeError "Invalid magic bytes", IncompatibleFutureEncodingError(mode)
// for an unknown mode, DecodeChecksumMismatchError. A checked parse also
// refuses mode 255 with IncompatibleFutureEncodingError(255): it has no
// checksum rule, so its bytes cannot be trusted.
Result<ParsedBlob> parse_header_and_body(std::span<const uint8_t> blob, bool check_checksum);

// Appends a body to the buffer; may fail.
using BodyWriter = std::function<Result<void>(std::vector<uint8_t>&)>;

// Builds a blob of `mode` (3 or 4): header, the writer's body, xxHash32.
// Returns the writer's error, and no bytes, when it fails.
Result<std::vector<uint8_t>> encode_with_header(EncodeMode mode, const BodyWriter& writer);

// The two halves of encode_with_header, for exports that append their body
// directly: begin_blob appends the header with a zero checksum to `out`
// (which must be empty); finish_blob stores the xxHash32 of bytes 20..end.
void begin_blob(EncodeMode mode, std::vector<uint8_t>& out);
void finish_blob(std::vector<uint8_t>& blob);

// xxHash32 of `bytes` with the envelope's seed; MD5 digest of `bytes`.
uint32_t export_xxhash32(std::span<const uint8_t> bytes);
std::array<uint8_t, 16> export_md5(std::span<const uint8_t> bytes);

// Which road an import takes after its header passed the checked parse.
enum class ImportPath : uint8_t {
  Snapshot,  // load the body whole into the empty document
  Updates,   // decode the body as changes and merge them
};

// The import's choice of road by mode. `doc_is_empty`: no change in the op
// log, empty arena, not detached, empty state. `state_in_txn`: the state is
// inside a transaction. Mode 1 inside a transaction gives ImportWhenInTxn;
// mode 255 gives IncompatibleFutureEncodingError(255). Modes 1 and 2 still
// get a road: its decoder refuses them with ImportUnsupportedEncodingMode.
Result<ImportPath> choose_import_path(EncodeMode mode, bool doc_is_empty, bool state_in_txn);

}  // namespace kelp

#endif  // KELP_INTERNAL_CODEC_EXPORT_HEADER_H_
