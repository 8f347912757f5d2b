// MapHandler: the handle of a map container, a table from key text to a
// plain value or a child container.
//
// Attached, it edits through the document's open transaction (one map-set
// op per edit) and reads the map state under the state lock; detached, it
// edits its own local table (DetachedMapState) with no document at all.
// Copies of an attached handle name the same container; copies of a
// detached handle share one local table. Identity, attachment and the
// shallow and deep value are the core's (handler_core.h); this file holds
// the map's own operations.
//
// Inserting a handle (detached or attached) into an attached map records the
// map set that places a new child container, then copies the handle's
// content into it as further ops of the same transaction, depth first
// (attach). A map cannot be inserted into itself or into one of its own
// descendants: that copy would never end, and it is refused up front.
#ifndef KELP_INTERNAL_HANDLER_MAP_HANDLER_H_
#define KELP_INTERNAL_HANDLER_MAP_HANDLER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/internal/doc/container_remap.h"
#include "kelp/internal/handler/handler_core.h"

namespace kelp {

class Handler;
class ValueOrHandler;
struct DetachedMapState;
struct ResolvedMapDelta;

class MapHandler : public HandlerCore<MapHandler, DetachedMapState> {
 public:
  static constexpr ContainerType::Kind kKind = ContainerType::Map;
  static constexpr std::string_view kName = "MapHandler";
  using HandlerCore::HandlerCore;

  // ---- Edits ----
  // Writes `value` under `key`. Attached: one map set in the open
  // transaction, or nothing at all when the key already holds an equal
  // value. A Container value is refused (ArgErr): use insert_container.
  // Attached, every edit refuses a key or a text that is not valid UTF-8
  // (ArgErr), which no change could carry.
  Result<void> insert(std::string_view key, KelpValue value) const;
  // `held`: the op log and the state when the caller locked them with the
  // slot.
  Result<void> insert_with_txn(Transaction& txn, std::string_view key, KelpValue value,
                               const HeldLocks& held = {}) const;
  // Puts `child` under `key`. Attached: a new child container of the
  // child's kind (id = the transaction's peer and next counter) holding a
  // copy of the child's content; returns its attached handle. Detached: the
  // child itself is stored (a detached child shared, not copied) and
  // returned. Inserting a map into itself or a descendant is ArgErr.
  Result<MapHandler> insert_container(std::string_view key, const MapHandler& child) const;
  Result<Handler> insert_container(std::string_view key, const Handler& child) const;
  Result<Handler> insert_container_with_txn(Transaction& txn, std::string_view key, const Handler& child) const;
  // Removes `key`. Attached: records the deletion whether or not the key
  // holds a value. Detached: an absent key is no error.
  Result<void> delete_(std::string_view key) const;
  Result<void> delete_with_txn(Transaction& txn, std::string_view key) const;
  // Removes every key (the core's clear runs it when attached): one
  // deletion per entry of the state, tombstones included, in key order.
  Result<void> clear_with_txn(Transaction& txn) const;

  // ---- Reads (never fail; a deleted key reads as absent) ----
  // A plain value, or a handle of the child container stored there.
  std::optional<ValueOrHandler> get(std::string_view key) const;
  // The entry as a value (a child as a Container value).
  std::optional<KelpValue> get_plain_value(std::string_view key) const;
  // Keys that hold a value.
  size_t len() const;
  bool is_empty() const { return len() == 0; }
  // Attached: in key order (bytewise); detached: in table order.
  std::vector<InternalString> keys() const;
  std::vector<ValueOrHandler> values() const;
  // The peer of the key's latest write (a deletion too); none when the key
  // was never written, and always none when detached.
  std::optional<PeerID> get_last_editor(std::string_view key) const;
  // The child container under `key`; ArgErr "Expected Handler but found
  // {}" for a plain value, and for an absent key.
  Result<Handler> get_child_handler(std::string_view key) const;
  // The deep value with container ids kept; detached: MisuseDetachedContainer.
  Result<KelpValue> get_deep_value_with_id() const;

  // ---- Attachment ----
  // Copies this map's content into the new map container `new_id` (made
  // by the caller's op on `parent`) and returns its handle. Detached: the
  // record then names the new container.
  Result<MapHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const;

  // ---- Diffs (apply_diff.cc) ----
  // Replays a map diff as edits (Handler::apply_diff): a deletion deletes,
  // a plain value is set (even over an equal one), a child container is
  // created afresh, empty, under its key with old id -> new id in `remap`
  // (its content comes by its own diff). The first failing edit ends it.
  Result<void> apply_diff(const ResolvedMapDelta& diff, ContainerRemap& remap) const;

 private:
  friend class HandlerCore<MapHandler, DetachedMapState>;
  // The value and deep value of the local table.
  KelpValue local_value() const;
  Result<KelpValue> local_deep_value() const;
  Result<void> record_set(Transaction& txn, std::string_view key, std::optional<KelpValue> value) const;
  // Records the map set that places a new container of `child`'s kind under
  // `key` and returns its id; with `check_cycle`, first refuses a `child`
  // that is this map or one of its ancestors.
  Result<ContainerID> place_child(Transaction& txn, std::string_view key, const Handler& child, bool check_cycle) const;
  // The attach walk: writes `source`'s content into `target`.
  static Result<void> copy_content(Transaction& txn, const MapHandler& target, const MapHandler& source);
};

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_MAP_HANDLER_H_
