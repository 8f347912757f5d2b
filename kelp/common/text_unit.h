// TextUnit: the unit in which a text position or length is given, with its
// code. The rich-text state calls it TextPosKind.
//
//   code  unit     counts
//   0     Bytes    UTF-8 bytes
//   1     Unicode  Unicode scalar values
//   2     Utf16    UTF-16 code units
//   3     Event    positions as events report them (Unicode scalars)
//   4     Entity   characters and style anchors (each style adds two)
#ifndef KELP_COMMON_TEXT_UNIT_H_
#define KELP_COMMON_TEXT_UNIT_H_

#include <cstdint>

namespace kelp {

enum class TextUnit : uint8_t { Bytes = 0, Unicode = 1, Utf16 = 2, Event = 3, Entity = 4 };

}  // namespace kelp

#endif  // KELP_COMMON_TEXT_UNIT_H_
