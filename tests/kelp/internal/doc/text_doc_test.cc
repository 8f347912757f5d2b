// A text container inside a document: edits through the transaction, the
// document's value, checkouts, forks, and a peer's text on every road.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelp/internal/container/richtext/text_chunk.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/text_edits.h"
#include "tests/kelp/internal/text_event_replay.h"

namespace kelp {
namespace text_doc_test {

using testing::doc_with_peer;
using testing::export_ok;
using testing::map_set;

const ContainerID kText = ContainerID::new_root("t", ContainerType::Text);

// Text edits in entity positions (characters and style anchors count one
// each), each in the open transaction.
struct Writer {
  KelpDocImpl& doc;
  // Needs `doc`, so it must stay declared after it. The index belongs to this document's arena,
  // and the document must outlive the writer.
  ContainerIdx idx = doc.arena().register_container(kText);

  Result<void> insert(uint32_t pos, const std::string& text) {
    // Counted in characters, not bytes: " wörld" is 6 long though it takes 7 bytes in UTF-8.
    uint32_t n = static_cast<uint32_t>(unicode_len_of(text));
    return doc.with_txn([&](Transaction& t) {
      return t.apply_local_op(idx, RawOpContent(ListOp(ListOp::Insert{ListSlice::raw_str(text), pos})),
                              EventHint{EventHint::InsertText{pos, n, n, {}}}, doc);
    });
  }
  // `first` is the id of the first op deleted and `pos` its place in entities; the caller has to
  // give both so that they name the same element.
  Result<void> erase(uint32_t pos, uint32_t len, ID first) {
    DeleteSpanWithId span{first, DeleteSpan{pos, len}};
    return doc.with_txn([&](Transaction& t) {
      return t.apply_local_op(idx, RawOpContent(ListOp(span)), EventHint{EventHint::DeleteText{span.span, len}}, doc);
    });
  }
  Result<void> mark(uint32_t start, uint32_t end, const std::string& key) {
    InternalString k(key);
    uint8_t info = StyleConfigMap::with_default_styles().get_expand_for_key(k, false)->data;
    // A mark is two ops, start then end, in one transaction. If the start fails, `KELP_TRY`
    // returns before the end is written, so no end stands alone.
    return doc.with_txn([&](Transaction& t) -> Result<void> {
      KELP_TRY(t.apply_local_op(
          idx, RawOpContent(ListOp(ListOp::StyleStart{start, end, k, KelpValue::from_bool(true), info})),
          EventHint{EventHint::Mark{start, end, k, KelpValue::from_bool(true)}}, doc));
      return t.apply_local_op(idx, RawOpContent(ListOp(ListOp::StyleEnd{})), EventHint{EventHint::MarkEnd{}}, doc);
    });
  }
};

std::string text_of(const KelpDocImpl& doc) {
  KelpValue v = doc.get_deep_value();
  // A document without the text reads as an empty string. The map is looked up twice on the named
  // value `v`, so both iterators belong to the same map.
  auto it = v.as_map().find("t");
  return it == v.as_map().end() ? std::string() : it->second.as_string();
}

TEST(TextDocTest, EditsCheckoutsAndForks) {
  KelpDocImpl doc = doc_with_peer(1);
  Writer w{doc};
  struct Step {
    const char* name;
    // A closure, since the positions hold only for the text left by the steps before; it runs when
    // the loop reaches it.
    std::function<Result<void>()> edit;
    std::string want;
  };
  // Positions count the anchors once the bold is set: before the last step the entities are
  // anchor, h, e, l, l, o, anchor, w and so on, so inserting at 4 puts XY after "hel".
  const Step steps[] = {
      {"type", [&] { return w.insert(0, "hello"); }, "hello"},
      {"type more", [&] { return w.insert(5, " wörld"); }, "hello wörld"},
      {"bold over hello", [&] { return w.mark(0, 5, "bold"); }, "hello wörld"},
      // The anchors count: "hello" sits between them, the blank after them.
      {"delete the blank",
       [&] {
         // "hello" took the ids (1, 0) to (1, 4), so the blank that opens the second insert is (1,
         // 5). Its position is 7: the start anchor at 0, the letters at 1 to 5, the end anchor at
         // 6.
         return w.erase(7, 1, ID{1, 5});
       },
       "hellowörld"},
      {"type inside the bold", [&] { return w.insert(4, "XY"); }, "helXYlowörld"},
  };
  std::vector<Frontiers> versions;
  std::vector<std::string> texts;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.edit().ok());
    doc.commit();
    EXPECT_EQ(text_of(doc), s.want);
    versions.push_back(doc.oplog_frontiers());
    texts.push_back(s.want);
  }
  // Back to every version and forward again, from the kept calculator.
  for (size_t i = versions.size(); i-- > 0;) {
    SCOPED_TRACE("version " + std::to_string(i));
    ASSERT_TRUE(doc.checkout(versions[i]).ok());
    EXPECT_EQ(text_of(doc), texts[i]);
  }
  // The first checkout stays at version 0, where the loop above ended; the rest put the ops back
  // one step at a time.
  for (size_t i = 0; i < versions.size(); ++i) {
    ASSERT_TRUE(doc.checkout(versions[i]).ok());
    EXPECT_EQ(text_of(doc), texts[i]);
  }
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_EQ(text_of(doc), texts.back());
  // A fork carries the text state over its snapshot, styles included, and
  // a copy of the style configuration.
  doc.set_default_text_style(StyleConfig{ExpandType::Both});
  auto fork = doc.fork();
  ASSERT_TRUE(fork.ok());
  EXPECT_EQ(fork->get_deep_value(), doc.get_deep_value());
  EXPECT_EQ(fork->config().text_styles().config_of(InternalString("strike")), StyleConfig{ExpandType::Both});
  // Cleared on the source after the fork: if the two shared one configuration, the fork would lose
  // its default too.
  doc.set_default_text_style(std::nullopt);
  EXPECT_TRUE(fork->config().text_styles().config_of(InternalString("strike")).has_value());
}

