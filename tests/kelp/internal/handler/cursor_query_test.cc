// Cursor queries: answers of the state, answers found in the history for
// deleted elements (with their fresh cursors), the error cases, and cursors
// kept across random concurrent edits of three peers against a plain model.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "tests/kelp/internal/handler/text_fixture.h"

namespace kelp {
namespace {

using E = CursorPositionError;

Result<CursorQueryResult, CursorPositionError> query(KelpDocImpl& doc, const std::optional<Cursor>& c) {
  EXPECT_TRUE(c.has_value());
  return doc.query_cursor_pos(*c);
}

TEST(CursorQueryTest, ElementsStillPresentAndEnds) {
  TextFixture f;
  ListHandler list = f.doc.get_list("l");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(list.push(KelpValue::from_i64(i)).ok());
  std::optional<Cursor> on2 = list.get_cursor(2, Side::Right);
  ASSERT_TRUE(list.insert(0, KelpValue::from_i64(9)).ok());
  auto r = query(f.doc, on2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current, (AbsolutePosition{3, Side::Right}));
  EXPECT_FALSE(r->update.has_value());

  ASSERT_TRUE(f.attached.insert(0, "hello", TextUnit::Unicode).ok());
  Cursor end{std::nullopt, f.attached.id(), Side::Right, 5};
  Cursor start{std::nullopt, f.attached.id(), Side::Left, 5};
  EXPECT_EQ(f.doc.query_cursor_pos(end)->current, (AbsolutePosition{5, Side::Right}));
  EXPECT_EQ(f.doc.query_cursor_pos(start)->current, (AbsolutePosition{0, Side::Left}));
  EXPECT_EQ(query(f.doc, list.get_cursor(99, Side::Middle))->current, (AbsolutePosition{5, Side::Right}));
}

// A movable-list cursor names a slot: read from the state while a value
// lives there (dead slots not counted), and found in the history, at the
// place it had, once deleted.
TEST(CursorQueryTest, MovableListSlots) {
  TextFixture f;
  MovableListHandler ml = f.doc.get_movable_list("ml");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ml.push(KelpValue::from_i64(i)).ok());
  std::optional<Cursor> on2 = ml.get_cursor(2, Side::Middle);
  ASSERT_TRUE(ml.insert(0, KelpValue::from_i64(9)).ok());
  ASSERT_TRUE(ml.move_element(4, 0).ok());  // [3, 9, 0, 1, 2]
  auto r = query(f.doc, on2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current, (AbsolutePosition{4, Side::Middle}));
  EXPECT_FALSE(r->update.has_value());
  Cursor end{std::nullopt, ml.id(), Side::Right, 5};
  EXPECT_EQ(f.doc.query_cursor_pos(end)->current, (AbsolutePosition{5, Side::Right}));

  f.doc.commit();
  ASSERT_TRUE(ml.delete_(4, 1).ok());  // [3, 9, 0, 1]
  r = query(f.doc, on2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current, (AbsolutePosition{4, Side::Left}));
  ASSERT_TRUE(r->update.has_value());
  EXPECT_EQ(f.doc.query_cursor_pos(*r->update)->current.pos, 4u);
}

TEST(CursorQueryTest, StyledTextCountsCharactersNotAnchors) {
  TextFixture f;
  TextHandler& t = f.attached;
  ASSERT_TRUE(t.insert(0, "abcdef", TextUnit::Unicode).ok());
  ASSERT_TRUE(t.mark(0, 3, "bold", KelpValue::from_bool(true), TextUnit::Unicode).ok());
  std::optional<Cursor> on_e = t.get_cursor(4, Side::Middle);
  EXPECT_EQ(query(f.doc, on_e)->current, (AbsolutePosition{4, Side::Middle}));
  // Deleted after the bold run: found through the history, anchors left out.
  f.doc.commit();
  ASSERT_TRUE(t.delete_(3, 3, TextUnit::Unicode).ok());
  auto r = query(f.doc, on_e);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current, (AbsolutePosition{3, Side::Left}));
}

