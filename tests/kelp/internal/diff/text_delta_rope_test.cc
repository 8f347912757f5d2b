// Text deltas: the item rules of string-slice values with style maps (caches,
// joins, cuts, inserts), the named compose cases, and compose against a
// plain model of styled characters over random deltas.
//
// KELP_DELTA_ROUNDS (default 400) sets the number of random cases.
#include "kelp/internal/diff/text_delta_rope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kelp/delta/delta_rope_builder.h"
#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {
namespace {

using TItem = TextDeltaItem;
using TRope = TextDeltaRope;

TextMeta style(std::initializer_list<std::pair<const char*, KelpValue>> entries) {
  TextMeta m;
  for (const auto& [k, v] : entries) m.map.emplace(k, v);
  return m;
}
// The two share a key and differ in its value, so tests can tell a differing value from a missing
// one.
const TextMeta kBold = style({{"bold", KelpValue::from_bool(true)}});
const TextMeta kNotBold = style({{"bold", KelpValue::from_bool(false)}});
StringSlice owned(std::string s, size_t cap = 0) { return StringSlice(std::move(s), cap); }
// One item can both insert and delete: v is put in and del characters of the base are removed.
TItem ins(StringSlice v, TextMeta a = {}, uint64_t del = 0) { return TItem::replace(std::move(v), std::move(a), del); }

TEST(TextDeltaItemTest, CachesCountCharactersNotBytes) {
  const struct {
    const char* name;
    TItem item;
    Len want;
  } cases[] = {
      {"retain", TItem::retain(5), {5, 5}},
      {"replace", ins(owned("abc"), {}, 2), {3, 5}},
      {"pure deletion", TItem::deletion(4), {0, 4}},
      {"two characters in three bytes", ins(owned("a\xc3\xa9")), {2, 2}},
      {"a surrogate pair is one character", ins(owned("\xf0\x9f\x98\x80")), {1, 1}},
  };
  // The cache holds the length of the data an item yields, then that length plus its deletions:
  // abc with 2 deleted gives {3, 5}.
  for (const auto& c : cases) EXPECT_EQ(DeltaRopeElem<TextDeltaKind>::leaf_cache(c.item), c.want) << c.name;
}

TEST(TextDeltaItemTest, JoinsOnlyWithoutCopyingText) {
  AppendOnlyBytes buf;
  // Slices of all share one buffer, so neighbours can be recognised; other holds equal bytes at a
  // different place.
  BytesSlice all = buf.push_slice("abcdefghij");
  BytesSlice other = BytesSlice::from_bytes("abcdefghij");
  auto view = [&](uint32_t a, uint32_t b) { return StringSlice(all.slice(a, b)); };
  // Owned text joins when the sum fits the left side's capacity: abc and defgh fill 8 exactly,
  // while defghi would need 9. Views must touch within the same buffer, and the two storage kinds
  // don't mix.
  const struct {
    const char* name;
    TItem left, right;
    bool merge;
  } cases[] = {
      {"adjacent views of one buffer", ins(view(0, 4)), ins(view(4, 9)), true},
      {"views with a gap", ins(view(0, 4)), ins(view(5, 9)), false},
      {"equal bytes of another buffer", ins(view(0, 4)), ins(StringSlice(other.slice(4, 9))), false},
      {"owned with room", ins(owned("abc", 8)), ins(owned("defgh")), true},
      {"owned without room", ins(owned("abc", 8)), ins(owned("defghi")), false},
      {"owned of capacity 2 and one byte", ins(owned("ab", 2)), ins(owned("c")), false},
      {"a view never joins owned text", ins(view(0, 4)), ins(owned("efg", 32)), false},
      {"owned never joins a view", ins(owned("abc", 32)), ins(view(3, 4)), false},
      {"equal styles", ins(view(0, 4), kBold), ins(view(4, 9), kBold), true},
      {"different style values", ins(view(0, 4), kBold), ins(view(4, 9), kNotBold), false},
      {"one unstyled", ins(view(0, 4), kBold), ins(view(4, 9)), false},
      {"retains with equal styles", TItem::retain(2, kBold), TItem::retain(3, kBold), true},
      {"retains with one unstyled", TItem::retain(2, kBold), TItem::retain(3), false},
      {"a retain and a replace", TItem::retain(2), ins(owned("a", 8)), false},
      {"delete counts never stop a join", ins(view(0, 4), {}, 3), ins(view(4, 9), {}, 2), true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(TItem::can_merge(c.left, c.right), c.merge) << c.name;
    if (!c.merge) continue;
    TItem joined = c.left;
    joined.merge_right(TItem(c.right));
    // The same join from the other side: front starts as the right item and takes the left text
    // before its own.
    TItem front = c.right;
    front.merge_left(TItem(c.left));
    EXPECT_EQ(joined.rle_len(), c.left.rle_len() + c.right.rle_len()) << c.name;
    if (joined.is_replace()) {
      std::string want =
          std::string(c.left.as_replace()->value.bytes()) + std::string(c.right.as_replace()->value.bytes());
      EXPECT_EQ(joined.as_replace()->value.bytes(), want) << c.name;
      EXPECT_EQ(front.as_replace()->value.bytes(), want) << c.name;
    }
  }
}

TEST(TextDeltaItemTest, CutsAndInserts) {
  // A cut inside the value keeps the styles on both sides; one among the
  // deletions leaves an unstyled deletion.
  TItem item = ins(owned("a\xc3\xa9z"), kBold, 2);
  // Positions run over the 3 characters and then the 2 deletions. Cutting at 2 is inside the text,
  // so both deletions go right.
  TItem right = item.split(2);
  EXPECT_EQ(item, ins(owned("a\xc3\xa9"), kBold, 0));
  EXPECT_EQ(right, ins(owned("z"), kBold, 2));
  // Now 1 character and 2 deletions: cutting at 2 leaves z with one deletion and splits off the
  // other.
  TItem tail = right.split(2);
  EXPECT_EQ(right, ins(owned("z"), kBold, 1));
  EXPECT_EQ(tail, TItem::deletion(1));
  EXPECT_TRUE(tail.as_replace()->value.is_owned());
  // The split-off deletion has empty owned text with spare room, so a short insert can be stored
  // in it later.
  EXPECT_EQ(tail.as_replace()->value.capacity(), 32u);

  // Owned text with room takes an insert at a character position; a view
  // never does.
  TItem roomy = ins(owned("a\xc3\xa9", 16), {}, 1);
  TItem x = ins(StringSlice(BytesSlice::from_bytes("xy")));
  // Position 2 counts characters and lies at byte 3, after the two-byte one. The inserted text may
  // itself be a view, as only the receiving text has to be owned.
  ASSERT_TRUE(roomy.try_insert(2, x));
  EXPECT_EQ(roomy, ins(owned("a\xc3\xa9xy"), {}, 1));
  // Two bytes more would make 4, over the capacity of 3, so the insert is refused.
  TItem full = ins(owned("ab", 3));
  TItem y = ins(owned("yz"));
  EXPECT_FALSE(full.try_insert(1, y));
  TItem as_view = ins(StringSlice(BytesSlice::from_bytes("ab")));
  TItem z = ins(owned("z"));
  EXPECT_FALSE(as_view.try_insert(1, z));
}

TEST(TextDeltaRopeTest, AppendsAndComposeCases) {
  AppendOnlyBytes buf;
  BytesSlice abc = buf.push_slice("abc");
  auto view = [&](uint32_t a, uint32_t b) { return StringSlice(abc.slice(a, b)); };

  TRope d;
  // The deletion is folded into the insert's item, giving 2 characters of data and a delta length
  // of 2 + 3 = 5.
  d.push_insert(owned("ab"), {}).push_delete(3);
  EXPECT_EQ(d.items(), (std::vector<TItem>{ins(owned("ab"), {}, 3)}));
  EXPECT_EQ(d.data_len(), 2u);
  EXPECT_EQ(d.delta_len(), 5u);

  // A stored deletion's empty text has room for a short owned insert, not a view.
  TRope owned_after;
  owned_after.push_delete(2).push_insert(owned("xy"), {});
  EXPECT_EQ(owned_after.items().size(), 1u);
  TRope view_after;
  view_after.push_delete(2).push_insert(view(0, 2), {});
  EXPECT_EQ(view_after.items().size(), 2u);

  struct Case {
    const char* name;
    std::vector<TItem> a, b;
    std::vector<TItem> want;
  };
  // After the delete, the owned pieces a and c can be joined, but the views 0..1 and 2..3 don't
  // touch and stay two items. Text past the end of the first delta counts as retained, so a bold
  // retain(4) over retain(2) still covers 4.
  const Case cases[] = {
      {"a delete inside owned text joins what is left",
       {ins(owned("abc"))},
       {TItem::retain(1), TItem::deletion(1)},
       {ins(owned("ac"))}},
      {"a delete inside a view leaves two views",
       {ins(view(0, 3))},
       {TItem::retain(1), TItem::deletion(1)},
       {ins(view(0, 1)), ins(view(2, 3))}},
      {"a style over an implicit retain", {TItem::retain(2)}, {TItem::retain(4, kBold)}, {TItem::retain(4, kBold)}},
      {"a style merges into the inserted text's styles",
       {ins(owned("ab"), kNotBold)},
       {TItem::retain(1, style({{"link", KelpValue::from_text("u")}}))},
       {ins(owned("a"), style({{"bold", KelpValue::from_bool(false)}, {"link", KelpValue::from_text("u")}})),
        ins(owned("b"), kNotBold)}},
      {"a later style replaces the value of its key",
       {TItem::retain(2, kNotBold)},
       {TItem::retain(2, kBold)},
       {TItem::retain(2, kBold)}},
  };
  for (const Case& c : cases) {
    TRope a = TRope::from_items(c.a);
    // The second delta is written against the text the first one produces, and compose rewrites a
    // in place.
    a.compose(TRope::from_items(c.b));
    EXPECT_EQ(a.items(), c.want) << c.name << ": " << a.debug_string();
  }
}

TEST(TextDeltaRopeTest, TransformAndBuilder) {
  // Concurrent inserts at one place: left_prior puts this side's text first.
  const struct {
    bool left_prior;
    std::vector<TItem> want;
  } cases[] = {
      {true, {ins(owned("a"))}},
      {false, {TItem::retain(1), ins(owned("a"))}},
  };
  for (const auto& c : cases) {
    TRope a = TRope::from_items({ins(owned("a"))});
    // With left_prior false the other side's one character comes first, so a's insert needs a
    // retain of 1 to pass it.
    a.transform(TRope::from_items({ins(owned("b"))}), c.left_prior);
    EXPECT_EQ(a.items(), c.want) << c.left_prior;
  }
  TRope typed = TRope::from_items({TItem::retain(3), ins(owned("x\xf0\x9f\x98\x80"))});
  // The insert sits exactly at 3. With false the position stays in front of it; with true it moves
  // past its 2 characters to 5.
  EXPECT_EQ(typed.transform_pos(3, false), 3u);
  EXPECT_EQ(typed.transform_pos(3, true), 5u);

  // The builder's deletion takes a short owned insert after it.
  TRope built =
      DeltaRopeBuilder<TextDeltaKind>().retain(2, kBold).retain(1, kBold).delete_(2).insert(owned("xy"), {}).build();
  // The bold retains of 2 and 1 join into one of 3.
  EXPECT_EQ(built.items(), (std::vector<TItem>{TItem::retain(3, kBold), ins(owned("xy"), {}, 2)}));
}

// The plain model: a text as styled characters.
struct Char {
  std::string ch;
  TextAttributes attrs;
  bool operator==(const Char& o) const { return ch == o.ch && text_attributes_eq(attrs, o.attrs); }
};
using Model = std::vector<Char>;

// Cuts text into characters by the length each lead byte announces, so the text must be valid
// UTF-8 that starts on a character.
std::vector<std::string> chars_of(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_len_from_lead(static_cast<uint8_t>(s[i]));
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Applies d to base without the rope's compose. at is the next base character: retains copy and
// restyle from there, while replaces add their text and then skip what they delete.
Model apply_text(const TRope& d, const Model& base) {
  Model out;
  size_t at = 0;
  for (const TItem& e : d.items()) {
    if (const TItem::Retain* r = e.as_retain()) {
      // EXPECT rather than ASSERT, as gtest's ASSERT macros need a void function; the loop's own
      // bound keeps reads inside base after a failure.
      EXPECT_LE(at + r->len, base.size()) << d.debug_string();
      for (uint64_t i = 0; i < r->len && at < base.size(); ++i) {
        Char c = base[at++];
        merge_attributes(c.attrs, r->attr.map);
        out.push_back(std::move(c));
      }
      continue;
    }
    for (std::string& ch : chars_of(e.as_replace()->value.bytes())) out.push_back({ch, e.as_replace()->attr.map});
    EXPECT_LE(at + e.as_replace()->delete_, base.size()) << d.debug_string();
    at += e.as_replace()->delete_;
  }
  // Base text past the last item is kept, as a delta may leave its trailing retain out.
  for (; at < base.size(); ++at) out.push_back(base[at]);
  return out;
}

// A random delta over `len` characters: styled and plain retains, deletes,
// and inserts of owned text (of random capacity) or of views of one shared
// buffer, often adjacent so that they join.
TRope random_text_delta(std::mt19937_64& rng, size_t len, AppendOnlyBytes& buf) {
  // Characters of one, two and four bytes make byte and character counts differ.
  static const char* const kPieces[] = {"a", "\xc3\xa9", " ", "b", "\xf0\x9f\x98\x80", "xy"};
  static const TextMeta kStyles[] = {{}, kBold, kNotBold, style({{"link", KelpValue::from_text("u")}})};
  TRope d;
  // Retains and deletes move at forward but not past len; inserts leave it alone.
  size_t at = 0;
  int steps = static_cast<int>(rng() % 12);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 4) {
      case 0:
        if (at < len) {
          size_t n = 1 + rng() % std::min<size_t>(len - at, 5);
          d.push_retain(n, kStyles[rng() % 4]);
          at += n;
        }
        break;
      case 1:
        if (at < len) {
          size_t n = 1 + rng() % std::min<size_t>(len - at, 5);
          d.push_delete(n);
          at += n;
        }
        break;
      // Half the draws are inserts, which stay possible once the base is used up.
      default: {
        std::string text;
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) text += kPieces[rng() % 6];
        StringSlice v = rng() % 2 ? StringSlice(buf.push_slice(text)) : StringSlice(text, rng() % 12);
        d.push_insert(std::move(v), kStyles[rng() % 4]);
      }
    }
  }
  return d;
}

