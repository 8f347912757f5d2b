/*
 * Builds export blobs and parses them back to pin the envelope: four magic bytes, a 16-byte
 * checksum field, two mode bytes, then the body from offset 22. Tests alter bytes of valid blobs
 * to see which error is reported and in what order of precedence. The parser's flag decides
 * whether the checksum is compared. A separate table covers how mode, emptiness and an open
 * transaction pick the import path.
 */
#include "kelp/internal/codec/export_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/kelp/internal/encoding/test_util.h"

namespace kelp {
namespace {

using testing::hex;

std::vector<uint8_t> fast_blob(EncodeMode mode, const std::string& body) {
  auto r = encode_with_header(mode, [&](std::vector<uint8_t>& out) -> Result<void> {
    out.insert(out.end(), body.begin(), body.end());
    return Result<void>();
  });
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// A blob of an old mode with its MD5 digest in place.
std::vector<uint8_t> md5_blob(uint16_t mode, const std::string& body) {
  std::vector<uint8_t> b = {'k', 'e', 'l', 'p'};
  // Zeros hold the place of the digest at offsets 4 to 19. It is computed over everything from
  // offset 20 on, so mode and body must be in place before it is copied in.
  b.resize(20, 0);
  b.push_back(static_cast<uint8_t>(mode >> 8));
  b.push_back(static_cast<uint8_t>(mode));
  b.insert(b.end(), body.begin(), body.end());
  auto d = export_md5(std::span<const uint8_t>(b).subspan(20));
  std::memcpy(b.data() + 4, d.data(), 16);
  return b;
}

// Leaves the checksum field as it was, so a changed mode makes it stale. The blob needs at least
// 22 bytes, since the offsets are not tested here.
std::vector<uint8_t> with_mode_bytes(std::vector<uint8_t> b, uint8_t hi, uint8_t lo) {
  b[20] = hi;
  b[21] = lo;
  return b;
}

TEST(ExportHeader, GoldenEmptyUpdatesBlob) {
  auto blob = fast_blob(EncodeMode::FastUpdates, "");
  // With no body the hash covers just the mode bytes 00 04. It sits at offsets 16 to 19, behind
  // twelve zeros.
  EXPECT_EQ(blob, hex("6b656c70 000000000000000000000000 baba068f 0004"));
  auto p = parse_header_and_body(blob, true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->mode, EncodeMode::FastUpdates);
  EXPECT_TRUE(p->body.empty());
  EXPECT_EQ(p->covered_bytes.size(), 2u);
}

// Rows that break two things fix the order of the tests: length comes before magic, and an unknown
// mode before the checksum.
TEST(ExportHeader, ParseCases) {
  const auto good4 = fast_blob(EncodeMode::FastUpdates, "body");
  const auto good3 = fast_blob(EncodeMode::FastSnapshot, "snap");
  auto short21 = hex("6b656c70 000000000000000000000000 baba068f 00");
  auto bad_magic = good4;
  bad_magic[0] = 'K';
  auto short_bad_magic = hex("00");
  auto wrong_sum = good4;
  // Offset 16 is the first byte of the stored hash; mode and body stay intact, so the unchecked
  // parse still succeeds.
  wrong_sum[16] ^= 1;
  auto unset = with_mode_bytes(good4, 0, 255);

  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    bool check;
    std::optional<KelpError::Kind> err;  // nullopt: parses
    std::string text;                    // DecodeError text
    uint64_t version = 0;                // IncompatibleFutureEncodingError
    EncodeMode mode = EncodeMode::FastUpdates;
  };
  // Mode bytes are read high byte first: 03 00 gives 3 * 256 + 0 = 768, not 3. The last row gives
  // an old mode a field filled in the fast style, which cannot match a full 16-byte digest.
  const Case cases[] = {
      {"21 bytes starting with kelp", short21, true, KelpError::Kind::DecodeError, "Invalid import data"},
      {"1 byte", short_bad_magic, false, KelpError::Kind::DecodeError, "Invalid import data"},
      {"bad magic", bad_magic, false, KelpError::Kind::DecodeError, "Invalid magic bytes"},
      {"mode bytes 00 03", good3, true, std::nullopt, "", 0, EncodeMode::FastSnapshot},
      {"mode bytes 03 00 is 768", with_mode_bytes(good3, 3, 0), false, KelpError::Kind::IncompatibleFutureEncodingError,
       "", 768},
      {"mode 0", with_mode_bytes(good4, 0, 0), false, KelpError::Kind::IncompatibleFutureEncodingError, "", 0},
      {"mode 5", with_mode_bytes(good4, 0, 5), false, KelpError::Kind::IncompatibleFutureEncodingError, "", 5},
      {"mode 255 unchecked", unset, false, std::nullopt, "", 0, EncodeMode::Unset},
      {"mode 255 checked", unset, true, KelpError::Kind::IncompatibleFutureEncodingError, "", 255},
      {"wrong xxhash checked", wrong_sum, true, KelpError::Kind::DecodeChecksumMismatchError, ""},
      {"wrong xxhash unchecked", wrong_sum, false, std::nullopt, ""},
      {"md5 mode 1", md5_blob(1, "old"), true, std::nullopt, "", 0, EncodeMode::DeprecatedUpdates},
      {"md5 mode 2", md5_blob(2, "old"), true, std::nullopt, "", 0, EncodeMode::DeprecatedSnapshot},
      {"md5 mode 2 with xxhash-style zeros", with_mode_bytes(good4, 0, 2), true,
       KelpError::Kind::DecodeChecksumMismatchError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_header_and_body(c.blob, c.check);
    if (!c.err) {
      ASSERT_TRUE(p.ok()) << p.error().debug_string();
      EXPECT_EQ(p->mode, c.mode);
      // The header takes 4 + 16 + 2 = 22 bytes, so the 26-byte blob made from "body" leaves 4.
      EXPECT_EQ(p->body.size(), c.blob.size() - 22);
      continue;
    }
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), *c.err);
    if (*c.err == KelpError::Kind::DecodeError) {
      EXPECT_EQ(p.error().text(), c.text);
    }
    if (*c.err == KelpError::Kind::IncompatibleFutureEncodingError) {
      EXPECT_EQ(p.error().version(), c.version);
    }
  }
}

// The fast modes' checksum covers every byte from offset 20 on and none of
// bytes 4..15; the old modes' digest covers the same range.
TEST(ExportHeader, ChecksumCoverage) {
  for (EncodeMode mode : {EncodeMode::FastSnapshot, EncodeMode::FastUpdates}) {
    const auto blob = fast_blob(mode, "a small body");
    for (size_t i = 0; i < blob.size(); i++) {
      auto b = blob;
      b[i] ^= 0x01;
      auto p = parse_header_and_body(b, true);
      if (i < 4) {
        EXPECT_FALSE(p.ok()) << i;  // magic
      } else if (i < 16) {
        EXPECT_TRUE(p.ok()) << "byte " << i << " is not checked";
      } else if (i < 20 || i >= 22) {
        ASSERT_FALSE(p.ok()) << i;
        EXPECT_EQ(p.error().kind(), KelpError::Kind::DecodeChecksumMismatchError) << i;
      } else {
        // On byte 20 the flip turns mode 3 into 0x0103 = 259. On byte 21 it turns 3 into 2, an old
        // mode whose digest fails, and 4 into 5, an unknown mode. The error kinds differ, so only
        // refusal is asserted.
        EXPECT_FALSE(p.ok()) << i;  // mode byte: another mode or a mismatch
      }
    }
    // Truncation by one byte is a mismatch too.
    auto cut = blob;
    // The blob shrinks from 34 to 33 bytes, still above the 22-byte minimum, so it is the checksum
    // that must notice.
    cut.pop_back();
    auto p = parse_header_and_body(cut, true);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), KelpError::Kind::DecodeChecksumMismatchError);
  }
  const auto old = md5_blob(2, "old body");
  // Bytes 4 to 15 count here, since the digest fills the whole field. The mode bytes are skipped
  // because changing them selects another mode.
  for (size_t i = 4; i < old.size(); i++) {
    if (i == 20 || i == 21) continue;
    auto b = old;
    b[i] ^= 0x80;
    auto p = parse_header_and_body(b, true);
    ASSERT_FALSE(p.ok()) << i;
    EXPECT_EQ(p.error().kind(), KelpError::Kind::DecodeChecksumMismatchError) << i;
  }
}

