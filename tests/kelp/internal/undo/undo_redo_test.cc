// Undo and redo over texts with styles, lists, maps, movable lists and
// trees: what an undo takes away when other peers edited since, the items
// it skips, the spans it pushes, and the cursors it hands back.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/handler/tree_handler.h"
#include "kelp/internal/undo/undo_manager.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/random_edits.h"

namespace kelp {
namespace undo_redo_test {

using testing::doc_with_peer;
using testing::styled_value;

constexpr TextUnit kU = TextUnit::Unicode;

void sync(KelpDocImpl& from, KelpDocImpl& to) { ASSERT_TRUE(to.import_from_doc(from).ok()); }

KelpValue yes() { return KelpValue::from_bool(true); }

TEST(UndoRedoTest, EmptyStackAndThreeTypedCharacters) {
  KelpDocImpl doc = doc_with_peer(1);
  UndoManager undo(doc);
  std::vector<std::pair<UndoOrRedo, CounterRange>> pushed;
  undo.set_on_push(UndoOnPush([&](UndoOrRedo kind, CounterRange span, const DocEvent*) {
    pushed.emplace_back(kind, span);
    return UndoItemMeta();
  }));
  ASSERT_EQ(*undo.undo(), false);  // nothing to undo, nothing changed
  EXPECT_EQ(doc.oplog_vv().end_of(1), 0);
  TextHandler t = doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "abc", kU).ok());
  doc.commit();
  ASSERT_EQ(*undo.undo(), true);
  EXPECT_EQ(t.to_string(), "");
  EXPECT_TRUE(undo.can_redo());
  // The redo item covers exactly the deletion's counters, one a character.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1], std::make_pair(UndoOrRedo::Redo, CounterRange{3, 6}));
  EXPECT_EQ(doc.oplog_vv().end_of(1), 6);
  ASSERT_EQ(*undo.redo(), true);
  EXPECT_EQ(t.to_string(), "abc");
  EXPECT_EQ(undo.undo_count(), 1u);
  EXPECT_EQ(pushed.back().first, UndoOrRedo::Undo);
  // The whole way once more: each step is an edit of its own.
  ASSERT_EQ(*undo.undo(), true);
  EXPECT_EQ(t.to_string(), "");
  ASSERT_EQ(*undo.redo(), true);
  EXPECT_EQ(t.to_string(), "abc");
}

// One peer's local edit, and another's concurrent edit from the same start.
struct ConcurrentCase {
  const char* name;
  std::function<void(KelpDocImpl&)> base, local, remote;
};

