// HandlerCore: what every container handle that can be detached shares, its
// kind's own operations aside. A handle is attached (a BasicHandler: which
// container of which document) or detached (a counted reference to the
// kind's DetachedState record, shared by every copy of the handle).
//
// Built on it, as `class XHandler : public HandlerCore<XHandler, DetachedXState>`
// with `using HandlerCore::HandlerCore;`, a kind supplies only:
//   - `kKind` (its ContainerType::Kind) and `kName` (its debug name);
//   - its record, DetachedXState in detached_state.h;
//   - `local_value()` and `local_deep_value()`, the reads of a detached
//     handle's content (private, with the core as friend);
//   - `clear_with_txn(txn)`, the attached half of clear;
//   - `attach(txn, parent, new_id)`, which copies the content into a new
//     container (attach_target makes that container's handle), and its own
//     reads and edits;
//   - one explicit instantiation at the end of handler_core.cc, and its arm
//     at each site that dispatches on kind (the Handler variant in handler.h,
//     Handler::new_attached, new_detached and detached_reaches, and the
//     public layer's KelpContainer).
// A kind whose debug form or identity differs declares its own member of the
// same name, which hides the core's.
//
// The core adds no virtual call: Handler dispatches by variant, and every
// member below is one branch on the attached-or-detached state.
#ifndef KELP_INTERNAL_HANDLER_HANDLER_CORE_H_
#define KELP_INTERNAL_HANDLER_HANDLER_CORE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/value.h"
#include "kelp/internal/handler/basic_handler.h"

namespace kelp {

class Handler;

// The refusals that the edits of every kind share.
inline constexpr std::string_view kContainerValueRefused =
    "Cannot insert a KelpValue::Container directly. To create child container, use insert_container";
inline constexpr std::string_view kCycleRefused = "Cannot insert a container into itself or one of its descendants";
inline constexpr std::string_view kTextNotUtf8 = "text is not valid UTF-8";

#define KELP_HANDLER_STR2(x) #x
#define KELP_HANDLER_STR(x) KELP_HANDLER_STR2(x)
// The info of an OutOfBound error: where the failing check is.
#define KELP_POSITION ("Position: " __FILE__ ":" KELP_HANDLER_STR(__LINE__))

template <typename Self, typename Record>
class HandlerCore {
 public:
  // A detached handle over a new empty record.
  static Self new_detached();
  // The attached handle of container `id` on `doc` (registered in its
  // arena). `id` must be of the kind (a fatal stop otherwise).
  static Self new_attached(ContainerID id, KelpDocImpl doc);
  explicit HandlerCore(BasicHandler core) : v_(std::move(core)) {}

  bool is_attached() const { return std::holds_alternative<BasicHandler>(v_); }
  bool is_detached() const { return !is_attached(); }
  // The attached core; nullptr when detached.
  const BasicHandler* basic() const { return std::get_if<BasicHandler>(&v_); }
  // The record of a detached handle; nullptr when attached.
  const std::shared_ptr<Record>* detached_state() const { return std::get_if<std::shared_ptr<Record>>(&v_); }

  // The container id, or the placeholder id of the kind when detached.
  ContainerID id() const;
  // The arena index; kDetachedContainerIdx when detached.
  ContainerIdx idx() const;
  // The document, none when detached.
  std::optional<KelpDocImpl> doc() const;
  // The kind's type (a detached handle has one too).
  ContainerType container_type() const { return Self::kKind; }
  // Detached: false.
  bool is_deleted() const;

  // Removes the whole content. Attached: the kind's clear_with_txn in the
  // open transaction (begun through with_txn); detached: empties the record.
  Result<void> clear() const;

  // Children as Container values (a detached child: the placeholder id).
  KelpValue get_value() const;
  // Children expanded to their own deep values. Errors: those of an
  // attached container's state (a record that does not decode).
  Result<KelpValue> get_deep_value() const;

  // Attached: a copy of this handle. Detached: the container the record was
  // last copied into, none when never.
  std::optional<Self> attached_handler() const;
  Handler to_handler() const;
  // Same container (attached) or same record (detached).
  bool same_handle(const Self& o) const;
  // "<kName> Detached" or "<kName> cid:...".
  std::string debug_string() const;

 protected:
  explicit HandlerCore(std::shared_ptr<Record> record) : v_(std::move(record)) {}

  // The new attached handle that an attach copies into: container `new_id`,
  // made by the caller's op, on `parent`'s document. `new_id` must be of the
  // kind (a fatal stop otherwise).
  static Self attach_target(const BasicHandler& parent, const ContainerID& new_id);
  // The deep value with container ids kept; detached, MisuseDetachedContainer
  // naming `detached_method`.
  Result<KelpValue> deep_value_with_id(std::string_view detached_method) const;

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }

  std::variant<BasicHandler, std::shared_ptr<Record>> v_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_HANDLER_CORE_H_
