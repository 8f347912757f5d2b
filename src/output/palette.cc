/*
 * Picks between two constant palettes by one rule, colour_enabled, which the yes-or-no queries and
 * the palette getters share, so both give the same answer for a stream.
 */
#include "src/output/palette.h"

#include <unistd.h>

#include <cstdlib>

namespace ko {

namespace {
// Filled by position: the order must match Palette's fields, with reset last.
constexpr Palette kColour = {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[1m", "\x1b[0m"};
constexpr Palette kPlain = {"", "", "", "", "", ""};
}  // namespace

const Palette& colour_palette() { return kColour; }
const Palette& plain_palette() { return kPlain; }

bool colour_enabled(bool is_terminal) {
  // Presence alone counts: getenv returns non-null for an empty value too.
  return is_terminal && std::getenv("NO_COLOR") == nullptr;
}

bool stdout_colour_enabled() { return colour_enabled(isatty(STDOUT_FILENO) == 1); }
bool stderr_colour_enabled() { return colour_enabled(isatty(STDERR_FILENO) == 1); }

// isatty gives 0 for an invalid descriptor too, which yields the plain palette.
const Palette& palette_for_fd(int fd) { return colour_enabled(isatty(fd) == 1) ? kColour : kPlain; }
const Palette& stdout_palette() { return palette_for_fd(STDOUT_FILENO); }
const Palette& stderr_palette() { return palette_for_fd(STDERR_FILENO); }

}  // namespace ko