TEST(TextDocTest, CheckoutEventsDescribeTheTextChange) {
  KelpDocImpl doc = doc_with_peer(1);
  Writer w{doc};
  std::vector<Frontiers> versions;
  std::vector<std::string> texts;
  auto keep = [&] {
    doc.commit();
    versions.push_back(doc.oplog_frontiers());
    texts.push_back(text_of(doc));
  };
  // The text mixes characters of one, two and three bytes, so an event that counted bytes where
  // characters are meant would replay to another text.
  ASSERT_TRUE(w.insert(0, "añb").ok());
  keep();
  ASSERT_TRUE(w.mark(1, 3, "bold").ok());
  keep();
  ASSERT_TRUE(w.insert(2, "€€").ok());
  keep();
  ASSERT_TRUE(w.erase(5, 2, ID{1, 2}).ok());
  keep();
  // The replica starts from the latest text, where the document stands when the subscription
  // begins, and from then on changes by events alone.
  std::string seen = texts.back();
  int events = 0;
  Subscription sub =
      doc.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent& e) {
        for (const TargetDiff* d : e.diffs) {
          const TextEventDiff* t = std::get_if<TextEventDiff>(&d->diff);
          ASSERT_NE(t, nullptr);
          seen = apply_text_event(seen, *t);
          ++events;
        }
      }));
  // Starting at version 3, the moves are 3 to 0, back to 3, then to 1, 2, 0 and 2: long and short
  // steps in both directions.
  const size_t order[] = {0, 3, 1, 2, 0, 2};
  for (size_t i : order) {
    SCOPED_TRACE("version " + std::to_string(i));
    ASSERT_TRUE(doc.checkout(versions[i]).ok());
    EXPECT_EQ(text_of(doc), texts[i]);
    // `seen` is never reset, so a wrong event shows here and can go on to spoil the versions
    // visited later.
    EXPECT_EQ(seen, texts[i]);
  }
  EXPECT_GT(events, 0);
}

