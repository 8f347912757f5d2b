// Palette: the escape sequences that styled output lines interpolate.
//
// Every styled line is written with one template, e.g.
// "%serror:%s %s\n" with red, reset and the message; the plain palette has
// the same slots, all empty, so with colour off the sequences vanish and
// the text is otherwise byte for byte the same. Every styled word is
// followed by reset. The console itself is never reconfigured.
#ifndef KO_OUTPUT_PALETTE_H_
#define KO_OUTPUT_PALETTE_H_

namespace ko {

struct Palette {
  const char* red;
  const char* green;
  const char* yellow;
  const char* blue;
  const char* bold;
  const char* reset;
};

// The two palettes; constant for the whole process.
const Palette& colour_palette();
const Palette& plain_palette();

// Whether colour is on for a stream that is (or is not) a terminal: only on
// a terminal, and only while NO_COLOR is absent from the environment (set
// to anything, the empty string included, turns colour off).
bool colour_enabled(bool is_terminal);

// The same decision for standard output / standard error, judged apart and
// afresh at every call (nothing is cached).
bool stdout_colour_enabled();
bool stderr_colour_enabled();

// The colour palette when colour is on for the stream, else the plain one.
const Palette& palette_for_fd(int fd);
const Palette& stdout_palette();
const Palette& stderr_palette();

}  // namespace ko

#endif  // KO_OUTPUT_PALETTE_H_
