// Handler: a container handle of any kind, and ValueOrHandler, what map
// and list reads return: a plain value or a child container's handle.
//
// Kind codes, in the order of the container kinds:
//   Text 0, Map 1, List 2, MovableList 3, Tree 4, Unknown 5
// This build holds the handles of every kind; an UnknownHandler (kind
// Unknown, its id keeping the real container type) reaches a container of a
// kind it cannot read.
//
// Reads never put a Container value inside a ValueOrHandler's value: a child
// container always comes back as a handle.
#ifndef KELP_INTERNAL_HANDLER_HANDLER_H_
#define KELP_INTERNAL_HANDLER_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/value.h"
#include "kelp/internal/doc/container_remap.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/handler/basic_handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "kelp/internal/handler/tree_handler.h"
#include "kelp/internal/handler/unknown_handler.h"

namespace kelp {

class Handler {
 public:
  enum class Kind : uint8_t { Text = 0, Map = 1, List = 2, MovableList = 3, Tree = 4, Unknown = 5 };

  Handler(TextHandler h) : v_(std::move(h)) {}         // NOLINT: a variant case
  Handler(MapHandler h) : v_(std::move(h)) {}          // NOLINT
  Handler(ListHandler h) : v_(std::move(h)) {}         // NOLINT
  Handler(TreeHandler h) : v_(std::move(h)) {}         // NOLINT
  Handler(MovableListHandler h) : v_(std::move(h)) {}  // NOLINT
  Handler(UnknownHandler h) : v_(std::move(h)) {}      // NOLINT

  // The attached handle of `id`'s kind on `doc`; `id` is registered in the
  // document's arena.
  static Handler new_attached(ContainerID id, KelpDocImpl doc);
  // A detached empty handle of `kind`; none for kinds without a detached
  // form here (Unknown, and the kinds whose handle is not built yet).
  static std::optional<Handler> new_detached(ContainerType kind);

  Kind kind() const;
  // The container type: the handle's kind, or for Unknown the type in its id.
  ContainerType container_type() const;
  // The id (placeholder when detached), index (all bits set when detached),
  // and document (none when detached).
  ContainerID id() const;
  ContainerIdx idx() const;
  std::optional<KelpDocImpl> doc() const;
  bool is_attached() const;
  bool is_deleted() const;
  std::optional<Handler> attached_handler() const;

  const TextHandler* as_text() const { return std::get_if<TextHandler>(&v_); }
  const MapHandler* as_map() const { return std::get_if<MapHandler>(&v_); }
  const ListHandler* as_list() const { return std::get_if<ListHandler>(&v_); }
  const TreeHandler* as_tree() const { return std::get_if<TreeHandler>(&v_); }
  const MovableListHandler* as_movable_list() const { return std::get_if<MovableListHandler>(&v_); }
  const UnknownHandler* as_unknown() const { return std::get_if<UnknownHandler>(&v_); }
  // The attached core; nullptr when detached.
  const BasicHandler* basic() const;
  std::optional<TextHandler> into_text() &&;
  std::optional<MapHandler> into_map() &&;
  std::optional<ListHandler> into_list() &&;
  std::optional<TreeHandler> into_tree() &&;
  std::optional<MovableListHandler> into_movable_list() &&;
  std::optional<UnknownHandler> into_unknown() &&;

  KelpValue get_value() const;
  // Unknown kinds read as Null. Errors: those of an attached container's
  // state (a record that does not decode).
  Result<KelpValue> get_deep_value() const;
  // Unknown: succeeds and records nothing.
  Result<void> clear() const;
  // Handler::apply_diff: replays a container's event diff onto it as local
  // edits of the open transaction, each kind by its own apply_diff. Child
  // containers the diff brings back are created afresh and recorded in
  // `remap`. A diff of another kind than the container's is ArgErr (a
  // caller's batch can pair them wrongly). The first failing edit ends the
  // replay; the edits before it stay.
  Result<void> apply_diff(Diff diff, ContainerRemap& remap) const;
  // Copies this handle's content into the new container `new_id`, made by
  // the caller's op on `parent`; the kind's own attach.
  Result<Handler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const;

  // Same container (attached) or same local content (detached).
  bool same_handle(const Handler& o) const;
  // Whether this handle's detached content (and the detached handles nested
  // in it, through maps and lists) holds the detached record `record`.
  bool detached_reaches(const void* record) const;
  // The detached record of a detached handle; nullptr otherwise.
  const void* detached_record() const;
  // "Map(MapHandler ...)", "Text(TextHandler(...))", "Unknown(UnknownHandler)".
  std::string debug_string() const;

 private:
  std::variant<TextHandler, MapHandler, ListHandler, TreeHandler, MovableListHandler, UnknownHandler> v_;
};

class ValueOrHandler {
 public:
  ValueOrHandler(KelpValue v) : v_(std::move(v)) {}  // NOLINT: a variant case
  ValueOrHandler(Handler h) : v_(std::move(h)) {}    // NOLINT

  // A value read from `doc`'s state: a Container value becomes the attached
  // handle of that child on `doc`, anything else stays a value.
  static ValueOrHandler from_state_value(KelpValue v, const KelpDocImpl& doc);

  bool is_value() const { return std::holds_alternative<KelpValue>(v_); }
  bool is_handler() const { return !is_value(); }
  // Require the matching alternative.
  const KelpValue& value() const { return std::get<KelpValue>(v_); }
  const Handler& handler() const { return std::get<Handler>(v_); }
  KelpValue into_value() && { return std::get<KelpValue>(std::move(v_)); }
  Handler into_handler() && { return std::get<Handler>(std::move(v_)); }

  // A value's copy, or a Container value of the handler's id.
  KelpValue to_value() const;
  // What the read stands for while a diff is applied to a value: a value's
  // copy, or the empty value of the handler's kind (its content comes as
  // the child's own diffs); Null for an unknown kind.
  KelpValue to_unresolved_value() const;
  // A value's copy, or the handler's deep value (its errors).
  Result<KelpValue> to_deep_value() const;

  // "Value(...)" or "Handler(...)".
  std::string debug_string() const;

 private:
  std::variant<KelpValue, Handler> v_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_HANDLER_H_
