/*
 * Checks that the readers which skip over compact-encoded container ids and values stop at the
 * same byte, or fail with the same error, as the full decoders. Forms are assembled by hand from
 * byte runs, then expanded into cut and tailed inputs, and every input goes through both readers.
 * No expected result is written down: the decoder's outcome is the reference, so a form may be
 * malformed without the test saying how it should fail. Value forms reuse the container id forms
 * behind a tag byte.
 */
#include "kelp/internal/state/compact_skip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/common/value.h"

namespace kelp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> runs) {
  Bytes out;
  for (const Bytes& p : runs) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes uleb(uint64_t v) {
  Bytes out;
  write_uleb128(out, v);
  return out;
}

// How a read ended: the error, or where the reader stopped.
struct Outcome {
  std::optional<CompactError> error;
  size_t position = 0;
  bool operator==(const Outcome&) const = default;
};

template <class Read>
Outcome outcome_of(const Bytes& in, Read&& read) {
  CompactReader r(in);
  auto result = read(r);
  // A failed read reports position 0, so two readers that give up at different places still
  // compare equal when their errors match.
  if (!result) return Outcome{result.error(), 0};
  return Outcome{std::nullopt, r.position()};
}

// Container ids in the compact form as stored in records, well formed and
// not: each number in every width (a peer of ten bytes, over-long forms)
// and bad last bytes, so the skipping reader's word-at-a-time search for
// the end of a number meets every case the full reader does.
std::vector<std::pair<std::string, Bytes>> container_id_forms() {
  std::vector<std::pair<std::string, Bytes>> forms;
  const Bytes map_kind{0x00};
  // A byte carries seven bits, so 127 fits in one byte and 128 needs two, while 1 << 55 takes
  // eight, 1 << 56 nine and 1 << 63 ten, on both sides of an eight-byte word.
  for (uint64_t peer : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 35, uint64_t{1} << 55,
                        uint64_t{1} << 56, uint64_t{1} << 63, UINT64_MAX, uint64_t{0x8D3A6F1C5B2E4907}}) {
    // Zigzag turns 63 into 126, which fits in one byte, and 64 into 128, which needs two; the two
    // extremes take five.
    for (int32_t counter : {0, -1, 63, 64, 1 << 20, INT32_MAX, INT32_MIN}) {
      Bytes zz;
      write_zigzag32(zz, counter);
      forms.push_back({"peer " + std::to_string(peer) + " counter " + std::to_string(counter),
                       cat({{0x01}, uleb(peer), zz, map_kind})});
    }
  }
  const Bytes nine_more(9, 0x80);
  forms.push_back({"peer 0 over-long to 10 bytes", cat({{0x01}, nine_more, {0x00}, {0x00}, map_kind})});
  // Nine bytes carry 63 bits, so a tenth has room for just one more; 0x02 there would set bit 64.
  forms.push_back({"peer 10th byte 0x02", cat({{0x01}, Bytes(9, 0xFF), {0x02}, {0x00}, map_kind})});
  forms.push_back({"peer 10th byte continues", cat({{0x01}, Bytes(9, 0xFF), {0x81}, {0x00}, map_kind})});
  forms.push_back({"peer of 11 bytes", cat({{0x01}, Bytes(10, 0x80), {0x00}, {0x00}, map_kind})});
  forms.push_back({"counter over-long to 5 bytes", cat({{0x01}, {0x07}, {0x80, 0x80, 0x80, 0x80, 0x00}, map_kind})});
  // Four bytes carry 28 bits, so a fifth has room for four more; 0x10 there would set bit 32.
  forms.push_back({"counter 5th byte 0x10", cat({{0x01}, {0x07}, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, map_kind})});
  forms.push_back({"counter 5th byte continues", cat({{0x01}, {0x07}, {0xFF, 0xFF, 0xFF, 0xFF, 0x80}, map_kind})});
  forms.push_back({"counter of 6 bytes", cat({{0x01}, {0x07}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, map_kind})});
  forms.push_back({"root", cat({{0x00}, uleb(5), {'t', 'a', 's', 'k', 's'}, map_kind})});
  forms.push_back({"root, bad UTF-8", cat({{0x00}, uleb(2), {0xC0, 0xAF}, map_kind})});
  // Kinds 128 and 255 have the high bit set, which in a number would mean that another byte
  // follows.
  for (uint8_t kind : {uint8_t{5}, uint8_t{127}, uint8_t{128}, uint8_t{255}}) {
    forms.push_back({"kind " + std::to_string(kind), cat({{0x01}, {0x07}, {0x00}, {kind}})});
    forms.push_back({"root of kind " + std::to_string(kind), cat({{0x00}, uleb(1), {'t'}, {kind}})});
  }
  forms.push_back({"variant 2", Bytes{0x02, 0x00, 0x00, 0x00}});
  forms.push_back({"variant over-long 1", cat({{0x81, 0x00}, uleb(7), {0x00}, map_kind})});
  return forms;
}

