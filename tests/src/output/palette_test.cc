/*
 * Checks how colour gets into the output: the escape codes of a palette, the decision to use them,
 * and the cells built with or without a style. The environment test changes NO_COLOR for the whole
 * process and puts the old state back at its end.
 */
#include "src/output/palette.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/cmd/cells.h"

namespace ko {
namespace {

TEST(PaletteTest, Slots) {
  const Palette& c = colour_palette();
  const Palette& p = plain_palette();
  // EXPECT_STREQ treats a null pointer as different from "", so each plain slot must be an empty
  // string and not null.
  const char* colour[] = {c.red, c.green, c.yellow, c.blue, c.bold, c.reset};
  const char* want[] = {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[1m", "\x1b[0m"};
  const char* plain[] = {p.red, p.green, p.yellow, p.blue, p.bold, p.reset};
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(colour[i], want[i]);
    EXPECT_STREQ(plain[i], "");
  }
}

TEST(PaletteTest, ColourOnlyOnTerminalWithoutNoColor) {
  struct Case {
    const char* no_color;  // null: unset
    bool terminal;
    bool want;
  };
  // Being set is what counts, not the value: an empty or "0" NO_COLOR still turns colour off on a
  // terminal.
  const Case cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"", true, false},
      {"1", true, false},    {"0", true, false},
  };
  const char* saved = std::getenv("NO_COLOR");
  // A copy, because setenv and unsetenv may overwrite the text getenv returned; after the loop,
  // saved serves only to tell set from unset.
  std::string saved_value = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.no_color) {
      setenv("NO_COLOR", c.no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    EXPECT_EQ(colour_enabled(c.terminal), c.want)
        << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
  }
  if (saved) {
    setenv("NO_COLOR", saved_value.c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
}

TEST(CellsTest, StyledOnlyWithColourOn) {
  struct Case {
    TableCell got;
    TableCell want;
  };
  // The short form is "ko-" plus the last seven characters, here R1QPNMK.
  const std::string id = "01J9Z3QK8M7W5V4T3S2R1QPNMK";
  const Case cases[] = {
      {text_cell("open", CellColour::kLightGreen, true), {"open", CellColour::kLightGreen, false}},
      {text_cell("open", CellColour::kLightGreen, false), {"open", CellColour::kNone, false}},
      {text_cell(std::string("high"), CellColour::kLightRed, true),
       {"high", CellColour::kLightRed, false}},
      {bold_cell("title", true), {"title", CellColour::kNone, true}},
      {bold_cell("title", false), {"title", CellColour::kNone, false}},
      {short_id_cell(id, true), {"ko-R1QPNMK", CellColour::kNone, true}},
      {short_id_cell(id, false), {"ko-R1QPNMK", CellColour::kNone, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.want.text);
    EXPECT_EQ(c.got.colour, c.want.colour) << c.want.text;
    EXPECT_EQ(c.got.bold, c.want.bold) << c.want.text;
  }
}

}  // namespace
}  // namespace ko
