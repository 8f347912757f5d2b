/*
 * Pins the exact debug text of the append-only buffer and its slices.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {
namespace {

TEST(BytesDebugTest, Forms) {
  AppendOnlyBytes buf;
  buf.push("hi!");
  struct Case {
    std::string got, want, name;
  };
  // A slice prints its offsets within the block, not a length: slice(1, 3) of "hi!" gives 105 and
  // 33 with start 1 and end 3. Bytes print as unsigned decimals, so 0xff must read 255 and not -1.
  const Case cases[] = {
      {buf.debug_string(), "AppendOnlyBytes { data: [104, 105, 33], len: 3 }", "buffer"},
      {AppendOnlyBytes().debug_string(), "AppendOnlyBytes { data: [], len: 0 }", "empty buffer"},
      {buf.slice(1, 3).debug_string(), "BytesSlice { data: [105, 33], start: 1, end: 3 }", "only the slice's bytes"},
      {buf.slice(2, 2).debug_string(), "BytesSlice { data: [], start: 2, end: 2 }", "empty slice"},
      {BytesSlice().debug_string(), "BytesSlice { data: [], start: 0, end: 0 }", "no block"},
      {BytesSlice::from_copy("\xff").debug_string(), "BytesSlice { data: [255], start: 0, end: 1 }", "high byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace kelp
