/*
 * Works out the flag byte of a new style operation: the table is searched under the key's prefix,
 * then the default is tried, and the expansion found is turned into bits.
 */
#include "kelp/internal/container/richtext/style_config.h"

#include <string_view>

#include "kelp/base/fatal.h"

namespace kelp {

StyleConfigMap StyleConfigMap::with_default_styles() {
  StyleConfigMap m;
  m.map.reserve(7);
  for (const char* k : {"bold", "italic", "underline"})
    m.map.emplace(InternalString(k), StyleConfig{ExpandType::After});
  for (const char* k : {"link", "highlight", "comment", "code"})
    m.map.emplace(InternalString(k), StyleConfig{ExpandType::None});
  return m;
}

void StyleConfigMap::set_config(const InternalString& key, StyleConfig config) {
  // get_expand_for_key cuts a key at its first ':' before searching, so an entry stored under such
  // a key could never be reached from there.
  if (key.as_str().find(':') != std::string_view::npos) fatal("style key should not contain ':'");
  map.insert_or_assign(key, config);
}

std::optional<StyleConfig> StyleConfigMap::config_of(const InternalString& key) const {
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  return default_style;
}

std::optional<TextStyleInfoFlag> StyleConfigMap::get_expand_for_key(const InternalString& key, bool for_unmark) const {
  std::string_view text = key.as_str();
  size_t colon = text.find(':');
  std::optional<StyleConfig> c =
      colon == std::string_view::npos ? config_of(key) : config_of(InternalString(text.substr(0, colon)));
  if (!c) return std::nullopt;
  // With link set to None, "link:a" gives 0x80 for a mark and 0x86 for an unmark; Before and After
  // ignore for_unmark.
  switch (c->expand) {
    case ExpandType::Before: return TextStyleInfoFlag{0x82};
    case ExpandType::After: return TextStyleInfoFlag{0x84};
    case ExpandType::Both: return TextStyleInfoFlag{static_cast<uint8_t>(for_unmark ? 0x80 : 0x86)};
    case ExpandType::None: return TextStyleInfoFlag{static_cast<uint8_t>(for_unmark ? 0x86 : 0x80)};
  }
  return std::nullopt;
}

}  // namespace kelp