// Undo removes only the local edit: the document reads as if the remote
// edit alone had been made; redo brings back what both made; the peers
// converge.
TEST(UndoRedoTest, UndoRemovesOnlyTheLocalEffect) {
  auto map = [](KelpDocImpl& d) { return d.get_map("m"); };
  auto list = [](KelpDocImpl& d) { return d.get_list("l"); };
  auto text = [](KelpDocImpl& d) { return d.get_text("t"); };
  auto moving = [](KelpDocImpl& d) { return d.get_movable_list("ml"); };
  auto tree = [](KelpDocImpl& d) { return d.get_tree("tr"); };
  auto num = [](int64_t v) { return KelpValue::from_i64(v); };
  const TreeParentId root = TreeParentId::root();
  // The k-th node at the root level of "tr".
  auto top = [&](KelpDocImpl& d, size_t k) { return tree(d).children(root)->at(k); };
  auto three = [&](KelpDocImpl& d) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(moving(d).insert(static_cast<uint64_t>(i), num(i)).ok());
  };
  auto nodes = [&](KelpDocImpl& d) {
    for (int i = 0; i < 3; ++i) {
      Result<TreeID> n = tree(d).create_at(root, static_cast<uint64_t>(i));
      ASSERT_TRUE(n.ok());
      ASSERT_TRUE(tree(d).get_meta(*n)->insert("n", num(i)).ok());
    }
  };
  const ConcurrentCase cases[] = {
      {"map: different keys", [](KelpDocImpl&) {},
       [&](KelpDocImpl& d) { ASSERT_TRUE(map(d).insert("a", num(1)).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(map(d).insert("b", num(2)).ok()); }},
      {"map: an overwrite comes back", [&](KelpDocImpl& d) { ASSERT_TRUE(map(d).insert("k", num(0)).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(map(d).insert("k", num(1)).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(map(d).insert("j", num(2)).ok()); }},
      {"list: an insert among remote inserts and deletes",
       [&](KelpDocImpl& d) {
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(list(d).insert(static_cast<uint64_t>(i), num(i)).ok());
       },
       [&](KelpDocImpl& d) { ASSERT_TRUE(list(d).insert(1, num(9)).ok()); },
       [&](KelpDocImpl& d) {
         ASSERT_TRUE(list(d).insert(0, num(8)).ok());
         ASSERT_TRUE(list(d).delete_(3, 1).ok());
       }},
      {"list: a delete comes back",
       [&](KelpDocImpl& d) {
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(list(d).insert(static_cast<uint64_t>(i), num(i)).ok());
       },
       [&](KelpDocImpl& d) { ASSERT_TRUE(list(d).delete_(1, 1).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(list(d).insert(3, num(7)).ok()); }},
      {"text: typing around remote typing", [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).insert(0, "hello", kU).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).insert(5, " world", kU).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).insert(0, "> ", kU).ok()); }},
      {"text: a deletion comes back", [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).insert(0, "hello", kU).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).delete_(1, 3, kU).ok()); },
       [&](KelpDocImpl& d) {
         ASSERT_TRUE(text(d).insert(5, "!", kU).ok());
         ASSERT_TRUE(text(d).insert(0, "¡", kU).ok());
       }},
      {"text: a style goes, a remote deletion stays",
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).insert(0, "hello world", kU).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).mark(0, 5, "bold", yes(), kU).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).delete_(6, 5, kU).ok()); }},
      {"text: an unstyling comes back beside a remote style",
       [&](KelpDocImpl& d) {
         ASSERT_TRUE(text(d).insert(0, "hello world", kU).ok());
         ASSERT_TRUE(text(d).mark(0, 5, "bold", yes(), kU).ok());
       },
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).unmark(0, 5, "bold", kU).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).mark(6, 11, "link", KelpValue::from_text("u"), kU).ok()); }},
      {"text: a deletion of styled text comes back styled",
       [&](KelpDocImpl& d) {
         ASSERT_TRUE(text(d).insert(0, "hello world", kU).ok());
         ASSERT_TRUE(text(d).mark(2, 8, "bold", yes(), kU).ok());
       },
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).delete_(1, 6, kU).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(text(d).insert(11, "?", kU).ok()); }},
      {"movable list: a move comes back around a remote insert", three,
       [&](KelpDocImpl& d) { ASSERT_TRUE(moving(d).move_element(0, 2).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(moving(d).insert(1, num(8)).ok()); }},
      {"movable list: a set comes back beside a remote move", three,
       [&](KelpDocImpl& d) { ASSERT_TRUE(moving(d).set(1, num(9)).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(moving(d).move_element(2, 0).ok()); }},
      {"movable list: a delete comes back beside a remote move", three,
       [&](KelpDocImpl& d) { ASSERT_TRUE(moving(d).delete_(1, 1).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(moving(d).move_element(0, 2).ok()); }},
      {"tree: a move comes back beside a remote create", nodes,
       [&](KelpDocImpl& d) { ASSERT_TRUE(tree(d).move_to(top(d, 0), TreeParentId::node_of(top(d, 1)), 0).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(tree(d).create_at(root, 1).ok()); }},
      {"tree: a remote move into the moved node stays", nodes,
       [&](KelpDocImpl& d) { ASSERT_TRUE(tree(d).move_to(top(d, 0), TreeParentId::node_of(top(d, 1)), 0).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(tree(d).move_to(top(d, 2), TreeParentId::node_of(top(d, 0)), 0).ok()); }},
      {"tree: a delete comes back, its meta too, beside a remote meta edit", nodes,
       [&](KelpDocImpl& d) { ASSERT_TRUE(tree(d).delete_(top(d, 1)).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(tree(d).get_meta(top(d, 2))->insert("m", num(5)).ok()); }},
      {"tree: a meta edit goes, a remote move of its node stays", nodes,
       [&](KelpDocImpl& d) { ASSERT_TRUE(tree(d).get_meta(top(d, 0))->insert("n", num(6)).ok()); },
       [&](KelpDocImpl& d) { ASSERT_TRUE(tree(d).move_to(top(d, 0), root, 2).ok()); }},
  };
  for (const ConcurrentCase& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
    c.base(a);
    a.commit();
    sync(a, b);
    UndoManager undo(a);
    c.local(a);
    a.commit();
    c.remote(b);
    b.commit();
    const KelpValue remote_only = styled_value(b);
    sync(b, a);
    const KelpValue both = styled_value(a);
    ASSERT_EQ(*undo.undo(), true);
    EXPECT_EQ(styled_value(a), remote_only) << styled_value(a).to_json_value().dump();
    ASSERT_EQ(*undo.redo(), true);
    EXPECT_EQ(styled_value(a), both) << styled_value(a).to_json_value().dump();
    sync(a, b);
    EXPECT_EQ(styled_value(b), styled_value(a));
  }
}

TEST(UndoRedoTest, EachUndoRebasesOverWhatFollowedIt) {
  KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
  UndoManager undo(a);
  TextHandler ta = a.get_text("t"), tb = b.get_text("t");
  // A local insert of three characters at 0, then a remote one at 0.
  ASSERT_TRUE(ta.insert(0, "abc", kU).ok());
  a.commit();
  sync(a, b);
  ASSERT_TRUE(tb.insert(0, "X", kU).ok());
  b.commit();
  sync(b, a);
  // Item B, then more remote changes.
  ASSERT_TRUE(ta.insert(4, "de", kU).ok());
  ASSERT_TRUE(ta.mark(1, 3, "bold", yes(), kU).ok());
  a.commit();
  sync(a, b);
  ASSERT_TRUE(tb.insert(6, "Y", kU).ok());
  ASSERT_TRUE(tb.insert(0, "Z", kU).ok());
  b.commit();
  sync(b, a);
  ASSERT_EQ(ta.to_string(), "ZXabcdeY");
  ASSERT_TRUE(*undo.undo());  // B: its text and its style go
  EXPECT_EQ(ta.to_string(), "ZXabcY");
  EXPECT_EQ(ta.get_richtext_value().to_json_value().dump(), R"([{"insert":"ZXabcY"}])");
  ASSERT_TRUE(*undo.undo());  // A: only the remote characters stay
  EXPECT_EQ(ta.to_string(), "ZXY");
  ASSERT_TRUE(*undo.redo());
  ASSERT_TRUE(*undo.redo());
  EXPECT_EQ(ta.to_string(), "ZXabcdeY");
  EXPECT_EQ(ta.get_richtext_value().to_json_value().dump(),
            R"([{"insert":"ZX"},{"attributes":{"bold":true},"insert":"ab"},{"insert":"cdeY"}])");
  sync(a, b);
  EXPECT_EQ(styled_value(b), styled_value(a));
}

// Two plain items, then a remote insert right before the older one's
// character: undoing the newer item rewrites that insert to follow it, so
// the older undo takes only its own character.
TEST(UndoRedoTest, ANewerUndoRebasesWhatTheOlderOneMeets) {
  KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
  TextHandler ta = a.get_text("t"), tb = b.get_text("t");
  ASSERT_TRUE(ta.insert(0, "z", kU).ok());
  a.commit();
  UndoManager undo(a);
  ASSERT_TRUE(ta.insert(1, "a", kU).ok());
  a.commit();
  ASSERT_TRUE(ta.insert(0, "b", kU).ok());
  a.commit();
  sync(a, b);
  ASSERT_TRUE(tb.insert(2, "X", kU).ok());
  b.commit();
  sync(b, a);
  ASSERT_EQ(ta.to_string(), "bzXa");
  ASSERT_TRUE(*undo.undo());
  EXPECT_EQ(ta.to_string(), "zXa");
  ASSERT_TRUE(*undo.undo());
  EXPECT_EQ(ta.to_string(), "zX");
  ASSERT_TRUE(*undo.redo());
  ASSERT_TRUE(*undo.redo());
  EXPECT_EQ(ta.to_string(), "bzXa");
  sync(a, b);
  EXPECT_EQ(tb.to_string(), "bzXa");
}

TEST(UndoRedoTest, AnItemRevertedElsewhereIsSkipped) {
  KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
  UndoManager undo(a);
  TextHandler ta = a.get_text("t");
  ASSERT_TRUE(ta.insert(0, "keep", kU).ok());
  a.commit();
  ASSERT_TRUE(ta.insert(4, "gone", kU).ok());
  a.commit();
  sync(a, b);
  ASSERT_TRUE(b.get_text("t").delete_(4, 4, kU).ok());  // the other peer removes the second item's text
  b.commit();
  sync(b, a);
  const Counter before = a.oplog_vv().end_of(1);
  ASSERT_EQ(*undo.undo(), true);  // the second item changes nothing: the first is undone
  EXPECT_EQ(ta.to_string(), "");
  EXPECT_EQ(undo.undo_count(), 0u);
  EXPECT_EQ(undo.redo_count(), 1u);
  EXPECT_GT(a.oplog_vv().end_of(1), before);
  // Only items whose effect is gone: false, nothing written.
  KelpDocImpl c = doc_with_peer(3), d = doc_with_peer(4);
  UndoManager undo_c(c);
  ASSERT_TRUE(c.get_text("t").insert(0, "x", kU).ok());
  c.commit();
  sync(c, d);
  ASSERT_TRUE(d.get_text("t").delete_(0, 1, kU).ok());
  d.commit();
  sync(d, c);
  const Counter end = c.oplog_vv().end_of(3);
  EXPECT_EQ(*undo_c.undo(), false);
  EXPECT_EQ(c.oplog_vv().end_of(3), end);
  EXPECT_FALSE(undo_c.can_redo());
}

// Each new item saves a cursor at the text's end; undo hands back the
// rebased cursors and the redo item of an older item takes the cursors of
// the one reverted before it.
TEST(UndoRedoTest, CursorsComeBackRebased) {
  KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
  UndoManager undo(a);
  TextHandler ta = a.get_text("t");
  undo.set_on_push(UndoOnPush([&](UndoOrRedo, CounterRange, const DocEvent*) {
    UndoItemMeta m;
    if (std::optional<Cursor> c = ta.get_cursor(ta.len_unicode() == 0 ? 0 : ta.len_unicode() - 1, Side::Left)) {
      m.add_cursor(*c);
    }
    return m;
  }));
  std::vector<UndoItemMeta> popped;
  undo.set_on_pop(UndoOnPop([&](UndoOrRedo, CounterRange, const UndoItemMeta& m) { popped.push_back(m); }));
  ASSERT_TRUE(ta.insert(0, "ab", kU).ok());  // A: cursor at 1
  a.commit();
  ASSERT_TRUE(ta.insert(2, "cd", kU).ok());  // B: cursor at 3
  a.commit();
  sync(a, b);
  ASSERT_TRUE(b.get_text("t").insert(0, "XY", kU).ok());  // shifts every position by 2
  b.commit();
  sync(b, a);
  ASSERT_TRUE(*undo.undo());
  ASSERT_EQ(popped.size(), 1u);
  ASSERT_EQ(popped[0].cursors.size(), 1u);
  EXPECT_EQ(popped[0].cursors[0].pos.pos, 5u);  // 3, past the remote "XY"
  const Cursor b_cursor = popped[0].cursors[0].cursor;
  ASSERT_TRUE(*undo.undo());
  ASSERT_EQ(popped.size(), 2u);
  EXPECT_EQ(popped[1].cursors[0].pos.pos, 3u);
  // The redo item of A carries B's cursors.
  std::optional<UndoItemMeta> top = undo.top_redo_meta();
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->cursors.size(), 1u);
  EXPECT_EQ(top->cursors[0].cursor, b_cursor);
}

TEST(UndoRedoTest, ACursorFollowsItsRecreatedText) {
  KelpDocImpl doc = doc_with_peer(1);
  UndoManager undo(doc);
  MapHandler m = doc.get_map("m");
  std::optional<TextHandler> text;
  undo.set_on_push(UndoOnPush([&](UndoOrRedo, CounterRange, const DocEvent*) {
    UndoItemMeta meta;
    if (text && !text->is_deleted()) {
      if (std::optional<Cursor> c = text->get_cursor(1, Side::Middle)) meta.add_cursor(*c);
    }
    return meta;
  }));
  std::vector<UndoItemMeta> popped;
  undo.set_on_pop(UndoOnPop([&](UndoOrRedo, CounterRange, const UndoItemMeta& meta) { popped.push_back(meta); }));
  auto child = m.insert_container("t", *Handler::new_detached(ContainerType::Text));
  ASSERT_TRUE(child.ok());
  text = *std::move(child).value().into_text();
  ASSERT_TRUE(text->insert(0, "abc", kU).ok());
  doc.commit();
  const ContainerID old_id = text->id();
  ASSERT_TRUE(text->insert(3, "de", kU).ok());  // the item whose cursor is tested
  doc.commit();
  ASSERT_TRUE(m.delete_("t").ok());
  doc.commit();
  ASSERT_TRUE(*undo.undo());  // the text comes back under a new id
  std::optional<ValueOrHandler> back = m.get("t");
  ASSERT_TRUE(back && back->is_handler());
  const ContainerID new_id = back->handler().id();
  ASSERT_NE(new_id, old_id);
  EXPECT_EQ(back->handler().as_text()->to_string(), "abcde");
  ASSERT_TRUE(*undo.undo());  // "de" goes from the new text
  EXPECT_EQ(back->handler().as_text()->to_string(), "abc");
  ASSERT_EQ(popped.size(), 2u);
  ASSERT_EQ(popped[1].cursors.size(), 1u);
  EXPECT_EQ(popped[1].cursors[0].cursor.container, new_id);
}

// A container an undo recreated, then deleted by another peer: an older
// item's edits inside it have nothing left to change, and the undo goes on
// to the next item rather than fail.
TEST(UndoRedoTest, EditsInARecreatedContainerDeletedSinceAreSkipped) {
  KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
  UndoManager undo(a);
  MapHandler m = a.get_map("m");
  auto child = m.insert_container("c", *Handler::new_detached(ContainerType::Text));
  ASSERT_TRUE(child.ok());
  a.commit();
  ASSERT_TRUE(child->as_text()->insert(0, "abc", kU).ok());
  a.commit();
  ASSERT_TRUE(m.delete_("c").ok());
  a.commit();
  ASSERT_TRUE(*undo.undo());  // "c" comes back as a new text
  ASSERT_EQ(m.get("c")->handler().as_text()->to_string(), "abc");
  sync(a, b);
  ASSERT_TRUE(b.get_map("m").delete_("c").ok());
  b.commit();
  sync(b, a);
  Result<bool> r = undo.undo();  // the typing is gone with the text: the creation is undone
  ASSERT_TRUE(r.ok()) << r.error().debug_string();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(m.get("c").has_value());
  EXPECT_EQ(undo.undo_count(), 0u);
  sync(a, b);
  EXPECT_EQ(styled_value(a), styled_value(b));
}

// One peer's random edits, each an item: undo walks back through every
// earlier value exactly, redo forward again.
TEST(UndoRedoTest, UndoAndRedoWalkThroughEveryEarlierValue) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    KelpDocImpl doc = doc_with_peer(1);
    UndoManager undo(doc);
    testing::RandomEditor editor(seed);
    std::vector<KelpValue> values = {styled_value(doc)};
    for (int step = 0; step < 30; ++step) {
      editor.edit(doc, step);
      doc.commit();
      if (styled_value(doc) != values.back()) values.push_back(styled_value(doc));
    }
    for (size_t i = values.size() - 1; i-- > 0;) {
      while (styled_value(doc) != values[i]) {
        Result<bool> r = undo.undo();
        ASSERT_TRUE(r.ok() && *r) << "back to value " << i;
      }
    }
    EXPECT_EQ(styled_value(doc), values.front());
    for (size_t i = 1; i < values.size(); ++i) {
      while (styled_value(doc) != values[i]) {
        Result<bool> r = undo.redo();
        ASSERT_TRUE(r.ok() && *r) << "on to value " << i;
      }
    }
    EXPECT_FALSE(undo.can_redo());
  }
}

}  // namespace undo_redo_test
}  // namespace kelp
