// What decode_import_blob_meta reads from each kind of blob, and how it
// refuses the ones it cannot read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/internal/change_store/store_versions.h"
#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/import_blob_meta.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "tests/kelp/internal/doc/crafted_blobs.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace {

using testing::export_ok;
using testing::map_set;
using testing::rehash;

// A document whose commits never merge into the change before them.
KelpDocImpl unmerged_doc(PeerID peer) {
  KelpDocImpl doc = testing::doc_with_peer(peer);
  Configure settings = doc.config();
  settings.set_merge_interval(0);
  return doc;
}

// Commits `len` ops stamped `ts`.
void commit_ops(KelpDocImpl& doc, int len, int64_t ts) {
  for (int i = 0; i < len; ++i) EXPECT_TRUE(map_set(doc, "m", "k" + std::to_string(i), KelpValue::from_i64(ts)).ok());
  doc.set_next_commit_timestamp(ts);
  doc.commit();
}

ImportBlobMeta meta_of(const std::vector<uint8_t>& blob) {
  auto m = decode_import_blob_meta(blob, true);
  EXPECT_TRUE(m.ok()) << m.error().to_string();
  return m.ok() ? std::move(m).value() : ImportBlobMeta();
}

TEST(ImportBlobMetaTest, UpdateBlobs) {
  KelpDocImpl a = unmerged_doc(1);
  commit_ops(a, 5, 100);  // 1:[0, 5)
  VersionVector after_first = a.oplog_vv();
  commit_ops(a, 3, 200);  // 1:[5, 8), depends on (1, 4)

  // Both changes: from 0 to 8, no dependency outside the blob.
  ImportBlobMeta all = meta_of(export_ok(a, ExportMode::updates(VersionVector())));
  EXPECT_EQ(all.start_vv, (VersionVector{{1, 0}}));
  EXPECT_EQ(all.end_vv, (VersionVector{{1, 8}}));
  EXPECT_TRUE(all.start_frontiers.empty());
  EXPECT_EQ(all.start_timestamp, 100);
  EXPECT_EQ(all.end_timestamp, 200);
  EXPECT_EQ(all.change_count, 2u);
  EXPECT_EQ(all.kind, ImportBlobMeta::kUpdates);

  // The second alone depends on an op the blob does not hold.
  ImportBlobMeta later = meta_of(export_ok(a, ExportMode::updates(after_first)));
  EXPECT_EQ(later.start_vv, (VersionVector{{1, 5}}));
  EXPECT_EQ(later.start_frontiers, Frontiers(ID{1, 4}));
  EXPECT_EQ(later.change_count, 1u);

  // A change of another peer on top of peer 1's op 7.
  KelpDocImpl b = unmerged_doc(2);
  ASSERT_TRUE(b.import_from_doc(a).ok());
  VersionVector before_b = b.oplog_vv();
  commit_ops(b, 2, 300);
  ImportBlobMeta other = meta_of(export_ok(b, ExportMode::updates(before_b)));
  EXPECT_EQ(other.start_vv, (VersionVector{{2, 0}}));
  EXPECT_EQ(other.end_vv, (VersionVector{{2, 2}}));
  EXPECT_EQ(other.start_frontiers, Frontiers(ID{1, 7}));

  // The empty body.
  ImportBlobMeta empty = meta_of(export_ok(a, ExportMode::updates(a.oplog_vv())));
  EXPECT_TRUE(empty.start_vv.empty());
  EXPECT_TRUE(empty.end_vv.empty());
  EXPECT_TRUE(empty.start_frontiers.empty());
  EXPECT_EQ(empty.start_timestamp, 0);
  EXPECT_EQ(empty.end_timestamp, 0);
  EXPECT_EQ(empty.change_count, 0u);
  EXPECT_EQ(empty.kind, ImportBlobMeta::kUpdates);
}