TEST(ExportHeader, EncodeWritesZerosAndPassesWriterError) {
  auto blob = fast_blob(EncodeMode::FastSnapshot, "xyz");
  for (size_t i = 4; i < 16; i++) EXPECT_EQ(blob[i], 0) << i;
  EXPECT_EQ(blob[20], 0);
  EXPECT_EQ(blob[21], 3);
  auto p = parse_header_and_body(blob, true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(std::string(p->body.begin(), p->body.end()), "xyz");

  // The writer fails after appending a byte: its own error must come back, not a blob with partial
  // output.
  auto r = encode_with_header(EncodeMode::FastUpdates, [](std::vector<uint8_t>& out) -> Result<void> {
    out.push_back(1);
    return KelpError::DecodeDataCorruptionError();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
}

TEST(ExportHeader, ImportPathByMode) {
  struct Case {
    const char* name;
    EncodeMode mode;
    bool empty, in_txn;
    std::optional<ImportPath> path;  // nullopt: refused with `err`
    KelpError::Kind err = KelpError::Kind::Unknown;
  };
  // A fast snapshot takes the snapshot path into an empty target and the updates path otherwise.
  // An open transaction refuses old updates but not a fast snapshot into an empty target.
  const Case cases[] = {
      {"old updates outside txn", EncodeMode::DeprecatedUpdates, true, false, ImportPath::Updates},
      {"old updates in txn", EncodeMode::DeprecatedUpdates, false, true, std::nullopt,
       KelpError::Kind::ImportWhenInTxn},
      {"old snapshot into empty", EncodeMode::DeprecatedSnapshot, true, false, ImportPath::Snapshot},
      {"snapshot into empty", EncodeMode::FastSnapshot, true, true, ImportPath::Snapshot},
      {"snapshot into non-empty merges", EncodeMode::FastSnapshot, false, false, ImportPath::Updates},
      {"updates into empty", EncodeMode::FastUpdates, true, false, ImportPath::Updates},
      {"unset refused", EncodeMode::Unset, true, false, std::nullopt, KelpError::Kind::IncompatibleFutureEncodingError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = choose_import_path(c.mode, c.empty, c.in_txn);
    if (c.path) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.path);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.err);
    }
  }
}

}  // namespace
}  // namespace kelp
