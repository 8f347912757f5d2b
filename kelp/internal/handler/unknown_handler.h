// UnknownHandler: the handle of a container whose kind this engine cannot
// edit. Always attached; it reads as Null and clearing it does nothing.
// Containers of kinds whose handle this build has not got yet (trees,
// movable lists) are reached through it too, keeping their own kind in their
// id. It has no detached form, so it does not build on HandlerCore; its
// identity is its BasicHandler's.
#ifndef KELP_INTERNAL_HANDLER_UNKNOWN_HANDLER_H_
#define KELP_INTERNAL_HANDLER_UNKNOWN_HANDLER_H_

#include <optional>
#include <string>

#include "kelp/internal/handler/basic_handler.h"

namespace kelp {

class Handler;

class UnknownHandler {
 public:
  static constexpr ContainerType::Kind kKind = ContainerType::Unknown;
  explicit UnknownHandler(BasicHandler core) : core_(std::move(core)) {}

  bool is_attached() const { return true; }
  const BasicHandler& basic() const { return core_; }
  const ContainerID& id() const { return core_.id; }
  ContainerIdx idx() const { return core_.container_idx; }
  const KelpDocImpl& doc() const { return core_.doc; }
  // The type in the id: the real kind of a container this build cannot edit.
  ContainerType container_type() const { return core_.id.container_type(); }
  bool is_deleted() const { return core_.is_deleted(); }

  // The content of an unknown kind is not readable: Null.
  KelpValue get_value() const { return KelpValue(); }
  KelpValue get_deep_value() const { return KelpValue(); }
  Result<void> clear() const { return {}; }

  // The handle of `new_id` on the parent's document; nothing is copied.
  // `new_id` must be of this handle's kind (a fatal stop otherwise).
  Result<UnknownHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const;

  // A diff of any kind changes nothing in a container of a kind this
  // engine lacks. A text, tree or movable list reached here (its handle is
  // not built yet) cannot take a diff that changes something: dropping it
  // would report a revert that did not happen, so it is NotImplemented.
  Result<void> apply_diff(bool diff_is_empty) const;
  std::optional<UnknownHandler> attached_handler() const { return *this; }
  Handler to_handler() const;

  bool same_handle(const UnknownHandler& o) const { return core_.same_container(o.core_); }
  std::string debug_string() const { return "UnknownHandler"; }

 private:
  BasicHandler core_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_UNKNOWN_HANDLER_H_
