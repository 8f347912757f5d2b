// Crafted change files and snapshots, checksums intact, as a hostile file or
// peer would send them: each is refused with an error or read as far as it
// decodes, and the process never stops.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelp/columnar/records.h"
#include "kelp/internal/change_store/store_versions.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/encoding/value.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/state/container_wrapper.h"
#include "kelp/internal/state/map_state.h"
#include "tests/kelp/internal/doc/crafted_blobs.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/text_edits.h"
#include "tests/kelp/internal/oplog/map_change.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::edit_snapshot;
using testing::export_ok;
using testing::map_set;
using testing::update_blob;

ContainerIdx root_map(KelpDocImpl& doc, const char* name) {
  return doc.arena().register_container(ContainerID::new_root(name, ContainerType::Map));
}

std::vector<uint8_t> blob_of(KelpDocImpl& doc, const Change& c, const testing::BlockPatch& patch = nullptr) {
  return update_blob(std::span<const Change>(&c, 1), doc.arena(), patch);
}

// Peer 1 writes two tasks, then peer 2 one more on top: the snapshot's
// latest change is peer 2's, so peer 1's block is read only when asked for.
std::vector<uint8_t> two_peer_snapshot() {
  KelpDocImpl a = doc_with_peer(1);
  EXPECT_TRUE(map_set(a, "tasks", "t1", KelpValue::from_text("one")).ok());
  a.commit();
  EXPECT_TRUE(map_set(a, "tasks", "t2", KelpValue::from_text("two")).ok());
  a.commit();
  KelpDocImpl b = doc_with_peer(2);
  EXPECT_TRUE(b.import(export_ok(a, ExportMode::snapshot())).ok());
  EXPECT_TRUE(map_set(b, "tasks", "t3", KelpValue::from_text("three")).ok());
  b.commit();
  return export_ok(b, ExportMode::snapshot());
}

// Rewrites the stored block of `peer` starting at counter 0.
std::function<void(KvStore&)> patch_stored_block(PeerID peer, const testing::BlockPatch& patch) {
  return [peer, patch](KvStore& kv) {
    Bytes key = Bytes::copy_from(block_key(ID{peer, 0}));
    std::optional<Bytes> value = kv.get(key);
    ASSERT_TRUE(value);
    kv.set(key, Bytes(testing::patch_block(std::vector<uint8_t>(value->data(), value->data() + value->size()), patch)));
  };
}

const std::vector<uint8_t> kNoOps = {};

TEST(HostileBytesTest, ChangeWhoseLamportDoesNotFollowItsPredecessorIsRefused) {
  KelpDocImpl doc = doc_with_peer(1);
  ContainerIdx tasks = root_map(doc, "tasks");
  ASSERT_TRUE(doc.import(blob_of(doc, map_change(tasks, {7, 0}, 0, {}, 1))).ok());
  // Its own previous op has Lamport time 0, so the next change must be 1.
  for (Lamport lamport : {Lamport{5}, Lamport{0}}) {
    auto r = doc.import(blob_of(doc, map_change(tasks, {7, 1}, lamport, Frontiers(ID{7, 0}), 1)));
    ASSERT_FALSE(r.ok()) << lamport;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << lamport;
    EXPECT_EQ(doc.oplog_vv(), (VersionVector{{7, 1}})) << lamport;
  }
  ASSERT_TRUE(doc.import(blob_of(doc, map_change(tasks, {7, 1}, 1, Frontiers(ID{7, 0}), 1))).ok());
  EXPECT_EQ(doc.oplog_vv(), (VersionVector{{7, 2}}));
}

TEST(HostileBytesTest, StoredBlockThatDoesNotDecodeIsAnError) {
  std::vector<uint8_t> snapshot = two_peer_snapshot();
  auto no_ops = [](EncodedBlock& b) { b.ops = kNoOps; };
  // Peer 1's block keeps a header that decodes; its ops section does not.
  std::vector<uint8_t> broken_old = edit_snapshot(snapshot, patch_stored_block(1, no_ops), nullptr);
  auto doc = KelpDocImpl::from_snapshot_public(broken_old);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->get_map("tasks").len(), 3u);
  // A peer that lacks the history is refused an update, not the process.
  auto all = doc->export_(ExportMode::updates(VersionVector()));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind(), KelpEncodeError::Kind::CorruptedData);
  EXPECT_TRUE(doc->export_(ExportMode::updates(doc->oplog_vv())).ok());
  // Peer 1 edits again: its new change starts a block of its own.
  ASSERT_TRUE(doc->set_peer_id(1).ok());
  VersionVector before = doc->oplog_vv();
  ASSERT_TRUE(map_set(*doc, "tasks", "t4", KelpValue::from_text("four")).ok());
  doc->commit();
  std::vector<uint8_t> edit = export_ok(*doc, ExportMode::updates(before));
  EXPECT_TRUE(KelpDocImpl::from_snapshot_public(snapshot)->import(edit).ok());
  EXPECT_TRUE(doc->export_(ExportMode::snapshot()).ok());
  // Taken in as an update by a document with content, it is refused whole.
  KelpDocImpl other = doc_with_peer(3);
  ASSERT_TRUE(map_set(other, "tasks", "x", KelpValue::from_i64(1)).ok());
  other.commit();
  VersionVector other_vv = other.oplog_vv();
  EXPECT_FALSE(other.import(broken_old).ok());
  EXPECT_EQ(other.oplog_vv(), other_vv);

  // The latest change's block, or a header, that does not decode refuses
  // the snapshot when it is loaded.
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
  } refused[] = {
      {"latest block", edit_snapshot(snapshot, patch_stored_block(2, no_ops), nullptr)},
      {"header", edit_snapshot(snapshot, patch_stored_block(1, [](EncodedBlock& b) { b.header = kNoOps; }), nullptr)},
  };
  for (const Case& c : refused) {
    auto loaded = KelpDocImpl::from_snapshot_public(c.blob);
    EXPECT_FALSE(loaded.ok()) << c.name;
  }
}

TEST(HostileBytesTest, SnapshotHistoryWithLamportOutOfStepIsRefused) {
  // Peer 1's first change claims Lamport time 5 instead of 0: its history
  // could not be sent to a peer, whose import refuses such a change.
  std::vector<uint8_t> snapshot = two_peer_snapshot();
  std::vector<uint8_t> blob =
      edit_snapshot(snapshot, patch_stored_block(1, [](EncodedBlock& b) { b.ranges.lamport_start += 5; }), nullptr);
  auto loaded = KelpDocImpl::from_snapshot_public(blob);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), KelpError::Kind::DecodeError);
  EXPECT_TRUE(KelpDocImpl::from_snapshot_public(snapshot).ok());
}