TEST(ImportBlobMetaTest, SnapshotBlobs) {
  KelpDocImpl a = unmerged_doc(1);
  commit_ops(a, 2, 100);
  commit_ops(a, 2, 200);
  commit_ops(a, 2, 300);
  struct Case {
    const char* name;
    ExportMode mode;
    VersionVector start_vv;
    Frontiers start_frontiers;
    int64_t start_timestamp;
    uint32_t change_count;
    uint8_t kind;
  };
  const Case cases[] = {
      {"full", ExportMode::snapshot(), {}, {}, 0, 3, ImportBlobMeta::kFullSnapshot},
      {"dated", ExportMode::snapshot_at(Frontiers(ID{1, 3})), {}, {}, 0, 2, ImportBlobMeta::kFullSnapshot},
      {"shallow", ExportMode::shallow_snapshot(Frontiers(ID{1, 2})), VersionVector{{1, 2}}, Frontiers(ID{1, 2}), 200, 2,
       ImportBlobMeta::kShallowSnapshot},
      {"state only", ExportMode::state_only(Frontiers(ID{1, 4})), VersionVector{{1, 4}}, Frontiers(ID{1, 4}), 300, 1,
       ImportBlobMeta::kShallowSnapshot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportBlobMeta m = meta_of(export_ok(a, c.mode));
    EXPECT_EQ(m.start_vv, c.start_vv);
    EXPECT_EQ(m.start_frontiers, c.start_frontiers);
    EXPECT_EQ(m.start_timestamp, c.start_timestamp);
    EXPECT_EQ(m.change_count, c.change_count);
    EXPECT_EQ(m.kind, c.kind);
  }
  ImportBlobMeta full = meta_of(export_ok(a, ExportMode::snapshot()));
  EXPECT_EQ(full.end_vv, a.oplog_vv());
  EXPECT_EQ(full.end_timestamp, 300);
  ImportBlobMeta dated = meta_of(export_ok(a, ExportMode::snapshot_at(Frontiers(ID{1, 3}))));
  EXPECT_EQ(dated.end_vv, (VersionVector{{1, 4}}));
  EXPECT_EQ(dated.end_timestamp, 200);
}

TEST(ImportBlobMetaTest, CorruptAndRefusedBlobs) {
  KelpDocImpl a = unmerged_doc(1);
  commit_ops(a, 3, 100);
  std::vector<uint8_t> updates = export_ok(a, ExportMode::updates(VersionVector()));
  std::vector<uint8_t> snapshot = export_ok(a, ExportMode::snapshot());

  // A wrong checksum field is read without the check and refused with it.
  std::vector<uint8_t> wrong_sum = updates;
  wrong_sum[kExportXxHashOffset] ^= 1;
  EXPECT_TRUE(decode_import_blob_meta(wrong_sum, false).ok());
  auto checked = decode_import_blob_meta(wrong_sum, true);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind(), KelpError::Kind::DecodeChecksumMismatchError);

  auto with_mode = [](std::vector<uint8_t> blob, uint16_t mode) {
    blob[kExportModeOffset] = static_cast<uint8_t>(mode >> 8);
    blob[kExportModeOffset + 1] = static_cast<uint8_t>(mode);
    return rehash(std::move(blob));
  };
  auto cut = [](const std::vector<uint8_t>& blob, size_t n) {
    return rehash(std::vector<uint8_t>(blob.begin(), blob.begin() + static_cast<ptrdiff_t>(n)));
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    KelpError::Kind kind;
  };
  const Case cases[] = {
      {"short", std::vector<uint8_t>(21, 0), KelpError::Kind::DecodeError},
      {"old updates", with_mode(updates, 1), KelpError::Kind::ImportUnsupportedEncodingMode},
      {"old snapshot", with_mode(snapshot, 2), KelpError::Kind::ImportUnsupportedEncodingMode},
      {"future mode", with_mode(updates, 5), KelpError::Kind::IncompatibleFutureEncodingError},
      {"block length past the body", cut(updates, updates.size() - 1), KelpError::Kind::DecodeDataCorruptionError},
      {"snapshot lengths past the body", cut(snapshot, snapshot.size() - 1),
       KelpError::Kind::DecodeDataCorruptionError},
      {"snapshot length field cut", cut(snapshot, kExportHeaderSize + 2), KelpError::Kind::DecodeDataCorruptionError},
  };
  // Read as batch import reads them, without the checksum check (modes 1
  // and 2 would need an MD5 digest).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_import_blob_meta(c.blob, false);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), c.kind);
  }
  // Mode 255 passes an unchecked header parse, yet has no body rule.
  auto unset = decode_import_blob_meta(with_mode(updates, 255), false);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().kind(), KelpError::Kind::IncompatibleFutureEncodingError);
  // A block that frames but does not decode.
  std::vector<uint8_t> garbage = updates;
  for (size_t i = kExportHeaderSize + 1; i < garbage.size(); ++i) garbage[i] = 0xFF;
  EXPECT_FALSE(decode_import_blob_meta(rehash(garbage), true).ok());
}

