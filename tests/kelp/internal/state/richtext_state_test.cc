/*
 * Checks RichtextContainerState through local ops, snapshot bytes and diffs. Content is a row of
 * elements, either text chunks or style anchors, and a style covers the text between its Start and
 * End; an anchor takes one entity index but no text index. Editor makes states by local ops,
 * encode and decode pass them through the snapshot form, and rows_of prints the elements so that
 * order and ids can be compared. A decoded state stays lazy until something needs the loaded form.
 * The last tests replay emitted events on a plain per-character model and compare it with the
 * state.
 */
#include "kelp/internal/state/richtext_state.h"

#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "kelp/columnar/rle.h"
#include "kelp/common/compact.h"
#include "tests/kelp/internal/state/test_util.h"

namespace kelp {
namespace {

using test::bytes;

// Each call makes a config of its own, so a decoded or forked state does not share one with its
// source.
StyleConfigRef config() { return std::make_shared<SharedStyleConfig>(); }

// Local ops of one peer on a text state, ids taken in order.
struct Editor {
  AppendOnlyBytes buf;
  RichtextContainerState s{ContainerIdx{}, config()};
  PeerID peer = 1;
  // Used as the lamport too, which is why the two numbers of an id are equal in the rows of an
  // Editor.
  Counter counter = 0;