TEST(CursorQueryTest, DeletedElementsAreFoundInTheHistory) {
  TextFixture f;
  TextHandler& t = f.attached;
  ASSERT_TRUE(t.insert(0, "abcd", TextUnit::Unicode).ok());
  std::optional<Cursor> on_c = t.get_cursor(2, Side::Middle);
  f.doc.commit();
  ASSERT_TRUE(t.delete_(1, 2, TextUnit::Unicode).ok());
  uint32_t pending = f.pending();
  ASSERT_GT(pending, 0u);
  auto r = query(f.doc, on_c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current, (AbsolutePosition{1, Side::Left}));
  EXPECT_EQ(r->update, t.get_cursor_with_unit(1, Side::Left, TextUnit::Unicode));
  // The open transaction was committed first, and a new one opened.
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_EQ(f.doc.query_cursor_pos(*r->update)->current, (AbsolutePosition{1, Side::Left}));

  ListHandler list = f.doc.get_list("l");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(list.push(KelpValue::from_i64(i)).ok());
  std::optional<Cursor> on3 = list.get_cursor(3, Side::Right);
  ASSERT_TRUE(list.delete_(2, 2).ok());
  ASSERT_TRUE(list.insert(0, KelpValue::from_i64(7)).ok());
  auto l = query(f.doc, on3);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->current, (AbsolutePosition{3, Side::Left}));
  EXPECT_EQ(l->update, list.get_cursor(3, Side::Left));
}

TEST(CursorQueryTest, Refusals) {
  TextFixture f;
  ASSERT_TRUE(f.attached.insert(0, "ab", TextUnit::Unicode).ok());
  uint32_t pending = f.pending();
  // A container the document never saw: nothing is committed.
  Cursor unknown{ID{7, 0}, ContainerID::new_normal(ID{99, 1}, ContainerType::List), Side::Middle, 0};
  EXPECT_EQ(f.doc.query_cursor_pos(unknown).error(), E::IdNotFound);
  EXPECT_EQ(f.pending(), pending);
  // An element that was never in the text.
  Cursor never{ID{42, 3}, f.attached.id(), Side::Middle, 0};
  EXPECT_EQ(f.doc.query_cursor_pos(never).error(), E::IdNotFound);
  // Cursors read from bytes may name containers without positions.
  for (ContainerType kind : {ContainerType(ContainerType::Map), ContainerType(ContainerType::Tree)}) {
    Cursor other{ID{7, 0}, ContainerID::new_root("root", kind), Side::Middle, 0};
    Result<Cursor> decoded = Cursor::decode(other.encode());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(f.doc.query_cursor_pos(*decoded).error(), E::IdNotFound);
  }
}

TEST(CursorQueryTest, DeletionsBeforeAShallowStartAreCleared) {
  // The history starts at the deletion itself, or after it.
  for (bool after : {false, true}) {
    SCOPED_TRACE(after);
    TextFixture f;
    ListHandler list = f.doc.get_list("l");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(list.push(KelpValue::from_i64(i)).ok());
    std::optional<Cursor> on2 = list.get_cursor(2, Side::Middle);
    f.doc.commit();
    ASSERT_TRUE(list.delete_(1, 2).ok());
    f.doc.commit();
    if (after) {
      ASSERT_TRUE(list.push(KelpValue::from_i64(9)).ok());
      f.doc.commit();
    }
    Result<std::vector<uint8_t>, KelpEncodeError> shallow =
        f.doc.export_(ExportMode::shallow_snapshot(f.doc.oplog_frontiers()));
    ASSERT_TRUE(shallow.ok());
    Result<KelpDocImpl> later = KelpDocImpl::from_snapshot(*shallow);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->query_cursor_pos(*on2).error(), E::HistoryCleared);
  }
}

// ---- Three peers ----

// The kind under test: a list of numbers or a text of letters.
struct Seq {
  bool text;
  static constexpr const char* kName = "s";

