/*
 * Implements a two-word value whose first word is either a kind marker or the start of a text
 * range. Every operation asks kind() first, because the second word is a range end, an element
 * count or a style index depending on it. Slicing and merging keep the kind, so the pieces of a
 * cut chunk can be joined again.
 */
#include "kelp/internal/container/tracker/richtext_chunk.h"

#include "kelp/common/debug.h"

namespace kelp {

RichtextChunk RichtextChunk::new_text(uint32_t start, uint32_t end) {
  // A start at or above kMoveAnchor would be read back by kind() as one of the other kinds.
  if (start >= kMoveAnchor || start > end) fatal("a text chunk's range runs into the reserved values");
  return RichtextChunk(start, end);
}

RichtextChunkKind RichtextChunk::kind() const {
  switch (start_) {
    case kUnknown: return RichtextChunkKind::Unknown;
    case kStyleStart:
    case kStyleEnd: return RichtextChunkKind::StyleAnchor;
    case kMoveAnchor: return RichtextChunkKind::MoveAnchor;
    default: return RichtextChunkKind::Text;
  }
}

uint32_t RichtextChunk::len() const {
  switch (kind()) {
    case RichtextChunkKind::Unknown: return end_;
    case RichtextChunkKind::Text: return end_ - start_;
    default: return 1;
  }
}

RichtextChunk RichtextChunk::slice(uint32_t from, uint32_t to) const {
  uint32_t n = to > from ? to - from : 0;
  switch (kind()) {
    case RichtextChunkKind::StyleAnchor:
    case RichtextChunkKind::MoveAnchor:
      // Only the length is compared for an anchor; `from` plays no part in the result.
      if (n != 1)
        fatal("assertion `left == right` failed: an anchor is sliced whole\n  left: " + std::to_string(n) +
              "\n right: 1");
      return *this;
    case RichtextChunkKind::Unknown:
      if (n > len()) fatal("assertion failed: range.len() <= self.len()");
      // Unknown elements have no positions of their own, so only the count survives and `from` is
      // dropped.
      return RichtextChunk(kUnknown, n);
    case RichtextChunkKind::Text:
      if (from > len() || from + n > len()) {
        fatal("range: " + std::to_string(from) + ".." + std::to_string(to) + ", self: " + debug_string());
      }
      // Slicing Text(10..20) with [2, 5) gives Text(12..15).
      return RichtextChunk(start_ + from, start_ + from + n);
  }
  fatal("internal error: entered unreachable code");
}

bool RichtextChunk::can_merge(const RichtextChunk& left, const RichtextChunk& right) {
  RichtextChunkKind a = left.kind();
  RichtextChunkKind b = right.kind();
  // The ranges must touch in this order: Text(3..5) and Text(5..9) join to Text(3..9), but not the
  // other way round.
  if (a == RichtextChunkKind::Text && b == RichtextChunkKind::Text) return left.end_ == right.start_;
  return a == RichtextChunkKind::Unknown && b == RichtextChunkKind::Unknown;
}

void RichtextChunk::merge_right(const RichtextChunk& right) {
  if (!can_merge(*this, right)) fatal("internal error: entered unreachable code");
  if (kind() == RichtextChunkKind::Text) {
    end_ = right.end_;
  } else {
    // For Unknown the end word is a count, so the two are added: 4 and 6 make 10.
    end_ += right.end_;
  }
}

void RichtextChunk::merge_left(const RichtextChunk& left) {
  if (!can_merge(left, *this)) fatal("internal error: entered unreachable code");
  if (kind() == RichtextChunkKind::Text) {
    start_ = left.start_;
  } else {
    // Here start_ must stay as it is, since it holds the Unknown marker and not a position.
    end_ += left.end_;
  }
}

std::string RichtextChunk::debug_string() const {
  std::string v;
  switch (kind()) {
    case RichtextChunkKind::Text: v = "Text(" + std::to_string(start_) + ".." + std::to_string(end_) + ")"; break;
    case RichtextChunkKind::StyleAnchor:
      v = "StyleAnchor { id: " + std::to_string(end_) +
          ", anchor_type: " + (anchor_type() == AnchorType::Start ? "Start" : "End") + " }";
      break;
    case RichtextChunkKind::Unknown: v = "Unknown(" + std::to_string(end_) + ")"; break;
    case RichtextChunkKind::MoveAnchor: v = "MoveAnchor"; break;
  }
  return "RichtextChunk { value: " + v + " }";
}

}  // namespace kelp
