// Side and AbsolutePosition: where a position in a sequence stands relative
// to the element it was taken from. Cursors carry a Side; resolving an
// element id to a position (the tracker, the cursor query) answers with an
// AbsolutePosition.
#ifndef KELP_COMMON_SIDE_H_
#define KELP_COMMON_SIDE_H_

#include <cstdint>
#include <string>

namespace kelp {

// Left: just before the element (or where it was, once it is gone); Middle:
// on the element; Right: just after it.
enum class Side : int8_t { Left = -1, Middle = 0, Right = 1 };

inline const char* side_name(Side s) {
  switch (s) {
    case Side::Left: return "Left";
    case Side::Middle: return "Middle";
    case Side::Right: return "Right";
  }
  return "Middle";
}

struct AbsolutePosition {
  uint64_t pos = 0;
  Side side = Side::Middle;

  bool operator==(const AbsolutePosition&) const = default;
  // "AbsolutePosition { pos: 3, side: Middle }"
  std::string debug_string() const {
    return "AbsolutePosition { pos: " + std::to_string(pos) + ", side: " + side_name(side) + " }";
  }
};

}  // namespace kelp

#endif  // KELP_COMMON_SIDE_H_
