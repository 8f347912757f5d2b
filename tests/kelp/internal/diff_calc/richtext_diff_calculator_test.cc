#include "kelp/internal/diff_calc/richtext_diff_calculator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kelp/internal/diff_calc/diff_calculator.h"
#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/state/richtext_state.h"

namespace kelp {
// Named: the unity build joins this file with the other calculator tests.
namespace richtext_calc_test {

// One text op as its author saw the text: positions are entity indexes of
// the op's own version (characters and style anchors count one each).
struct TextEdit {
  enum Kind { Insert, Delete, Mark } kind = Insert;
  uint64_t pos = 0;
  std::string text;           // Insert
  uint64_t len = 0;           // Delete
  ID del_start;               // Delete: id of the first deleted character
  uint64_t end = 0;           // Mark: [pos, end)
  std::string key;            // Mark
  std::optional<bool> value;  // Mark: none unmarks (null)
};

TextEdit ins(uint64_t pos, std::string text) {
  TextEdit e;
  e.pos = pos;
  e.text = std::move(text);
  return e;
}
TextEdit del(uint64_t pos, uint64_t len, ID first) {
  TextEdit e;
  e.kind = TextEdit::Delete;
  e.pos = pos;
  e.len = len;
  e.del_start = first;
  return e;
}
TextEdit mark(uint64_t start, uint64_t end, std::string key, std::optional<bool> value = true) {
  TextEdit e;
  e.kind = TextEdit::Mark;
  e.pos = start;
  e.end = end;
  e.key = std::move(key);
  e.value = value;
  return e;
}

// A change of the text "t": its first id, Lamport time, dependencies and
// edits (a mark takes two counters: its Start and End ops).
struct Step {
  ID id;
  Lamport lamport = 0;
  std::vector<ID> deps;
  std::vector<TextEdit> edits;
};

const ContainerID kText = ContainerID::new_root("t", ContainerType::Text);

void apply(OpLog& log, const Step& s) {
  Change c;
  c.id = s.id;
  c.lamport = s.lamport;
  for (const ID& d : s.deps) c.deps.push(d);
  ContainerIdx idx = log.arena.register_container(kText);
  Counter ctr = s.id.counter;
  for (const TextEdit& e : s.edits) {
    switch (e.kind) {
      case TextEdit::Insert: {
        StrAllocResult r = log.arena.alloc_str(e.text);
        StoredListOp::InsertText t;
        t.slice = r.slice;
        t.unicode_start = static_cast<uint32_t>(r.unicode_start);
        t.unicode_len = static_cast<uint32_t>(r.unicode_end - r.unicode_start);
        t.pos = static_cast<uint32_t>(e.pos);
        c.push_op(Op(ctr, idx, StoredListOp(std::move(t))));
        ctr += static_cast<Counter>(r.unicode_end - r.unicode_start);
        break;
      }
      case TextEdit::Delete:
        c.push_op(
            Op(ctr, idx, StoredListOp::new_del(e.del_start, static_cast<int64_t>(e.pos), static_cast<int64_t>(e.len))));
        ctr += static_cast<Counter>(e.len);
        break;
      case TextEdit::Mark: {
        StoredListOp::StyleStart st;
        st.start = static_cast<uint32_t>(e.pos);
        st.end = static_cast<uint32_t>(e.end);
        st.key = InternalString(e.key);
        st.value = e.value ? KelpValue::from_bool(*e.value) : KelpValue::null();
        st.info = StyleConfigMap::with_default_styles().get_expand_for_key(st.key, !e.value)->data;
        c.push_op(Op(ctr++, idx, StoredListOp(std::move(st))));
        c.push_op(Op(ctr++, idx, StoredListOp(StoredListOp::StyleEnd{})));
        break;
      }
    }
  }
  log.insert_new_change(std::move(c), false);
}

// The text and its styled spans, as a reader sees them.
struct Read {
  std::string text;
  KelpValue spans;  // a list of {"insert", "attributes"} maps
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << '"' << r.text << "\" " << r.spans.debug_string();
}

Read read(RichtextContainerState& s) { return {s.get_value().as_string(), s.get_richtext_value()}; }

bool has_style(const Read& r, const std::string& key) { return r.spans.debug_string().find(key) != std::string::npos; }

// Applies the text's entries of a calculation to `state`.
void apply_entries(std::vector<ContainerDiffEntry>& entries, RichtextContainerState& state) {
  for (ContainerDiffEntry& e : entries) {
    StateDiff* d = std::get_if<StateDiff>(&e.diff);
    ASSERT_NE(d, nullptr);
    state.apply_diff(std::get<RichtextRawDiff>(*d).delta);
  }
}

RichtextContainerState empty_state(OpLog& log) {
  return RichtextContainerState(log.arena.register_container(kText), std::make_shared<SharedStyleConfig>());
}

// Every step, then the text from empty by a fresh calculator.
Read from_empty(const std::vector<Step>& steps) {
  OpLog log;
  SharedHistoryCache history(log);
  for (const Step& s : steps) apply(log, s);
  RichtextContainerState state = empty_state(log);
  DiffCalculator calc(false, history);
  auto out = calc.calc_diff(log, VersionVector(), Frontiers(), log.dag.vv(), log.dag.frontiers());
  EXPECT_TRUE(out.ok());
  apply_entries(out->first, state);
  return read(state);
}

// The steps one by one, as imports: the state moves by each calculation of
// one kept calculator (trackers reused where they can be).
Read step_by_step(const std::vector<Step>& steps) {
  OpLog log;
  SharedHistoryCache history(log);
  RichtextContainerState state = empty_state(log);
  DiffCalculator calc(true, history);
  for (const Step& s : steps) {
    VersionVector vv = log.dag.vv();
    Frontiers f = log.dag.frontiers();
    apply(log, s);
    auto out = calc.calc_diff(log, vv, f, log.dag.vv(), log.dag.frontiers());
    EXPECT_TRUE(out.ok());
    apply_entries(out->first, state);
  }
  return read(state);
}

// The base steps in order, then every order of the concurrent ones: one
// result, from empty and step by step alike.
Read converged(const std::vector<Step>& base, std::vector<Step> concurrent) {
  std::sort(concurrent.begin(), concurrent.end(), [](const Step& a, const Step& b) { return a.id < b.id; });
  std::optional<Read> first;
  do {
    std::vector<Step> all = base;
    all.insert(all.end(), concurrent.begin(), concurrent.end());
    Read a = from_empty(all);
    Read b = step_by_step(all);
    EXPECT_EQ(a, b);
    if (!first) first = a;
    EXPECT_EQ(a, *first);
  } while (std::next_permutation(concurrent.begin(), concurrent.end(),
                                 [](const Step& a, const Step& b) { return a.id < b.id; }));
  return *first;
}

TEST(RichtextDiffCalculatorTest, ConcurrentEditsConverge) {
  struct Case {
    const char* name;
    std::vector<Step> base;
    std::vector<Step> concurrent;
    std::string want;  // the text every order gives
  };
  const Step ab{{1, 0}, 0, {}, {ins(0, "ab")}};
  const Case cases[] = {
      {"three inserts at one place",
       {ab},
       {{{2, 0}, 2, {{1, 1}}, {ins(1, "X")}},
        {{3, 0}, 2, {{1, 1}}, {ins(1, "Y")}},
        {{4, 0}, 2, {{1, 1}}, {ins(1, "Z")}}},
       ""},
      {"runs of typing never interleave",
       {},
       {{{2, 0}, 0, {}, {ins(0, "a"), ins(1, "b"), ins(2, "c")}},
        {{3, 0}, 0, {}, {ins(0, "x"), ins(1, "y"), ins(2, "z")}}},
       ""},
      {"insert into a range another peer deletes",
       {{{1, 0}, 0, {}, {ins(0, "abcd")}}},
       {{{2, 0}, 4, {{1, 3}}, {del(1, 2, ID{1, 1})}}, {{3, 0}, 4, {{1, 3}}, {ins(2, "X")}}},
       "aXd"},
      {"both delete one character",
       {{{1, 0}, 0, {}, {ins(0, "abc")}}},
       {{{2, 0}, 3, {{1, 2}}, {del(1, 1, ID{1, 1})}}, {{3, 0}, 3, {{1, 2}}, {del(1, 1, ID{1, 1})}}},
       "ac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = converged(c.base, c.concurrent);
    if (!c.want.empty()) EXPECT_EQ(r.text, c.want);
    if (std::string(c.name) == "three inserts at one place") {
      // Each insert once, between the a and the b.
      std::string mid = r.text.substr(1, 3);
      std::sort(mid.begin(), mid.end());
      EXPECT_EQ(r.text.front(), 'a');
      EXPECT_EQ(r.text.back(), 'b');
      EXPECT_EQ(mid, "XYZ");
    }
    if (std::string(c.name) == "runs of typing never interleave") {
      EXPECT_TRUE(r.text == "abcxyz" || r.text == "xyzabc") << r.text;
    }
  }
}

TEST(RichtextDiffCalculatorTest, ConcurrentMarksConverge) {
  // "abcdef"; then bold, unbold and italic over overlapping ranges.
  const std::vector<Step> base{{{1, 0}, 0, {}, {ins(0, "abcdef")}}};
  const ID head{1, 5};
  struct Case {
    const char* name;
    std::vector<Step> concurrent;
  };
  const Case cases[] = {
      {"mark and unmark overlap",
       {{{2, 0}, 6, {head}, {mark(1, 4, "bold")}}, {{3, 0}, 6, {head}, {mark(2, 6, "bold", std::nullopt)}}}},
      {"two keys and an unmark",
       {{{2, 0}, 6, {head}, {mark(1, 4, "bold")}},
        {{3, 0}, 6, {head}, {mark(2, 6, "bold", std::nullopt)}},
        {{4, 0}, 6, {head}, {mark(0, 3, "italic")}}}},
      {"a mark and typing inside it", {{{2, 0}, 6, {head}, {mark(1, 4, "bold")}}, {{3, 0}, 6, {head}, {ins(2, "XY")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = converged(base, c.concurrent);
    EXPECT_TRUE(has_style(r, "bold")) << r;
  }
}

TEST(RichtextDiffCalculatorTest, OneWriterGivesWhatItsEditsGave) {
  // One peer's edits in order: the calculated text equals the text the
  // edits made where they were typed.
  const std::vector<Step> steps{
      {{1, 0}, 0, {}, {ins(0, "hello world")}},
      {{1, 11}, 11, {{1, 10}}, {mark(0, 5, "bold")}},
      {{1, 13}, 13, {{1, 12}}, {ins(7, "XY"), ins(3, "!")}},
      {{1, 16}, 16, {{1, 15}}, {del(2, 4, ID{1, 2}), mark(5, 12, "link"), mark(1, 3, "bold", std::nullopt)}},
      {{1, 24}, 24, {{1, 23}}, {ins(0, "é"), del(10, 1, ID{1, 7})}},
  };
  OpLog log;
  RichtextContainerState typed = empty_state(log);
  std::vector<Step> prefix;
  for (const Step& s : steps) {
    apply(log, s);
    auto found = log.get_change_at(s.id);
    ASSERT_TRUE(found.ok() && found->has_value());
    const Change& change = (*found)->change();
    for (const Op& op : change.ops) {
      // The store joins a peer's consecutive changes: this step's ops only.
      if (op.counter < s.id.counter) continue;
      IdFull id{change.id.peer, change.lamport + static_cast<Lamport>(op.counter - change.id.counter), op.counter};
      typed.apply_local_op(*op.content.as_list(), id);
    }
    prefix.push_back(s);
    SCOPED_TRACE("after the change at " + std::to_string(s.id.counter));
    EXPECT_EQ(from_empty(prefix), read(typed));
    EXPECT_EQ(step_by_step(prefix), read(typed));
  }
}

TEST(RichtextDiffCalculatorTest, CheckoutGivesEachVersionsTextAndStyles) {
  // A history of typing, a mark, a deletion and a concurrent insert.
  const std::vector<Step> steps{
      {{1, 0}, 0, {}, {ins(0, "hello")}},
      {{1, 5}, 5, {{1, 4}}, {mark(0, 2, "bold")}},
      {{2, 0}, 5, {{1, 4}}, {ins(5, " world")}},
      {{1, 7}, 11, {{1, 6}, {2, 5}}, {del(2, 2, ID{1, 1})}},
      {{2, 6}, 13, {{1, 8}}, {mark(1, 4, "bold", std::nullopt), ins(3, "!")}},
  };
  OpLog log;
  SharedHistoryCache history(log);
  std::vector<std::pair<VersionVector, Frontiers>> versions{{VersionVector(), Frontiers()}};
  std::vector<Read> want{from_empty({})};
  std::vector<Step> prefix;
  for (const Step& s : steps) {
    apply(log, s);
    prefix.push_back(s);
    versions.emplace_back(log.dag.vv(), log.dag.frontiers());
    want.push_back(from_empty(prefix));
  }
  // The document's calculator, kept across checkouts, visits every version
  // from every other; the state follows.
  DiffCalculator calc(true, history);
  RichtextContainerState state = empty_state(log);
  size_t at = 0;
  auto go = [&](size_t to) {
    auto out = calc.calc_diff(log, versions[at].first, versions[at].second, versions[to].first, versions[to].second);
    ASSERT_TRUE(out.ok());
    apply_entries(out->first, state);
    at = to;
    EXPECT_EQ(read(state), want[to]) << "version " << to;
  };
  for (size_t from = 0; from < versions.size(); ++from) {
    for (size_t to = 0; to < versions.size(); ++to) {
      if (to == from) continue;
      go(from);
      go(to);
    }
  }
}

TEST(RichtextDiffCalculatorTest, EndAnchorWithoutItsStartStylesNothing) {
  // An End op whose Start op is not in the op log: the text stays plain.
  OpLog log;
  SharedHistoryCache history(log);
  apply(log, {{1, 0}, 0, {}, {ins(0, "abc")}});
  Change c;
  c.id = ID{1, 3};
  c.lamport = 3;
  c.deps.push(ID{1, 2});
  c.push_op(Op(3, log.arena.register_container(kText), StoredListOp(StoredListOp::StyleEnd{})));
  log.insert_new_change(std::move(c), false);
  for (bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "kept" : "once");
    DiffCalculator calc(persist, history);
    RichtextContainerState state = empty_state(log);
    auto out = calc.calc_diff(log, VersionVector(), Frontiers(), log.dag.vv(), log.dag.frontiers());
    ASSERT_TRUE(out.ok());
    apply_entries(out->first, state);
    EXPECT_EQ(read(state).text, "abc");
    EXPECT_FALSE(has_style(read(state), "bold"));
  }
}

TEST(RichtextDiffCalculatorTest, LinearFormAppliesOpsInOrder) {
  // Three characters at position 7 of an empty delta: a retain of 7 first.
  OpLog log;
  SharedHistoryCache history(log);
  apply(log, {{1, 0}, 0, {}, {ins(7, "abc")}});
  RichtextDiffCalculator calc(log.arena.register_container(kText));
  calc.begin_span(VersionVector(), DiffMode::Linear);
  auto found = log.get_change_at(ID{1, 0});
  ASSERT_TRUE(found.ok() && found->has_value());
  calc.feed_op(log, (*found)->change().ops[0], IdFull{1, 0, 0}, nullptr);
  auto out = calc.calculate_diff(history, log, VersionVector(), log.dag.vv());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->second, DiffMode::Linear);
  auto items = out->first.items();
  ASSERT_EQ(items.size(), 2u);
  ASSERT_NE(items[0].as_retain(), nullptr);
  EXPECT_EQ(items[0].as_retain()->len, 7u);
  ASSERT_NE(items[1].as_replace(), nullptr);
  EXPECT_EQ(items[1].as_replace()->value.text()->as_str(), "abc");
  calc.end_span();
  EXPECT_TRUE(calc.is_linear());
}

}  // namespace richtext_calc_test
}  // namespace kelp
