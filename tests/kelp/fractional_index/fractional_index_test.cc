/*
 * Checks how keys are generated between two bounds, how they are ordered, and how they are read
 * from and written to hex text, along with the random generator that supplies jitter bytes. Bounds
 * are passed as pointers, with null for an open side, and generation returns no value when no key
 * fits. Tables pin the exact bytes of chosen results, while loops with fixed seeds check strict
 * order and key length over many keys. The generator is tested last for repeatable streams, which
 * the jitter tests rely on.
 */
#include "kelp/fractional_index/fractional_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kelp {
namespace {

// The parse result is dereferenced unchecked, so the text must be one that from_hex_string
// accepts.
FractionalIndex key(const char* hex) { return *FractionalIndex::from_hex_string(hex); }

// "-" for none, else the key's text form.
std::string text(const std::optional<FractionalIndex>& k) { return k ? k->to_string() : "-"; }

// An empty string here means no bound at all, not an empty key; EmptyKeyBounds covers the latter.
// The optionals own the parsed keys, which keeps the pointers valid during the call.
std::optional<FractionalIndex> between(const char* lo, const char* hi) {
  std::optional<FractionalIndex> l, u;
  if (*lo) l = key(lo);
  if (*hi) u = key(hi);
  return FractionalIndex::new_(l ? &*l : nullptr, u ? &*u : nullptr);
}

TEST(FractionalIndex, GenerationTable) {
  struct Case {
    const char* lo;  // "" when absent
    const char* hi;
    const char* want;  // "-" for none
  };
  // The generated keys in this table end in 80. Where the first bytes leave a gap, as 7F and 81
  // do, the byte between them is taken. Where they are adjacent, the key follows one bound and
  // moves away from it in the next byte: 7F80 .. 8080 gives 7F8180, and 80 .. 8180 gives 817F80,
  // since the lower key there has no second byte to raise. Between 808005 and 808009 the middle
  // byte 07 is used.
  const Case cases[] = {
      // The worked values.
      {"80", "", "8180"},
      {"", "80", "7F80"},
      {"FF80", "", "FF8180"},
      {"", "0080", "007F80"},
      {"7F80", "8180", "8080"},
      {"7F80", "8080", "7F8180"},
      {"80", "8180", "817F80"},
      {"80", "80", "-"},
      {"8180", "80", "-"},
      {"007F80", "0080", "007F8180"},
      {"", "", "80"},
      // Keys that differ only in their last byte, as jittered keys do.
      {"808005", "808009", "80800780"},
      {"808005", "808006", "80800580"},
      {"808006", "808005", "-"},
      {"808005", "808005", "-"},
      // A longer lower key whose last common byte is below the upper's.
      {"8005FF", "8007", "8005FF80"},
      {"80807F", "8081", "808080"},
      {"8081FF", "8081", "-"},
      // A shorter lower key that the upper one extends.
      {"80", "8000", "-"},
      {"80", "800000", "-"},
      {"80", "8001", "800080"},
      {"7F", "8000", "7F80"},
      // Bytes that the rules scan off the end of.
      {"FFFF", "", "FFFF80"},
      {"", "0000", "-"},
      {"", "00", "-"},
      {"00", "", "80"},
      {"8005FF", "8006", "8005FF80"},
  };
  for (const Case& c : cases) {
    std::optional<FractionalIndex> got = between(c.lo, c.hi);
    EXPECT_EQ(text(got), c.want) << c.lo << " .. " << c.hi;
    // Order is checked apart from the expected text, so a wrong entry in the table can't hide a
    // key outside its bounds.
    if (got && *c.lo) EXPECT_LT(key(c.lo), *got) << c.lo;
    if (got && *c.hi) EXPECT_LT(*got, key(c.hi)) << c.hi;
  }
}

TEST(FractionalIndex, EmptyKeyBounds) {
  FractionalIndex empty;
  FractionalIndex k80 = key("80");
  // An empty lower key acts like an open lower side, because it sorts before the other keys. An
  // empty upper key leaves no room, as nothing sorts before it.
  EXPECT_EQ(text(FractionalIndex::new_(&empty, nullptr)), "80");
  EXPECT_EQ(text(FractionalIndex::new_(nullptr, &empty)), "-");
  EXPECT_EQ(text(FractionalIndex::new_(&empty, &empty)), "-");
  EXPECT_EQ(text(FractionalIndex::new_(&empty, &k80)), "7F80");
  EXPECT_EQ(text(FractionalIndex::new_(&k80, &empty)), "-");
}

TEST(FractionalIndex, RepeatedGenerationWalksTheByteRange) {
  FractionalIndex k = FractionalIndex::default_();
  // The counter is an int because a byte would wrap before either loop could end. Appending raises
  // the first byte from 81 to FF without growing the key; only the next step adds a byte, giving
  // FF8180. Prepending mirrors this from 7F down to 00, after which the key grows to 007F80.
  for (int b = 0x81; b <= 0xFF; ++b) {
    k = *FractionalIndex::new_(&k, nullptr);
    ASSERT_EQ(k.bytes().size(), 2u);
    ASSERT_EQ(k.bytes()[0], b);
  }
  EXPECT_EQ(FractionalIndex::new_(&k, nullptr)->to_string(), "FF8180");

  k = FractionalIndex::default_();
  for (int b = 0x7F; b >= 0; --b) {
    k = *FractionalIndex::new_(nullptr, &k);
    ASSERT_EQ(k.bytes()[0], b);
  }
  EXPECT_EQ(k.to_string(), "0080");
  EXPECT_EQ(FractionalIndex::new_(nullptr, &k)->to_string(), "007F80");
}

TEST(FractionalIndex, DefaultIsOneSharedKey) {
  const FractionalIndex& a = FractionalIndex::default_();
  EXPECT_EQ(&a, &FractionalIndex::default_());
  EXPECT_EQ(a.to_string(), "80");
  // Data pointers are compared, not bytes: with no bounds, new_ must hand out a key over the
  // default key's own storage.
  EXPECT_EQ(FractionalIndex::new_(nullptr, nullptr).value().bytes().data(), a.bytes().data());
}

TEST(FractionalIndex, Jitter) {
  ChaCha12Rng rng(7);
  std::optional<FractionalIndex> plain = FractionalIndex::new_jitter(nullptr, nullptr, rng, 0);
  EXPECT_EQ(text(plain), "80");
  // Jitter of zero gives the same bytes as the default key but in storage of its own.
  EXPECT_NE(plain->bytes().data(), FractionalIndex::default_().bytes().data());

  std::optional<FractionalIndex> j = FractionalIndex::new_jitter(nullptr, nullptr, rng, 3);
  ASSERT_EQ(j->size(), 4u);
  EXPECT_EQ(j->bytes()[0], 0x80);

  FractionalIndex lo = key("80"), hi = key("8180");
  std::optional<FractionalIndex> mid = FractionalIndex::new_jitter(&lo, &hi, rng, 2);
  ASSERT_TRUE(mid);
  // Six hex digits are the three bytes 817F80 that new_ gives for these bounds. The two jitter
  // bytes follow them, which makes the size 5.
  EXPECT_EQ(mid->to_string().substr(0, 6), "817F80");
  EXPECT_EQ(mid->size(), 5u);
  EXPECT_EQ(text(FractionalIndex::new_jitter(&hi, &lo, rng, 2)), "-");

  // The jitter bytes are the low bytes of the generator's words, in order.
  ChaCha12Rng a(42), b(42);
  std::optional<FractionalIndex> k = FractionalIndex::new_jitter(nullptr, nullptr, a, 4);
  // Generator b has the same seed as a and is replayed by hand: jitter byte i, found after the
  // leading 80, must be the low byte of word i.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(k->bytes()[1 + i], static_cast<uint8_t>(b.next_u32()));
}

TEST(FractionalIndex, BatchGeneration) {
  FractionalIndex lo = key("7F80"), hi = key("8180");
  // Asking for no keys succeeds with an empty list even for reversed bounds, while asking for one
  // with the same bounds is refused.
  EXPECT_TRUE(FractionalIndex::generate_n_evenly(&hi, &lo, 0)->empty());
  EXPECT_FALSE(FractionalIndex::generate_n_evenly(&hi, &lo, 1));
  EXPECT_FALSE(FractionalIndex::generate_n_evenly(&lo, &lo, 2));
  EXPECT_EQ(FractionalIndex::generate_n_evenly(&lo, &hi, 1)->at(0), *FractionalIndex::new_(&lo, &hi));

  std::vector<std::string> three;
  // The result is kept in a variable because a range-for over a dereferenced temporary could read
  // it after its destruction.
  std::optional<std::vector<FractionalIndex>> unbounded = FractionalIndex::generate_n_evenly(nullptr, nullptr, 3);
  for (const FractionalIndex& k : *unbounded) three.push_back(k.to_string());
  // The middle key 80 comes first in the bisection and then bounds both halves, which yield 7F80
  // and 8180.
  EXPECT_EQ(three, (std::vector<std::string>{"7F80", "80", "8180"}));

  ChaCha12Rng rng(1);
  // One generator serves all the sizes, so the jittered batches draw from successive parts of its
  // stream.
  for (size_t n : {2, 5, 16, 100, 1000}) {
    for (int jitter : {0, 2}) {
      std::optional<std::vector<FractionalIndex>> keys =
          jitter ? FractionalIndex::generate_n_evenly_jitter(&lo, &hi, n, rng, static_cast<uint8_t>(jitter))
                 : FractionalIndex::generate_n_evenly(&lo, &hi, n);
      ASSERT_TRUE(keys);
      ASSERT_EQ(keys->size(), n);
      EXPECT_LT(lo, keys->front());
      EXPECT_LT(keys->back(), hi);
      for (size_t i = 1; i < n; ++i) ASSERT_LT((*keys)[i - 1], (*keys)[i]) << n << " " << i;
      // Bisection keeps keys short: about one byte per 7 halvings.
      // Bisection keeps keys short: about one byte per halving.
      for (const FractionalIndex& k : *keys) EXPECT_LE(k.size(), 2 + std::bit_width(n) + jitter) << n;
    }
  }
  // Bounds with no room between them.
  FractionalIndex l = key("80"), u = key("8000");
  // If no key fits, the whole batch is refused instead of returning a short list.
  EXPECT_FALSE(FractionalIndex::generate_n_evenly(&l, &u, 3));
}

TEST(FractionalIndex, TextForm) {
  struct Case {
    const char* in;
    const char* out;  // "-" for a refusal
  };
  // Text is read two bytes at a time and an unpaired last byte is dropped whatever it is, so
  // "800A1" gives 800A and "80 " gives 80. A leading space shifts the pairs, and " 8" is refused.
  // A plus sign may fill the first place of a pair, a minus sign may not.
  const Case cases[] = {
      {"7f80", "7F80"},   {"7F80", "7F80"}, {"", ""},     {"8", ""},   {"800A1", "800A"},
      {"+1", "01"},       {"zz", "-"},      {"8g", "-"},  {"g8", "-"}, {"\xC3\xA9", "-"},
      {"8\xC3\xA9", "-"}, {"80 ", "80"},    {" 80", "-"}, {"-1", "-"}, {"00FF", "00FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(FractionalIndex::from_hex_string(c.in)), c.out) << c.in;

  FractionalIndex k = FractionalIndex::from_vec({0x80, 0x0A});
  EXPECT_EQ(k.to_string(), "800A");
  // The debug form prints the bytes in decimal: 0x80 is 128 and 0x0A is 10.
  EXPECT_EQ(k.debug_string(), "FractionalIndex([128, 10])");
  EXPECT_EQ(FractionalIndex().debug_string(), "FractionalIndex([])");
  EXPECT_EQ(*FractionalIndex::from_hex_string(k.to_string()), k);
}

TEST(FractionalIndex, Order) {
  EXPECT_LT(FractionalIndex(), key("00"));
  EXPECT_LT(key("80"), key("8001"));
  EXPECT_LT(key("7FFF"), key("80"));
  EXPECT_LT(key("0080"), key("FF"));
  EXPECT_EQ(key("80"), FractionalIndex::default_());
  // Keys viewing one buffer from one start differ by length.
  const std::pair<size_t, size_t> ranges[] = {{0, 1}, {0, 2}, {1, 1}, {0, 0}, {0, 2}};
  // Each range is a start and a length, so {1, 1} is the single byte 01 and {0, 0} is an empty
  // key. Ranges 0 and 1 start at the same address, which means that equal pointers alone don't
  // make keys equal.
  std::vector<FractionalIndex> v = FractionalIndex::views_of({0x80, 0x01}, ranges);
  EXPECT_LT(v[0], v[1]);
  EXPECT_EQ(v[1], v[4]);
  EXPECT_EQ(v[1], key("8001"));
  EXPECT_EQ(v[2], key("01"));
  EXPECT_EQ(v[3], FractionalIndex());
}

// Keys on either side of the inline size, made as copies, views of a shared
// buffer, moved or assigned over each other, order as their bytes do.
TEST(FractionalIndex, ShortAndLongKeysOrderByTheirBytes) {
  std::vector<std::vector<uint8_t>> bytes;
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 24, 40}) {
    for (uint8_t fill : {0x00, 0x80, 0xFF}) {
      std::vector<uint8_t> b(n, fill);
      bytes.push_back(b);
      if (n > 0) {
        // A changed last byte gives pairs of long keys that differ only at their end. It also
        // creates duplicates, such as the one-byte key 01 made from each fill, so equality below
        // is worked out from the bytes and not from i == j.
        b.back() = 0x01;
        bytes.push_back(b);
      }
    }
  }
  std::vector<uint8_t> all;
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const auto& b : bytes) {
    ranges.emplace_back(all.size(), b.size());
    all.insert(all.end(), b.begin(), b.end());
  }
  std::vector<FractionalIndex> views = FractionalIndex::views_of(all, ranges);
  std::vector<FractionalIndex> made;
  for (const auto& b : bytes) {
    // Assigned over a key of the other form, then moved twice.
    FractionalIndex k = FractionalIndex::from_bytes(std::vector<uint8_t>(b.size() > 16 ? 3 : 30, 0x42));
    k = FractionalIndex::from_bytes(b);
    FractionalIndex moved = std::move(k);
    // Moving back into k checks that a moved-from key can be assigned to again.
    k = std::move(moved);
    made.push_back(k);
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(made[i].to_vec(), bytes[i]) << i;
    EXPECT_EQ(views[i].to_vec(), bytes[i]) << i;
    for (size_t j = 0; j < bytes.size(); ++j) {
      // Comparing vectors of unsigned bytes lexicographically serves as the reference order for
      // both the separately made keys and the views.
      const bool less = bytes[i] < bytes[j], same = bytes[i] == bytes[j];
      EXPECT_EQ(made[i] < views[j], less) << i << " " << j;
      EXPECT_EQ(views[i] < made[j], less) << i << " " << j;
      EXPECT_EQ(made[i] < made[j], less) << i << " " << j;
      EXPECT_EQ(made[i] == views[j], same) << i << " " << j;
    }
  }
}

