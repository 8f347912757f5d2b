// The events of a local commit, built from the transaction's hints: they
// describe the change as a peer that imports it sees it.
#include "kelp/internal/doc/commit_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/diff_debug.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;

// Checks that the events a local commit builds from its transaction's hints match what another
// peer reports when it imports the same change. One test goes through whole documents: it edits
// and commits on one peer, exports to the other and compares the logged diffs. The others work
// below the handlers, building ops and hints by hand and feeding them to the pairing step or to
// the batch builder, then comparing debug strings. Hints must cover their ops atom for atom, and
// the death test at the end pins what happens when the lengths disagree.
KelpValue num(int64_t v) { return KelpValue::from_i64(v); }

// The container diffs of every event the document delivers, one line each.
struct EventLog {
  // Grows with each delivered event and is never cleared, so a log must be made after any setup
  // whose events should not count.
  std::vector<std::string> lines;
  // Declared after the lines, so it is built after them and destroyed before them; the callback
  // writes into that vector.
  Subscription sub;

  // The callback captures this, so a log has to stay where it was built for as long as the
  // subscription can fire.
  explicit EventLog(KelpDocImpl& doc)
      : sub(doc.subscribe_all(
            std::make_shared<std::function<void(const ObserverEvent&)>>([this](const ObserverEvent& e) {
              // One line per container, not per event: an event that touches a list and a map adds
              // two lines.
              for (const TargetDiff* d : e.diffs) lines.push_back(target_diff_debug_string(*d));
            }))) {}
};

// The steps are functions rather than ready documents, so each case runs on its own new pair of
// peers.
struct EventCase {
  const char* name;
  std::function<void(KelpDocImpl&)> before;  // committed, and known to the peer
  std::function<void(KelpDocImpl&)> edits;   // the one observed commit
  bool silent = false;                       // the commit changes nothing visible
};

// Appends 0 to n-1, so five values give [0, 1, 2, 3, 4], the list most cases start from. It
// returns void because ASSERT_TRUE needs that, and a failed assert leaves only this helper, not
// the calling test.
void fill_list(KelpDocImpl& doc, int n) {
  ListHandler l = doc.get_list("l");
  for (int i = 0; i < n; ++i) ASSERT_TRUE(l.push(num(i)).ok());
}

