// ExpandType and StyleConfig: how text inserted at an edge of a styled
// range takes the style (the range grows over it before its start, after
// its end, both or neither), the setting a document keeps per style key.
#ifndef KELP_COMMON_TEXT_STYLE_H_
#define KELP_COMMON_TEXT_STYLE_H_

#include <cstdint>

namespace kelp {

enum class ExpandType : uint8_t { Before = 0, After = 1, Both = 2, None = 3 };

struct StyleConfig {
  ExpandType expand = ExpandType::None;
  bool operator==(const StyleConfig&) const = default;
};

}  // namespace kelp

#endif  // KELP_COMMON_TEXT_STYLE_H_
