/*
 * Checks that a document's history and state survive being exported as bytes and read back, and
 * what happens when those bytes are damaged, incomplete, repeated or out of order. Small documents
 * get fixed peer IDs so that op counters are predictable, are exported as updates or snapshots,
 * and are then imported or loaded into others and compared by value and version. Several tests
 * take one route as the reference for another, such as one-by-one imports for import_each. Later
 * tests load bases whose damage shows only when a container is read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/fast_updates.h"
#include "kelp/internal/codec/snapshot_parts.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/kv_store/kv_wrapper.h"
#include "tests/kelp/internal/doc/crafted_blobs.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/encoding/test_util.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;
using testing::map_set;
using testing::rehash;

// Counts the events a document delivers.
struct EventCount {
  // The count sits behind a shared pointer so that the callback and this struct both own it; the
  // callback never refers to the struct itself.
  std::shared_ptr<int> n = std::make_shared<int>(0);
  Subscription sub;
  explicit EventCount(KelpDocImpl& doc) {
    // Copied to a local first because the lambda captures `counter` by value. Capturing the member
    // would capture `this`, which would dangle if the callback outlived the struct.
    auto counter = n;
    sub = doc.subscribe_all(
        std::make_shared<std::function<void(const ObserverEvent&)>>([counter](const ObserverEvent&) { ++*counter; }));
  }
};

// Compares content and version. The oplog and state frontiers are checked apart because a document
// can hold history that its state does not show, as a detached one does.
void expect_same(KelpDocImpl& a, KelpDocImpl& b) {
  EXPECT_EQ(a.get_deep_value(), b.get_deep_value());
  EXPECT_EQ(a.oplog_vv(), b.oplog_vv());
  EXPECT_EQ(a.oplog_frontiers(), b.oplog_frontiers());
  EXPECT_EQ(a.state_frontiers(), b.state_frontiers());
}

// Commits once per task, and each map write is one op, so the peer's counters run from 0 to n - 1
// and its end is n. With n = 3, a full import reports the range {0, 3}. With n = 0 the document
// has no ops.
KelpDocImpl doc_with_tasks(PeerID peer, int n) {
  KelpDocImpl doc = doc_with_peer(peer);
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(
        map_set(doc, "tasks", "t" + std::to_string(i), KelpValue::from_text("title " + std::to_string(i))).ok());
    // A commit per write keeps the history in separate steps, which lets a test check out the
    // version after the first task alone.
    doc.commit();
  }
  return doc;
}

TEST(ImportExportTest, EmptyUpdatesBlobIsGoldenAndImports) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  std::vector<uint8_t> blob = export_ok(doc, ExportMode::updates(doc.oplog_vv()));
  // The golden bytes pin the whole blob: 4 + 12 + 4 + 2 = 22 bytes. The last one, at index 21, is
  // the byte that other tests here overwrite to change the encode mode.
  EXPECT_EQ(blob, testing::hex("6b656c70 000000000000000000000000 baba068f 0004"));
  // The receiver holds data of its own, so an import that reset or replaced anything would show in
  // its version vector.
  KelpDocImpl other = doc_with_tasks(3, 1);
  VersionVector before = other.oplog_vv();
  auto r = other.import(blob);
  ASSERT_TRUE(r.ok());
  // Nothing new means no entry for any peer, not an entry with an empty range, and `pending` stays
  // unset.
  EXPECT_TRUE(r->success.empty());
  EXPECT_FALSE(r->pending);
  EXPECT_EQ(other.oplog_vv(), before);
  EXPECT_EQ(export_ok(doc, ExportMode::updates_in_range({})), blob);
}

// An updates export writes what a range export of the spans it covers
// writes: the same blocks, whether the body is one change, a part of one
// or several.
TEST(ImportExportTest, UpdatesExportEqualsTheRangeExportOfItsSpans) {
  struct Case {
    const char* name;
    int peers;      // writers, one after another
    int commits;    // per writer, each one list push
    bool messages;  // a message per commit, so that no two changes merge
    int from;       // commits of the last writer the exporter has
  };
  const Case cases[] = {
      {"one change", 1, 1, false, 0},      {"the part of a merged change", 1, 4, false, 3},
      {"a merged change", 1, 4, false, 0}, {"several changes", 1, 4, true, 1},
      {"two peers", 2, 2, true, 0},        {"nothing new", 1, 2, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDocImpl doc = doc_with_peer(1);
    // Ends up as the version the exporter is taken to have already. It is captured inside the
    // loops, just before the last writer's commit number `from`, so with from = 3 of 4 commits
    // only the fourth push is exported.
    VersionVector from;
    for (int p = 0; p < c.peers; ++p) {
      // Runs only when everything is committed, since each pass of the inner loop ends in a
      // commit. The earlier writers' changes therefore stay under their own peer IDs.
      ASSERT_TRUE(doc.set_peer_id(static_cast<PeerID>(p + 1)).ok());
      for (int i = 0; i < c.commits; ++i) {
        if (p + 1 == c.peers && i == c.from) from = doc.oplog_vv();
        if (c.messages) doc.set_next_commit_message("m" + std::to_string(i));
        ASSERT_TRUE(doc.get_list("list").push(KelpValue::from_i64(i)).ok());
        doc.commit();
      }
    }
    // When the exporter has every commit, the index `from` is never reached inside the loop, so
    // the version is taken here. This is the "nothing new" case, 2 of 2, where no span is left to
    // export.
    if (c.from == c.commits) from = doc.oplog_vv();
    std::vector<IdSpan> spans;
    for (const auto& [peer, end] : doc.oplog_vv()) {
      // A peer missing from `from` starts at 0, so in the "two peers" case the second writer's
      // span covers all its ops while the first writer, already complete, gets no span. Skipping
      // complete peers keeps empty spans out of the range export.
      if (from.end_of(peer) < end) spans.push_back(IdSpan(peer, from.end_of(peer), end));
    }
    EXPECT_EQ(export_ok(doc, ExportMode::updates(from)), export_ok(doc, ExportMode::updates_in_range(spans)));
  }
}

TEST(ImportExportTest, SnapshotRoundTrip) {
  // Size 0 still leaves the one write to `meta` below, so the smallest snapshot here holds a
  // single op.
  const int sizes[] = {0, 1, 40};
  for (int n : sizes) {
    SCOPED_TRACE(n);
    KelpDocImpl doc = doc_with_tasks(9, n);
    ASSERT_TRUE(map_set(doc, "meta", "schema_version", KelpValue::from_i64(1)).ok());  // uncommitted: export commits
    std::vector<uint8_t> snap = export_ok(doc, ExportMode::snapshot());
    auto loaded = KelpDocImpl::from_snapshot_public(snap);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    expect_same(doc, *loaded);
    // Snapshot imported into an empty document takes the same road.
    KelpDocImpl empty = KelpDocImpl::new_public();
    auto r = empty.import(snap);
    ASSERT_TRUE(r.ok());
    // The receiver was empty, so every peer's range starts at 0. For n = 40 that is 40 task ops
    // plus the `meta` op, giving {0, 41} for peer 9.
    for (const auto& [peer, end] : doc.oplog_vv()) EXPECT_EQ(r->success.at(peer), (CounterRange{0, end}));
    expect_same(doc, empty);
    // The loaded document goes on editing and exporting.
    ASSERT_TRUE(map_set(*loaded, "tasks", "later", KelpValue::from_bool(true)).ok());
    loaded->commit();
    // The loaded document writes under a peer ID of its own, not the exporter's. Its new op must
    // leave the end of peer 9 where it was, or two documents could give different ops the same ID.
    EXPECT_EQ(loaded->oplog_vv().end_of(9), doc.oplog_vv().end_of(9));
  }
}

TEST(ImportExportTest, SnapshotFromSharedBytesLoadsTheSame) {
  const int sizes[] = {0, 1, 40};
  for (int n : sizes) {
    SCOPED_TRACE(n);
    KelpDocImpl doc = doc_with_tasks(9, n);
    ASSERT_TRUE(map_set(doc, "meta", "schema_version", KelpValue::from_i64(1)).ok());
    std::vector<uint8_t> snap = export_ok(doc, ExportMode::snapshot());
    auto from_span = KelpDocImpl::from_snapshot_public(snap);
    ASSERT_TRUE(from_span.ok()) << from_span.error().to_string();
    // The blob at an offset inside a larger buffer, dropped by the caller
    // once loaded: the document keeps what it reads later.
    std::optional<Result<KelpDocImpl>> from_bytes, manual;
    {
      // Five filler bytes come before the blob and one after it. A loader that ignored the slice's
      // offset or read up to the end of the buffer would meet 0xEE instead of the blob's own
      // bytes.
      std::vector<uint8_t> padded(5, 0xEE);
      padded.insert(padded.end(), snap.begin(), snap.end());
      padded.push_back(0xEE);
      Bytes buffer(std::move(padded));
      // The end of the slice is exclusive, so 5 to 5 + size covers exactly the blob. Both results
      // are declared outside the block so that they outlive `buffer`, and everything read from
      // them afterwards depends on what the document itself kept.
      from_bytes.emplace(KelpDocImpl::from_snapshot_public(buffer.slice(5, 5 + snap.size())));
      manual.emplace(KelpDocImpl::from_snapshot(Bytes::copy_from(snap)));
    }
    ASSERT_TRUE(from_bytes->ok()) << from_bytes->error().to_string();
    ASSERT_TRUE(manual->ok()) << manual->error().to_string();
    KelpDocImpl& shared = **from_bytes;
    expect_same(doc, shared);
    expect_same(*from_span, shared);
    expect_same(doc, **manual);
    // The two entry points differ here: a document loaded with from_snapshot_public has auto
    // commit on, one loaded with from_snapshot does not.
    EXPECT_TRUE(shared.is_auto_commit());
    EXPECT_FALSE((*manual)->is_auto_commit());
    // Goes on editing and exporting like the span-loaded document.
    for (KelpDocImpl* d : {&*from_span, &shared}) {
      // Both documents take the same peer ID, so the same edit gets the same op ID in each. With
      // different IDs the version vectors compared below could not be equal.
      ASSERT_TRUE(d->set_peer_id(20).ok());
      ASSERT_TRUE(map_set(*d, "tasks", "later", KelpValue::from_bool(true)).ok());
      d->commit();
    }
    expect_same(*from_span, shared);
    // A second round trip, because a document that kept its loaded bytes must still be able to
    // write a complete snapshot from them plus the new edit.
    auto again = KelpDocImpl::from_snapshot_public(Bytes(export_ok(shared, ExportMode::snapshot())));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    expect_same(shared, *again);
  }
}

// The overload that takes a span is the reference: for each bad blob the overload that takes
// shared bytes must fail with the same kind and the same text.
TEST(ImportExportTest, SnapshotFromSharedBytesRefusesTheSameBlobs) {
  KelpDocImpl doc = doc_with_tasks(3, 2);
  std::vector<uint8_t> snap = export_ok(doc, ExportMode::snapshot());
  std::vector<uint8_t> deprecated = snap;
  // Only the mode byte changes. The blob is rehashed in the case list, so its checksum is valid
  // and the mode is what gets it refused.
  deprecated[21] = static_cast<uint8_t>(EncodeMode::DeprecatedSnapshot);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The 21-byte case stops just before the mode byte at index 21. "bad checksum" flips a body bit
  // without rehashing, while "body cut short" is rehashed, so those two fail for different
  // reasons. The updates blob is well formed but of the wrong kind.
  const Case cases[] = {
      {"empty", {}},
      {"21 bytes", std::vector<uint8_t>(snap.begin(), snap.begin() + 21)},
      {"bad magic",
       [&] {
         auto b = snap;
         b[0] ^= 1;
         return b;
       }()},
      {"bad checksum",
       [&] {
         auto b = snap;
         b[30] ^= 1;
         return b;
       }()},
      {"updates blob", export_ok(doc, ExportMode::updates(VersionVector()))},
      {"older snapshot mode", rehash(deprecated)},
      {"body cut short", rehash(std::vector<uint8_t>(snap.begin(), snap.end() - 3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The explicit span selects the reference overload; the calls below pass a copy as Bytes to
    // reach the other one.
    auto want = KelpDocImpl::from_snapshot(std::span<const uint8_t>(c.bytes));
    ASSERT_FALSE(want.ok());
    auto got = KelpDocImpl::from_snapshot(Bytes::copy_from(c.bytes));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), want.error().kind());
    EXPECT_EQ(got.error().to_string(), want.error().to_string());
    auto got_public = KelpDocImpl::from_snapshot_public(Bytes::copy_from(c.bytes));
    ASSERT_FALSE(got_public.ok());
    EXPECT_EQ(got_public.error().to_string(), want.error().to_string());
  }
}

TEST(ImportExportTest, UpdatesExchangedInBothOrdersConverge) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first);
    KelpDocImpl a = doc_with_tasks(1, 5);
    KelpDocImpl b = doc_with_tasks(2, 3);
    // Both documents have now written key t0 without knowing of each other. The test does not say
    // which value wins, only that both sides settle on the same one.
    ASSERT_TRUE(map_set(b, "tasks", "t0", KelpValue::from_text("b wins?")).ok());
    b.commit();
    // Both blobs are taken before either import, so each holds only its own document's ops and the
    // edits are truly concurrent in both orders.
    std::vector<uint8_t> from_a = export_ok(a, ExportMode::updates(VersionVector()));
    std::vector<uint8_t> from_b = export_ok(b, ExportMode::updates(VersionVector()));
    if (a_first) {
      ASSERT_TRUE(b.import(from_a).ok());
      ASSERT_TRUE(a.import(from_b).ok());
    } else {
      ASSERT_TRUE(a.import(from_b).ok());
      ASSERT_TRUE(b.import(from_a).ok());
    }
    expect_same(a, b);
    // A snapshot merged into a document that holds data.
    KelpDocImpl c = doc_with_tasks(3, 2);
    ASSERT_TRUE(c.import(export_ok(a, ExportMode::snapshot())).ok());
    // Document c now has all of a's ops as well as its own, so exporting from a's version sends
    // only what a lacks, the ops of peer 3.
    ASSERT_TRUE(a.import(export_ok(c, ExportMode::updates(a.oplog_vv()))).ok());
    expect_same(a, c);
  }
}

TEST(ImportExportTest, ReimportChangesNothingAndEmitsNothing) {
  KelpDocImpl src = doc_with_tasks(1, 3);
  std::vector<uint8_t> blob = export_ok(src, ExportMode::updates(VersionVector()));
  KelpDocImpl dst = KelpDocImpl::new_public();
  // Subscribed before the first import so that its events are counted. The check that the count
  // rises above 0 then shows the counter works, without which an unchanged count after the second
  // import would prove nothing.
  EventCount events(dst);
  auto first = dst.import(blob);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->success.at(1), (CounterRange{0, 3}));
  int after_first = *events.n;
  EXPECT_GT(after_first, 0);
  KelpValue value = dst.get_deep_value();
  auto second = dst.import(blob);
  ASSERT_TRUE(second.ok());
  // The ops are known already, so the second import succeeds but reports no range at all. Success
  // lists what was new, not what the blob held.
  EXPECT_TRUE(second->success.empty());
  EXPECT_EQ(*events.n, after_first);
  EXPECT_EQ(dst.get_deep_value(), value);
  EXPECT_EQ(dst.oplog_vv(), src.oplog_vv());
}

TEST(ImportExportTest, MissingDependencyWaitsThenApplies) {
  KelpDocImpl src = doc_with_tasks(4, 1);
  // Marks the end of the first op, {4: 1}, so that the later export from it carries counter 1
  // alone and cannot be applied without counter 0.
  VersionVector after_first = src.oplog_vv();
  std::vector<uint8_t> first = export_ok(src, ExportMode::updates(VersionVector()));
  ASSERT_TRUE(map_set(src, "tasks", "t1", KelpValue::from_text("second")).ok());
  src.commit();
  std::vector<uint8_t> second = export_ok(src, ExportMode::updates(after_first));

  KelpDocImpl dst = KelpDocImpl::new_public();
  auto r = dst.import(second);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->pending.has_value());
  // The import succeeds even though nothing could be applied. The range {1, 2} names the op that
  // waits, and the gap before it, counter 0, is what is missing.
  EXPECT_EQ(r->pending->at(4), (CounterRange{1, 2}));
  // A waiting change is held beside the history and is not counted in its version, so an export
  // request based on this vector would still ask for everything.
  EXPECT_TRUE(dst.oplog_vv().empty());
  EXPECT_EQ(dst.pending_change_count(), 1u);
  EXPECT_EQ(dst.pending_change_spans(), (CounterSpanMap{{4, CounterRange{1, 2}}}));
  auto r2 = dst.import(first);
  ASSERT_TRUE(r2.ok());
  EXPECT_FALSE(r2->pending);
  EXPECT_EQ(dst.pending_change_count(), 0u);
  EXPECT_TRUE(dst.pending_change_spans().empty());
  // The second blob holds only {0, 1}, but applying it releases the waiting op, and success
  // reports both together as {0, 2}.
  EXPECT_EQ(r2->success.at(4), (CounterRange{0, 2}));
  expect_same(src, dst);
}

// An import is all or nothing: a sound first block must not be applied when the second one is bad.
TEST(ImportExportTest, CorruptSecondBlockLeavesTheDocumentUnchanged) {
  KelpDocImpl a = doc_with_tasks(1, 2);
  KelpDocImpl b = doc_with_tasks(2, 2);
  // Brings a second writer into a's history. The export then has one block per peer, which gives
  // the test two blocks to tell apart.
  ASSERT_TRUE(a.import(export_ok(b, ExportMode::updates(VersionVector()))).ok());
  std::vector<uint8_t> blob = export_ok(a, ExportMode::updates(VersionVector()));
  auto blocks = split_update_blocks(std::span<const uint8_t>(blob).subspan(kExportHeaderSize));
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 2u);

  KelpDocImpl dst = doc_with_tasks(3, 1);
  VersionVector vv = dst.oplog_vv();
  KelpValue value = dst.get_deep_value();
  // This works because the split blocks are views into `blob`, so the pointer difference is an
  // offset into the whole blob, header included. The same offset then applies to each copy made
  // below.
  size_t second_at = static_cast<size_t>((*blocks)[1].data() - blob.data());
  size_t second_len = (*blocks)[1].size();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xff}}) {
    std::vector<uint8_t> bad = blob;
    // Overwrites only the second block and keeps its length. With the checksum recomputed, the
    // blob passes the outer check and the failure has to come from decoding the block.
    std::fill(bad.begin() + second_at, bad.begin() + second_at + second_len, fill);
    cases.push_back({fill ? "second block all ones" : "second block all zeros", rehash(bad)});
  }
  std::vector<uint8_t> cut = blob;
  // Ends the blob halfway through the second block, so the first block is still complete.
  cut.resize(second_at + second_len / 2);
  cases.push_back({"cut short", rehash(cut)});
  // The one case that is not rehashed: a single flipped bit must be caught by the checksum alone.
  std::vector<uint8_t> checksum = blob;
  checksum[second_at] ^= 1;
  cases.push_back({"checksum left stale", checksum});
  // The same document takes every case in turn, so a trace left by one refusal would also show up
  // in the later ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(dst.import(c.bytes).ok());
    EXPECT_EQ(dst.oplog_vv(), vv);
    EXPECT_EQ(dst.get_deep_value(), value);
  }
  // Still usable.
  ASSERT_TRUE(dst.import(blob).ok());
  // Two ops of peer 2 arrived, so the refusals did not mark any of its ops as known or block the
  // good blob.
  EXPECT_EQ(dst.oplog_vv().end_of(2), 2);
}

TEST(ImportExportTest, RefusedBlobsLeaveTheDocumentUnchanged) {
  KelpDocImpl dst = doc_with_tasks(3, 1);
  std::vector<uint8_t> snap = export_ok(dst, ExportMode::snapshot());
  std::vector<uint8_t> mode255 = export_ok(dst, ExportMode::updates(VersionVector()));
  mode255[21] = 255;
  // With the checksum recomputed, the unknown mode is the only thing wrong with this blob, and the
  // expected error kind says so.
  mode255 = rehash(mode255);
  std::vector<uint8_t> mode1 = mode255;
  mode1[21] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    KelpError::Kind kind;
  };
  // Each case pins the error kind, since a caller can act differently on a mode from a newer
  // writer, a blob that is too short and damaged bytes.
  const Case cases[] = {
      {"mode 255", mode255, KelpError::Kind::IncompatibleFutureEncodingError},
      {"21 bytes", std::vector<uint8_t>(snap.begin(), snap.begin() + 21), KelpError::Kind::DecodeError},
      {"snapshot body flipped",
       [&] {
         auto b = snap;
         b[30] ^= 1;
         return b;
       }(),
       KelpError::Kind::DecodeChecksumMismatchError},
  };
  KelpDocImpl fresh = KelpDocImpl::new_public();
  // One document holds data and the other is empty, because an empty document takes a snapshot by
  // the loading path instead of merging it. Both paths must leave their document untouched.
  for (KelpDocImpl* doc : {&dst, &fresh}) {
    VersionVector vv = doc->oplog_vv();
    KelpValue value = doc->get_deep_value();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = doc->import(c.bytes);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(doc->oplog_vv(), vv);
      EXPECT_EQ(doc->get_deep_value(), value);
    }
    // Editing still works after a refusal.
    EXPECT_TRUE(map_set(*doc, "m", "k", KelpValue::from_bool(true)).ok());
    doc->commit();
  }
  // The blob is valid for import, but from_snapshot takes only snapshots and refuses any other
  // mode with this exact text.
  auto not_snapshot = KelpDocImpl::from_snapshot(export_ok(dst, ExportMode::updates(VersionVector())));
  ASSERT_FALSE(not_snapshot.ok());
  EXPECT_EQ(not_snapshot.error().to_string(), "Decode error: (Invalid encode mode)");
}

// The expected strings are built from the debug_string of their parts, so this test fixes the
// wrapping text of each mode and not how versions, spans or frontiers print.
TEST(ImportExportTest, ExportModeTextForms) {
  VersionVector vv{{7, 3}};
  struct Case {
    ExportMode mode;
    std::string want;
  };
  const Case cases[] = {
      {ExportMode::snapshot(), "Snapshot"},
      {ExportMode::updates(vv), "Updates { from: " + vv.debug_string() + " }"},
      {ExportMode::updates_in_range({IdSpan(7, 0, 3)}),
       "UpdatesInRange { spans: [" + IdSpan(7, 0, 3).debug_string() + "] }"},
      {ExportMode::shallow_snapshot(Frontiers(ID{7, 2})),
       "ShallowSnapshot(" + Frontiers(ID{7, 2}).debug_string() + ")"},
      {ExportMode::state_only(std::nullopt), "StateOnly(None)"},
      {ExportMode::state_only(Frontiers(ID{7, 2})), "StateOnly(Some(" + Frontiers(ID{7, 2}).debug_string() + "))"},
      {ExportMode::snapshot_at(Frontiers()), "SnapshotAt { version: " + Frontiers().debug_string() + " }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mode.debug_string(), c.want);
  // Everything up to a version: one span per peer with an end above 0.
  ExportMode all = ExportMode::updates_up_to(VersionVector{{7, 3}, {8, 0}});
  // There is no separate mode for this: the helper builds a range export, so the variant must hold
  // UpdatesInRange. Peer 7 with end 3 becomes the span 0 to 3, and peer 8 with end 0 has no ops to
  // cover.
  auto* up_to = std::get_if<ExportMode::UpdatesInRange>(&all.v);
  ASSERT_NE(up_to, nullptr);
  ASSERT_EQ(up_to->spans.size(), 1u);
  EXPECT_EQ(up_to->spans[0], IdSpan(7, 0, 3));
}

TEST(ImportExportTest, SnapshotBodyFramingIsChecked) {
  KelpDocImpl doc = doc_with_tasks(3, 2);
  std::vector<uint8_t> snap = export_ok(doc, ExportMode::snapshot());
  // The cuts fall 2 bytes into the body, 10 bytes into it, and 3 bytes before its end, so both the
  // early and the last part of the body come up short. Each cut blob is rehashed, leaving only the
  // body's own framing to notice.
  for (size_t keep : {kExportHeaderSize + 2, kExportHeaderSize + 10, snap.size() - 3}) {
    SCOPED_TRACE(keep);
    std::vector<uint8_t> cut(snap.begin(), snap.begin() + keep);
    KelpDocImpl fresh = KelpDocImpl::new_public();
    EXPECT_FALSE(fresh.import(rehash(cut)).ok());
    EXPECT_TRUE(fresh.oplog_vv().empty());
    EXPECT_FALSE(KelpDocImpl::from_snapshot(rehash(cut)).ok());
  }
}

// A snapshot taken while the document shows an old version must hold the latest state, and taking
// it must not move the document.
TEST(ImportExportTest, DetachedSnapshotExportReleasesEachLockOnce) {
  KelpDocImpl doc = doc_with_tasks(5, 3);
  // The version after peer 5's op 0, when only task t0 existed.
  Frontiers old = Frontiers(ID{5, 0});
  KelpValue latest = doc.get_deep_value();
  ASSERT_TRUE(doc.checkout(old).ok());
  ASSERT_TRUE(doc.is_detached());
  KelpValue old_value = doc.get_deep_value();
  EXPECT_NE(old_value, latest);
  std::vector<uint8_t> snap = export_ok(doc, ExportMode::snapshot());
  EXPECT_TRUE(doc.is_detached());
  // If the export visits the latest version to encode it, it has to come back: the document is
  // still detached and shows the old value.
  EXPECT_EQ(doc.state_frontiers(), old);
  EXPECT_EQ(doc.get_deep_value(), old_value);
  auto loaded = KelpDocImpl::from_snapshot(snap);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->get_deep_value(), latest);
}

// A project's history as blobs: a base snapshot that three peers start
// from, then each edit of a peer exported on its own (or the bytes it
// received from another peer), in an order where some wait for others,
// with repeats, a cut blob and garbage among them.
struct RandomHistory {
  std::vector<uint8_t> base;
  std::vector<std::vector<uint8_t>> blobs;
};

RandomHistory random_history(uint32_t seed) {
  std::mt19937 rng(seed);
  // Takes the remainder instead of using a standard distribution, whose results may differ between
  // libraries. `n` must not be 0, as the remainder would then be undefined; callers choose from
  // something non-empty.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  RandomHistory h;
  KelpDocImpl origin = doc_with_peer(1);
  {
    MapHandler tasks = origin.get_map("tasks");
    for (int i = 0; i < 6; ++i) {
      // Later writes go through the handler that insert_container returns, which is attached to
      // the document, not through the detached one passed in.
      auto task = tasks.insert_container("t" + std::to_string(i), MapHandler::new_detached());
      EXPECT_TRUE(task.ok());
      EXPECT_TRUE(task->insert("title", KelpValue::from_text("task " + std::to_string(i))).ok());
      EXPECT_TRUE(task->insert("status", KelpValue::from_text("open")).ok());
      auto labels = task->insert_container("labels", MapHandler::new_detached());
      EXPECT_TRUE(labels.ok());
      EXPECT_TRUE(labels->insert("a", KelpValue::from_bool(true)).ok());
    }
  }
  // Nothing was committed explicitly above; the export commits the pending edits, so the base
  // holds all six tasks.
  h.base = export_ok(origin, ExportMode::snapshot());
  std::vector<KelpDocImpl> peers;
  for (PeerID p = 2; p <= 4; ++p) {
    auto d = KelpDocImpl::from_snapshot_public(h.base);
    EXPECT_TRUE(d.ok());
    // Each copy needs its own peer ID. Copies writing under one ID would give different ops the
    // same ID and their histories could not be merged.
    EXPECT_TRUE(d->set_peer_id(p).ok());
    peers.push_back(std::move(*d));
  }
  const char* fields[] = {"title", "status", "priority"};
  for (int step = 0; step < 40; ++step) {
    KelpDocImpl& doc = peers[pick(peers.size())];
    // Taken before the step changes anything, so the blob made at its end holds just this step's
    // ops.
    VersionVector vv = doc.oplog_vv();
    MapHandler tasks = doc.get_map("tasks");
    std::vector<InternalString> ids = tasks.keys();
    // A peer may have deleted every task, and picking from an empty list would divide by zero. The
    // fallback t0 may not exist, in which case `task` stays empty and the steps that need one do
    // nothing.
    std::string id = ids.empty() ? "t0" : ids[pick(ids.size())].to_string();
    auto child = tasks.get(id);
    std::optional<MapHandler> task;
    if (child && child->is_handler() && child->handler().as_map()) task = *child->handler().as_map();
    // Cases 0 to 4 each have one chance in seven; the values 5 and 6 both reach the default, so
    // plain field writes are twice as likely as any other step.
    switch (pick(7)) {
      case 0: {  // another peer's changes, saved as they came
        // May pick the same document, and then the blob carries no ops. Asking from `vv` means
        // that only changes this peer lacks are sent.
        KelpDocImpl& from = peers[pick(peers.size())];
        auto bytes = export_ok(from, ExportMode::updates(vv));
        EXPECT_TRUE(doc.import(bytes).ok());
        h.blobs.push_back(std::move(bytes));
        // Skips the export at the end of the loop. The received bytes were saved already, so every
        // step adds exactly one blob.
        continue;
      }
      case 1: {
        auto t = tasks.insert_container("n" + std::to_string(step), MapHandler::new_detached());
        EXPECT_TRUE(t.ok());
        EXPECT_TRUE(t->insert("title", KelpValue::from_text("new " + std::to_string(step))).ok());
        break;
      }
      case 2: EXPECT_TRUE(tasks.delete_(id).ok()); break;
      case 3:
        if (task) {
          EXPECT_TRUE(task->delete_(fields[pick(3)]).ok());
        }
        break;
      case 4:
        if (task) {
          auto held = task->get("labels");
          std::optional<MapHandler> labels;
          if (held && held->is_handler() && held->handler().as_map()) {
            labels = *held->handler().as_map();
          } else {
            // A task added by case 1 starts with a title only, so its labels map may have to be
            // made here first.
            auto made = task->insert_container("labels", MapHandler::new_detached());
            EXPECT_TRUE(made.ok());
            labels = *made;
          }
          std::string label = "l" + std::to_string(pick(4));
          // Draws from four labels, l0 to l3, and deletes one time in three, so deletes often hit
          // labels that were set earlier, sometimes by another peer.
          EXPECT_TRUE((pick(3) == 0 ? labels->delete_(label) : labels->insert(label, KelpValue::from_bool(true))).ok());
        }
        break;
      default:
        if (task) {
          EXPECT_TRUE(task->insert(fields[pick(3)], KelpValue::from_i64(static_cast<int64_t>(rng() % 100))).ok());
        }
    }
    doc.commit();
    // Also runs when the step found no task to edit, and then adds a blob without ops, which the
    // import must accept too.
    h.blobs.push_back(export_ok(doc, ExportMode::updates(vv)));
  }
  // Replay-order accidents: a blob before the one it builds on, a repeat,
  // one cut short, one with a broken checksum, garbage.
  for (int i = 0; i < 3; ++i) {
    // One less than the size, so that at + 1 stays in range: with the 40 blobs of the 40 steps,
    // `at` is at most 38.
    size_t at = pick(h.blobs.size() - 1);
    std::swap(h.blobs[at], h.blobs[at + 1]);
  }
  // The inserted element is a reference into the same vector; the standard requires this form of
  // insert to copy it correctly even if the storage moves.
  h.blobs.insert(h.blobs.begin() + static_cast<std::ptrdiff_t>(pick(h.blobs.size())), h.blobs[pick(h.blobs.size())]);
  std::vector<uint8_t> cut = h.blobs[pick(h.blobs.size())];
  cut.resize(cut.size() / 2);
  // The cut blob gets a fresh checksum while the broken one below does not, so the two reach
  // different checks.
  h.blobs.insert(h.blobs.begin() + static_cast<std::ptrdiff_t>(pick(h.blobs.size())), rehash(std::move(cut)));
  std::vector<uint8_t> broken = h.blobs[pick(h.blobs.size())];
  broken.back() ^= 1;
  h.blobs.insert(h.blobs.begin() + static_cast<std::ptrdiff_t>(pick(h.blobs.size())), std::move(broken));
  // Stays last, because the snapshot added next goes before an existing blob. In the end there are
  // 40 + 5 = 45 blobs.
  h.blobs.push_back({'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'});
  // A whole snapshot of one peer among the updates.
  h.blobs.insert(h.blobs.begin() + static_cast<std::ptrdiff_t>(pick(h.blobs.size())),
                 export_ok(peers[pick(peers.size())], ExportMode::snapshot()));
  return h;
}

// The spans point into the given vectors and own nothing, so `blobs` must stay alive and unchanged
// while they are in use.
std::vector<std::span<const uint8_t>> views_of(const std::vector<std::vector<uint8_t>>& blobs) {
  return std::vector<std::span<const uint8_t>>(blobs.begin(), blobs.end());
}

// Compares two result lists blob by blob: failures by their text, successes by the ranges applied
// and left pending. The ASSERT lines only leave this helper; the calling test goes on with its own
// checks.
void expect_same_outcomes(const std::vector<Result<ImportStatus>>& got, const std::vector<Result<ImportStatus>>& want,
                          const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    // Must stop on a mismatch, because the lines below read the error or the status from both
    // sides and only one of them is there.
    ASSERT_EQ(got[i].ok(), want[i].ok()) << name << ", blob " << i;
    if (!want[i].ok()) {
      EXPECT_EQ(got[i].error().to_string(), want[i].error().to_string()) << name << ", blob " << i;
      continue;
    }
    EXPECT_EQ(got[i]->success, want[i]->success) << name << ", blob " << i;
    EXPECT_EQ(got[i]->pending, want[i]->pending) << name << ", blob " << i;
  }
}

TEST(ImportExportTest, ImportEachEqualsImportingOneByOne) {
  for (uint32_t seed = 0; seed < 30; ++seed) {
    std::string name = "seed " + std::to_string(seed);
    RandomHistory h = random_history(seed);
    // The reference records events, so it decodes every state it changes;
    // the batch merges writes into the stored records.
    auto one = KelpDocImpl::from_snapshot_public(h.base);
    auto each = KelpDocImpl::from_snapshot_public(h.base);
    ASSERT_TRUE(one.ok() && each.ok()) << name;
    EventCount events(*one);
    std::vector<Result<ImportStatus>> want;
    // Results of refused blobs are kept as well, so that the batch must report the same failure at
    // the same position.
    for (const auto& blob : h.blobs) want.push_back(one->import(blob));
    std::vector<Result<ImportStatus>> got = each->import_each(views_of(h.blobs));
    expect_same_outcomes(got, want, name);
    expect_same(*each, *one);
    // Stricter than the comparison above: the encoded bytes must match, so the batch may not leave
    // the stored state in a different form, even one that reads as the same value.
    EXPECT_EQ(export_ok(*each, ExportMode::snapshot()), export_ok(*one, ExportMode::snapshot())) << name;
  }
}

// A snapshot of `doc` in which the state record of `broken` is cut short.
std::vector<uint8_t> snapshot_with_cut_record(KelpDocImpl& doc, const ContainerID& broken) {
  // Opens the snapshot down to its state store, shortens one record by 3 bytes and packs
  // everything again with a new header. The result loads without error, and the damage shows only
  // when that container's record is decoded.
  std::vector<uint8_t> blob = export_ok(doc, ExportMode::snapshot());
  auto parsed = parse_header_and_body(blob, true);
  EXPECT_TRUE(parsed.ok());
  auto parts = read_snapshot_parts(Bytes::copy_from(parsed->body));
  EXPECT_TRUE(parts.ok() && parts->state_bytes);
  KvWrapper kv;
  EXPECT_TRUE(kv.import(*parts->state_bytes).ok());
  Bytes key(broken.to_bytes());
  std::optional<Bytes> record = kv.get(key.view());
  EXPECT_TRUE(record.has_value());
  // The record must be at least 3 bytes long, or the unsigned subtraction wraps around.
  kv.set(key, Bytes::copy_from(record->view().first(record->size() - 3)));
  // Only the state part is replaced. The history part stays as exported, so the document still
  // knows every op.
  parts->state_bytes = kv.export_all();
  auto out = encode_with_header(EncodeMode::FastSnapshot, [&](std::vector<uint8_t>& body) -> Result<void> {
    write_snapshot_parts(*parts, body);
    return {};
  });
  EXPECT_TRUE(out.ok());
  return out.ok() ? std::move(*out) : std::vector<uint8_t>();
}

TEST(ImportExportTest, ImportEachCatchesUpBlobByBlobWhereARecordDoesNotDecode) {
  KelpDocImpl origin = doc_with_peer(1);
  MapHandler tasks = origin.get_map("tasks");
  std::vector<MapHandler> task;
  for (const char* id : {"t0", "t1"}) {
    auto t = tasks.insert_container(id, MapHandler::new_detached());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->insert("title", KelpValue::from_text(std::string("a title for ") + id)).ok());
    task.push_back(*t);
  }
  origin.commit();
  // The damage goes into the exported bytes only; `origin` stays sound and goes on making the
  // updates below.
  std::vector<uint8_t> base = snapshot_with_cut_record(origin, task[0].id());
  // Edits of t1, t0, t1, t0 and t1 together, one blob each.
  std::vector<std::vector<uint8_t>> blobs;
  for (int step = 0; step < 5; ++step) {
    VersionVector vv = origin.oplog_vv();
    // 1 - step % 2 gives index 1, t1, at steps 0 and 2, and index 0, t0, at steps 1 and 3. Step 4
    // writes both in one commit, so one blob mixes a container that can be read with one that
    // cannot.
    for (size_t t : step == 4 ? std::vector<size_t>{0, 1} : std::vector<size_t>{static_cast<size_t>(1 - step % 2)}) {
      ASSERT_TRUE(task[t].insert("status", KelpValue::from_i64(step)).ok());
    }
    origin.commit();
    blobs.push_back(export_ok(origin, ExportMode::updates(vv)));
  }
  auto one = KelpDocImpl::from_snapshot_public(base);
  auto each = KelpDocImpl::from_snapshot_public(base);
  ASSERT_TRUE(one.ok() && each.ok());
  std::vector<Result<ImportStatus>> want;
  for (const auto& blob : blobs) want.push_back(one->import(blob));
  ASSERT_TRUE(want[0].ok());
  ASSERT_FALSE(want[1].ok());  // t0's record does not decode
  expect_same_outcomes(each->import_each(views_of(blobs)), want, "cut record");
  // The refused blobs still entered the history, in the same way on both routes, although the
  // state could not take all of them.
  EXPECT_EQ(each->oplog_vv(), one->oplog_vv());
  // The task that decodes took every write, those of the blobs that also
  // wrote t0 included: the state shows the history's version, and t0 is
  // refused on every read and edit, as one by one.
  auto status = [](KelpDocImpl& doc) {
    auto t1 = doc.get_map("tasks").get("t1");
    EXPECT_TRUE(t1 && t1->is_handler() && t1->handler().as_map());
    auto v = t1->handler().as_map()->get("status");
    return v ? v->to_value() : KelpValue::null();
  };
  for (KelpDocImpl* doc : {&*each, &*one}) {
    // 4 is the value written at step 4, the blob that also wrote t0. Its import returned an error,
    // yet the part for t1 was applied.
    EXPECT_EQ(status(*doc), KelpValue::from_i64(4));
    EXPECT_EQ(doc->state_frontiers(), doc->oplog_frontiers());
    EXPECT_FALSE(doc->is_detached());
    // Built from the container ID, so t0 is reached directly and not by a lookup through its
    // parent.
    MapHandler t0 = MapHandler::new_attached(task[0].id(), *doc);
    EXPECT_EQ(t0.insert("status", KelpValue::from_i64(9)).error().to_string(), want[1].error().to_string());
    EXPECT_FALSE(t0.get_deep_value_with_id().ok());
    EXPECT_FALSE(doc->try_get_deep_value().ok());
    EXPECT_FALSE(doc->export_(ExportMode::snapshot()).ok());
  }
}

// A history the state cannot take whole: a base snapshot, the updates made
// after it, and the container whose part of them cannot be made.
struct UnreadableCatchUp {
  std::vector<uint8_t> base;
  std::vector<uint8_t> sound_base;  // the base as it was made
  // The first changes only meta, so that a checkout back over it reads
  // nothing that fails.
  std::vector<std::vector<uint8_t>> blobs;
  ContainerID refused;
};

// The base's state record of task t0 is cut short; the updates write t0,
// t1 and meta.
UnreadableCatchUp catch_up_over_cut_record() {
  KelpDocImpl origin = doc_with_peer(1);
  MapHandler tasks = origin.get_map("tasks");
  std::vector<MapHandler> task;
  for (const char* id : {"t0", "t1"}) {
    auto t = tasks.insert_container(id, MapHandler::new_detached());
    EXPECT_TRUE(t.ok());
    task.push_back(*t);
  }
  origin.commit();
  // The fields are filled in declaration order: base, sound_base, blobs, refused. Both snapshots
  // are exported from the same commit, so they differ only in the shortened record.
  UnreadableCatchUp out{
      snapshot_with_cut_record(origin, task[0].id()), export_ok(origin, ExportMode::snapshot()), {}, task[0].id()};
  // Runs one edit as one commit and saves it as one blob, exported from the version just before
  // it.
  auto write = [&](const std::function<void()>& edit) {
    VersionVector vv = origin.oplog_vv();
    edit();
    origin.commit();
    out.blobs.push_back(export_ok(origin, ExportMode::updates(vv)));
  };
  write([&] { EXPECT_TRUE(map_set(origin, "meta", "y", KelpValue::from_i64(1)).ok()); });
  write([&] {
    for (MapHandler& t : task) EXPECT_TRUE(t.insert("status", KelpValue::from_i64(1)).ok());
  });
  // Comes after the blob that fails, so finding x later proves that the catch-up did not stop at
  // the failure.
  write([&] { EXPECT_TRUE(map_set(origin, "meta", "x", KelpValue::from_i64(1)).ok()); });
  return out;
}

// In the base, the ops of peer 1's stored block, which made list l, do not
// decode (its header does; the latest change is peer 2's); the updates
// bring a peer's insert into l made concurrently with all of it, whose
// diff needs peer 1's ops, and meta writes.
UnreadableCatchUp catch_up_over_broken_block() {
  KelpDocImpl origin = doc_with_peer(1);
  EXPECT_TRUE(origin.get_list("l").push(KelpValue::from_i64(1)).ok());
  origin.commit();
  // Changing the writer puts the next op in a block of its own, which leaves peer 1's block with
  // nothing but the push into l.
  EXPECT_TRUE(origin.set_peer_id(2).ok());
  EXPECT_TRUE(map_set(origin, "meta", "z", KelpValue::from_i64(1)).ok());
  origin.commit();
  UnreadableCatchUp out;
  out.refused = origin.get_list("l").id();
  out.sound_base = export_ok(origin, ExportMode::snapshot());
  out.base = testing::edit_snapshot(
      out.sound_base,
      testing::empty_ops_of_block(ID{1, 0}),
      nullptr);
  VersionVector vv = origin.oplog_vv();
  EXPECT_TRUE(map_set(origin, "meta", "y", KelpValue::from_i64(1)).ok());
  origin.commit();
  out.blobs.push_back(export_ok(origin, ExportMode::updates(vv)));
  // A new document that never sees origin's ops, so its push into l is concurrent with all of
  // them.
  KelpDocImpl concurrent = doc_with_peer(3);
  EXPECT_TRUE(concurrent.get_list("l").push(KelpValue::from_i64(3)).ok());
  concurrent.commit();
  out.blobs.push_back(export_ok(concurrent, ExportMode::snapshot()));
  // Read again after the y write, so that the third blob holds x alone. The order of the blobs
  // then matches the other history: y first, the failing write second, x last.
  vv = origin.oplog_vv();
  EXPECT_TRUE(map_set(origin, "meta", "x", KelpValue::from_i64(1)).ok());
  origin.commit();
  out.blobs.push_back(export_ok(origin, ExportMode::updates(vv)));
  return out;
}

// Whatever way the state catches up with updates it cannot take whole, it
// takes every other container's part, shows the history's version, and
// refuses the one container on every read and edit until the document is
// built again; the catch-up returns the error. A later local edit is made
// on the history's version, so every peer keeps it.
TEST(ImportExportTest, CatchUpThatCannotTakeAContainerRefusesItAndMovesTheRest) {
  using Path = std::function<std::optional<KelpError>(KelpDocImpl&, const UnreadableCatchUp&)>;
  // Several blobs may fail; the first error stands for the whole route. An empty result means that
  // no import failed, which the test treats as a failure of its own.
  auto first_error = [](const std::vector<Result<ImportStatus>>& rs) -> std::optional<KelpError> {
    for (const auto& r : rs) {
      if (!r.ok()) return r.error();
    }
    return std::nullopt;
  };
  const std::pair<const char*, Path> paths[] = {
      {"import one by one",
       [&](KelpDocImpl& doc, const UnreadableCatchUp& h) {
         std::vector<Result<ImportStatus>> rs;
         for (const auto& blob : h.blobs) rs.push_back(doc.import(blob));
         return first_error(rs);
       }},
      {"import_each",
       [&](KelpDocImpl& doc, const UnreadableCatchUp& h) { return first_error(doc.import_each(views_of(h.blobs))); }},
      {"import_batch",
       [](KelpDocImpl& doc, const UnreadableCatchUp& h) -> std::optional<KelpError> {
         auto r = doc.import_batch(h.blobs);
         if (r.ok()) return std::nullopt;
         return r.error();
       }},
      {"checkout_to_latest",
       [](KelpDocImpl& doc, const UnreadableCatchUp& h) -> std::optional<KelpError> {
         // The version to go back to. Importing the first blob moves the document past it, and the
         // checkout then leaves the document detached.
         Frontiers base = doc.state_frontiers();
         EXPECT_TRUE(doc.import(h.blobs[0]).ok());
         EXPECT_TRUE(doc.checkout(base).ok());
         EXPECT_TRUE(doc.is_detached());
         // These imports succeed because a detached document only adds them to its history. The
         // error comes when checkout_to_latest has to bring the state up to date.
         for (size_t i = 1; i < h.blobs.size(); ++i) EXPECT_TRUE(doc.import(h.blobs[i]).ok());
         Result<void> r = doc.checkout_to_latest();
         if (r.ok()) return std::nullopt;
         return r.error();
       }},
  };
  const std::pair<const char*, UnreadableCatchUp> histories[] = {
      {"a state record that does not decode", catch_up_over_cut_record()},
      {"a stored block that does not decode", catch_up_over_broken_block()},
  };
  // Two histories, four routes, with and without a subscriber, make 16 runs, each on a document
  // newly loaded from the damaged base.
  for (const auto& [history_name, h] : histories) {
    for (const auto& [path_name, path] : paths) {
      for (bool recording : {false, true}) {
        SCOPED_TRACE(std::string(history_name) + ", " + path_name + (recording ? ", recording" : ""));
        auto doc = KelpDocImpl::from_snapshot_public(h.base);
        ASSERT_TRUE(doc.ok()) << doc.error().to_string();
        // Declared after `doc`, so the subscription is released before the document is destroyed.
        // It is set only in the recording runs, where the state also has to produce events for
        // what it changes.
        std::optional<EventCount> events;
        if (recording) events.emplace(*doc);
        std::optional<KelpError> error = path(*doc, h);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), KelpError::Kind::DecodeError) << error->to_string();
        EXPECT_FALSE(doc->is_detached());
        EXPECT_EQ(doc->state_frontiers(), doc->oplog_frontiers());
        MapHandler meta = doc->get_map("meta");
        // x comes from the last blob and y from the first, on either side of the one that fails.
        EXPECT_EQ(meta.get_plain_value("x"), KelpValue::from_i64(1));
        EXPECT_EQ(meta.get_plain_value("y"), KelpValue::from_i64(1));
        // The refused container, on every read and edit.
        Result<void> edit = h.refused.container_type().kind == ContainerType::Map
                                ? MapHandler::new_attached(h.refused, *doc).insert("k", KelpValue::from_i64(1))
                                : ListHandler::new_attached(h.refused, *doc).push(KelpValue::from_i64(1));
        ASSERT_FALSE(edit.ok());
        // The refusal repeats the error that the catch-up returned, so a later edit shows the
        // original cause.
        EXPECT_EQ(edit.error().to_string(), error->to_string());
        EXPECT_FALSE(doc->try_get_deep_value().ok());
        // No snapshot of any mode holds the refused container's old record.
        for (const ExportMode& mode : {ExportMode::snapshot(), ExportMode::state_only(std::nullopt),
                                       ExportMode::shallow_snapshot(doc->oplog_frontiers()),
                                       ExportMode::snapshot_at(doc->oplog_frontiers())}) {
          EXPECT_FALSE(doc->export_(mode).ok());
        }
        EXPECT_FALSE(doc->fork().ok());
        // A local edit opens on the history's version: a peer holding all
        // of it sees the edit win, as this device does.
        ASSERT_TRUE(doc->set_peer_id(9).ok());
        // Taken just before the edit, so the export to the peer below carries this edit and
        // nothing else.
        VersionVector before = doc->oplog_vv();
        // The updates already wrote x = 1. Made on an older version, this write would be
        // concurrent with that one and might lose to it on other peers; made after it, 9 wins
        // everywhere.
        ASSERT_TRUE(map_set(*doc, "meta", "x", KelpValue::from_i64(9)).ok());
        doc->commit();
        EXPECT_EQ(meta.get_plain_value("x"), KelpValue::from_i64(9));
        // Starts from the undamaged base, where every update blob imports without error. This also
        // shows that the failures above come from the base and not from the blobs.
        auto peer = KelpDocImpl::from_snapshot_public(h.sound_base);
        ASSERT_TRUE(peer.ok());
        for (const auto& blob : h.blobs) ASSERT_TRUE(peer->import(blob).ok());
        ASSERT_TRUE(peer->import(export_ok(*doc, ExportMode::updates(before))).ok());
        EXPECT_EQ(peer->get_map("meta").get_plain_value("x"), KelpValue::from_i64(9));
      }
    }
  }
}

}  // namespace
}  // namespace kelp