TEST(TextDeltaRopeTest, ComposeMatchesApplyingBothInTurn) {
  const char* env = std::getenv("KELP_DELTA_ROUNDS");
  // A value that isn't a number parses as 0 and runs no rounds.
  size_t rounds = env != nullptr ? std::strtoull(env, nullptr, 10) : 400;
  std::mt19937_64 rng(35);
  AppendOnlyBytes buf;
  for (size_t round = 0; round < rounds; ++round) {
    Model base;
    for (size_t i = 0, n = rng() % 12; i < n; ++i)
      base.push_back({i % 3 ? "a" : "\xc3\xa9", i % 4 ? TextAttributes{} : kBold.map});
    TRope a = random_text_delta(rng, base.size(), buf);
    Model mid = apply_text(a, base);
    // b is drawn over the length of mid, since it applies to a's result.
    TRope b = random_text_delta(rng, mid.size(), buf);
    Model want = apply_text(b, mid);
    TRope composed = a.clone();
    composed.compose(b);
    // The law under test: the composed delta applied to base gives the same text and styles as a
    // and then b applied in turn.
    ASSERT_EQ(apply_text(composed, base), want) << "round " << round << "\nA " << a.debug_string() << "\nB "
                                                << b.debug_string() << "\n= " << composed.debug_string();
    composed.tree().check();
    for (const TItem& e : composed.items()) {
      ASSERT_FALSE(e.is_empty()) << composed.debug_string();
      // Lengths carried through joins and cuts match the text.
      if (e.is_replace()) {
        ASSERT_EQ(e.insert_len(), chars_of(e.as_replace()->value.bytes()).size()) << e.debug_string();
      }
    }
  }
}

}  // namespace
}  // namespace kelp
