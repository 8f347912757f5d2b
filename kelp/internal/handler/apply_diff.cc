// Handler::apply_diff: event diffs replayed through the handlers as local
// edits, one function per container kind.
#include <string>
#include <utility>
#include <variant>

#include "kelp/internal/diff/resolved_map_delta.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/handler/detached_state.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

namespace {

// A new empty child standing for `old` (none for a kind this engine lacks:
// such a child is skipped), or the error of a kind whose handle is not
// built yet.
Result<std::optional<Handler>> fresh_child(const ContainerID& old) {
  std::optional<Handler> fresh = Handler::new_detached(old.container_type());
  if (!fresh && old.container_type().kind != ContainerType::Unknown) {
    return KelpError::NotImplemented("apply_diff of a " + old.container_type().to_string() + " child container");
  }
  return fresh;
}

}  // namespace

Result<void> MapHandler::apply_diff(const ResolvedMapDelta& diff, ContainerRemap& remap) const {
  for (const auto& [key, entry] : diff.updated) {
    if (!entry.value) {
      KELP_TRY(delete_(key.as_str()));
      continue;
    }
    if (const auto* child = std::get_if<ResolvedChild>(&*entry.value)) {
      KELP_ASSIGN_OR_RETURN(std::optional<Handler> fresh, fresh_child(child->id));
      if (!fresh) continue;
      KELP_ASSIGN_OR_RETURN(Handler placed, insert_container(key.as_str(), *fresh));
      remap.insert_or_assign(child->id, placed.id());
      continue;
    }
    const KelpValue& v = std::get<KelpValue>(*entry.value);
    if (const BasicHandler* b = basic()) {
      // Set even when the key holds an equal value: the replay is an edit.
      KELP_TRY(b->with_txn([&](Transaction& txn) { return record_set(txn, key.as_str(), v); }));
      continue;
    }
    DetachedMapState& st = **detached_state();
    std::lock_guard<std::mutex> lock(st.mu);
    st.value.insert_or_assign(std::string(key.as_str()), ValueOrHandler(v));
  }
  return {};
}

Result<void> ListHandler::apply_diff(const ListEventDiff& diff, ContainerRemap& remap) const {
  if (is_detached()) return KelpError::NotImplemented("apply_diff on a detached list container");
  uint64_t index = 0;
  for (const auto& item : diff.delta.tree().iter()) {
    if (const auto* r = item.as_retain()) {
      index += r->len;
      continue;
    }
    const auto* rep = item.as_replace();
    if (rep->delete_ > 0) KELP_TRY(delete_(index, rep->delete_));
    for (const KelpValue& v : rep->value) {
      if (v.is_container()) {
        KELP_ASSIGN_OR_RETURN(std::optional<Handler> fresh, fresh_child(v.as_container()));
        if (!fresh) continue;
        KELP_ASSIGN_OR_RETURN(Handler placed, insert_container(index, *fresh));
        remap.insert_or_assign(v.as_container(), placed.id());
      } else {
        KELP_TRY(insert(index, v));
      }
      ++index;
    }
  }
  return {};
}

void remap_tree_id(TreeID& node, const ContainerRemap& remap) {
  ContainerID id = TreeState::meta_of(node);
  // A root id cannot name a node; such a chain leaves the node as it is.
  if (!resolve_remap(remap, id) || !id.is_normal()) return;
  node = TreeID{id.peer(), id.counter()};
}

Result<void> TreeHandler::apply_diff(const TreeDiff& diff, ContainerRemap& remap) const {
  for (const TreeDiffItem& item : diff.diff) {
    TreeID target = item.target;
    if (std::holds_alternative<TreeDiffItem::Delete>(item.action)) {
      remap_tree_id(target, remap);
      // A node this tree never held has nothing to delete.
      if (!contains(target)) continue;
      KELP_ASSIGN_OR_RETURN(bool deleted, is_node_deleted(target));
      if (!deleted) KELP_TRY(delete_(target));
      continue;
    }
    if (is_detached()) return KelpError::NotImplemented("apply_diff of tree moves on a detached tree container");
    const auto* c = std::get_if<TreeDiffItem::Create>(&item.action);
    const auto* m = std::get_if<TreeDiffItem::Move>(&item.action);
    TreeParentId parent = c ? c->parent : m->parent;
    const FractionalIndex& position = c ? c->position : m->position;
    if (parent.is_node()) remap_tree_id(parent.node, remap);
    remap_tree_id(target, remap);
    bool deleted = true;
    if (contains(target)) {
      KELP_ASSIGN_OR_RETURN(deleted, is_node_deleted(target));
    }
    if (!deleted) {
      KELP_TRY(ensure_moved_to_position(parent, position, target));
      continue;
    }
    KELP_ASSIGN_OR_RETURN(TreeID fresh, next_tree_id());
    KELP_ASSIGN_OR_RETURN(bool created, ensure_created_at_position(parent, position, fresh));
    if (created) remap.insert_or_assign(TreeState::meta_of(target), TreeState::meta_of(fresh));
  }
  return {};
}

Result<void> UnknownHandler::apply_diff(bool diff_is_empty) const {
  if (diff_is_empty || container_type().kind == ContainerType::Unknown) return {};
  return KelpError::NotImplemented("apply_diff on a " + container_type().to_string() + " container");
}

namespace {

Result<void> kind_mismatch() { return KelpError::ArgErr("the diff is not of the container's kind"); }

Result<void> apply_arm(const MapHandler& h, Diff& diff, ContainerRemap& remap) {
  auto* m = std::get_if<ResolvedMapDelta>(&diff);
  return m ? h.apply_diff(*m, remap) : kind_mismatch();
}
Result<void> apply_arm(const ListHandler& h, Diff& diff, ContainerRemap& remap) {
  auto* l = std::get_if<ListEventDiff>(&diff);
  return l ? h.apply_diff(*l, remap) : kind_mismatch();
}
Result<void> apply_arm(const TreeHandler& h, Diff& diff, ContainerRemap& remap) {
  auto* t = std::get_if<TreeDiff>(&diff);
  return t ? h.apply_diff(*t, remap) : kind_mismatch();
}

// A movable list's event is a list delta: moved children keep their ids.
Result<void> apply_arm(const MovableListHandler& h, Diff& diff, ContainerRemap& remap) {
  auto* l = std::get_if<ListEventDiff>(&diff);
  return l ? h.apply_delta(l->delta, remap) : kind_mismatch();
}

// A text's delta as its public items, applied in one go.
Result<void> apply_arm(const TextHandler& h, Diff& diff, ContainerRemap&) {
  auto* t = std::get_if<TextEventDiff>(&diff);
  return t ? h.apply_delta(richtext_collect_chunks(t->delta)) : kind_mismatch();
}
Result<void> apply_arm(const UnknownHandler& h, Diff& diff, ContainerRemap&) {
  return h.apply_diff(diff_is_empty(diff));
}

}  // namespace

Result<void> Handler::apply_diff(Diff diff, ContainerRemap& remap) const {
  return std::visit([&](const auto& h) { return apply_arm(h, diff, remap); }, v_);
}

}  // namespace kelp
