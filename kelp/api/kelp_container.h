// KelpContainer: a public container handle of any kind; KelpValueOrContainer:
// what a map read gives, a plain value or a container.
//
// The public kinds are declared in this order:
//   List, Map, Text, Tree, MovableList, Unknown
// which differs from both the handler kinds and ContainerType, so every
// conversion goes by kind name, never by position. This build holds the
// list, map, text, tree, movable-list and unknown wrappers; a container of
// a kind this build cannot read is a
// KelpUnknown whose get_type() still reports its real type.
#ifndef KELP_API_KELP_CONTAINER_H_
#define KELP_API_KELP_CONTAINER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kelp/api/kelp_doc.h"
#include "kelp/api/kelp_list.h"
#include "kelp/api/kelp_map.h"
#include "kelp/api/kelp_movable_list.h"
#include "kelp/api/kelp_text.h"
#include "kelp/api/kelp_tree.h"
#include "kelp/api/kelp_unknown.h"
#include "kelp/common/container_id.h"
#include "kelp/common/value.h"

namespace kelp {

class Handler;
class ValueOrHandler;

class KelpContainer {
 public:
  enum class Kind : uint8_t { List, Map, Text, Tree, MovableList, Unknown };

  KelpContainer(KelpList l) : v_(std::move(l)) {}         // NOLINT: a variant case
  KelpContainer(KelpMap m) : v_(std::move(m)) {}          // NOLINT
  KelpContainer(KelpTree t) : v_(std::move(t)) {}         // NOLINT
  KelpContainer(KelpText t) : v_(std::move(t)) {}         // NOLINT
  KelpContainer(KelpMovableList m) : v_(std::move(m)) {}  // NOLINT
  KelpContainer(KelpUnknown u) : v_(std::move(u)) {}      // NOLINT

  // A new detached container of `kind`; none for Unknown, which has no
  // detached form, and for the kinds not built yet.
  static std::optional<KelpContainer> new_detached(ContainerType kind);
  // For the engine's public layer and its tests: the wrapper of the
  // handler's kind, the handler moved in unchanged, and back.
  static KelpContainer from_handler(Handler h);

  Kind kind() const;
  // The kind's type; for Unknown, the type held in the container's id.
  ContainerType get_type() const;
  ContainerID id() const;
  bool is_deleted() const;
  std::optional<KelpContainer> get_attached() const;
  std::optional<KelpDoc> doc() const;
  // The handler inside, for the engine's public layer and its tests.
  Handler to_handler() const;

  const KelpList* as_list() const { return std::get_if<KelpList>(&v_); }
  const KelpMap* as_map() const { return std::get_if<KelpMap>(&v_); }
  const KelpText* as_text() const { return std::get_if<KelpText>(&v_); }
  const KelpTree* as_tree() const { return std::get_if<KelpTree>(&v_); }
  const KelpMovableList* as_movable_list() const { return std::get_if<KelpMovableList>(&v_); }
  const KelpUnknown* as_unknown() const { return std::get_if<KelpUnknown>(&v_); }
  std::optional<KelpList> into_list() && { return std::move(*this).into<KelpList>(); }
  std::optional<KelpMap> into_map() && { return std::move(*this).into<KelpMap>(); }
  std::optional<KelpText> into_text() && { return std::move(*this).into<KelpText>(); }
  std::optional<KelpTree> into_tree() && { return std::move(*this).into<KelpTree>(); }
  std::optional<KelpMovableList> into_movable_list() && { return std::move(*this).into<KelpMovableList>(); }
  std::optional<KelpUnknown> into_unknown() && { return std::move(*this).into<KelpUnknown>(); }

  // "Map(KelpMap { handler: ... })", "List(KelpList { ... })".
  std::string debug_string() const;

 private:
  template <typename Self, typename H>
  friend class KelpWrapper;
  // The wrapper of type W, moved out; none when another kind is held.
  template <typename W>
  std::optional<W> into() && {
    if (W* w = std::get_if<W>(&v_)) return std::move(*w);
    return std::nullopt;
  }

  std::variant<KelpList, KelpMap, KelpText, KelpTree, KelpMovableList, KelpUnknown> v_;
};

class KelpValueOrContainer {
 public:
  KelpValueOrContainer(KelpValue v) : v_(std::move(v)) {}      // NOLINT: a variant case
  KelpValueOrContainer(KelpContainer c) : v_(std::move(c)) {}  // NOLINT

  bool is_value() const { return std::holds_alternative<KelpValue>(v_); }
  bool is_container() const { return !is_value(); }
  // Require the matching alternative.
  const KelpValue& value() const { return std::get<KelpValue>(v_); }
  const KelpContainer& container() const { return std::get<KelpContainer>(v_); }
  KelpValue into_value() && { return std::get<KelpValue>(std::move(v_)); }
  KelpContainer into_container() && { return std::get<KelpContainer>(std::move(v_)); }

  // A value's copy; a map's, list's, tree's or movable list's deep value
  // (its errors); a text's text as a String; Null for an unknown container.
  Result<KelpValue> get_deep_value() const;
  // For the engine's public layer and its tests (see KelpContainer).
  ValueOrHandler into_value_or_handler() &&;
  static KelpValueOrContainer from_value_or_handler(ValueOrHandler v);

  // "Value(...)" or "Container(...)".
  std::string debug_string() const;

 private:
  std::variant<KelpValue, KelpContainer> v_;
};

}  // namespace kelp

#endif  // KELP_API_KELP_CONTAINER_H_