TEST(HostileBytesTest, SnapshotFrontiersBehindTheLatestOpAreRefused) {
  // The stored frontiers name peer 1's first change instead of peer 2's
  // latest: the next local edit would take its deps and Lamport time from
  // them and break its own peer's Lamport order.
  std::vector<uint8_t> snapshot = two_peer_snapshot();
  std::vector<uint8_t> blob = edit_snapshot(
      snapshot,
      [](KvStore& kv) {
        kv.set(Bytes::from_str("fr"), Bytes(Frontiers(ID{1, 0}).encode()));
      },
      nullptr);
  auto loaded = KelpDocImpl::from_snapshot_public(blob);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), KelpError::Kind::DecodeError);
  KelpDocImpl doc = doc_with_peer(2);
  EXPECT_FALSE(doc.import(blob).ok());
  ASSERT_TRUE(map_set(doc, "tasks", "t4", KelpValue::from_text("four")).ok());
  doc.commit();
  EXPECT_EQ(doc.oplog_vv(), (VersionVector{{2, 1}}));
}

TEST(HostileBytesTest, ExportOfStateThatDoesNotDecodeIsAnError) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "meta", "schema_version", KelpValue::from_i64(1)).ok());
  auto child = doc.get_map("tasks").insert_container("t1", MapHandler::new_detached());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->insert("title", KelpValue::from_text("one")).ok());
  doc.commit();
  std::vector<uint8_t> snapshot = export_ok(doc, ExportMode::snapshot());
  const ContainerID tasks_id = ContainerID::new_root("tasks", ContainerType::Map);
  const ContainerID child_id = child->id();
  struct Case {
    const char* name;
    std::function<void(KvStore&)> edit;
    bool exports;
  } cases[] = {
      {"a record whose body does not decode",
       [&](KvStore& kv) {
         std::vector<uint8_t> record;
         write_record_header(record, ContainerType::Map, 1, std::nullopt);
         record.insert(record.end(), {0xFF, 0xFF, 0xFF});
         kv.set(Bytes(tasks_id.to_bytes()), Bytes(std::move(record)));
       },
       false},
      // The child reads as an empty map, as a record that does not decode.
      {"a child named without a record", [&](KvStore& kv) { (void)kv.remove(Bytes(child_id.to_bytes())); }, true},
  };
  for (const Case& c : cases) {
    auto loaded = KelpDocImpl::from_snapshot_public(edit_snapshot(snapshot, nullptr, c.edit));
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().to_string();
    auto out = loaded->export_(ExportMode::snapshot());
    ASSERT_EQ(out.ok(), c.exports) << c.name;
    if (out.ok()) {
      auto again = KelpDocImpl::from_snapshot_public(*out);
      ASSERT_TRUE(again.ok()) << c.name;
      EXPECT_EQ(again->oplog_vv(), loaded->oplog_vv()) << c.name;
    } else {
      EXPECT_EQ(out.error().kind(), KelpEncodeError::Kind::CorruptedData) << c.name;
    }
    // The document stays usable.
    EXPECT_TRUE(loaded->get_map("meta").get("schema_version")) << c.name;
  }
}

// Peer 1 writes root maps "meta" and "tasks" and root list "labels" (where
// the shallow snapshots below start), then `more` writes of root map "m"
// and one of "labels" in one more commit.
KelpDocImpl history_after_start(int more, Frontiers& start) {
  KelpDocImpl doc = doc_with_peer(1);
  EXPECT_TRUE(map_set(doc, "meta", "schema_version", KelpValue::from_i64(1)).ok());
  EXPECT_TRUE(map_set(doc, "tasks", "t1", KelpValue::from_text("one")).ok());
  EXPECT_TRUE(doc.get_list("labels").push(KelpValue::from_text("a")).ok());
  doc.commit();
  start = doc.oplog_frontiers();
  for (int i = 0; i < more; ++i) {
    EXPECT_TRUE(map_set(doc, "m", "k" + std::to_string(i % 40), KelpValue::from_i64(i)).ok());
  }
  EXPECT_TRUE(doc.get_list("labels").push(KelpValue::from_text("b")).ok());
  doc.commit();
  return doc;
}

// Sets the record of root `root` (a map unless told) to one whose body
// does not decode.
std::function<void(KvStore&)> break_root_record(const char* root, ContainerType kind = ContainerType::Map) {
  return [root, kind](KvStore& kv) {
    std::vector<uint8_t> record;
    write_record_header(record, kind, 1, std::nullopt);
    record.insert(record.end(), {0xFF, 0xFF, 0xFF});
    kv.set(Bytes(ContainerID::new_root(root, kind).to_bytes()), Bytes(std::move(record)));
  };
}

// A shallow document whose latest state holds a record that does not
// decode: every snapshot export and fork is an error and leaves the
// document where it stood (attached, or detached at its start); updates
// still export and edits go on.
TEST(HostileBytesTest, SnapshotsOfAShallowStateThatDoesNotDecodeAreErrors) {
  Frontiers start;
  KelpDocImpl src = history_after_start(300, start);
  const std::vector<uint8_t> shallow = export_ok(src, ExportMode::shallow_snapshot(start));
  struct Case {
    const char* name;
    const char* broken;
    bool checks_out_to_start;  // else the move there reads the broken record
  } cases[] = {
      {"a map no op after the start touches", "tasks", true},
      {"a map the ops after the start write", "m", false},
  };
  using Kind = KelpEncodeError::Kind;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob = testing::edit_parts(shallow, [&](SnapshotParts& p) {
      ASSERT_TRUE(p.state_bytes);
      p.state_bytes = testing::edit_table(*p.state_bytes, break_root_record(c.broken));
    });
    auto doc = KelpDocImpl::from_snapshot_public(blob);
    ASSERT_TRUE(doc.ok()) << doc.error().to_string();
    const Frontiers latest = doc->oplog_frontiers();
    auto expect_errors_at = [&](const Frontiers& shown, bool detached) {
      struct Export {
        const char* name;
        ExportMode mode;
        Kind kind;
      } exports[] = {
          {"snapshot", ExportMode::snapshot(), Kind::CorruptedData},
          {"shallow at its start", ExportMode::shallow_snapshot(start), Kind::CorruptedData},
          {"shallow at the latest", ExportMode::shallow_snapshot(latest), Kind::CorruptedData},
          {"state only", ExportMode::state_only(std::nullopt), Kind::CorruptedData},
          {"dated", ExportMode::snapshot_at(latest), Kind::FrontiersNotFound},
      };
      for (const Export& e : exports) {
        auto out = doc->export_(e.mode);
        ASSERT_FALSE(out.ok()) << e.name;
        EXPECT_EQ(out.error().kind(), e.kind) << e.name << ": " << out.error().to_string();
        EXPECT_EQ(doc->state_frontiers(), shown) << e.name;
        EXPECT_EQ(doc->is_detached(), detached) << e.name;
      }
      EXPECT_FALSE(doc->fork().ok());
      EXPECT_EQ(doc->state_frontiers(), shown);
      EXPECT_TRUE(doc->export_(ExportMode::updates(VersionVector())).ok());
    };
    expect_errors_at(latest, false);
    Result<void> back = doc->checkout(start);
    ASSERT_EQ(back.ok(), c.checks_out_to_start);
    if (back.ok()) {
      expect_errors_at(start, true);
      ASSERT_TRUE(doc->checkout_to_latest().ok());
    }
    // A failed move changed nothing: the document is attached at the latest.
    EXPECT_FALSE(doc->is_detached());
    EXPECT_EQ(doc->state_frontiers(), latest);
    ASSERT_TRUE(map_set(*doc, "meta", "after", KelpValue::from_i64(1)).ok());
    doc->commit();
    EXPECT_TRUE(doc->get_map("meta").get("after"));
  }
}