TEST(CommitEventsTest, LocalEventsEqualThoseOfThePeerThatImportsTheChange) {
  auto none = [](KelpDocImpl&) {};
  auto five = [](KelpDocImpl& d) { fill_list(d, 5); };
  const std::vector<EventCase> cases = {
      {"pushes to an empty list", none, [](KelpDocImpl& d) { fill_list(d, 3); }},
      {"insert inside a list", five, [](KelpDocImpl& d) { ASSERT_TRUE(d.get_list("l").insert(2, num(9)).ok()); }},
      {"inserts at one place, each before the last", five,
       [](KelpDocImpl& d) {
         // Each value lands in front of the one before it: [0, 1, 2, 3, 4] becomes [0, 12, 11, 10,
         // 1, 2, 3, 4], so the values read in the reverse of op order.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.get_list("l").insert(1, num(10 + i)).ok());
       }},
      {"a run of deletes forward", five, [](KelpDocImpl& d) { ASSERT_TRUE(d.get_list("l").delete_(1, 3).ok()); }},
      {"a run of deletes backward", five,
       [](KelpDocImpl& d) {
         // Going down from 3 to 1 removes the same three values as the forward case and leaves [0,
         // 4], but as three calls whose positions descend.
         for (int i = 3; i >= 1; --i) ASSERT_TRUE(d.get_list("l").delete_(static_cast<uint64_t>(i), 1).ok());
       }},
      {"an insert deleted again", five,
       [](KelpDocImpl& d) {
         ListHandler l = d.get_list("l");
         // The list goes to [0, 1, 9, 2, 3, 4] and back. Ops are recorded, yet neither peer may
         // report a diff, hence the silent flag on this case.
         ASSERT_TRUE(l.insert(2, num(9)).ok());
         ASSERT_TRUE(l.delete_(2, 1).ok());
       },
       true},
      {"deletes and inserts interleaved", five,
       [](KelpDocImpl& d) {
         // Later positions count in the already edited list: [2, 3, 4], then [2, 7, 3, 4], then
         // [2, 7, 3, 4, 8], and at last [7, 3, 4, 8]. The event has to express the net result
         // against the original five values.
         ListHandler l = d.get_list("l");
         ASSERT_TRUE(l.delete_(0, 2).ok());
         ASSERT_TRUE(l.insert(1, num(7)).ok());
         ASSERT_TRUE(l.push(num(8)).ok());
         ASSERT_TRUE(l.delete_(0, 1).ok());
       }},
      {"more than eight values", none,
       [](KelpDocImpl& d) {
         fill_list(d, 11);
         ASSERT_TRUE(d.get_list("l").insert(4, num(99)).ok());
       }},
      {"a child list filled in the same commit", five,
       [](KelpDocImpl& d) {
         // The child is filled through the handler that the insert returns, so its creation and
         // its content belong to one change.
         auto child = d.get_list("l").insert_container(1, Handler(ListHandler::new_detached()));
         ASSERT_TRUE(child.ok());
         ListHandler c = *child->as_list();
         ASSERT_TRUE(c.push(num(1)).ok());
         ASSERT_TRUE(c.push(num(2)).ok());
       }},
      {"map writes, overwritten and deleted",
       [](KelpDocImpl& d) { ASSERT_TRUE(d.get_map("m").insert("gone", num(1)).ok()); },
       [](KelpDocImpl& d) {
         // Key a is written twice and only the 3 survives; with b set and gone removed, the map
         // ends as a = 3, b = 2.
         MapHandler m = d.get_map("m");
         ASSERT_TRUE(m.insert("a", num(1)).ok());
         ASSERT_TRUE(m.insert("b", num(2)).ok());
         ASSERT_TRUE(m.insert("a", num(3)).ok());
         ASSERT_TRUE(m.delete_("gone").ok());
       }},
      {"lists and maps edited in turn, a child map among them", five,
       [](KelpDocImpl& d) {
         // The edits alternate between containers, so the ops of one container are not contiguous
         // in the change. The list ends as [20, 21, 0, 2, 3, 4], since position 3 holds the value
         // 1 after the two inserts.
         MapHandler m = d.get_map("m");
         ListHandler l = d.get_list("l");
         ASSERT_TRUE(m.insert("a", num(1)).ok());
         ASSERT_TRUE(l.insert(0, num(20)).ok());
         auto child = m.insert_container("child", MapHandler::new_detached());
         ASSERT_TRUE(child.ok());
         ASSERT_TRUE(child->insert("x", num(2)).ok());
         ASSERT_TRUE(l.insert(1, num(21)).ok());
         ASSERT_TRUE(l.delete_(3, 1).ok());
       }},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
    c.before(a);
    // Committing before the export and before the logs exist keeps the setup out of what is
    // compared.
    a.commit_then_renew();
    ASSERT_TRUE(b.import(export_ok(a, ExportMode::updates(VersionVector()))).ok());
    // Taken before the observed edits, so the second export carries just the change under test.
    VersionVector known = a.oplog_vv();
    // Both logs start from the same content, with b caught up; otherwise its log would also hold
    // the setup.
    EventLog local(a), imported(b);
    c.edits(a);
    a.commit_then_renew();
    ASSERT_TRUE(b.import(export_ok(a, ExportMode::updates(known))).ok());
    // The containers of a local event come in the order the change first
    // touches them; an import has its own order.
    std::sort(local.lines.begin(), local.lines.end());
    // Both sides need the same sorting, so the comparison ignores container order but still
    // catches a missing, extra or differing diff.
    std::sort(imported.lines.begin(), imported.lines.end());
    EXPECT_EQ(local.lines, imported.lines);
    // Without this, two empty logs would pass as equal even where the commit should be visible.
    EXPECT_EQ(imported.lines.empty(), c.silent);
    EXPECT_EQ(a.get_deep_value(), b.get_deep_value());
  }
}

// Hints and ops merge by different rules; the pairing cuts an op wherever a
// hint ends inside it.
Op value_insert(Counter counter, uint32_t len, uint64_t pos) {
  // The tests that use this op look at counters and lengths alone, so the slice range need not
  // point at stored values.
  ContainerIdx list = ContainerIdx::from_index_and_type(0, ContainerType::List);
  return Op(counter, list, OpContent(StoredListOp(StoredListOp::Insert{SliceRange{0, len}, pos})));
}

EventHint text_hint(uint32_t pos, uint32_t len, const char* style) {
  // A null style means plain text. The same len fills both length fields, so a hint covers len
  // atoms.
  StyleMeta styles;
  if (style) styles.insert(InternalString(style), StyleMetaItem{1, 1, KelpValue::from_bool(true)});
  return EventHint{EventHint::InsertText{pos, len, len, std::move(styles)}};
}

// Each hint's pieces as "counter+from..to" joined by spaces, hints by "|".
std::string pairing(std::vector<EventHint> hints, const std::vector<Op>& ops) {
  std::vector<const Op*> ptrs;
  for (const Op& op : ops) ptrs.push_back(&op);
  std::string out;
  // The offsets are relative to the op's own counter and the end is exclusive: "2+0..2" is the
  // first two atoms of the op at counter 2, that is counters 2 and 3.
  pair_hints_with_ops(hints, std::span<const Op* const>(ptrs), [&](EventHint&, const HintOps& pieces) {
    if (!out.empty()) out += " | ";
    for (size_t i = 0; i < pieces.size(); ++i) {
      OpPiece p = pieces[i];
      out +=
          (i ? " " : "") + std::to_string(p.op->counter) + "+" + std::to_string(p.from) + ".." + std::to_string(p.to);
    }
  });
  return out;
}

