#include "kelp/internal/diff_calc/richtext_diff_calculator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelp/internal/diff_calc/diff_calculator.h"
#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/state/richtext_state.h"
#include "tests/kelp/internal/doc/text_edits.h"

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

// The change of a step, its text appended to `arena`.
Change change_of(const SharedArena& arena, const Step& s) {
  Change c;
  c.id = s.id;
  c.lamport = s.lamport;
  for (const ID& d : s.deps) c.deps.push(d);
  ContainerIdx idx = arena.register_container(kText);
  Counter ctr = s.id.counter;
  for (const TextEdit& e : s.edits) {
    switch (e.kind) {
      case TextEdit::Insert: {
        StrAllocResult r = arena.alloc_str(e.text);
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
  return c;
}

void apply(OpLog& log, const Step& s) { log.insert_new_change(change_of(log.arena, s), false); }

// The text and its styled spans, as a reader sees them, and where its
// anchors are.
struct Read {
  std::string text;
  // Per character: the character and its styles, keys sorted ("b{bold=true}").
  std::string styled;
  // Per element: "t" for a character, "<" for a Start anchor and ">" for an
  // End anchor, each anchor with its id.
  std::string anchors;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << '"' << r.text << "\" " << r.styled << " " << r.anchors;
}

Read read(RichtextContainerState& s) {
  Read r{s.get_value().as_string(), "", ""};
  s.for_each_elem([&](const RichtextElem& e) {
    if (const TextChunk* t = e.text()) {
      r.anchors += std::string(t->unicode_len(), 't');
    } else {
      const StyleAnchor& a = *e.anchor();
      r.anchors += (a.anchor_type == AnchorType::Start ? "<" : ">") + a.style->id().to_string();
    }
  });
  KelpValue spans = s.get_richtext_value();
  for (const KelpValue& span : spans.as_list()) {
    const auto& m = span.as_map();
    std::string attrs;
    if (auto a = m.find("attributes"); a != m.end()) {
      std::map<std::string, std::string> sorted;
      for (const auto& [k, v] : a->second.as_map()) sorted[std::string(k)] = v.debug_string();
      for (const auto& [k, v] : sorted) attrs += k + "=" + v + ",";
    }
    const std::string& text = m.find("insert")->second.as_string();
    for (size_t i = 0; i < text.size();) {
      size_t n = utf8_char_len(static_cast<uint8_t>(text[i]));
      r.styled += text.substr(i, n) + "{" + attrs + "}";
      i += n;
    }
  }
  return r;
}

bool has_style(const Read& r, const std::string& key) { return r.styled.find(key) != std::string::npos; }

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

// A kept tracker switches the ops it recorded back on in one batch: a new
// op replayed after them must still land where its author put it.
TEST(RichtextDiffCalculatorTest, AKeptTrackerTakesNewOpsAfterTheOnesItRecorded) {
  const std::vector<Step> steps{
      {{1, 0}, 0, {}, {ins(0, "hello")}},
      {{1, 5}, 5, {{1, 4}}, {ins(5, " world")}},
      {{1, 11}, 11, {{1, 10}}, {del(0, 1, ID{1, 0})}},
      {{2, 0}, 12, {{1, 11}}, {ins(3, "XY"), mark(1, 6, "bold"), del(8, 2, ID{1, 7})}},
  };
  OpLog log;
  SharedHistoryCache history(log);
  std::vector<std::pair<VersionVector, Frontiers>> versions{{VersionVector(), Frontiers()}};
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    apply(log, steps[i]);
    versions.emplace_back(log.dag.vv(), log.dag.frontiers());
  }
  DiffCalculator calc(true, history);
  RichtextContainerState state = empty_state(log);
  size_t at = 0;
  auto go = [&](size_t to, const std::vector<Step>& want) {
    auto out = calc.calc_diff(log, versions[at].first, versions[at].second, versions[to].first, versions[to].second);
    ASSERT_TRUE(out.ok());
    apply_entries(out->first, state);
    at = to;
    EXPECT_EQ(read(state), from_empty(want)) << "version " << to;
  };
  go(3, {steps[0], steps[1], steps[2]});
  go(1, {steps[0]});  // the tracker keeps the later ops, switched off
  apply(log, steps[3]);
  versions.emplace_back(log.dag.vv(), log.dag.frontiers());
  go(4, steps);
  go(0, {});
  go(4, steps);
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

// Where two texts part, for a failure message.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  size_t from = i < 40 ? 0 : i - 40;
  return "parting at byte " + std::to_string(i) + ": ..." + a.substr(from, 120) + "\n against ..." +
         b.substr(from, 120);
}

std::string dump(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) {
    out += "\n  " + s.id.to_string() + " L" + std::to_string(s.lamport) + " deps";
    for (const ID& d : s.deps) out += " " + d.to_string();
    for (const TextEdit& e : s.edits) {
      if (e.kind == TextEdit::Insert) out += " ins(" + std::to_string(e.pos) + ",\"" + e.text + "\")";
      if (e.kind == TextEdit::Delete) {
        out += " del(" + std::to_string(e.pos) + "," + std::to_string(e.len) + "," + e.del_start.to_string() + ")";
      }
      if (e.kind == TextEdit::Mark) {
        out +=
            " mark(" + std::to_string(e.pos) + "," + std::to_string(e.end) + "," + e.key + (e.value ? ")" : ",null)");
      }
    }
  }
  return out;
}

// Three peers, each an op log with its kept calculator and a text state,
// type, delete (text runs, and now and then whatever entities a range
// holds, anchors too), mark and unmark at random and exchange their changes in
// random ways; now and then one checks a past version out and back. In the
// end every peer, and a calculation from empty, reads the same.
class Peers {
 public:
  explicit Peers(uint64_t seed) : rng_(seed) {
    for (PeerID id = 1; id <= 3; ++id) peers_.push_back(std::make_unique<Peer>(id));
  }

  void run(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      uint64_t r = pick(10);
      Peer& a = *peers_[pick(3)];
      if (r < 6) {
        edit(a);
      } else if (r < 9) {
        send(a, *peers_[pick(3)]);
      } else {
        checkout_and_back(a);
      }
    }
    for (int round = 0; round < 2; ++round) {
      for (auto& from : peers_) {
        for (auto& to : peers_) send(*from, *to);
      }
    }
    Read want = from_empty(peers_[0]->steps);
    for (auto& p : peers_) {
      SCOPED_TRACE("peer " + std::to_string(p->id));
      Read got = read(p->state);
      EXPECT_EQ(got, want) << first_difference(got.styled, want.styled);
    }
  }

 private:
  struct Peer {
    explicit Peer(PeerID p) : id(p), history(log), calc(true, history), state(empty_state(log)) {}
    PeerID id;
    OpLog log;
    SharedHistoryCache history;
    DiffCalculator calc;
    RichtextContainerState state;
    std::vector<Step> steps;  // every change it holds, in an order that keeps causality
  };

  uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  void edit(Peer& p) {
    Step s;
    s.id = ID{p.id, p.log.dag.vv().end_of(p.id)};
    s.lamport = p.log.dag.frontiers_to_next_lamport(p.log.dag.frontiers());
    for (const ID& d : p.log.dag.frontiers()) s.deps.push_back(d);
    Counter ctr = s.id.counter;
    Lamport lamport = s.lamport;
    for (uint64_t k = 0, n = 1 + pick(2); k < n; ++k) {
      uint64_t len = p.state.loaded().len_entity();
      uint64_t r = pick(10);
      TextEdit e;
      if (r < 5 || len == 0) {
        static const char* kTexts[] = {"a", "bc", "é", "xyz", "€"};
        e = ins(pick(len + 1), kTexts[pick(5)]);
      } else if (r < 6 && len > 0) {
        // A peer's op may delete an anchor too (no text handler does). A
        // deletion names the id of its first element and covers elements of
        // consecutive ids (the calculator relies on it to bring back what a
        // deletion of content it did not replay took): one element here.
        uint64_t pos = pick(len);
        e = del(pos, 1, testing::elem_id_at(p.state, pos));
      } else if (r < 7) {
        // Text is deleted as the text handler deletes it: runs of
        // characters, the anchors between them kept.
        uint64_t chars = p.state.loaded().len_unicode();
        if (chars == 0) continue;
        uint64_t pos = pick(chars);
        std::vector<TextEntityRange> runs = p.state.loaded().get_text_entity_ranges(
            pos, 1 + pick(std::min<uint64_t>(chars - pos, 3)), TextPosKind::Unicode);
        if (runs.empty()) continue;
        const TextEntityRange& run = runs.front();
        e = del(run.entity_start, run.entity_end - run.entity_start, run.id_start);
      } else {
        uint64_t a = pick(len + 1), b = pick(len + 1);
        static const char* kKeys[] = {"bold", "link", "italic"};
        e = mark(std::min(a, b), std::max(a, b), kKeys[pick(3)], pick(3) == 0 ? std::nullopt : std::optional(true));
      }
      // Applied where it was typed, as a transaction would.
      Step one{ID{p.id, ctr}, lamport, {}, {e}};
      for (const Op& op : change_of(p.log.arena, one).ops) {
        IdFull id{p.id, lamport + static_cast<Lamport>(op.counter - ctr), op.counter};
        p.state.apply_local_op(*op.content.as_list(), id);
      }
      Counter used = e.kind == TextEdit::Insert   ? static_cast<Counter>(unicode_len_of(e.text))
                     : e.kind == TextEdit::Delete ? static_cast<Counter>(e.len)
                                                  : 2;
      ctr += used;
      lamport += static_cast<Lamport>(used);
      s.edits.push_back(e);
    }
    // The op log takes the change; the state already shows it.
    apply(p.log, s);
    p.steps.push_back(s);
    check(p, "an edit");
  }

  static bool knows(const Peer& p, const Step& s) { return p.log.dag.vv().includes_id(s.id); }

  void send(Peer& from, Peer& to) {
    if (&from == &to) return;
    VersionVector vv = to.log.dag.vv();
    Frontiers f = to.log.dag.frontiers();
    bool any = false;
    for (const Step& s : from.steps) {
      if (knows(to, s)) continue;
      apply(to.log, s);
      to.steps.push_back(s);
      any = true;
    }
    if (!any) return;
    auto out = to.calc.calc_diff(to.log, vv, f, to.log.dag.vv(), to.log.dag.frontiers());
    ASSERT_TRUE(out.ok());
    apply_entries(out->first, to.state);
    check(to, "a send");
  }

  // The peer reads what a calculation from empty gives for what it holds.
  static void check(Peer& p, const char* after) {
    Read got = read(p.state);
    Read want = from_empty(p.steps);
    EXPECT_EQ(got, want) << first_difference(got.styled, want.styled) << "\nafter " << after << ", " << p.steps.size()
                         << " steps:" << dump(p.steps);
  }

  void checkout_and_back(Peer& p) {
    if (p.steps.empty()) return;
    // A version made of a causal prefix of what it holds.
    std::vector<Step> prefix(p.steps.begin(), p.steps.begin() + static_cast<std::ptrdiff_t>(pick(p.steps.size())));
    VersionVector vv;
    for (const Step& s : prefix) {
      Counter n = 0;
      for (const TextEdit& e : s.edits) {
        n += e.kind == TextEdit::Insert   ? static_cast<Counter>(unicode_len_of(e.text))
             : e.kind == TextEdit::Delete ? static_cast<Counter>(e.len)
                                          : 2;
      }
      vv.insert_max(s.id.peer, s.id.counter + n);
    }
    std::optional<Frontiers> f = p.log.dag.vv_to_frontiers(vv);
    const VersionVector latest = p.log.dag.vv();
    const Frontiers latest_f = p.log.dag.frontiers();
    auto there = p.calc.calc_diff(p.log, latest, latest_f, vv, *f);
    ASSERT_TRUE(there.ok());
    apply_entries(there->first, p.state);
    EXPECT_EQ(read(p.state), from_empty(prefix))
        << "checked out to the first " << prefix.size() << " of" << dump(p.steps);
    auto back = p.calc.calc_diff(p.log, vv, *f, latest, latest_f);
    ASSERT_TRUE(back.ok());
    apply_entries(back->first, p.state);
  }

  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST(RichtextDiffCalculatorTest, RandomPeersConverge) {
  for (uint64_t seed = 1; seed <= 5 && !HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Peers(seed).run(60);
  }
}

}  // namespace richtext_calc_test
}  // namespace kelp