// A map of the latest state whose entries read but whose identities do
// not decode: a shallow export at the latest version would put it in the
// root part, which a load reads whole, so the export is an error instead
// of a snapshot that no load takes; the document goes on.
TEST(HostileBytesTest, ShallowExportOverARecordWhoseIdentitiesDoNotDecodeIsAnError) {
  Frontiers start;
  KelpDocImpl src = history_after_start(300, start);
  const std::vector<uint8_t> shallow = export_ok(src, ExportMode::shallow_snapshot(start));
  const Bytes m_key(ContainerID::new_root("m", ContainerType::Map).to_bytes());
  std::vector<uint8_t> blob = testing::edit_parts(shallow, [&](SnapshotParts& p) {
    ASSERT_TRUE(p.state_bytes);
    p.state_bytes = testing::edit_table(*p.state_bytes, [&](KvStore& kv) {
      std::optional<Bytes> r = kv.get(m_key);
      ASSERT_TRUE(r);
      kv.set(m_key, Bytes::copy_from(r->view().first(r->size() - 1)));
    });
  });
  auto doc = KelpDocImpl::from_snapshot_public(blob);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  const Frontiers latest = doc->oplog_frontiers();
  for (const ExportMode& mode : {ExportMode::shallow_snapshot(latest), ExportMode::state_only(std::nullopt)}) {
    auto out = doc->export_(mode);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), KelpEncodeError::Kind::CorruptedData) << out.error().to_string();
    EXPECT_EQ(doc->state_frontiers(), latest);
    EXPECT_FALSE(doc->is_detached());
  }
  ASSERT_TRUE(map_set(*doc, "meta", "after", KelpValue::from_i64(1)).ok());
  doc->commit();
  EXPECT_TRUE(doc->export_(ExportMode::updates(VersionVector())).ok());
}

// The refused shallow snapshot, taken in by a fresh document, leaves it
// empty and usable.
void expect_refused_at_load(const std::vector<uint8_t>& blob) {
  auto loaded = KelpDocImpl::from_snapshot_public(blob);
  EXPECT_FALSE(loaded.ok());
  KelpDocImpl doc = doc_with_peer(5);
  EXPECT_FALSE(doc.import(blob).ok());
  EXPECT_EQ(doc.oplog_vv(), VersionVector());
  ASSERT_TRUE(map_set(doc, "tasks", "t", KelpValue::from_i64(1)).ok());
  doc.commit();
  EXPECT_EQ(doc.oplog_vv(), (VersionVector{{5, 1}}));
}

// The history of a checkout and the diffs after the root read the shallow
// root's states where they cannot fail: a root record of a map or a list
// that does not decode refuses the snapshot, with or without its latest
// state.
TEST(HostileBytesTest, ShallowRootStateThatDoesNotDecodeIsRefusedAtLoad) {
  const std::pair<const char*, ContainerType> broken[] = {{"tasks", ContainerType::Map},
                                                          {"labels", ContainerType::List}};
  for (int more : {3, 300}) {
    Frontiers start;
    KelpDocImpl src = history_after_start(more, start);
    const std::vector<uint8_t> shallow = export_ok(src, ExportMode::shallow_snapshot(start));
    ASSERT_TRUE(KelpDocImpl::from_snapshot_public(shallow).ok());
    for (const auto& [root, kind] : broken) {
      SCOPED_TRACE(std::to_string(more) + " " + root);
      expect_refused_at_load(testing::edit_parts(shallow, [&](SnapshotParts& p) {
        p.shallow_root_state_bytes = testing::edit_table(p.shallow_root_state_bytes, break_root_record(root, kind));
      }));
    }
  }
}

// A shallow snapshot without its latest state ("E") is rebuilt from its
// history at load: a kept block that does not parse, though not one of the
// latest changes' (those are always read), refuses it.
TEST(HostileBytesTest, ShallowSnapshotRebuiltOverABlockThatDoesNotParseIsRefusedAtLoad) {
  Frontiers start;
  KelpDocImpl a = history_after_start(3, start);
  KelpDocImpl b = doc_with_peer(2);
  ASSERT_TRUE(b.import(export_ok(a, ExportMode::updates(VersionVector()))).ok());
  ASSERT_TRUE(map_set(b, "tasks", "t2", KelpValue::from_text("two")).ok());
  b.commit();
  const std::vector<uint8_t> shallow = export_ok(b, ExportMode::shallow_snapshot(start));
  ASSERT_TRUE(KelpDocImpl::from_snapshot_public(shallow).ok());
  int patched = 0;
  expect_refused_at_load(testing::edit_parts(shallow, [&](SnapshotParts& p) {
    ASSERT_FALSE(p.state_bytes);
    p.oplog_bytes = testing::edit_table(p.oplog_bytes, [&](KvStore& kv) {
      std::vector<Bytes> peer_1;
      auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
      while (std::optional<KvPair> pair = it->next()) {
        std::optional<ID> id = id_of_block_key(pair->first.view());
        if (id && id->peer == 1) peer_1.push_back(pair->first);
      }
      it.reset();
      for (const Bytes& key : peer_1) {
        std::optional<Bytes> block = kv.get(key.view());
        kv.set(key, Bytes(testing::patch_block(std::vector<uint8_t>(block->data(), block->data() + block->size()),
                                               [](EncodedBlock& e) { e.ops = kNoOps; })));
        ++patched;
      }
    });
  }));
  EXPECT_EQ(patched, 1);
}