// Inserting at random places between neighbours keeps a strict order, and
// keys stay short.
TEST(FractionalIndex, RandomInsertionsBetweenNeighbours) {
  for (int jitter : {0, 3}) {
    std::mt19937_64 gen(jitter + 11);
    ChaCha12Rng rng(5);
    std::set<FractionalIndex> keys;
    std::vector<FractionalIndex> made;  // to pick a random neighbour from
    size_t longest = 0;
    for (int i = 0; i < 10000; ++i) {
      const FractionalIndex* lo = nullptr;
      const FractionalIndex* hi = nullptr;
      if (!made.empty()) {
        // The pick is looked up in the set to reach its true neighbour in sorted order. Pointers
        // to set elements stay valid when others are inserted, unlike pointers into the growing
        // vector.
        auto it = keys.find(made[gen() % made.size()]);
        // A coin decides whether the picked key is the lower or the upper bound. At either end of
        // the set the other bound stays null, which tests open-sided insertion as well.
        if (gen() % 2) {
          lo = &*it;
          if (++it != keys.end()) hi = &*it;
        } else {
          hi = &*it;
          if (it != keys.begin()) lo = &*--it;
        }
      }
      std::optional<FractionalIndex> k = jitter ? FractionalIndex::new_jitter(lo, hi, rng, static_cast<uint8_t>(jitter))
                                                : FractionalIndex::new_(lo, hi);
      ASSERT_TRUE(k) << i;
      if (lo) ASSERT_LT(*lo, *k);
      if (hi) ASSERT_LT(*k, *hi);
      longest = std::max(longest, k->size());
      // The set takes a copy before the key is moved into the vector below; swapping the two would
      // insert a moved-from key. A false result here would mean a duplicate.
      ASSERT_TRUE(keys.insert(*k).second) << i;
      made.push_back(std::move(*k));
    }
    EXPECT_LE(longest, 24u + jitter) << jitter;
  }
}