TEST(CommitEventsTest, EachHintTakesItsAtomsCuttingOpsWhereItEnds) {
  struct Case {
    const char* name;
    std::vector<EventHint> hints;
    std::vector<Op> ops;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"one hint, one op", {text_hint(0, 3, nullptr)}, {value_insert(0, 3, 0)}, "0+0..3"});
  // Two adjacent inserts with different styles: one op, two hints.
  cases.push_back({"a hint ends inside the first op",
                   {text_hint(0, 2, nullptr), text_hint(2, 3, "bold")},
                   {value_insert(0, 5, 0)},
                   "0+0..2 | 0+2..5"});
  cases.push_back({"one hint over ops that did not merge",
                   {text_hint(0, 4, nullptr)},
                   {value_insert(0, 1, 0), value_insert(1, 3, 1)},
                   "0+0..1 1+0..3"});
  // The hints take 1, 3 and 2 atoms from ops of 2 and 4. The middle one gets the last atom of the
  // first op and the first two of the second, so a single hint can start and end inside ops.
  cases.push_back({"cuts in the first and the last op",
                   {text_hint(0, 1, nullptr), text_hint(1, 3, "em"), text_hint(4, 2, nullptr)},
                   {value_insert(0, 2, 0), value_insert(2, 4, 2)},
                   "0+0..1 | 0+1..2 2+0..2 | 2+2..4"});
  // The second hint finds no op left at all, so the callback is not run for it and the output ends
  // after the first.
  cases.push_back({"hints left after the ops are passed over",
                   {text_hint(0, 2, nullptr), text_hint(9, 1, nullptr)},
                   {value_insert(0, 2, 0)},
                   "0+0..2"});
  for (Case& c : cases) EXPECT_EQ(pairing(std::move(c.hints), c.ops), c.want) << c.name;
}

// Hints no handler records yet (moves and sets of a movable list), each in
// a change of its own.
TEST(CommitEventsTest, MovesAndSetsBecomeListSteps) {
  ContainerIdx list = ContainerIdx::from_index_and_type(0, ContainerType::MovableList);
  const KelpValue v = num(7);
  struct Case {
    const char* name;
    StoredListOp op;
    EventHint hint;
    std::string want;
  };
  // The steps walk the list as it was before the op, while the move's target counts after the
  // removal. From 1 to 3 therefore keeps one value, deletes one, keeps two and inserts the 7. Only
  // the inserted half of a move has from_move set.
  const Case cases[] = {
      {"a move from 1 to 3", StoredListOp(StoredListOp::Move{1, IdLp{1, 0}, 3}), EventHint{EventHint::Move{v, 1, 3}},
       "[Retain { len: 1, attr: ListDeltaMeta { from_move: false } }, Replace { value: ArrayVec { vec: [] }, attr: "
       "ListDeltaMeta { from_move: false }, delete: 1 }, Retain { len: 2, attr: ListDeltaMeta { from_move: false } }, "
       "Replace { value: ArrayVec { vec: [I64(7)] }, attr: ListDeltaMeta { from_move: true }, delete: 0 }]"},
      {"a move to the front", StoredListOp(StoredListOp::Move{2, IdLp{1, 0}, 0}), EventHint{EventHint::Move{v, 2, 0}},
       "[Replace { value: ArrayVec { vec: [I64(7)] }, attr: ListDeltaMeta { from_move: true }, delete: 0 }, Retain { "
       "len: 2, attr: ListDeltaMeta { from_move: false } }, Replace { value: ArrayVec { vec: [] }, attr: ListDeltaMeta "
       "{ from_move: false }, delete: 1 }]"},
      {"a set at 2", StoredListOp(StoredListOp::Set{IdLp{1, 0}, v}), EventHint{EventHint::SetList{2, v}},
       "[Retain { len: 2, attr: ListDeltaMeta { from_move: false } }, Replace { value: ArrayVec { vec: [I64(7)] }, "
       "attr: ListDeltaMeta { from_move: false }, delete: 1 }]"},
  };
  // Nothing is stored in the arena: a move op names no value, so the 7 in the expected steps comes
  // from the hint.
  SharedArena arena;
  for (const Case& c : cases) {
    Change change;
    change.id = ID{1, 4};
    change.lamport = 9;
    // The op's counter equals the change's first counter, 4, as the op opens the change.
    change.ops.push(Op(4, list, OpContent(c.op)));
    EventHintMap hints;
    hints[list].push_back(c.hint);
    StateDiffBatch b = local_event_batch(change, std::move(hints), InternalString("o"), arena);
    ASSERT_EQ(b.diffs.size(), 1u) << c.name;
    // A movable list reports its diff in the same type as a plain list.
    const auto* l = std::get_if<ListEventDiff>(&std::get<Diff>(b.diffs[0].diff));
    ASSERT_NE(l, nullptr) << c.name;
    EXPECT_EQ(l->delta.debug_string(), std::string("DeltaRope ") + c.want) << c.name;
  }
}