// Root records rewritten or moved in the state table of a snapshot, and a
// state image naming another version (checksums resealed, as a peer can):
// the holder would read the state while every peer it syncs with gets the
// history. What a load checks without decoding a record (the kind of each
// root's record against its id, the version against the history's)
// refuses them.
TEST(HostileBytesTest, StateThatDisagreesWithItsHistoryIsRefusedAtLoad) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "meta", "schema_version", KelpValue::from_i64(1)).ok());
  auto child = doc.get_map("tasks").insert_container("t1", MapHandler::new_detached());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->insert("title", KelpValue::from_text("one")).ok());
  ASSERT_TRUE(doc.get_list("labels").push(KelpValue::from_text("a")).ok());
  doc.commit();
  const std::vector<uint8_t> snapshot = export_ok(doc, ExportMode::snapshot());
  const ContainerID meta = ContainerID::new_root("meta", ContainerType::Map);
  const ContainerID tasks = ContainerID::new_root("tasks", ContainerType::Map);
  const ContainerID labels = ContainerID::new_root("labels", ContainerType::List);
  auto set_kind = [](const ContainerID& id, uint8_t kind) {
    return [id, kind](KvStore& kv) {
      std::optional<Bytes> record = kv.get(Bytes(id.to_bytes()));
      ASSERT_TRUE(record);
      std::vector<uint8_t> bytes(record->data(), record->data() + record->size());
      bytes[0] = kind;
      kv.set(Bytes(id.to_bytes()), Bytes(std::move(bytes)));
    };
  };
  auto move_record = [](const ContainerID& from, const ContainerID& to) {
    return [from, to](KvStore& kv) {
      std::optional<Bytes> record = kv.remove(Bytes(from.to_bytes()));
      ASSERT_TRUE(record);
      kv.set(Bytes(to.to_bytes()), *record);
    };
  };
  struct Case {
    const char* name;
    std::function<void(KvStore&)> edit;
  } cases[] = {
      {"a map record of the list kind", set_kind(meta, 1)},
      {"a map record of an unknown kind", set_kind(meta, 7)},
      {"a list record of the map kind", set_kind(labels, 0)},
      {"a map record under the id of a list of its name",
       move_record(tasks, ContainerID::new_root("tasks", ContainerType::List))},
      {"a state at an older version",
       [](KvStore& kv) {
         kv.set(Bytes::from_str("fr"), Bytes(Frontiers(ID{1, 0}).encode()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob = edit_snapshot(snapshot, nullptr, c.edit);
    auto loaded = KelpDocImpl::from_snapshot_public(blob);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), KelpError::Kind::DecodeError) << loaded.error().to_string();
    expect_refused_at_load(blob);
  }
  // A state naming the history's own version loads.
  auto at_latest = KelpDocImpl::from_snapshot_public(edit_snapshot(
      snapshot, nullptr, [&](KvStore& kv) { kv.set(Bytes::from_str("fr"), Bytes(doc.oplog_frontiers().encode())); }));
  ASSERT_TRUE(at_latest.ok()) << at_latest.error().to_string();
  EXPECT_EQ(at_latest->get_deep_value(), doc.get_deep_value());
}

// The same of a shallow snapshot: its latest state and its root state are
// checked against its history, and a root of its latest state against the
// roots its root state and its kept history hold (a re-export would carry
// a root from neither into its root state).
TEST(HostileBytesTest, ShallowStateThatDisagreesWithItsHistoryIsRefusedAtLoad) {
  Frontiers start;
  KelpDocImpl src = history_after_start(300, start);
  const std::vector<uint8_t> shallow = export_ok(src, ExportMode::shallow_snapshot(start));
  ASSERT_TRUE(KelpDocImpl::from_snapshot_public(shallow).ok());
  const Bytes m_key(ContainerID::new_root("m", ContainerType::Map).to_bytes());
  const Bytes stray_key(ContainerID::new_normal(ID{1, 5000}, ContainerType::Map).to_bytes());
  struct Case {
    const char* name;
    bool in_root;  // else in the latest state
    std::function<void(KvStore&)> edit;
  } cases[] = {
      {"a latest record of another kind", false,
       [&](KvStore& kv) {
         std::optional<Bytes> r = kv.get(m_key);
         ASSERT_TRUE(r);
         std::vector<uint8_t> b(r->data(), r->data() + r->size());
         b[0] = 1;
         kv.set(m_key, Bytes(std::move(b)));
       }},
      {"a latest record of a container no op made", false,
       [&](KvStore& kv) {
         std::optional<Bytes> r = kv.remove(m_key);
         ASSERT_TRUE(r);
         kv.set(stray_key, *r);
       }},
      {"a latest record under a root no op writes", false,
       [&](KvStore& kv) {
         std::optional<Bytes> r = kv.remove(m_key);
         ASSERT_TRUE(r);
         kv.set(Bytes(ContainerID::new_root("n", ContainerType::Map).to_bytes()), *r);
       }},
      {"a latest value naming a container no op made", false,
       [&](KvStore& kv) {
         MapState m(ContainerIdx{});
         m.insert(InternalString("k0"),
                  MapValue{KelpValue::from_container(ContainerID::new_normal(ID{1, 5000}, ContainerType::Map)), 5, 1});
         std::vector<uint8_t> record;
         write_record_header(record, ContainerType::Map, 1, std::nullopt);
         m.encode_snapshot(record);
         kv.set(m_key, Bytes(std::move(record)));
       }},
      {"a latest state at the history's first op", false,
       [](KvStore& kv) {
         kv.set(Bytes::from_str("fr"), Bytes(Frontiers(ID{1, 0}).encode()));
       }},
      {"a root record of a container no op made", true,
       [&](KvStore& kv) {
         std::optional<Bytes> r = kv.remove(Bytes(ContainerID::new_root("tasks", ContainerType::Map).to_bytes()));
         ASSERT_TRUE(r);
         kv.set(stray_key, *r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob = testing::edit_parts(shallow, [&](SnapshotParts& p) {
      ASSERT_TRUE(p.state_bytes);
      Bytes& part = c.in_root ? p.shallow_root_state_bytes : *p.state_bytes;
      part = testing::edit_table(part, c.edit);
    });
    auto loaded = KelpDocImpl::from_snapshot_public(blob);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), KelpError::Kind::DecodeError) << loaded.error().to_string();
    expect_refused_at_load(blob);
  }
}

// An edit of a container whose stored record does not decode fails with
// that error, before it reads the container (reads take it for empty):
// nothing reaches the transaction or the op log, and the content the
// history holds stays.
TEST(HostileBytesTest, EditOfAContainerWhoseRecordDoesNotDecodeFailsAndChangesNothing) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "tasks", "t1", KelpValue::from_text("one")).ok());
  ASSERT_TRUE(doc.get_list("labels").push(KelpValue::from_text("a")).ok());
  doc.commit();
  const KelpValue value = doc.get_deep_value();
  std::vector<uint8_t> blob = edit_snapshot(export_ok(doc, ExportMode::snapshot()), nullptr, [](KvStore& kv) {
    break_root_record("tasks")(kv);
    break_root_record("labels", ContainerType::List)(kv);
  });
  auto loaded = KelpDocImpl::from_snapshot_public(blob);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  MapHandler tasks = loaded->get_map("tasks");
  ListHandler labels = loaded->get_list("labels");
  struct Case {
    const char* name;
    std::function<Result<void>()> edit;
  } cases[] = {
      {"map insert", [&] { return tasks.insert("t2", KelpValue::from_text("two")); }},
      {"map insert of a container",
       [&]() -> Result<void> {
         auto r = tasks.insert_container("t2", MapHandler::new_detached());
         if (!r) return std::move(r).error();
         return {};
       }},
      {"map delete", [&] { return tasks.delete_("t1"); }},
      {"map clear", [&] { return tasks.clear(); }},
      {"list push", [&] { return labels.push(KelpValue::from_text("b")); }},
      {"list insert after the first", [&] { return labels.insert(1, KelpValue::from_text("b")); }},
      {"list delete", [&] { return labels.delete_(0, 1); }},
      {"list clear", [&] { return labels.clear(); }},
  };
  const VersionVector before = loaded->oplog_vv();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = c.edit();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << r.error().to_string();
    EXPECT_EQ(loaded->get_pending_txn_len(), 0u);
    EXPECT_EQ(loaded->oplog_vv(), before);
  }
  // The child the failed insert named was not registered under the map.
  EXPECT_FALSE(loaded->arena().id_to_idx(ContainerID::new_normal(ID{loaded->peer_id(), 0}, ContainerType::Map)));
  // The document goes on; its history still holds what the state lost.
  ASSERT_TRUE(map_set(*loaded, "meta", "after", KelpValue::from_i64(1)).ok());
  loaded->commit();
  KelpDocImpl fresh = doc_with_peer(9);
  ASSERT_TRUE(fresh.import(export_ok(*loaded, ExportMode::updates(VersionVector()))).ok());
  const KelpValue rebuilt = fresh.get_deep_value();
  EXPECT_EQ(rebuilt.as_map().at("tasks"), value.as_map().at("tasks"));
  EXPECT_EQ(rebuilt.as_map().at("labels"), value.as_map().at("labels"));
}