  // Reserves n ids in a row and returns the first. An insert takes one per character, each anchor
  // takes one: after "ab" a mark has its Start at 2 and its End at 3.
  IdFull take(uint64_t n) {
    IdFull id{peer, static_cast<Lamport>(counter), counter};
    counter += static_cast<Counter>(n);
    return id;
  }
  void insert(uint32_t pos, const std::string& text) {
    // Characters and not bytes: a two-byte letter still takes one id and one position.
    auto n = static_cast<uint32_t>(unicode_len_of(text));
    s.apply_local_op(StoredListOp::InsertText{buf.push_slice(text), 0, n, pos}, take(n));
  }
  // Two ops that belong together. StyleEnd names neither range nor key, so it has to follow its
  // StyleStart directly, with no other op in between.
  void mark(uint32_t start, uint32_t end, const std::string& key, KelpValue v, uint8_t info) {
    s.apply_local_op(StoredListOp::StyleStart{start, end, InternalString(key), std::move(v), info}, take(1));
    s.apply_local_op(StoredListOp::StyleEnd{}, take(1));
  }
  // A negative length deletes backwards from pos, pos included. The op uses one id however much it
  // deletes.
  void del(int64_t pos, int64_t signed_len) {
    s.apply_local_op(StoredListOp::new_del(ID{peer, 0}, pos, signed_len), take(1));
  }
};

std::vector<uint8_t> encode(RichtextContainerState& s) {
  std::vector<uint8_t> out;
  s.encode_snapshot(out);
  return out;
}

// Works in two steps: read_text_value reads the text, and the pair it returns feeds
// decode_snapshot. A failure of either step comes back as the result, so a caller need not know
// which one refused.
Result<RichtextContainerState> decode(std::span<const uint8_t> body) {
  auto v = RichtextContainerState::read_text_value(body);
  if (!v.ok()) return std::move(v).error();
  return RichtextContainerState::decode_snapshot(ContainerIdx{}, v->first, v->second, config());
}

// Rows as "text:n@peer.counter" and anchors "<key" / "key>".
std::string rows_of(const RichtextContainerState& s) {
  std::string out;
  s.for_each_elem([&](const RichtextElem& e) {
    if (!out.empty()) out += " ";
    if (const TextChunk* t = e.text()) {
      out += std::string(t->as_str()) + "@" + std::to_string(t->id().peer) + "." + std::to_string(t->id().counter) +
             "/" + std::to_string(t->id().lamport);
    } else {
      const StyleAnchor* a = e.anchor();
      std::string k = a->style->key.to_string();
      out += a->anchor_type == AnchorType::Start ? "<" + k : k + ">";
    }
  });
  return out;
}

TEST(RichtextContainerStateTest, GoldenBytesOfAbWithBoldOnB) {
  Editor e;
  e.insert(0, "ab");
  e.mark(1, 2, "bold", KelpValue::from_bool(true), 0x84);
  EXPECT_EQ(rows_of(e.s), "a@1.0/0 <bold b@1.1/1 bold>");
  // The rows are a, Start, b, End with counters 0, 2, 1, 3: the mark came after the text, so the
  // anchor before b has the greater counter. In run_len a text row gives its characters, a Start 0
  // and an End -1.
  std::vector<uint8_t> want = bytes({
      0x02, 'a',  'b',                              // text
      0x01, 0x01, 0,    0,    0,    0,    0, 0, 0,  // peers: 1
      0x03, 0x04,                                   // three fields, four span columns
      0x02, 0x08, 0x00,                             // peer_index: run of 4 zeros
      0x05, 0x07, 0x00, 0x04, 0x01, 0x04,           // counter 0 2 1 3 as deltas 0 +2 -1 +2
      0x02, 0x08, 0x00,                             // lamport - counter: 0 0 0 0
      0x05, 0x07, 0x02, 0x01, 0x02, 0x03,           // run_len 1 0 1 -1 as deltas +1 -1 +1 -2
      0x01, 0x04, 'b',  'o',  'l',  'd',            // keys
      0x01, 0x03, 0x00, 0x01, 0x01, 0x84,           // one mark: bold, true, expand after
  });
  EXPECT_EQ(encode(e.s), want);
  // Decodes the literal bytes and not the encoder's output, so reader and writer are each held to
  // the format by themselves.
  auto back = decode(want);
  ASSERT_TRUE(back.ok()) << back.error().debug_string();
  EXPECT_FALSE(back->is_loaded());
  EXPECT_EQ(back->edit_count(), 1u);
  EXPECT_EQ(rows_of(*back), "a@1.0/0 <bold b@1.1/1 bold>");
  KelpValue v = back->get_richtext_value();
  // Two segments, the plain "a" and the bold "b".
  ASSERT_EQ(v.as_list().size(), 2u);
  EXPECT_EQ(v.as_list()[1].as_map().at("attributes").as_map().at("bold"), KelpValue::from_bool(true));
}

TEST(RichtextContainerStateTest, EmptyAndPlainBodies) {
  RichtextContainerState empty(ContainerIdx{}, config());
  EXPECT_TRUE(empty.is_state_empty());
  EXPECT_EQ(empty.get_value(), KelpValue::from_text(""));
  // In the order of the bytes above: no text, no peers, the row block header, four columns of
  // length zero, no keys, no marks. The header is needed even without rows; a body that stops
  // before it is refused.
  EXPECT_EQ(encode(empty), bytes({0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  Editor e;
  e.insert(0, "h\xC3\xA9");
  std::vector<uint8_t> body = encode(e.s);
  EXPECT_EQ(body[0], 3);  // bytes, while the one row counts two characters
  auto back = decode(body);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(rows_of(*back), "h\xC3\xA9@1.0/0");
}

TEST(RichtextContainerStateTest, RoundTripKeepsTextStylesAndIds) {
  Editor e;
  e.insert(0, "hello world");
  e.mark(0, 5, "bold", KelpValue::from_bool(true), 0x84);
  e.insert(6, "big ");
  e.mark(3, 9, "link", KelpValue::from_text("https://x"), 0x80);
  e.del(1, 2);
  e.del(9, -3);
  // Taken before encoding, as the reference for the decoded state. The edits above overlap, so
  // that text chunks are split and styles cross.
  std::string rows = rows_of(e.s);
  KelpValue value = e.s.get_richtext_value();
  auto back = decode(encode(e.s));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->is_loaded());
  EXPECT_EQ(rows_of(*back), rows);
  EXPECT_EQ(back->get_value(), e.s.get_value());
  EXPECT_EQ(back->get_richtext_value(), value);
  // Reading the value is what loaded it; right after decoding it was still lazy.
  EXPECT_TRUE(back->is_loaded());
  // Ids survive: the character at each position has the same id.
  for (uint64_t i = 0; i < e.s.loaded().len_unicode(); ++i) {
    EXPECT_EQ(back->loaded().char_id_at(i, TextPosKind::Unicode), e.s.loaded().char_id_at(i, TextPosKind::Unicode));
  }
}

TEST(RichtextContainerStateTest, LocalOps) {
  Editor e;
  e.insert(0, "0123456789ab");
  e.del(10, -3);  // a backward delete ending at 10 removes 8, 9 and 10
  // Position 10 holds "a", so 8, 9 and a are gone and b stays.
  EXPECT_EQ(e.s.get_value(), KelpValue::from_text("01234567b"));
  e.del(0, 2);
  EXPECT_EQ(e.s.get_value(), KelpValue::from_text("234567b"));
  // One insert and two deletes: an op counts once, however many characters it covers.
  EXPECT_EQ(e.s.edit_count(), 3u);
}

TEST(RichtextContainerStateTest, LazyUntilUsedAndForks) {
  Editor e;
  e.insert(0, "abcde");
  e.mark(1, 3, "bold", KelpValue::from_bool(true), 0x84);
  auto back = decode(encode(e.s));
  ASSERT_TRUE(back.ok());
  // Walking by id leaves it lazy; entity and text index differ by the anchor.
  EXPECT_EQ(back->get_entity_index_of_id(ID{1, 2}), 3u);
  EXPECT_EQ(back->get_text_index_of_id(ID{1, 2}), 2u);
  // An id of a peer the text does not have gives no index.
  EXPECT_EQ(back->get_entity_index_of_id(ID{7, 2}), std::nullopt);
  EXPECT_EQ(back->fmt_stats(), "");
  EXPECT_FALSE(back->is_state_empty());
  EXPECT_FALSE(back->is_loaded());
  RichtextContainerState fork = back->fork(config());
  // Forking a lazy state neither loads it nor needs it loaded.
  EXPECT_FALSE(fork.is_loaded());
  EXPECT_EQ(fork.edit_count(), 0u);
  EXPECT_EQ(fork.get_value(), KelpValue::from_text("abcde"));
  EXPECT_FALSE(back->is_loaded());
  // get_value loaded the fork alone; the source is still lazy, so the two do not share the loaded
  // form.
  EXPECT_TRUE(fork.is_loaded());
}

TEST(RichtextContainerStateTest, AppliesDiffsInEntityIndexes) {
  Editor e;
  e.insert(0, "abc");
  AppendOnlyBytes buf;
  // Both anchors hold this same op, and that is what ties an End to its Start.
  auto op = std::make_shared<const StyleOp>(StyleOp{9, 2, 4, "bold", KelpValue::from_bool(true), {0x84}});
  // Insert "XY" with a bold start before it and its end after it at 1;
  // delete the "c".
  RichtextRaw diff;
  // Lengths count entities of the state before the diff: pass a, put in the Start, XY and the End,
  // pass b, delete c.
  diff.push_retain(1, {});
  diff.push_insert(RichtextElem(StyleAnchor{op, AnchorType::Start}), {});
  diff.push_insert(RichtextElem(TextChunk::new_chunk(buf.push_slice("XY"), IdFull{2, 7, 2})), {});
  diff.push_insert(RichtextElem(StyleAnchor{op, AnchorType::End}), {});
  diff.push_retain(1, {});
  diff.push_delete(1);
  e.s.apply_diff(diff);
  EXPECT_EQ(rows_of(e.s), "a@1.0/0 <bold XY@2.2/7 bold> b@1.1/1");
  EXPECT_EQ(e.s.get_value(), KelpValue::from_text("aXYb"));
  KelpValue v = e.s.get_richtext_value();
  ASSERT_EQ(v.as_list().size(), 3u);
  EXPECT_EQ(v.as_list()[1].as_map().at("insert").as_string(), "XY");
  // An End anchor whose Start came with an earlier diff finds it; one whose
  // Start is nowhere keeps its place as a lone anchor that styles nothing.
  RichtextRaw close;
  auto late = std::make_shared<const StyleOp>(StyleOp{20, 3, 1, "italic", KelpValue::from_bool(true), {0x84}});
  // With no retain in front it goes in at entity index 0 and shifts the rest by one.
  close.push_insert(RichtextElem(StyleAnchor{late, AnchorType::Start}), {});
  e.s.apply_diff(close);
  RichtextRaw end;
  // Passes the italic Start, a and the bold Start, so that italic closes before XY.
  end.push_retain(3, {});
  end.push_insert(RichtextElem(StyleAnchor{late, AnchorType::End}), {});
  auto orphan = std::make_shared<const StyleOp>(StyleOp{21, 3, 5, "code", KelpValue::from_bool(true), {0x80}});
  end.push_insert(RichtextElem(StyleAnchor{orphan, AnchorType::End}), {});
  e.s.apply_diff(end);
  // The lone End is kept in its place but prints as "<" without a key, the form rows_of gives to a
  // Start.
  EXPECT_EQ(rows_of(e.s), "<italic a@1.0/0 <bold italic> < XY@2.2/7 bold> b@1.1/1");
  KelpValue w = e.s.get_richtext_value();
  // Still three segments: a in italic, XY in bold, and b. Neither the closed italic nor the lone
  // anchor adds or splits one.
  ASSERT_EQ(w.as_list().size(), 3u);
  EXPECT_EQ(w.as_list()[0].as_map().at("attributes").as_map().count("italic"), 1u);
  EXPECT_EQ(w.as_list()[1].as_map().at("attributes").as_map().count("code"), 0u);
}

TEST(RichtextContainerStateTest, InconsistentBodiesAreRefused) {
  Editor e;
  e.insert(0, "ab");
  e.mark(1, 2, "bold", KelpValue::from_bool(true), 0x84);
  const std::vector<uint8_t> good = encode(e.s);
  // One column as it stands in a body: the encoded values with their byte length in front.
  auto column = [](std::vector<int32_t> vs) {
    DeltaRleEncoder<int32_t> enc;
    for (int32_t v : vs) enc.append(v);
    ColumnWriter w = enc.finish();
    std::vector<uint8_t> out;
    write_uleb128(out, w.size());
    out.insert(out.end(), w.begin(), w.end());
    return out;
  };
  // Like `column`, for the peer indexes, which are encoded as unsigned 64-bit values.
  auto peer_column = [](std::vector<uint64_t> vs) {
    DeltaRleEncoder<uint64_t> enc;
    for (uint64_t v : vs) enc.append(v);
    ColumnWriter w = enc.finish();
    std::vector<uint8_t> out;
    write_uleb128(out, w.size());
    out.insert(out.end(), w.begin(), w.end());
    return out;
  };
  // A body of "ab" over one peer with the given rows, keys and marks.
  auto body = [&](std::vector<uint64_t> peers, std::vector<int32_t> counters, std::vector<int32_t> lens,
                  std::vector<uint8_t> tail) {
    // The front part is always right, so a refusal comes from the rows or the tail that a case
    // supplies.
    std::vector<uint8_t> out = bytes({0x02, 'a', 'b', 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x04});
    auto append = [&](const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
    append(peer_column(peers));
    append(column(counters));
    // Lamport minus counter, zero for each row and as long as the counters, so that this column
    // adds no fault of its own.
    append(column(std::vector<int32_t>(counters.size(), 0)));
    append(column(lens));
    append(tail);
    return out;
  };
  const std::vector<uint8_t> no_keys = bytes({0x00, 0x00});
  // One key, k, and one mark that uses it; it needs exactly one Start among the rows.
  const std::vector<uint8_t> one_mark = bytes({0x01, 0x01, 'k', 0x01, 0x03, 0x00, 0x01, 0x01, 0x84});
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  };
  // For the cases made by `body`, lengths {1, 0, 1} read as a, a Start, b, and -1 stands for an
  // End. The positive lengths must add up to the two characters of "ab", each Start needs a mark,
  // an End needs an earlier Start, and no other negative length is allowed.
  std::vector<Case> cases = {
      {"cut text", bytes({0x05, 'a'})},
      {"text not UTF-8", bytes({0x01, 0xC3})},
      {"cut peer table", bytes({0x00, 0x02, 1, 0, 0})},
      {"no row block", bytes({0x00, 0x00})},
      {"peer index out of range", body({1}, {0}, {2}, no_keys)},
      {"rows longer than the text", body({0}, {0}, {3}, no_keys)},
      {"rows shorter than the text", body({0}, {0}, {1}, no_keys)},
      {"start without a mark", body({0, 0, 0}, {0, 5, 1}, {1, 0, 1}, no_keys)},
      {"end without a start", body({0, 0, 0}, {0, 6, 1}, {1, -1, 1}, no_keys)},
      {"key index out of range",
       body({0, 0, 0}, {0, 5, 1}, {1, 0, 1}, bytes({0x00, 0x01, 0x03, 0x00, 0x01, 0x01, 0x84}))},
      {"mark without a start", body({0}, {0}, {2}, one_mark)},
      {"negative run length", body({0, 0}, {0, 2}, {2, -2}, no_keys)},
      {"columns of different lengths",
       [&] {
         std::vector<uint8_t> out = bytes({0x02, 'a', 'b', 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x04});
         // The peer column has two rows and the other three have one.
         for (const auto& c : {peer_column({0, 0}), column({0}), column({0}), column({2})}) {
           out.insert(out.end(), c.begin(), c.end());
         }
         // The counts of keys and marks, both zero, so that the body is complete apart from its
         // columns.
         out.push_back(0);
         out.push_back(0);
         return out;
       }()},
      {"bytes after the marks",
       [&] {
         std::vector<uint8_t> out = good;
         out.push_back(0);
         return out;
       }()},
  };
  // Every cut of a good body is refused too.
  for (size_t n = 0; n < good.size(); ++n) {
    cases.push_back(Case{"cut", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(n))});
  }
  // The good body itself decodes with a start whose end is missing only
  // when that is all that is wrong: a Start anchor left open styles nothing.
  auto open = decode(body({0, 0, 0}, {0, 5, 1}, {1, 0, 1}, one_mark));
  ASSERT_TRUE(open.ok()) << open.error().debug_string();
  EXPECT_EQ(rows_of(*open), "a@1.0/0 <k b@1.1/1");
  // One segment and not two: without an End the style reaches no text, so a and b read as one
  // plain run.
  EXPECT_EQ(open->get_richtext_value().as_list().size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.body);
    // Failing is not enough: the error must also be of the decode kind, for the cuts as well as
    // for the named cases.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError);
  }
}

// A plain model of styled text: one entry per character with the styles in
// force on it.
using Styled = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

Styled styled_of(RichtextContainerState& s) {
  Styled out;
  RichtextState& r = s.loaded();
  ChunkStyleIter it = r.iter_chunks();
  r.for_each_elem([&](const RichtextElem& e) {
    // Anchors pass through the iterator as well, in order, since they are what switches styles on
    // and off; they yield no span and so add no character.
    std::optional<RichtextSpan> span = it.next_styled_span(e);
    if (!span) return;
    std::map<std::string, std::string> attrs;
    for (const auto& [k, m] : span->attributes.map) {
      // A null value means that the style is off, and the model holds no entry for it either.
      if (!m.value.is_null()) attrs[k.to_string()] = m.value.debug_string();
    }
    std::string_view text = span->text.as_str();
    // Split into characters, so that two states compare equal however their text is cut into
    // chunks.
    for (size_t b = 0; b < text.size();) {
      size_t n = utf8_char_len(static_cast<uint8_t>(text[b]));
      out.emplace_back(std::string(text.substr(b, n)), attrs);
      b += n;
    }
  });
  return out;
}

// Applies an event delta to the model: retains restyle (null removes),
// inserts add characters with their non-null styles, deletes remove.
void apply_event(Styled& m, const TextDeltaRope& d) {
  // Index into the model as changed so far: retains and inserts move it on, a delete leaves it
  // where the next character now stands.
  size_t at = 0;
  for (const TextDeltaRope::Item& item : d.items()) {
    auto set = [](std::map<std::string, std::string>& to, const TextMeta& a) {
      for (const auto& [k, v] : a.map) {
        if (v.is_null()) {
          to.erase(k);
        } else {
          to[k] = v.debug_string();
        }
      }
    };
    if (const auto* r = item.as_retain()) {
      // Uses at(), so a retain that runs past the end throws instead of passing unseen.
      for (size_t i = 0; i < r->len; ++i) set(m.at(at + i).second, r->attr);
      at += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    m.erase(m.begin() + static_cast<ptrdiff_t>(at), m.begin() + static_cast<ptrdiff_t>(at + rep.delete_));
    std::string_view text = rep.value.bytes();
    for (size_t b = 0; b < text.size();) {
      size_t n = utf8_char_len(static_cast<uint8_t>(text[b]));
      // New characters start with no styles and take none from their neighbours, so the event must
      // carry all the styles in force at the place of the insert.
      std::map<std::string, std::string> attrs;
      set(attrs, rep.attr);
      m.insert(m.begin() + static_cast<ptrdiff_t>(at), {std::string(text.substr(b, n)), attrs});
      ++at;
      b += n;
    }
  }
}

TEST(RichtextContainerStateTest, EventsOfDiffsMatchAPlainModel) {
  std::mt19937 rng(11);
  AppendOnlyBytes buf;
  RichtextContainerState s(ContainerIdx{}, config());
  Styled model;
  Counter counter = 0;
  const char* keys[] = {"bold", "link"};
  // A Start anchor a deletion just took, and where: brought back by the
  // next diff now and then, as a checkout to before the deletion would.
  std::optional<std::pair<StyleAnchor, uint64_t>> taken;
  for (int step = 0; step < 400; ++step) {
    // Counted in entities, so positions drawn below can fall on anchors or between them as well as
    // in text.
    uint64_t n = s.loaded().len_entity();
    RichtextRaw diff;
    // An empty state can only be given text; a draw modulo n would divide by zero.
    int kind = n == 0 ? 0 : static_cast<int>(rng() % 4);
    // Puts the same anchor back at the entity index it was deleted from, which revives its style
    // if the End is still there. Kind -1 then passes by all the other changes.
    if (taken && rng() % 2 == 0) {
      if (taken->second > 0) diff.push_retain(taken->second, {});
      diff.push_insert(RichtextElem(taken->first), {});
      kind = -1;
    }
    // The index is good only for the state right after the deletion, so an anchor not brought back
    // now is forgotten.
    taken.reset();
    if (kind == -1) {
    } else if (kind == 0) {
      std::string text = std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 26));
      // One text in four gets a two-byte character, so that mixing up bytes and characters would
      // show.
      if (rng() % 4 == 0) text += "\xC3\xA9";
      uint64_t at = rng() % (n + 1);
      if (at > 0) diff.push_retain(at, {});
      auto len = static_cast<Counter>(unicode_len_of(text));
      diff.push_insert(
          RichtextElem(TextChunk::new_chunk(buf.push_slice(text), IdFull{2, static_cast<Lamport>(counter), counter})),
          {});
      counter += len;
    } else if (kind == 1 || kind == 3) {
      uint64_t at = rng() % n;
      // Between 1 and 4 entities and never past the end: with n = 10 and at = 8 it is 1 or 2.
      uint64_t len = 1 + rng() % std::min<uint64_t>(4, n - at);
      if (kind == 3) {
        // A Start anchor alone, when there is one.
        std::vector<uint64_t> starts;
        uint64_t i = 0;
        // Adds up entity lengths to find the index of each Start. Without any, the random range
        // drawn above is kept.
        s.for_each_elem([&](const RichtextElem& e) {
          if (e.anchor() && e.anchor()->anchor_type == AnchorType::Start) starts.push_back(i);
          i += e.entity_len();
        });
        if (!starts.empty()) {
          at = starts[rng() % starts.size()];
          len = 1;
        }
      }
      if (at > 0) diff.push_retain(at, {});
      diff.push_delete(len);
      // With n = 10, at = 3 and len = 1 the retain is 1 to 6, so the insert falls at 4 to 9 of
      // what is left and never at the point of the deletion. One diff thus changes styles and adds
      // text further on.
      if (kind == 3 && at + len < n) {
        // Then text further on, inside what a deleted Start anchor styled.
        diff.push_retain(1 + rng() % (n - at - len), {});
        diff.push_insert(
            RichtextElem(TextChunk::new_chunk(buf.push_slice("QR"), IdFull{2, static_cast<Lamport>(counter), counter})),
            {});
        counter += 2;
      } else if (len == 1) {
        uint64_t i = 0;
        // The diff is not applied yet, so the anchor is still in the state at index `at`.
        s.for_each_elem([&](const RichtextElem& e) {
          const StyleAnchor* a = e.anchor();
          if (i == at && a && a->anchor_type == AnchorType::Start) taken = std::make_pair(*a, at);
          i += e.entity_len();
        });
      }
    } else {
      uint64_t a = rng() % (n + 1);
      // b may equal a, which puts the two anchors side by side with nothing between them.
      uint64_t b = a + rng() % (n + 1 - a);
      // One style in three has the value null, which turns off the key where an older mark had set
      // it.
      auto op = std::make_shared<const StyleOp>(StyleOp{static_cast<Lamport>(counter), 2, counter, keys[rng() % 2],
                                                        rng() % 3 == 0 ? KelpValue::null() : KelpValue::from_i64(step),
                                                        TextStyleInfoFlag{0x84}});
      counter += 2;
      if (a > 0) diff.push_retain(a, {});
      diff.push_insert(RichtextElem(StyleAnchor{op, AnchorType::Start}), {});
      if (b > a) diff.push_retain(b - a, {});
      diff.push_insert(RichtextElem(StyleAnchor{op, AnchorType::End}), {});
    }
    TextDeltaRope event = s.apply_diff_and_convert(diff);
    apply_event(model, event);
    // Stops at the first step that differs, as the model would be wrong from there on.
    ASSERT_EQ(model, styled_of(s)) << "step " << step << ": " << event.debug_string();
  }
  size_t styled_chars = 0;
  for (const auto& c : model) styled_chars += c.second.empty() ? 0 : 1;
  // Guards against an empty success: had no character ended up styled, the comparisons would say
  // little about styles.
  EXPECT_GT(styled_chars, 0u);
  // The whole content as a diff gives the same model from nothing.
  Styled fresh;
  // to_diff must be complete in itself, as it is applied to a model that knows neither text nor
  // styles.
  apply_event(fresh, s.to_diff());
  EXPECT_EQ(fresh, styled_of(s));
}

TEST(RichtextContainerStateTest, NewStyleComesComposedOverItsText) {
  RichtextContainerState s(ContainerIdx{}, config());
  AppendOnlyBytes buf;
  auto op = std::make_shared<const StyleOp>(StyleOp{9, 2, 4, "bold", KelpValue::from_bool(true), {0x84}});
  RichtextRaw diff;
  diff.push_insert(RichtextElem(StyleAnchor{op, AnchorType::Start}), {});
  diff.push_insert(RichtextElem(TextChunk::new_chunk(buf.push_slice("XY"), IdFull{2, 5, 5})), {});
  diff.push_insert(RichtextElem(StyleAnchor{op, AnchorType::End}), {});
  TextDeltaRope event = s.apply_diff_and_convert(diff);
  auto items = event.items();
  // One item for three elements: the anchors do not show in an event, and the text comes with its
  // style already on it.
  ASSERT_EQ(items.size(), 1u) << event.debug_string();
  ASSERT_TRUE(items[0].is_insert());
  EXPECT_EQ(items[0].as_replace()->value.bytes(), "XY");
  EXPECT_EQ(items[0].attr().map.at("bold"), KelpValue::from_bool(true));
  EXPECT_EQ(s.edit_count(), 2u);
  // Deleting the End anchor alone: a delete, then the rest with bold null.
  RichtextRaw del;
  // Passes the Start, X and Y; the End is at entity index 3.
  del.push_retain(3, {});
  del.push_delete(1);
  TextDeltaRope lost = s.apply_diff_and_convert(del);
  auto li = lost.items();
  ASSERT_EQ(li.size(), 1u) << lost.debug_string();
  ASSERT_TRUE(li[0].is_retain());
  // Two characters, not the three entities before the End. The text is unchanged, so the event
  // restyles it, with null to say that bold is gone.
  EXPECT_EQ(li[0].as_retain()->len, 2u);
  EXPECT_TRUE(li[0].attr().map.at("bold").is_null());
}

}  // namespace
}  // namespace kelp
