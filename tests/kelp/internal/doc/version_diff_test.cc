// The difference between two versions told from the op log alone, against
// the one recorded while the state moves between them: over random
// histories of two peers editing every kind of container, syncing in both
// directions and undoing and redoing their own edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kelp/internal/event/diff_debug.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/undo/undo_manager.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/random_edits.h"

namespace kelp {
namespace version_diff_test {

using testing::doc_with_peer;
using testing::RandomEditor;

// A text's inserted text may come cut into slices where one slice was
// recorded: the same edits. Adjacent inserts of equal styles are joined,
// and so are adjacent deletions.
std::string text_rope_text(const TextDeltaRope& d) {
  std::string out;
  std::string text;
  TextMeta attr;
  uint64_t deleted = 0;
  auto flush = [&] {
    if (!text.empty()) out += "insert \"" + text + "\" " + attr.debug_string() + "; ";
    if (deleted > 0) out += "delete " + std::to_string(deleted) + "; ";
    text.clear();
    deleted = 0;
  };
  for (const auto& item : d.items()) {
    if (const auto* r = item.as_retain()) {
      flush();
      out += "retain " + std::to_string(r->len) + " " + r->attr.debug_string() + "; ";
      continue;
    }
    const auto& rep = *item.as_replace();
    std::string_view bytes = rep.value.bytes();
    if (!bytes.empty() && (deleted > 0 || (!text.empty() && !(attr == rep.attr)))) flush();
    if (!bytes.empty()) {
      text += bytes;
      attr = rep.attr;
    }
    deleted += rep.delete_;
  }
  flush();
  return out;
}

std::string batch_text(const DiffBatch& b) {
  std::string out;
  for (const ContainerID& id : b.order) {
    const Diff& d = b.cid_to_events.at(id);
    const auto* t = std::get_if<TextEventDiff>(&d);
    out += id.to_string() + " " + (t ? text_rope_text(t->delta) : diff_debug_string(d)) + "\n";
  }
  return out;
}

// An edit told from the op log in batch_text's form.
std::string edit_text(const KelpDocImpl::TextEditBack& e) {
  std::string out = e.text.to_string() + " ";
  if (e.pos > 0) out += "retain " + std::to_string(e.pos) + " TextMeta({}); ";
  if (!e.insert.empty()) out += "insert \"" + e.insert + "\" TextMeta({}); ";
  if (e.del > 0) out += "delete " + std::to_string(e.del) + "; ";
  return out + "\n";
}

struct Peer {
  KelpDocImpl doc;
  UndoManager undo;
  // (after, before) of each of its own commits: an undo's inverse.
  std::vector<std::pair<Frontiers, Frontiers>> commits;
  std::vector<Frontiers> shown;

