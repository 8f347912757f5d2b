// RichtextChunk: what a run of tracked elements contains, in two 32-bit
// words. The start word selects the kind:
//
//   start        kind                      payload            length
//   0xFFFFFFFF   Unknown                   end = elements     end
//   0xFFFFFFFE   StyleAnchor (Start)       end = style index  1
//   0xFFFFFFFD   StyleAnchor (End)         end = style index  1
//   0xFFFFFFFC   MoveAnchor                end = 0xFFFFFFFC   1
//   below        Text                      [start, end)       end - start
//
// A Text chunk is the range that its inserting op points into: characters
// of the document's shared text, or values of its shared value arena for
// lists. Style indexes refer to the text calculation's own style list.
#ifndef KELP_INTERNAL_CONTAINER_TRACKER_RICHTEXT_CHUNK_H_
#define KELP_INTERNAL_CONTAINER_TRACKER_RICHTEXT_CHUNK_H_

#include <cstdint>
#include <string>

namespace kelp {

// Which end of a styled range an anchor marks.
enum class AnchorType : uint8_t { Start = 0, End = 1 };

enum class RichtextChunkKind : uint8_t { Text, StyleAnchor, Unknown, MoveAnchor };

class RichtextChunk {
 public:
  static constexpr uint32_t kUnknown = 0xFFFFFFFF;
  static constexpr uint32_t kStyleStart = 0xFFFFFFFE;
  static constexpr uint32_t kStyleEnd = 0xFFFFFFFD;
  static constexpr uint32_t kMoveAnchor = 0xFFFFFFFC;

  // [start, end) of the shared text or values; start below kMoveAnchor and
  // start <= end (a fatal stop otherwise).
  static RichtextChunk new_text(uint32_t start, uint32_t end);
  static RichtextChunk new_style_anchor(uint32_t id, AnchorType type) {
    return RichtextChunk(type == AnchorType::Start ? kStyleStart : kStyleEnd, id);
  }
  static RichtextChunk new_unknown(uint32_t len) { return RichtextChunk(kUnknown, len); }
  static RichtextChunk new_move_anchor() { return RichtextChunk(kMoveAnchor, kMoveAnchor); }

  RichtextChunkKind kind() const;
  uint32_t start() const { return start_; }
  uint32_t end() const { return end_; }
  // Style anchors: the style's index and which end it marks.
  uint32_t style_id() const { return end_; }
  AnchorType anchor_type() const { return start_ == kStyleStart ? AnchorType::Start : AnchorType::End; }

  uint32_t len() const;
  // Elements [from, to): an anchor only whole (1 long), Unknown shortened,
  // Text narrowed; anything else is a fatal stop.
  RichtextChunk slice(uint32_t from, uint32_t to) const;
  // Two Text chunks that meet, or two Unknown runs; anchors never merge.
  static bool can_merge(const RichtextChunk& left, const RichtextChunk& right);
  // Requires can_merge(*this, right) (a fatal stop otherwise).
  void merge_right(const RichtextChunk& right);
  // Requires can_merge(left, *this) (a fatal stop otherwise).
  void merge_left(const RichtextChunk& left);

  bool operator==(const RichtextChunk&) const = default;
  // "RichtextChunk { value: Text(3..5) }", "... StyleAnchor { id: 2,
  // anchor_type: Start } }", "... Unknown(10) }", "... MoveAnchor }".
  std::string debug_string() const;

 private:
  RichtextChunk(uint32_t start, uint32_t end) : start_(start), end_(end) {}
  uint32_t start_;
  uint32_t end_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_TRACKER_RICHTEXT_CHUNK_H_