// An op that the state refuses (its container's record does not decode),
// recorded without a handler's check, leaves the transaction without ops:
// the next op is the first and only one of the change.
TEST(HostileBytesTest, OpTheStateRefusesLeavesTheTransactionWithoutOps) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "tasks", "t1", KelpValue::from_text("one")).ok());
  doc.commit();
  auto loaded = KelpDocImpl::from_snapshot_public(
      edit_snapshot(export_ok(doc, ExportMode::snapshot()), nullptr, break_root_record("tasks")));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const ContainerIdx tasks = loaded->arena().register_container(ContainerID::new_root("tasks", ContainerType::Map));
  const ContainerIdx meta = loaded->arena().register_container(ContainerID::new_root("meta", ContainerType::Map));
  auto set = [&](Transaction& t, ContainerIdx idx) {
    return t.apply_local_op(idx, MapOpContent{InternalString("k"), KelpValue::from_i64(1)}, EventHint{EventHint::Map{}},
                            *loaded);
  };
  Result<void> refused = loaded->with_txn([&](Transaction& t) { return set(t, tasks); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), KelpError::Kind::DecodeError);
  ASSERT_TRUE(loaded
                  ->with_txn([&](Transaction& t) -> Result<void> {
                    EXPECT_TRUE(t.local_ops().empty());
                    KELP_TRY(set(t, meta));
                    EXPECT_EQ(t.local_ops().size(), 1u);
                    EXPECT_EQ(t.local_ops()[0].container, meta);
                    return {};
                  })
                  .ok());
  loaded->commit();
  KelpDocImpl fresh = doc_with_peer(9);
  ASSERT_TRUE(fresh.import(export_ok(*loaded, ExportMode::updates(VersionVector()))).ok());
  EXPECT_EQ(fresh.get_map("meta").get_plain_value("k"), KelpValue::from_i64(1));
  EXPECT_EQ(fresh.get_map("tasks").get_plain_value("k"), std::nullopt);
}

// Lists have a state: their updates import, also a delete of elements the
// list never held, which changes nothing instead of stopping.
TEST(HostileBytesTest, ListDeleteOfUnknownElementsChangesNothing) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "tasks", "t1", KelpValue::from_text("one")).ok());
  doc.commit();
  ContainerIdx list = doc.arena().register_container(ContainerID::new_root("l", ContainerType::List));
  Change c;
  c.id = ID{7, 0};
  c.lamport = 1;
  c.deps = doc.oplog_frontiers();
  c.push_op(Op(0, list, OpContent(StoredListOp(StoredListOp::Delete{ID{9, 0}, DeleteSpan{0, 3}}))));
  const KelpValue before = doc.get_deep_value();
  ASSERT_TRUE(doc.import(blob_of(doc, c)).ok());
  EXPECT_EQ(doc.get_deep_value().as_map().at("tasks"), before.as_map().at("tasks"));
  EXPECT_TRUE(doc.export_(ExportMode::snapshot()).ok());
}

