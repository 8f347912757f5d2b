// StyleConfigMap: how each style key expands when text is inserted at the
// edges of its range (StyleConfig, kelp/common/text_style.h), and the flag
// byte that new style operations of that key carry. A key's configuration
// is chosen by the part of the key before its first ':' (every
// "comment:..." key uses that of "comment").
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_STYLE_CONFIG_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_STYLE_CONFIG_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "kelp/common/internal_string.h"
#include "kelp/common/text_style.h"
#include "kelp/internal/container/richtext/style_op.h"

namespace kelp {

class StyleConfigMap {
 public:
  // Empty: no key and no default.
  StyleConfigMap() = default;
  // A new document's: bold, italic and underline expand after; link,
  // highlight, comment and code expand neither way; no default.
  static StyleConfigMap with_default_styles();

  // Replaces the configuration of `key`. A key holding ':' is a caller's
  // error and a fatal stop.
  void set_config(const InternalString& key, StyleConfig config);
  void set_default(std::optional<StyleConfig> config) { default_style = config; }
  // The configuration stored for exactly `key`, else the default.
  std::optional<StyleConfig> config_of(const InternalString& key) const;

  std::optional<TextStyleInfoFlag> flag_for_mark(const InternalString& key) const {
    return get_expand_for_key(key, false);
  }
  std::optional<TextStyleInfoFlag> flag_for_unmark(const InternalString& key) const {
    return get_expand_for_key(key, true);
  }
  // The flag of a new operation on `key` (an unmark swaps Both and None);
  // none when neither the key's prefix nor a default is configured.
  std::optional<TextStyleInfoFlag> get_expand_for_key(const InternalString& key, bool for_unmark) const;

  std::unordered_map<InternalString, StyleConfig, InternalStringHash> map;
  std::optional<StyleConfig> default_style;
};

// A document's style configuration, shared by its configuration and its text
// states behind a read-write lock; lookups take the read side.
class SharedStyleConfig {
 public:
  SharedStyleConfig() : map_(StyleConfigMap::with_default_styles()) {}
  explicit SharedStyleConfig(StyleConfigMap map) : map_(std::move(map)) {}

  StyleConfigMap get() const {
    std::shared_lock lock(mu_);
    return map_;
  }
  void set(StyleConfigMap map) {
    std::unique_lock lock(mu_);
    map_ = std::move(map);
  }
  // The default of keys the table does not name, set under the write lock.
  void set_default(std::optional<StyleConfig> config) {
    std::unique_lock lock(mu_);
    map_.set_default(config);
  }
  std::optional<TextStyleInfoFlag> get_expand_for_key(const InternalString& key, bool for_unmark) const {
    std::shared_lock lock(mu_);
    return map_.get_expand_for_key(key, for_unmark);
  }

 private:
  mutable std::shared_mutex mu_;
  StyleConfigMap map_;
};

using StyleConfigRef = std::shared_ptr<SharedStyleConfig>;

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_STYLE_CONFIG_H_