// Arbitrary bytes, as peers and stored data may hold: a key between two
// bounds sorts strictly between them, and none only comes where no
// terminated key fits (lower not below upper, or upper is lower followed by
// zero bytes).
TEST(FractionalIndex, ArbitraryBoundsNeverFail) {
  std::mt19937_64 gen(3);
  const uint8_t alphabet[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
  auto random_key = [&] {
    std::vector<uint8_t> b(gen() % 5);
    // Three bytes in four come from values at the edges of the byte range and around 80, where
    // carrying and adjacency matter; the rest are arbitrary. With at most four bytes a key,
    // prefixes and equal pairs turn up often.
    for (uint8_t& x : b) x = gen() % 4 == 0 ? static_cast<uint8_t>(gen()) : alphabet[gen() % 7];
    return FractionalIndex::from_vec(b);
  };
  for (int i = 0; i < 20000; ++i) {
    FractionalIndex l = random_key(), u = random_key();
    std::optional<FractionalIndex> k = FractionalIndex::new_(&l, &u);
    if (k) {
      ASSERT_LT(l, *k) << l.to_string() << " " << u.to_string();
      ASSERT_LT(*k, u) << l.to_string() << " " << u.to_string();
      continue;
    }
    bool no_room = !(l < u);
    // With 80 and 8000, for example, the upper key extends the lower one and its remaining byte is
    // zero, so no room is the right answer.
    if (!no_room && u.size() > l.size() && std::equal(l.bytes().begin(), l.bytes().end(), u.bytes().begin())) {
      no_room = std::all_of(u.bytes().begin() + static_cast<ptrdiff_t>(l.size()), u.bytes().end(),
                            [](uint8_t b) { return b == 0; });
    }
    ASSERT_TRUE(no_room) << l.to_string() << " " << u.to_string();
    // A lower bound that failed against this upper one must still get a key when the upper side is
    // open.
    std::optional<FractionalIndex> after = FractionalIndex::new_(&l, nullptr);
    ASSERT_TRUE(after);
    ASSERT_LT(l, *after);
  }
}

TEST(ChaCha12Rng, StreamFollowsItsSeedAndCopies) {
  ChaCha12Rng a(0), b(0), c(1);
  std::vector<uint32_t> sa, sc;
  // A ChaCha block is 16 words, so 40 words run through two blocks and half of a third.
  for (int i = 0; i < 40; ++i) {
    sa.push_back(a.next_u32());
    sc.push_back(c.next_u32());
  }
  EXPECT_NE(sa, sc);
  // Generator b starts only after a has run, so matching words also show that the two share no
  // state.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(b.next_u32(), sa[i]);
  ChaCha12Rng copy = a;  // mid-block: the copy carries on from the same word
  for (int i = 0; i < 20; ++i) ASSERT_EQ(copy.next_u32(), a.next_u32());
  EXPECT_EQ(copy, a);
}

}  // namespace
}  // namespace kelp