// A peer's moves of an element no insert made, or from or to a place past
// the list's end, and inserts past it, concurrent with the list's own
// edits: the list reads as a fresh document of the same history does, also
// after a checkout to before the peer's change and back.
TEST(HostileBytesTest, MovableListMovesOfUnknownElementsOrPlacesReadAlike) {
  // As text, so that a failure shows the lists.
  auto read = [](KelpDocImpl& d) { return d.get_movable_list("ml").get_deep_value()->to_json_value().dump(); };
  using OpsOf = std::function<std::vector<OpContent>(const SharedArena&)>;
  auto ml_op = [](StoredListOp op) { return OpContent(std::move(op)); };
  struct Case {
    const char* name;
    OpsOf ops;
    bool changes_nothing = false;  // e.g. an element put past the end has no place
    const char* list_name = "ml";  // the list the ops are in
  };
  const Case cases[] = {
      {"a move of no element, a set, a move from past the end",
       [&](const SharedArena&) {
         return std::vector<OpContent>{ml_op(StoredListOp::Move{1, IdLp{7, 0}, 4}),
                                       ml_op(StoredListOp::Set{IdLp{1, 3}, KelpValue::from_i64(3)}),
                                       ml_op(StoredListOp::Move{54, IdLp{1, 4}, 2})};
       }},
      {"a move to past the end, then an insert past it",
       [&](const SharedArena& arena) {
         auto [a, b] = arena.alloc_values(std::vector<KelpValue>{KelpValue::from_bool(true)});
         return std::vector<OpContent>{ml_op(StoredListOp::Move{0, IdLp{1, 4}, 25}),
                                       ml_op(StoredListOp::Insert{SliceRange{a, b}, 24})};
       }},
      {"a move to past the end alone",
       [&](const SharedArena&) {
         return std::vector<OpContent>{ml_op(StoredListOp::Move{0, IdLp{1, 4}, 25})};
       }},
      {"a move from a place its element does not live in",
       [&](const SharedArena&) {
         return std::vector<OpContent>{ml_op(StoredListOp::Move{1, IdLp{1, 3}, 2})};
       }},
      {"an insert past the end alone",
       [&](const SharedArena& arena) {
         auto [a, b] = arena.alloc_values(std::vector<KelpValue>{KelpValue::from_bool(true)});
         return std::vector<OpContent>{ml_op(StoredListOp::Insert{SliceRange{a, b}, 24})};
       },
       true},
      {"moves and sets in another list of this list's elements",
       [&](const SharedArena&) {
         return std::vector<OpContent>{ml_op(StoredListOp::Move{0, IdLp{1, 3}, 4}),
                                       ml_op(StoredListOp::Set{IdLp{1, 1}, KelpValue::from_i64(3)}),
                                       ml_op(StoredListOp::Move{0, IdLp{1, 0}, 2})};
       },
       true, "other"},
  };
  for (const Case& cc : cases) {
    SCOPED_TRACE(cc.name);
    KelpDocImpl doc = doc_with_peer(1);
    MovableListHandler l = doc.get_movable_list("ml");
    for (const char* v : {"a", "b", "c", "d"}) ASSERT_TRUE(l.push(KelpValue::from_text(v)).ok());
    doc.commit();
    ASSERT_TRUE(l.insert(1, KelpValue::from_text("e")).ok());
    doc.commit();
    const Frontiers fork = doc.oplog_frontiers();
    const std::string at_fork = read(doc);
    ContainerIdx list = doc.arena().register_container(ContainerID::new_root(cc.list_name, ContainerType::MovableList));
    Change c;
    c.id = ID{7, 0};
    c.lamport = 5;
    c.deps = fork;
    Counter n = 0;
    for (OpContent& op : cc.ops(doc.arena())) {
      Counter len = static_cast<Counter>(op.atom_len());
      c.push_op(Op(n, list, std::move(op)));
      n += len;
    }
    const std::vector<uint8_t> crafted = blob_of(doc, c);
    ASSERT_TRUE(l.move_element(0, 3).ok());
    ASSERT_TRUE(l.set(0, KelpValue::from_text("C")).ok());
    ASSERT_TRUE(l.delete_(2, 1).ok());
    doc.commit();
    const Frontiers own = doc.oplog_frontiers();
    const std::string before = read(doc);
    ASSERT_TRUE(doc.import(crafted).ok());
    const std::string after = read(doc);
    if (cc.changes_nothing) EXPECT_EQ(after, before);

    KelpDocImpl fresh = KelpDocImpl::new_public();
    ASSERT_TRUE(fresh.import(export_ok(doc, ExportMode::updates(VersionVector()))).ok());
    EXPECT_EQ(read(fresh), after);
    for (const Frontiers& at : {own, fork}) {
      ASSERT_TRUE(doc.checkout(at).ok());
      ASSERT_TRUE(fresh.checkout(at).ok());
      EXPECT_EQ(read(doc), read(fresh));
      EXPECT_EQ(read(doc), at == own ? before : at_fork);
    }
    ASSERT_TRUE(doc.checkout_to_latest().ok());
    EXPECT_EQ(read(doc), after);
  }
}