  explicit Peer(PeerID id) : doc(doc_with_peer(id)), undo(doc) {}
};

// One edit of one of the roots: "m", "l", "t" (maps, lists and a styled
// text, nested), the plain text "p", the tree "tr" or the movable list "ml".
void edit(RandomEditor& r, KelpDocImpl& doc, int64_t tag) {
  const uint64_t what = r.pick(6);
  if (what == 0) {
    r.edit(doc, tag);
  } else if (what <= 2) {
    TextHandler p = doc.get_text("p");
    const uint64_t len = p.len_unicode();
    if (len > 0 && r.pick(3) == 0) {
      const uint64_t at = r.pick(len);
      EXPECT_TRUE(p.delete_(at, 1 + r.pick(std::min<uint64_t>(3, len - at)), TextUnit::Unicode).ok());
    } else {
      static const char* const kWords[] = {"a", "bc", "é", "😀"};
      EXPECT_TRUE(p.insert(r.pick(len + 1), kWords[r.pick(4)], TextUnit::Unicode).ok());
    }
  } else if (what == 3) {
    TreeHandler tr = doc.get_tree("tr");
    std::vector<TreeID> live;
    for (TreeID n : tr.nodes()) {
      if (auto deleted = tr.is_node_deleted(n); deleted.ok() && !*deleted) live.push_back(n);
    }
    const uint64_t how = r.pick(3);
    if (live.empty() || how == 0) {
      TreeParentId parent = live.empty() ? TreeParentId::root() : TreeParentId::node_of(live[r.pick(live.size())]);
      EXPECT_TRUE(tr.create(parent).ok());
    } else if (how == 1) {
      // A move under its own subtree is refused: either way is fine here.
      (void)tr.move_to_end(live[r.pick(live.size())],
                           r.pick(2) ? TreeParentId::root() : TreeParentId::node_of(live[r.pick(live.size())]));
    } else {
      EXPECT_TRUE(tr.delete_(live[r.pick(live.size())]).ok());
    }
  } else {
    MovableListHandler ml = doc.get_movable_list("ml");
    const uint64_t len = ml.len();
    const uint64_t how = r.pick(4);
    if (len == 0 || how == 0) {
      EXPECT_TRUE(ml.insert(r.pick(len + 1), KelpValue::from_i64(tag)).ok());
    } else if (how == 1) {
      EXPECT_TRUE(ml.set(r.pick(len), KelpValue::from_i64(tag)).ok());
    } else if (how == 2) {
      EXPECT_TRUE(ml.move_element(r.pick(len), r.pick(len)).ok());
    } else {
      EXPECT_TRUE(ml.delete_(r.pick(len), 1).ok());
    }
  }
}

// Each served pair's diff equals the recorded one (and so does the edit
// told for one op); returns how many served.
size_t compare(KelpDocImpl& doc, const std::vector<std::pair<Frontiers, Frontiers>>& pairs) {
  size_t served = 0;
  for (const auto& [from, to] : pairs) {
    std::optional<DiffBatch> told = doc.diff_from_oplog(from, to);
    // One op's way back as an edit is the same as the batch.
    if (std::optional<KelpDocImpl::TextEditBack> edit = doc.text_edit_from_oplog(from, to)) {
      EXPECT_TRUE(told.has_value());
      if (told) EXPECT_EQ(edit_text(*edit), batch_text(*told));
    }
    if (!told) continue;
    ++served;
    Result<DiffBatch> recorded = doc.diff(from, to);
    EXPECT_TRUE(recorded.ok());
    if (!recorded.ok()) continue;
    EXPECT_EQ(batch_text(*told), batch_text(*recorded))
        << "from " << from.debug_string() << " to " << to.debug_string();
  }
  return served;
}

TEST(VersionDiffTest, DiffFromOplogEqualsTheRecordedOne) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomEditor r(seed);
    Peer peers[2] = {Peer(1), Peer(2)};
    for (int step = 0; step < 120; ++step) {
      Peer& p = peers[r.pick(2)];
      Peer& other = &p == &peers[0] ? peers[1] : peers[0];
      const uint64_t what = r.pick(10);
      Frontiers before = p.doc.oplog_frontiers();
      if (what < 5) {
        edit(r, p.doc, step);
        p.doc.commit();
      } else if (what < 7) {
        ASSERT_TRUE(other.doc.import_from_doc(p.doc).ok());
      } else {
        Result<bool> done = what < 9 ? p.undo.undo() : p.undo.redo();
        ASSERT_TRUE(done.ok());
      }
      Frontiers after = p.doc.oplog_frontiers();
      if (what < 5 || what >= 7) {
        if (!(after == before)) p.commits.emplace_back(after, before);
      }
      // Versions each state showed: a text's anchors there went through it.
      for (Peer& q : peers) q.shown.push_back(q.doc.state_frontiers());
    }
    size_t served = 0;
    for (Peer& p : peers) {
      // Random pairs, both ways, near ones more often; each commit's way
      // back.
      std::vector<std::pair<Frontiers, Frontiers>> pairs;
      for (int i = 0; i < 60; ++i) {
        const size_t a = r.pick(p.shown.size());
        const size_t b = std::min(p.shown.size() - 1, a + r.pick(i % 2 ? 4 : p.shown.size()));
        pairs.emplace_back(p.shown[a], p.shown[b]);
        pairs.emplace_back(p.shown[b], p.shown[a]);
      }
      served += compare(p.doc, pairs);
      served += compare(p.doc, p.commits);
    }
    EXPECT_GT(served, 20u);
  }
}