// What a reader of a document sees at one version: its deep value and the
// styled spans of each text alive there.
struct Reading {
  KelpValue value;
  // In the order of the ids asked for; equality compares that order too, so readings match only
  // when made from the same list.
  std::vector<std::pair<ContainerID, KelpValue>> texts;
  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  os << r.value.to_json_value().dump();
  for (const auto& [id, v] : r.texts) os << "\n  " << id.to_string() << " " << v.to_json_value().dump();
  return os;
}

Reading reading_of(KelpDocImpl& doc, const std::vector<ContainerID>& texts) {
  // Every document reads the roots the writer named, empty or not.
  doc.arena().register_container(ContainerID::new_root("m", ContainerType::Map));
  doc.arena().register_container(ContainerID::new_root("l", ContainerType::List));
  Reading r{doc.get_deep_value(), {}};
  for (const ContainerID& id : texts) {
    r.texts.emplace_back(id, testing::richtext_value(doc, doc.arena().register_container(id)));
  }
  return r;
}

KelpDocImpl loaded(const std::vector<uint8_t>& blob) {
  KelpDocImpl d = KelpDocImpl::new_public();
  auto r = d.import(blob);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return d;
}

// A peer types, marks, unmarks and deletes in a root text and in texts
// nested in a map and a list; every road its changes take to another
// document gives the reading it had at each version: updates at once, one
// by one, in a batch out of order; snapshots full, state-only and shallow;
// a reload; checkouts; and the other peer's edits coming back.
TEST(TextDocTest, APeersTextArrivesOnEveryRoad) {
  KelpDocImpl a = doc_with_peer(1);
  ContainerIdx map = a.arena().register_container(ContainerID::new_root("m", ContainerType::Map));
  ContainerIdx list = a.arena().register_container(ContainerID::new_root("l", ContainerType::List));
  testing::TextEditor root{a, a.arena().register_container(kText)};
  std::vector<ContainerID> texts{kText};
  std::vector<Frontiers> versions;
  std::vector<Reading> readings;
  std::vector<std::vector<uint8_t>> blobs;
  VersionVector kept;
  // Commit first, so the export and the recorded version take in the edits. `kept` moves on after
  // the export, so blob i holds just what came after version i - 1; the first starts from nothing.
  auto keep = [&] {
    a.commit();
    blobs.push_back(export_ok(a, ExportMode::updates(kept)));
    kept = a.oplog_vv();
    versions.push_back(a.oplog_frontiers());
    readings.push_back(reading_of(a, texts));
  };
  ASSERT_TRUE(root.insert(0, "hello wörld").ok());
  keep();
  ASSERT_TRUE(root.mark(0, 5, "bold", KelpValue::from_bool(true)).ok());
  ASSERT_TRUE(root.insert(5, "!").ok());  // bold expands after
  keep();
  testing::TextEditor note{a, testing::new_text_in_map(a, map, "note")};
  testing::TextEditor item{a, testing::new_text_in_list(a, list, 0)};
  // Added as soon as the texts exist, before the next `keep`, so the readings of versions 0 and 1
  // hold one text and those from version 2 on hold three. The global id is stored because other
  // documents have to find the text by it.
  texts.push_back(*a.arena().idx_to_id(note.idx));
  texts.push_back(*a.arena().idx_to_id(item.idx));
  ASSERT_TRUE(note.insert(0, "a note 😀").ok());
  ASSERT_TRUE(item.insert(0, "an item").ok());
  ASSERT_TRUE(note.mark(2, 6, "link", KelpValue::from_text("https://x")).ok());
  keep();
  ASSERT_TRUE(root.mark(2, 4, "bold", KelpValue::null()).ok());
  ASSERT_TRUE(root.erase(3, 5).ok());
  ASSERT_TRUE(note.insert(8, " end").ok());
  keep();
  ASSERT_TRUE(item.mark(0, 2, "italic", KelpValue::from_bool(true)).ok());
  ASSERT_TRUE(item.erase(1, 4).ok());
  ASSERT_TRUE(root.insert(0, "é").ok());
  keep();
  // A reference into the vector: no further `keep` may run after this, since growing the vector
  // could leave it dangling.
  const Reading& last = readings.back();
  // The texts alive at a version are those its reading holds.
  auto alive_at = [&](size_t i) {
    return std::vector<ContainerID>(texts.begin(),
                                    texts.begin() + static_cast<std::ptrdiff_t>(readings[i].texts.size()));
  };

  {
    SCOPED_TRACE("all updates at once, then reloaded");
    KelpDocImpl b = loaded(export_ok(a, ExportMode::updates(VersionVector())));
    EXPECT_EQ(reading_of(b, texts), last);
    auto again = KelpDocImpl::from_snapshot_public(export_ok(b, ExportMode::snapshot()));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(reading_of(*again, texts), last);
  }
  {
    SCOPED_TRACE("one by one, each version's reading");
    KelpDocImpl b = doc_with_peer(2);
    for (size_t i = 0; i < blobs.size(); ++i) {
      ASSERT_TRUE(b.import(blobs[i]).ok());
      EXPECT_EQ(reading_of(b, alive_at(i)), readings[i]) << "version " << i;
    }
  }
  {
    SCOPED_TRACE("a batch out of order");
    KelpDocImpl b = doc_with_peer(2);
    // The last blob comes first, and what it depends on comes after it, so the import must order
    // the batch or wait for the missing ops.
    std::vector<std::vector<uint8_t>> reversed(blobs.rbegin(), blobs.rend());
    ASSERT_TRUE(b.import_batch(reversed).ok());
    EXPECT_EQ(reading_of(b, texts), last);
  }
  for (const auto& [name, mode] :
       {std::pair{"snapshot", ExportMode::snapshot()}, std::pair{"state only", ExportMode::state_only(std::nullopt)},
        std::pair{"shallow at the latest", ExportMode::shallow_snapshot(versions.back())},
        std::pair{"shallow at the third", ExportMode::shallow_snapshot(versions[2])}}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> blob = export_ok(a, mode);
    KelpDocImpl b = loaded(blob);
    EXPECT_EQ(reading_of(b, texts), last);
    auto from = KelpDocImpl::from_snapshot_public(blob);
    ASSERT_TRUE(from.ok());
    EXPECT_EQ(reading_of(*from, texts), last);
  }
  {
    SCOPED_TRACE("a shallow document checks out down to its start and takes later edits");
    KelpDocImpl b = loaded(export_ok(a, ExportMode::shallow_snapshot(versions[2])));
    ASSERT_TRUE(b.set_peer_id(2).ok());
    // Version 2 is the start itself, the lowest the document can show; then forward to the latest
    // and one step back.
    for (size_t i : {size_t{2}, size_t{4}, size_t{3}}) {
      ASSERT_TRUE(b.checkout(versions[i]).ok());
      EXPECT_EQ(reading_of(b, alive_at(i)), readings[i]) << "version " << i;
    }
    ASSERT_TRUE(b.checkout_to_latest().ok());
    testing::TextEditor note_b{b, b.arena().register_container(texts[1])};
    ASSERT_TRUE(note_b.insert(0, "B:").ok());
    // The mark covers the two new characters and two of the old text, so it spans ops of both
    // peers.
    ASSERT_TRUE(note_b.mark(0, 4, "bold", KelpValue::from_bool(true)).ok());
    b.commit();
    ASSERT_TRUE(a.import(export_ok(b, ExportMode::updates(a.oplog_vv()))).ok());
    EXPECT_EQ(reading_of(a, texts), reading_of(b, texts));
  }
  {
    SCOPED_TRACE("checkouts of an importer");
    // By now the source also holds the other peer's edits from the block above. The recorded
    // readings still apply, since those edits are not part of versions 0 to 4.
    KelpDocImpl b = loaded(export_ok(a, ExportMode::snapshot()));
    for (size_t i : {size_t{0}, size_t{4}, size_t{1}, size_t{3}, size_t{2}}) {
      ASSERT_TRUE(b.checkout(versions[i]).ok());
      EXPECT_EQ(reading_of(b, alive_at(i)), readings[i]) << "version " << i;
    }
  }
}