// A peer's text ops whose positions reach past the text, or that delete
// style anchors (no text handler does), or a deletion that names a wrong
// first element: every road takes them without stopping, and the roads
// agree. The change on top of the text (a linear import) reads as the whole
// history imported into an empty document, and a checkout back to before it
// reads as the text did; with a concurrent edit of another peer, either
// order of the two reads the same; snapshots of each reload as they read.
TEST(HostileBytesTest, TextOpsPastTheTextOrOnItsAnchorsNeverStopAndAgreeOnEveryRoad) {
  const ContainerID text_id = ContainerID::new_root("t", ContainerType::Text);
  // "abcd" by peer 1 with bold on "bc": entities a <b c> d, six in all.
  KelpDocImpl origin = doc_with_peer(1);
  testing::TextEditor t{origin, origin.arena().register_container(text_id)};
  ASSERT_TRUE(t.insert(0, "abcd").ok());
  ASSERT_TRUE(t.mark(1, 3, "bold", KelpValue::from_bool(true)).ok());
  origin.commit();
  const std::vector<uint8_t> base = export_ok(origin, ExportMode::snapshot());
  const Frontiers deps = origin.oplog_frontiers();
  const Lamport lamport = 6;
  using Ops = std::function<void(testing::TextChange&)>;
  // A checkout back to before the change brings back what its deletion
  // took by the ids the deletion names: its first element's and those
  // after it, consecutive, as the text handler's deletions cover. A
  // deletion past the text, or over elements whose ids do not follow each
  // other, brings back other elements than it took (by their ids): only
  // that the checkout does not stop is asked of those.
  struct Case {
    const char* name;
    bool ids_follow;
    Ops ops;
  };
  const Case cases[] = {
      {"insert at the end (fine)", true, [](testing::TextChange& c) { c.insert(6, "XY"); }},
      {"insert one past the end", true, [](testing::TextChange& c) { c.insert(7, "XY"); }},
      {"insert far past the end", true, [](testing::TextChange& c) { c.insert(100, "XY"); }},
      {"delete running past the end", false,
       [](testing::TextChange& c) {
         c.erase(4, 5, ID{1, 2});
       }},
      {"delete starting past the end", true,
       [](testing::TextChange& c) {
         c.erase(10, 2, ID{1, 2});
       }},
      {"backward delete past the end", true,
       [](testing::TextChange& c) {
         c.erase(9, -3, ID{1, 2});
       }},
      {"mark ending past the end", true, [](testing::TextChange& c) { c.mark(2, 50, "link", KelpValue::from_i64(1)); }},
      {"mark starting past the end", true,
       [](testing::TextChange& c) { c.mark(40, 50, "link", KelpValue::from_i64(1)); }},
      {"insert past the end, then text after it", true,
       [](testing::TextChange& c) { c.insert(9, "XY").insert(11, "Z"); }},
      {"delete of the start anchor", true,
       [](testing::TextChange& c) {
         c.erase(1, 1, ID{1, 4});
       }},
      {"delete of the end anchor", true,
       [](testing::TextChange& c) {
         c.erase(4, 1, ID{1, 5});
       }},
      {"delete of the start anchor and the text after it", false,
       [](testing::TextChange& c) {
         c.erase(1, 2, ID{1, 4});
       }},
      {"delete of both anchors and all between", false,
       [](testing::TextChange& c) {
         c.erase(1, 4, ID{1, 4});
       }},
      {"delete of everything", false,
       [](testing::TextChange& c) {
         c.erase(0, 6, ID{1, 0});
       }},
      {"delete naming a wrong first element", false,
       [](testing::TextChange& c) {
         c.erase(1, 2, ID{7, 0});
       }},
  };
  auto crafted = [&](KelpDocImpl& doc, PeerID peer, const Ops& ops) {
    testing::TextChange c(doc.arena(), doc.arena().register_container(text_id), ID{peer, 0}, lamport, deps);
    ops(c);
    return blob_of(doc, c.change);
  };
  auto read = [&](KelpDocImpl& doc) {
    return doc.get_deep_value().to_json_value().dump() + " " +
           testing::richtext_value(doc, doc.arena().register_container(text_id)).to_json_value().dump();
  };
  auto reloads = [&](KelpDocImpl& doc, const char* road) {
    auto again = KelpDocImpl::from_snapshot_public(export_ok(doc, ExportMode::snapshot()));
    ASSERT_TRUE(again.ok()) << road;
    EXPECT_EQ(read(*again), read(doc)) << road;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDocImpl linear = KelpDocImpl::from_snapshot_public(base).value();
    ASSERT_TRUE(linear.import(crafted(linear, 7, c.ops)).ok());
    KelpDocImpl fresh = doc_with_peer(9);
    std::vector<std::vector<uint8_t>> all{export_ok(linear, ExportMode::updates(VersionVector()))};
    ASSERT_TRUE(fresh.import_batch(all).ok());
    EXPECT_EQ(read(fresh), read(linear));
    reloads(linear, "linear");
    // Back to the text before the change and forward again.
    const std::string latest = read(linear);
    ASSERT_TRUE(linear.checkout(deps).ok());
    if (c.ids_follow) EXPECT_EQ(read(linear), read(origin));
    ASSERT_TRUE(linear.checkout_to_latest().ok());
    if (c.ids_follow) EXPECT_EQ(read(linear), latest);

    // A concurrent insert in the middle of the bold, before or after.
    const Ops other = [](testing::TextChange& o) { o.insert(3, "Q"); };
    KelpDocImpl first = KelpDocImpl::from_snapshot_public(base).value();
    ASSERT_TRUE(first.import(crafted(first, 8, other)).ok());
    ASSERT_TRUE(first.import(crafted(first, 7, c.ops)).ok());
    KelpDocImpl second = KelpDocImpl::from_snapshot_public(base).value();
    ASSERT_TRUE(second.import(crafted(second, 7, c.ops)).ok());
    ASSERT_TRUE(second.import(crafted(second, 8, other)).ok());
    EXPECT_EQ(read(first), read(second));
    reloads(first, "concurrent");
  }
}

// The length of a deletion is the peer's: one beyond 31 bits either way
// (its negation past int64_t, too) refuses the change, the document as it
// was.
TEST(HostileBytesTest, DeleteLengthBeyond31BitsIsRefused) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "tasks", "t1", KelpValue::from_text("one")).ok());
  doc.commit();
  ContainerIdx list = doc.arena().register_container(ContainerID::new_root("l", ContainerType::List));
  Change c;
  c.id = ID{7, 0};
  c.lamport = 1;
  c.deps = doc.oplog_frontiers();
  c.push_op(Op(0, list, OpContent(StoredListOp(StoredListOp::Delete{ID{7, 0}, DeleteSpan{0, 3}}))));
  const KelpValue before = doc.get_deep_value();
  const VersionVector vv = doc.oplog_vv();
  for (int64_t len : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      int64_t{std::numeric_limits<int32_t>::min()}, int64_t{1} << 31}) {
    std::vector<uint8_t> starts;
    auto blob = blob_of(doc, c, [&](EncodedBlock& b) {
      write_record_header(starts, 1);
      std::vector<DeleteStartRow> rows = {{0, 0, len}};
      DeleteStartTable::encode(rows, starts);
      b.delete_id_starts = starts;
    });
    auto r = doc.import(blob);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeDataCorruptionError) << len;
    EXPECT_EQ(doc.oplog_vv(), vv) << len;
    EXPECT_EQ(doc.get_deep_value(), before) << len;
  }
  // The same change with its own length imports.
  EXPECT_TRUE(doc.import(blob_of(doc, c)).ok());
}