// Every form, whole and cut at every length, followed by nothing, by one
// byte that ends a number, or by many that continue one (so a search
// reading ahead of the form's end shows).
std::vector<std::pair<std::string, Bytes>> with_cuts_and_tails(
    const std::vector<std::pair<std::string, Bytes>>& forms) {
  const Bytes tails[] = {{}, {0x05}, Bytes(12, 0x80)};
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& [name, form] : forms) {
    for (size_t len = 0; len <= form.size(); ++len) {
      for (size_t t = 0; t < std::size(tails); ++t) {
        // Tails go only on the whole form, since a cut form is meant to meet the end of the input.
        // A form of 4 bytes thus gives 4 cut inputs and 3 whole ones.
        if (len < form.size() && t != 0) continue;
        Bytes in(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(len));
        in.insert(in.end(), tails[t].begin(), tails[t].end());
        out.push_back({name + ", " + std::to_string(len) + " of " + std::to_string(form.size()) + " bytes, tail " +
                           std::to_string(tails[t].size()),
                       in});
      }
    }
  }
  return out;
}

TEST(CompactSkip, ContainerIdEndsAndFailsAsTheDecoder) {
  for (const auto& [name, in] : with_cuts_and_tails(container_id_forms())) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome_of(in, [](CompactReader& r) { return skip_container_id(r); }),
              outcome_of(in, [](CompactReader& r) { return ContainerID::deserialize(r); }));
  }
}

TEST(CompactSkip, ValueBytesEndAndFailAsTheDecoder) {
  std::vector<std::pair<std::string, Bytes>> forms;
  for (auto& [name, id] : container_id_forms()) forms.push_back({"container " + name, cat({{0x07}, id})});
  forms.push_back({"null", {0x00}});
  forms.push_back({"bool", {0x01, 0x01}});
  forms.push_back({"bad bool", {0x01, 0x02}});
  forms.push_back({"double", {0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}});
  forms.push_back({"i64 of ten bytes", cat({{0x03}, uleb(UINT64_MAX)})});
  forms.push_back({"string", cat({{0x04}, uleb(3), {'a', 'b', 'c'}})});
  // The one element is a container with a ten-byte peer; 0x02 is the zigzag form of counter 1, and
  // the final 0x00 is the map kind.
  forms.push_back({"list of a container", cat({{0x05}, uleb(1), {0x07, 0x01}, uleb(UINT64_MAX), {0x02, 0x00}})});
  forms.push_back({"binary", cat({{0x08}, uleb(2), {0xFF, 0x00}})});
  forms.push_back({"tag 9", {0x09}});
  for (const auto& [name, in] : with_cuts_and_tails(forms)) {
    SCOPED_TRACE(name);
    Outcome skipped = outcome_of(in, [](CompactReader& r) { return read_value_bytes(r); });
    EXPECT_EQ(skipped, outcome_of(in, [](CompactReader& r) { return KelpValue::deserialize_compact(r); }));
    if (skipped.error) continue;
    CompactReader r(in);
    auto b = read_value_bytes(r);
    ASSERT_TRUE(b.ok());
    // The result is a view of the input itself, from the tag byte on, so it is usable only while
    // `in` lives. Its size must equal the stop position, which keeps any tail out of it.
    EXPECT_EQ(b->data(), in.data());
    EXPECT_EQ(b->size(), skipped.position);
  }
}

}  // namespace
}  // namespace kelp