// A text's hints against the ops they merged into. No handler types text
// yet, so the change and the hints are made here as a handler would.
TEST(CommitEventsTest, TextHintsBecomeTextSteps) {
  ContainerIdx text = ContainerIdx::from_index_and_type(0, ContainerType::Text);
  AppendOnlyBytes buf;
  auto typed_op = [&](Counter c, const std::string& s, uint32_t pos) {
    // This is a byte count that also serves as the text length, so the strings passed here must be
    // ASCII.
    auto n = static_cast<uint32_t>(s.size());
    return Op(c, text, OpContent(StoredListOp(StoredListOp::InsertText{buf.push_slice(s), 0, n, pos})));
  };
  auto bold = [] {
    StyleMeta m;
    m.insert(InternalString("bold"), StyleMetaItem{1, 1, KelpValue::from_bool(true)});
    return m;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<EventHint> hints;
    std::string want;
  };
  std::vector<Case> cases;
  // "ab" typed plain, "c" typed bold after it: the ops fold, the hints not.
  cases.push_back(
      {"adjacent inserts with other styles",
       {typed_op(0, "abc", 0)},
       {EventHint{EventHint::InsertText{0, 2, 2, StyleMeta{}}}, EventHint{EventHint::InsertText{2, 1, 1, bold()}}},
       "[Replace { value: StringSlice { bytes: \"ab\" }, attr: TextMeta({}), delete: 0 }, Replace { value: "
       "StringSlice { bytes: \"c\" }, attr: TextMeta({\"bold\": Bool(true)}), delete: 0 }]"});
  // Two ops pair with two hints, but one styled step comes out: the end hint consumes its op and
  // adds nothing. The range 1 to 3 excludes its end, so one character is kept plain and two are
  // kept with the style.
  cases.push_back(
      {"a mark",
       {Op(0, text,
           OpContent(
               StoredListOp(StoredListOp::StyleStart{1, 3, InternalString("bold"), KelpValue::from_bool(true), 0}))),
        Op(1, text, OpContent(StoredListOp(StoredListOp::StyleEnd{})))},
       {EventHint{EventHint::Mark{1, 3, InternalString("bold"), KelpValue::from_bool(true)}},
        EventHint{EventHint::MarkEnd{}}},
       "[Retain { len: 1, attr: TextMeta({}) }, Retain { len: 2, attr: TextMeta({\"bold\": Bool(true)}) }]"});
  // A negative length runs backward from the position: 5 with -2 covers positions 5 and 4, so the
  // step keeps four characters and deletes two.
  cases.push_back({"a backward delete",
                   {Op(0, text, OpContent(StoredListOp::new_del(ID{2, 0}, 5, -2)))},
                   {EventHint{EventHint::DeleteText{DeleteSpan{5, -2}, 2}}},
                   "[Retain { len: 4, attr: TextMeta({}) }, Replace { value: StringSlice { bytes: \"\" }, attr: "
                   "TextMeta({}), delete: 2 }]"});
  SharedArena arena;
  for (Case& c : cases) {
    Change change;
    change.id = ID{1, 0};
    // The ops go in exactly as the case lists them, so the hints meet the op boundaries written
    // there.
    for (Op& op : c.ops) change.ops.push_unmerged(std::move(op));
    EventHintMap hints;
    hints[text] = std::move(c.hints);
    StateDiffBatch b = local_event_batch(change, std::move(hints), InternalString(), arena);
    ASSERT_EQ(b.diffs.size(), 1u) << c.name;
    const auto* t = std::get_if<TextEventDiff>(&std::get<Diff>(b.diffs[0].diff));
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->delta.debug_string(), "DeltaRope " + c.want) << c.name;
  }
}

TEST(CommitEventsDeathTest, LengthsThatDisagreeStop) {
  // The hint covers two of the op's three atoms, which leaves the last without a hint.
  EXPECT_DEATH(pairing({text_hint(0, 2, nullptr)}, {value_insert(0, 3, 0)}), "Missing hint for op");
  // Here the hint wants four atoms and the op has three. Unlike a whole hint left over after the
  // ops, one that runs out partway stops the process.
  EXPECT_DEATH(pairing({text_hint(0, 4, nullptr)}, {value_insert(0, 3, 0)}), "Op/hint length mismatch");
}

}  // namespace
}  // namespace kelp
