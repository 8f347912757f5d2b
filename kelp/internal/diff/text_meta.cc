/*
 * Renders styles as debug text by wrapping the attribute map's form.
 */
#include "kelp/internal/diff/text_meta.h"

namespace kelp {

std::string TextMeta::debug_string() const { return "TextMeta(" + text_attributes_debug(map) + ")"; }

}  // namespace kelp