// The shallow start is peer 1's op, the latest change peer 2's: peer 1's
// block is read only for the start's timestamp, and one whose ops do not
// decode is an error there.
TEST(ImportBlobMetaTest, ShallowStartInABlockThatDoesNotDecodeIsAnError) {
  KelpDocImpl a = unmerged_doc(1);
  commit_ops(a, 2, 100);
  KelpDocImpl b = unmerged_doc(2);
  ASSERT_TRUE(b.import(export_ok(a, ExportMode::updates(VersionVector()))).ok());
  commit_ops(b, 2, 200);
  const std::vector<uint8_t> shallow = export_ok(b, ExportMode::shallow_snapshot(Frontiers(ID{1, 1})));
  EXPECT_EQ(meta_of(shallow).start_timestamp, 100);
  static const std::vector<uint8_t> no_ops;
  int patched = 0;
  std::vector<uint8_t> blob = testing::edit_parts(shallow, [&](SnapshotParts& p) {
    p.oplog_bytes = testing::edit_table(p.oplog_bytes, [&](KvStore& kv) {
      Bytes key = Bytes::copy_from(block_key(ID{1, 1}));
      std::optional<Bytes> block = kv.get(key);
      ASSERT_TRUE(block);
      kv.set(key, Bytes(testing::patch_block(std::vector<uint8_t>(block->data(), block->data() + block->size()),
                                             [](EncodedBlock& e) { e.ops = no_ops; })));
      ++patched;
    });
  });
  ASSERT_EQ(patched, 1);
  auto m = decode_import_blob_meta(blob, true);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), KelpError::Kind::DecodeError) << m.error().to_string();
}

TEST(ImportBlobMetaTest, BatchImportOrdersByKindThenSizeAndMergesRanges) {
  KelpDocImpl src = unmerged_doc(1);
  std::vector<std::vector<uint8_t>> blobs;
  VersionVector before = src.oplog_vv();
  commit_ops(src, 2, 1);
  blobs.push_back(export_ok(src, ExportMode::updates(before)));  // 1:[0, 2)
  before = src.oplog_vv();
  commit_ops(src, 2, 2);
  commit_ops(src, 2, 3);
  blobs.push_back(export_ok(src, ExportMode::updates(before)));  // 1:[2, 6)
  KelpDocImpl other = unmerged_doc(2);
  ASSERT_TRUE(other.import_from_doc(src).ok());
  commit_ops(other, 1, 4);
  blobs.push_back(export_ok(other, ExportMode::updates(src.oplog_vv())));  // 2:[0, 1)
  // Updates before the snapshot in the list: the snapshot still goes first.
  blobs.push_back(export_ok(src, ExportMode::snapshot()));
  KelpDocImpl dst = KelpDocImpl::new_public();
  auto r = dst.import_batch(blobs);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Had an update blob gone first, 1:[2, 6) would have waited for 1:[0, 2).
  EXPECT_FALSE(r->pending);
  EXPECT_EQ(dst.get_deep_value(), other.get_deep_value());
  EXPECT_EQ(r->success.at(1), (CounterRange{0, 6}));
  EXPECT_EQ(r->success.at(2), (CounterRange{0, 1}));

  // Ranges of one peer join from the lowest start to the highest end:
  // pending (5, 9) and (3, 7) give (3, 9). Two update blobs of peer 1 that
  // wait for 1:[0, 3).
  KelpDocImpl w = unmerged_doc(1);
  commit_ops(w, 3, 1);
  commit_ops(w, 2, 2);
  VersionVector at5 = w.oplog_vv();
  commit_ops(w, 2, 3);
  commit_ops(w, 2, 4);
  std::vector<std::vector<uint8_t>> waiting = {export_ok(w, ExportMode::updates(at5)),  // 1:[5, 9)
                                               export_ok(w, ExportMode::updates_in_range({IdSpan(1, 3, 7)}))};
  KelpDocImpl late = KelpDocImpl::new_public();
  auto p = late.import_batch(waiting);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->pending.has_value());
  EXPECT_EQ(p->pending->at(1), (CounterRange{3, 9}));
  ASSERT_TRUE(late.import(export_ok(w, ExportMode::updates_in_range({IdSpan(1, 0, 3)}))).ok());
  EXPECT_EQ(late.oplog_vv(), w.oplog_vv());
}

}  // namespace
}  // namespace kelp