// The way back over the last edit of a plain text, whether it continued
// an op of the edit before it or not; a styled text is left to the moves.
TEST(VersionDiffTest, OneTextEditUndone) {
  using Edit = std::function<void(const TextHandler&)>;
  auto insert = [](uint64_t at, const char* s) -> Edit {
    return [=](const TextHandler& t) { ASSERT_TRUE(t.insert(at, s, TextUnit::Unicode).ok()); };
  };
  auto erase = [](uint64_t at, uint64_t n) -> Edit {
    return [=](const TextHandler& t) { ASSERT_TRUE(t.delete_(at, n, TextUnit::Unicode).ok()); };
  };
  struct Case {
    const char* name;
    Edit earlier, last;
    const char* expected;  // the batch text, "" for not served
  };
  const Case cases[] = {
      {"insert", nullptr, insert(2, "xy"), "cid:root-t:Text retain 2 TextMeta({}); delete 2; \n"},
      {"typing on", insert(2, "x"), insert(3, "y"), "cid:root-t:Text retain 3 TextMeta({}); delete 1; \n"},
      {"delete", nullptr, erase(1, 2), "cid:root-t:Text retain 1 TextMeta({}); insert \"bc\" TextMeta({}); \n"},
      {"deleting on", erase(1, 1), erase(1, 2),
       "cid:root-t:Text retain 1 TextMeta({}); insert \"cd\" TextMeta({}); \n"},
      {"backspace", erase(3, 1), erase(2, 1), "cid:root-t:Text retain 2 TextMeta({}); insert \"c\" TextMeta({}); \n"},
      {"mark", nullptr,
       [](const TextHandler& t) {
         ASSERT_TRUE(t.mark(0, 2, "bold", KelpValue::from_bool(true), TextUnit::Unicode).ok());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDocImpl doc = doc_with_peer(1);
    TextHandler t = doc.get_text("t");
    ASSERT_TRUE(t.insert(0, "abcd", TextUnit::Unicode).ok());
    doc.commit();
    if (c.earlier) {
      c.earlier(t);
      doc.commit();
    }
    Frontiers before = doc.oplog_frontiers();
    c.last(t);
    doc.commit();
    Frontiers after = doc.oplog_frontiers();
    std::optional<DiffBatch> told = doc.diff_from_oplog(after, before);
    std::optional<KelpDocImpl::TextEditBack> edit = doc.text_edit_from_oplog(after, before);
    Result<DiffBatch> recorded = doc.diff(after, before);
    ASSERT_TRUE(recorded.ok());
    if (std::string(c.expected).empty()) {
      EXPECT_FALSE(told.has_value());
      EXPECT_FALSE(edit.has_value());
      continue;
    }
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(batch_text(*told), batch_text(*recorded));
    EXPECT_EQ(batch_text(*told), c.expected);
    ASSERT_TRUE(edit.has_value());
    EXPECT_EQ(edit_text(*edit), c.expected);
  }
}

// A document loaded from a snapshot: a text it brought without styles is
// served, whether it took edits before or after; one whose snapshot or
// later edits hold a style is left to the moves.
TEST(VersionDiffTest, LoadedTextUndone) {
  struct Case {
    const char* name;
    bool styled_before, styled_after;
    bool served;
  };
  const Case cases[] = {
      {"plain", false, false, true},
      {"styled in the snapshot", true, false, false},
      {"styled after loading", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDocImpl origin = doc_with_peer(1);
    TextHandler t0 = origin.get_text("t");
    ASSERT_TRUE(t0.insert(0, "abcd", TextUnit::Unicode).ok());
    if (c.styled_before) ASSERT_TRUE(t0.mark(0, 2, "bold", KelpValue::from_bool(true), TextUnit::Unicode).ok());
    origin.commit();
    Result<KelpDocImpl> loaded = KelpDocImpl::from_snapshot_public(testing::export_ok(origin, ExportMode::snapshot()));
    ASSERT_TRUE(loaded.ok());
    KelpDocImpl& doc = *loaded;
    ASSERT_TRUE(doc.set_peer_id(2).ok());
    TextHandler t = doc.get_text("t");
    if (c.styled_after) {
      ASSERT_TRUE(t.mark(1, 3, "bold", KelpValue::from_bool(true), TextUnit::Unicode).ok());
      doc.commit();
    }
    Frontiers before = doc.oplog_frontiers();
    ASSERT_TRUE(t.insert(2, "xy", TextUnit::Unicode).ok());
    doc.commit();
    Frontiers after = doc.oplog_frontiers();
    std::optional<DiffBatch> told = doc.diff_from_oplog(after, before);
    ASSERT_EQ(told.has_value(), c.served);
    if (!told) continue;
    Result<DiffBatch> recorded = doc.diff(after, before);
    ASSERT_TRUE(recorded.ok());
    EXPECT_EQ(batch_text(*told), batch_text(*recorded));
    EXPECT_EQ(batch_text(*told), "cid:root-t:Text retain 2 TextMeta({}); delete 2; \n");
  }
}

}  // namespace version_diff_test
}  // namespace kelp