// Three peers edit the same texts at once from one base (typing at a
// style's edge, deleting, marking, unmarking, in a root text and in texts
// nested in a map and a list, one of them new); whatever order their
// updates arrive in, one by one or in a batch, on top of the base, of one
// peer's snapshot or of its shallow snapshot at the base, every receiver
// reads the same.
TEST(TextDocTest, ConcurrentTextEditsAgreeInEveryExchangeOrder) {
  KelpDocImpl origin = doc_with_peer(1);
  ContainerIdx map = origin.arena().register_container(ContainerID::new_root("m", ContainerType::Map));
  ContainerIdx list = origin.arena().register_container(ContainerID::new_root("l", ContainerType::List));
  testing::TextEditor root{origin, origin.arena().register_container(kText)};
  ASSERT_TRUE(root.insert(0, "hello wörld").ok());
  ASSERT_TRUE(root.mark(0, 5, "bold", KelpValue::from_bool(true)).ok());
  testing::TextEditor note{origin, testing::new_text_in_map(origin, map, "note")};
  ASSERT_TRUE(note.insert(0, "a note").ok());
  testing::TextEditor item{origin, testing::new_text_in_list(origin, list, 0)};
  ASSERT_TRUE(item.insert(0, "an item").ok());
  origin.commit();
  // The common ground of the three peers, in the three forms used below: bytes to load, frontiers
  // for shallow snapshots, and a version vector to export updates from.
  const std::vector<uint8_t> base = export_ok(origin, ExportMode::snapshot());
  const Frontiers base_version = origin.oplog_frontiers();
  const VersionVector base_vv = origin.oplog_vv();
  std::vector<ContainerID> texts{kText, *origin.arena().idx_to_id(note.idx), *origin.arena().idx_to_id(item.idx)};

  using Edits = std::function<void(KelpDocImpl&, std::vector<testing::TextEditor>&)>;
  // `t` follows the order of `texts`: root, note, item. In the root the edits collide around
  // position 5, the end of the bold "hello": two peers insert there, X and YZ, and the third
  // deletes three characters from 4 on.
  const Edits edits[] = {
      [](KelpDocImpl&, std::vector<testing::TextEditor>& t) {
        ASSERT_TRUE(t[0].insert(5, "X").ok());
        ASSERT_TRUE(t[0].mark(2, 4, "bold", KelpValue::null()).ok());
        ASSERT_TRUE(t[0].erase(7, 3).ok());
        ASSERT_TRUE(t[1].insert(0, "A").ok());
      },
      [](KelpDocImpl&, std::vector<testing::TextEditor>& t) {
        ASSERT_TRUE(t[0].insert(5, "YZ").ok());
        ASSERT_TRUE(t[0].mark(3, 9, "link", KelpValue::from_text("u")).ok());
        ASSERT_TRUE(t[1].erase(1, 3).ok());
        ASSERT_TRUE(t[2].mark(0, 4, "bold", KelpValue::from_bool(true)).ok());
      },
      [&](KelpDocImpl& d, std::vector<testing::TextEditor>& t) {
        ASSERT_TRUE(t[0].erase(4, 3).ok());
        ASSERT_TRUE(t[0].mark(0, 8, "bold", KelpValue::from_bool(true)).ok());
        ASSERT_TRUE(t[2].insert(3, "!!").ok());
        // The map is registered again in `d`, since the index held by the outer `map` belongs to
        // the origin's arena.
        testing::TextEditor fresh{
            d, testing::new_text_in_map(d, d.arena().register_container(ContainerID::new_root("m", ContainerType::Map)),
                                        "new")};
        ASSERT_TRUE(fresh.insert(0, "new text").ok());
        ASSERT_TRUE(fresh.mark(0, 3, "italic", KelpValue::from_bool(true)).ok());
      },
  };
  std::vector<KelpDocImpl> peers;
  std::vector<std::vector<uint8_t>> updates;
  for (size_t i = 0; i < 3; ++i) {
    peers.push_back(KelpDocImpl::from_snapshot_public(base).value());
    KelpDocImpl& d = peers.back();
    ASSERT_TRUE(d.set_peer_id(static_cast<PeerID>(i + 2)).ok());
    std::vector<testing::TextEditor> t;
    for (const ContainerID& id : texts) t.push_back(testing::TextEditor{d, d.arena().register_container(id)});
    edits[i](d, t);
    d.commit();
    updates.push_back(export_ok(d, ExportMode::updates(base_vv)));
  }
  // The texts alive in the end: the three and the new one.
  {
    KelpDocImpl all = loaded(base);
    for (const auto& u : updates) ASSERT_TRUE(all.import(u).ok());
    // The new text got its id inside the third peer's edit, so it is found by walking the live
    // containers of a document that has all the updates.
    for (const Handler& h : testing::live_containers(all)) {
      if (h.container_type() == ContainerType::Text && std::find(texts.begin(), texts.end(), h.id()) == texts.end()) {
        texts.push_back(h.id());
      }
    }
    ASSERT_EQ(texts.size(), 4u);
  }
  // Set by the first road taken; all later readings are held against it, so agreement with one
  // means agreement among all.
  std::optional<Reading> want;
  auto agree = [&](KelpDocImpl& d, const std::string& road) {
    Reading r = reading_of(d, texts);
    if (!want) want = r;
    EXPECT_EQ(r, *want) << road;
  };
  std::array<size_t, 3> order{0, 1, 2};
  do {
    std::string name = std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]);
    {
      KelpDocImpl d = loaded(base);
      for (size_t i : order) ASSERT_TRUE(d.import(updates[i]).ok());
      agree(d, "one by one " + name);
    }
    {
      KelpDocImpl d = loaded(base);
      std::vector<std::vector<uint8_t>> batch;
      for (size_t i : order) batch.push_back(updates[i]);
      ASSERT_TRUE(d.import_batch(batch).ok());
      agree(d, "a batch " + name);
    }
    {
      // The first peer's snapshot, shallow at the base or whole, then the
      // others' updates.
      for (const ExportMode& mode : {ExportMode::snapshot(), ExportMode::shallow_snapshot(base_version)}) {
        // This snapshot already holds the first peer's edits, so two updates are left to import.
        // The peer is exported from, not changed, and stays usable for the other orders.
        KelpDocImpl d = loaded(export_ok(peers[order[0]], mode));
        ASSERT_TRUE(d.import(updates[order[1]]).ok());
        ASSERT_TRUE(d.import(updates[order[2]]).ok());
        agree(d, "after a snapshot " + name);
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
  // And every peer, once it has the others' updates.
  for (size_t i = 0; i < 3; ++i) {
    // Last, because it changes the peers the loop above still exported from.
    for (size_t j = 0; j < 3; ++j) {
      if (i != j) ASSERT_TRUE(peers[i].import(updates[j]).ok());
    }
    agree(peers[i], "peer " + std::to_string(i + 2));
  }
}

}  // namespace text_doc_test
}  // namespace kelp