TEST(HostileBytesTest, UnknownKindIsHeldAndSurvivesACheckout) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "tasks", "t1", KelpValue::from_text("one")).ok());
  doc.commit();
  const Frontiers early = doc.oplog_frontiers();
  ContainerIdx tasks = root_map(doc, "tasks");
  const ContainerID future_id = ContainerID::new_normal(ID{7, 0}, ContainerType::unknown(7));
  ContainerIdx future = doc.arena().register_container(future_id);
  // Peer 7 names a container of a kind from a later version and writes to it.
  Change c;
  c.id = ID{7, 0};
  c.lamport = 1;
  c.deps = early;
  c.push_op(Op(0, tasks, MapOpContent{"t2", KelpValue::from_container(future_id)}));
  auto value = std::make_shared<OwnedValue>();
  value->kind = EncodedValueKind::I64;
  value->i64 = 3;
  c.push_op(Op(1, future, UnknownOpContent{0, std::move(value)}));
  ASSERT_TRUE(doc.import(blob_of(doc, c)).ok());
  EXPECT_EQ(doc.oplog_vv(), (VersionVector{{1, 1}, {7, 2}}));
  // Back to before the change and to the latest again: the diff the unknown
  // container gets on the way back changes nothing.
  {
    auto [carried, slot] = doc.commit_then_stop();
    ASSERT_TRUE(doc._checkout_without_emitting(early, false).ok());
    ASSERT_TRUE(doc.checkout_to_latest_without_commit().ok());
    doc.renew_txn_after_commit(std::move(carried), std::move(slot));
  }
  EXPECT_TRUE(doc.get_map("tasks").get("t2"));
  std::vector<uint8_t> snapshot = export_ok(doc, ExportMode::snapshot());
  auto loaded = KelpDocImpl::from_snapshot_public(snapshot);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->oplog_vv(), doc.oplog_vv());
}

// The state table keys a container by 7 bits of its kind: a container of a
// kind code above that would share the key of another kind's container (an
// Unknown(128) root "tasks" that of the tasks map), so changes naming one
// are refused and the document keeps what it had.
TEST(HostileBytesTest, KindCodesTheStateCannotKeyAreRefused) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "tasks", "t1", KelpValue::from_text("one")).ok());
  doc.commit();
  ContainerIdx tasks = root_map(doc, "tasks");
  ContainerIdx aliased = doc.arena().register_container(ContainerID::new_root("tasks", ContainerType::unknown(128)));
  auto change = [&](Op op) {
    Change c;
    c.id = ID{7, 0};
    c.lamport = 1;
    c.deps = doc.oplog_frontiers();
    c.push_op(std::move(op));
    return c;
  };
  auto value = std::make_shared<OwnedValue>();
  value->kind = EncodedValueKind::I64;
  value->i64 = 3;
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"an op on an Unknown(128) root", change(Op(0, aliased, UnknownOpContent{0, value}))},
      {"a map value naming an Unknown(200)",
       change(Op(0, tasks,
                 MapOpContent{"t2", KelpValue::from_container(
                                        ContainerID::new_normal(ID{7, 0}, ContainerType::unknown(200)))}))},
  };
  const KelpValue before = doc.get_deep_value();
  const VersionVector vv = doc.oplog_vv();
  for (const Case& c : cases) {
    EXPECT_FALSE(doc.import(blob_of(doc, c.change)).ok()) << c.name;
    EXPECT_EQ(doc.oplog_vv(), vv) << c.name;
    EXPECT_EQ(doc.get_deep_value(), before) << c.name;
    auto state_only = doc.export_(ExportMode::state_only(std::nullopt));
    ASSERT_TRUE(state_only.ok()) << c.name;
    EXPECT_TRUE(KelpDocImpl::new_public().import(*state_only).ok()) << c.name;
  }
}

// A map record may name, as a value, a container of a kind code above 127,
// which the state table cannot key (its key keeps 7 bits): a snapshot of
// the document keeps no record for it, so the snapshot loads again.
TEST(HostileBytesTest, ValueNamingAKindTheStateCannotKeyExportsASnapshotThatLoads) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "tasks", "t1", KelpValue::from_text("one")).ok());
  doc.commit();
  const ContainerID tasks = ContainerID::new_root("tasks", ContainerType::Map);
  MapState state(root_map(doc, "tasks"));
  (void)state.apply_local_op(InternalString("t1"), KelpValue::from_text("one"), IdFull{1, 0, 0});
  (void)state.apply_local_op(InternalString("t2"),
                             KelpValue::from_container(ContainerID::new_root("x", ContainerType::unknown(248))),
                             IdFull{1, 0, 0});
  std::vector<uint8_t> record;
  write_record_header(record, ContainerType::Map, 1, std::nullopt);
  state.encode_snapshot(record);
  auto loaded = KelpDocImpl::from_snapshot_public(
      edit_snapshot(export_ok(doc, ExportMode::snapshot()), nullptr,
                    [&](KvStore& kv) { kv.set(Bytes(tasks.to_bytes()), Bytes(record)); }));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  auto again = KelpDocImpl::from_snapshot_public(export_ok(*loaded, ExportMode::snapshot()));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->get_map("tasks").get_plain_value("t1"), std::optional<KelpValue>(KelpValue::from_text("one")));
}

TEST(HostileBytesTest, DeltaOfDeltaBitCountAboveEightIsRefused) {
  KelpDocImpl doc = doc_with_peer(1);
  ContainerIdx tasks = root_map(doc, "tasks");
  // Two changes with timestamps 0 and 1000: the timestamps column is head
  // 01 00, then its bit count, then one code.
  std::vector<Change> changes = {map_change(tasks, {7, 0}, 0, {}, 1, 0),
                                 map_change(tasks, {7, 1}, 1, Frontiers(ID{7, 0}), 1, 1000)};
  std::vector<uint8_t> meta;
  std::vector<uint8_t> blob = update_blob(changes, doc.arena(), [&](EncodedBlock& b) {
    meta.assign(b.change_meta.begin(), b.change_meta.end());
    ASSERT_GE(meta.size(), 3u);
    ASSERT_EQ(meta[0], 1);
    meta[2] = 0x40;
    b.change_meta = meta;
  });
  auto r = doc.import(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError);
  EXPECT_TRUE(doc.oplog_vv().empty());
}

TEST(HostileBytesTest, MergeRuleTakesTimestampsAtTheLimits) {
  KelpDocImpl doc = doc_with_peer(1);
  ContainerIdx tasks = root_map(doc, "tasks");
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(doc.import(blob_of(doc, map_change(tasks, {7, 0}, 0, {}, 1, kMin))).ok());
  ASSERT_TRUE(doc.import(blob_of(doc, map_change(tasks, {7, 1}, 1, Frontiers(ID{7, 0}), 1, kMax))).ok());
  EXPECT_EQ(doc.oplog_vv(), (VersionVector{{7, 2}}));
  auto snapshot = doc.export_(ExportMode::snapshot());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_TRUE(KelpDocImpl::from_snapshot_public(*snapshot).ok());
}

}  // namespace
}  // namespace kelp
