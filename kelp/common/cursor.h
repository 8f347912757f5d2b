// Cursor: a stable position in a sequence container, kept across edits.
//
// Binary form (Cursor::encode), the form callers keep a cursor in:
//
//   [id present: u8 0 | 1]
//   [id peer: uleb128] [id counter: zigzag uleb128]        only when present
//   [container: compact record form of ContainerID]        (container_id.h)
//   [side: uleb128, Left 0 | Middle 1 | Right 2]
//   [origin_pos: uleb128]
//
// Bytes after a complete cursor are ignored.
#ifndef KELP_COMMON_CURSOR_H_
#define KELP_COMMON_CURSOR_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"

namespace kelp {

// The element it was taken at (none at an end or in an empty list), the
// container, the side, and the position when it was made.
struct Cursor {
  std::optional<ID> id;
  ContainerID container;
  Side side = Side::Middle;
  uint64_t origin_pos = 0;

  friend bool operator==(const Cursor&, const Cursor&) = default;

  // The binary form drawn above.
  std::vector<uint8_t> encode() const;
  // Reads the binary form. Errors: DecodeError "Cursor: {reason}", the
  // reason one of UnexpectedEnd, BadVarint, BadUtf8, BadBool (an id byte
  // other than 0 or 1) and BadVariant (a container variant or side index
  // out of range).
  static Result<Cursor> decode(std::span<const uint8_t> bytes);

  // Whether the container is a list, movable list or text: a decoded cursor
  // can name any kind, and only these have positions to resolve it to.
  bool names_sequence() const;

  // "Cursor { id: Some(2@1), container: Normal(List 0@1), side: Middle,
  // origin_pos: 3 }"
  std::string debug_string() const;
};

// What a cursor query answers: the cursor's current position and, when the
// element it names had to be found in the history, a fresh cursor for the
// same place to keep instead.
struct CursorQueryResult {
  std::optional<Cursor> update;
  AbsolutePosition current;
};

}  // namespace kelp

#endif  // KELP_COMMON_CURSOR_H_