  ContainerID id() const { return ContainerID::new_root(kName, text ? ContainerType::Text : ContainerType::List); }
  uint64_t len(KelpDocImpl& d) const {
    return text ? d.get_text(std::string_view(kName)).len_unicode() : d.get_list(std::string_view(kName)).len();
  }
  Result<void> insert(KelpDocImpl& d, uint64_t pos, int v) const {
    if (text)
      return d.get_text(std::string_view(kName))
          .insert(pos, std::string(1, static_cast<char>('a' + v % 26)), TextUnit::Unicode);
    return d.get_list(std::string_view(kName)).insert(pos, KelpValue::from_i64(v));
  }
  Result<void> erase(KelpDocImpl& d, uint64_t pos) const {
    if (text) return d.get_text(std::string_view(kName)).delete_(pos, 1, TextUnit::Unicode);
    return d.get_list(std::string_view(kName)).delete_(pos, 1);
  }
  std::optional<Cursor> cursor(KelpDocImpl& d, uint64_t pos, Side side) const {
    if (text) return d.get_text(std::string_view(kName)).get_cursor(pos, side);
    return d.get_list(std::string_view(kName)).get_cursor(pos, side);
  }
  // The element ids in order.
  std::vector<ID> ids(KelpDocImpl& d) const {
    std::vector<ID> out;
    for (uint64_t i = 0, n = len(d); i < n; ++i) out.push_back(*cursor(d, i, Side::Middle)->id);
    return out;
  }
};

// Every peer takes everything the others have.
void sync_all(std::vector<KelpDocImpl>& peers) {
  for (KelpDocImpl& a : peers) {
    for (KelpDocImpl& b : peers) {
      if (&a != &b) ASSERT_TRUE(a.import_from_doc(b).ok());
    }
  }
}

class CursorThreePeersTest : public ::testing::TestWithParam<bool> {};

TEST_P(CursorThreePeersTest, CursorsFollowConcurrentEdits) {
  const Seq seq{GetParam()};
  std::mt19937 rng(11);
  std::vector<KelpDocImpl> peers;
  for (PeerID p = 1; p <= 3; ++p) {
    peers.push_back(KelpDocImpl::new_public());
    ASSERT_TRUE(peers.back().set_peer_id(p).ok());
  }
  int next_value = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Concurrent inserts, then everyone in step: every element is present.
    for (KelpDocImpl& d : peers) {
      for (int k = static_cast<int>(rng() % 5); k >= 0; --k) {
        ASSERT_TRUE(seq.insert(d, rng() % (seq.len(d) + 1), next_value++).ok());
      }
      d.commit();
    }
    sync_all(peers);
    std::vector<ID> all = seq.ids(peers[0]);
    struct Kept {
      Cursor cursor;
      size_t at;  // in `all`
    };
    std::vector<Kept> kept;
    for (int k = 0; k < 8; ++k) {
      KelpDocImpl& d = peers[rng() % 3];
      size_t at = rng() % all.size();
      Side side = static_cast<Side>(static_cast<int>(rng() % 3) - 1);
      kept.push_back(Kept{*seq.cursor(d, at, side), at});
    }
    // Concurrent deletes (at most half of what is there), then in step.
    for (KelpDocImpl& d : peers) {
      for (int k = static_cast<int>(rng() % 4); k > 0 && seq.len(d) > all.size() / 2; --k) {
        ASSERT_TRUE(seq.erase(d, rng() % seq.len(d)).ok());
      }
      d.commit();
    }
    sync_all(peers);
    std::vector<ID> now = seq.ids(peers[0]);
    for (const Kept& k : kept) {
      // The plain model: present, its index now; deleted, how many of the
      // elements before it are left.
      auto it = std::find(now.begin(), now.end(), all[k.at]);
      AbsolutePosition want{0, Side::Left};
      if (it != now.end()) {
        want = AbsolutePosition{static_cast<uint64_t>(it - now.begin()), k.cursor.side};
      } else {
        for (size_t i = 0; i < k.at; ++i) want.pos += std::count(now.begin(), now.end(), all[i]) > 0;
      }
      for (KelpDocImpl& d : peers) {
        auto r = d.query_cursor_pos(k.cursor);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->current, want) << k.cursor.debug_string();
        if (r->update) EXPECT_EQ(d.query_cursor_pos(*r->update)->current.pos, want.pos);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ListAndText, CursorThreePeersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Text" : "List"; });

}  // namespace
}  // namespace kelp
