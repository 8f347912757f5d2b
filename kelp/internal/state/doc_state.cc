#include "kelp/internal/state/doc_state.h"

#include <sys/random.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/common/flat_hash_map.h"
#include "kelp/internal/op/raw_op.h"
#include "kelp/internal/state/deep_read.h"

namespace kelp {

namespace {

bool is_empty_collection(const KelpValue& v) {
  switch (v.kind()) {
    case KelpValue::Kind::Binary: return v.as_binary().empty();
    case KelpValue::Kind::String: return v.as_string().empty();
    case KelpValue::Kind::List: return v.as_list().empty();
    case KelpValue::Kind::Map: return v.as_map().empty();
    default: return false;
  }
}

// The value a container without stored state reads as. An Unknown kind has
// no empty value of its own; it reads as Null, as its record would.
KelpValue empty_value_of(ContainerType t) {
  if (t.kind == ContainerType::Unknown) return KelpValue::null();
  return t.empty_value();
}

// Roots of one name and different kinds share one key of the document's
// value; the Map keeps it whatever the order of the roots, so that a peer's
// root of another kind cannot hide the map an application reads (the other
// stays reachable by its id). Returns whether `id` may take its name's key.
bool root_takes_key(std::unordered_map<std::string, bool>& map_owned, const ContainerID& id) {
  bool is_map = id.container_type().kind == ContainerType::Map;
  auto [it, fresh] = map_owned.try_emplace(id.name().to_string(), is_map);
  if (fresh) return true;
  if (it->second) return false;
  it->second = is_map;
  return true;
}

// The value at a movable list's user position `step`; none for another
// kind of step or past the end.
std::optional<KelpValue> movable_list_item(const ContainerState& state, const Index& step) {
  if (!step.is_seq()) return std::nullopt;
  const Element* e = (*state.as_movable_list())->get_element_at(step.as_seq(), IndexKind::User);
  if (e == nullptr) return std::nullopt;
  return e->value;
}

}  // namespace

// Every container's shallow value, gathered in one scan of the store (no
// registration, no wrappers): the first step of the whole document's value.
class ScannedValues : public ContainerValueVisitor {
 public:
  // The shallow value until the deep read takes it, then the deep value.
  using Slot = DeepEntry;

  bool begin(const ContainerID& id) override {
    id_ = id;
    kind_ = id.container_type().kind;
    return true;
  }
  void entry(std::string_view key, const ValueView& value) override {
    switch (kind_) {
      case ContainerType::Map: map_.insert_or_assign(std::string(key), value.to_value()); break;
      case ContainerType::List:
      case ContainerType::MovableList:
      case ContainerType::Tree: list_.push_back(value.to_value()); break;
      case ContainerType::Text: text_ = value.bytes; break;
      default: break;
    }
  }
  void end() override {
    KelpValue v;
    switch (kind_) {
      case ContainerType::Map: v = KelpValue::from_map(std::move(map_)); break;
      case ContainerType::List:
      case ContainerType::MovableList:
      case ContainerType::Tree: v = KelpValue::from_list(std::move(list_)); break;
      case ContainerType::Text: v = KelpValue::from_string(std::move(text_)); break;
      default: break;  // Unknown: Null
    }
    map_ = KelpValueMap();
    list_.clear();
    text_.clear();
    if (id_.is_root()) roots_.push_back(id_);
    values_.try_emplace(id_, Slot{DeepEntry::State::kUnread, std::move(v)});
  }

  const std::vector<ContainerID>& roots() const { return roots_; }
  Slot* find(const ContainerID& id) { return values_.find(id); }

 private:
  ContainerID id_;
  ContainerType::Kind kind_ = ContainerType::Map;
  KelpValueMap map_;
  std::vector<KelpValue> list_;
  std::string text_;
  std::vector<ContainerID> roots_;
  FlatHashMap<ContainerID, Slot, ContainerIDHash> values_;
};

PeerID random_peer_id() {
  PeerID p = 0;
  if (getrandom(&p, sizeof(p), 0) != static_cast<ssize_t>(sizeof(p))) fatal("failed to read the random source");
  return p;
}

DocState::DocState(SharedArena arena, StateConfig config, SharedPeer peer)
    : arena_(arena), config_(config), peer_(peer), store_(std::move(arena), std::move(config), std::move(peer)) {}

std::string DocState::debug_string() const { return "DocState { peer: " + std::to_string(peer_id()) + " }"; }

void DocState::assign_random_peer_id() { peer_->store(random_peer_id()); }

void DocState::commit_txn(Frontiers new_frontiers) {
  in_txn_ = false;
  frontiers_ = std::move(new_frontiers);
}

Result<void> DocState::apply_local_op(const Op& op, IdFull id) {
  if (applied_ahead_) {
    AppliedAhead a = *std::exchange(applied_ahead_, std::nullopt);
    if (!(a.container == op.container) || !(a.id == id)) fatal("a text op applied ahead was not the one recorded");
    if (in_txn_) note_changed_in_txn(op.container);
    return {};
  }
  // The state first: a record that does not decode refuses the op before
  // its children are registered.
  KELP_ASSIGN_OR_RETURN(ContainerState * state, store_.get_or_create_mut(op.container));
  if (state->kind() == ContainerState::Kind::Richtext) {
    // Text ops never name a child container nor remove one: the typing path
    // skips both walks.
    const StoredListOp* text_op = op.content.as_list();
    if (!text_op) fatal("a text state was given an op that is not a text op");
    if (in_txn_) note_changed_in_txn(op.container);
    (*state->as_richtext())->apply_local_op(*text_op, id);
    return {};
  }
  if (TreeState* tree = state->tree_or_null()) return apply_local_tree_op(*tree, op, id);
  const MapOpContent* map_set = op.content.as_map();
  MapState* map = state->map_or_null();
  if (map != nullptr && map_set && !(map_set->value && map_set->value->is_container())) {
    // A map write of a plain value or a deletion names no child: the walk
    // for children is skipped.
    if (in_txn_) note_changed_in_txn(op.container);
    std::vector<ContainerID> deleted = map->apply_local_op(map_set->key, map_set->value, id);
    if (!deleted.empty()) invalidate_deleted_memo(false);
    return {};
  }
  // Then the children, so that the state sees registered children.
  std::vector<ContainerID> children;
  visit_op_child_containers(arena_, op, [&](const ContainerID& c) { children.push_back(c); });
  for (const ContainerID& c : children) arena_.set_parent(arena_.register_container(c), op.container);
  if (in_txn_) note_changed_in_txn(op.container);
  std::vector<ContainerID> deleted;
  switch (state->kind()) {
    case ContainerState::Kind::Map: {
      if (!map_set) fatal("a map state was given an op that is not a map set");
      deleted = (*state->as_map())->apply_local_op(map_set->key, map_set->value, id);
      break;
    }
    case ContainerState::Kind::List: {
      const StoredListOp* list_op = op.content.as_list();
      if (!list_op) fatal("a list state was given an op that is not a list op");
      deleted = (*state->as_list())->apply_local_op(*list_op, id, arena_);
      break;
    }
    case ContainerState::Kind::MovableList: {
      const StoredListOp* list_op = op.content.as_list();
      if (!list_op) fatal("a movable-list state was given an op that is not a list op");
      deleted = (*state->as_movable_list())->apply_local_op(*list_op, id, arena_);
      break;
    }
    default: return KelpError::NotImplemented("local operations on " + state->variant_name());
  }
  // A child put into a container may revive one judged deleted, so every
  // verdict goes; a removed child only ends "alive" verdicts.
  if (!children.empty()) {
    invalidate_deleted_memo(true);
  } else if (!deleted.empty()) {
    invalidate_deleted_memo(false);
  }
  return {};
}

Result<void> DocState::apply_local_tree_op(TreeState& tree, const Op& op, IdFull id) {
  const TreeOpContent* tree_op = op.content.as_tree();
  if (!tree_op) fatal("a tree state was given an op that is not a tree op");
  const TreeOp& t = *tree_op->op;
  // The handler may have placed the op already, in the hold that records
  // it; the mark says then whether the meta map was linked (and links it).
  const std::optional<TreeState::TakenAhead> ahead = tree.take_placed_ahead_and_link(t, id);
  const bool linked = ahead ? ahead->was_linked : tree.is_meta_linked(t.target);
  const bool had_deleted = ahead ? ahead->had_deleted : tree.has_deleted();
  bool new_meta = false;  // its meta map was unknown to the arena
  if (!linked) new_meta = arena_.register_child(TreeState::meta_of(t.target), op.container).second;
  if (in_txn_) note_changed_in_txn(op.container);
  if (!ahead) KELP_TRY(tree.apply_local_op(t, id));
  if (!linked && !ahead) tree.mark_meta_linked(t.target);
  // A node that was live moves among live ones: no container changes side.
  if (linked && t.kind == TreeOp::Move && !had_deleted && !tree.has_deleted()) return {};
  // A new node whose meta map nothing knew: no verdict was reached through
  // that map, and no other container changes side.
  if (new_meta && t.kind == TreeOp::Create) return {};
  invalidate_deleted_memo(true);
  return {};
}

Result<void> DocState::apply_continuing_op(const Op& op, IdFull id, Frontiers new_version) {
  if (in_txn_) fatal("apply_diff should not be called in a transaction");
  if (recorder_.recording) fatal("apply_continuing_op: recording is on");
  KELP_ASSIGN_OR_RETURN(bool taken, continue_scalar_list_insert(op, id));
  // apply_local_op drops the deleted verdicts the op can change.
  if (!taken) KELP_TRY(apply_local_op(op, id));
  frontiers_ = std::move(new_version);
  return {};
}

Result<bool> DocState::continue_scalar_list_insert(const Op& op, IdFull id) {
  // Plain values name no child to register and remove nothing, so no
  // deleted verdict changes: the walks apply_local_op makes find nothing.
  if (op.container.get_type().kind != ContainerType::List) return false;
  const StoredListOp* list_op = op.content.as_list();
  const StoredListOp::Insert* ins = list_op ? list_op->get<StoredListOp::Insert>() : nullptr;
  if (!ins || ins->slice.is_placeholder() || !arena_.values_are_scalars(ins->slice.start, ins->slice.end)) {
    return false;
  }
  KELP_ASSIGN_OR_RETURN(ContainerState * state, store_.get_or_create_mut(op.container));
  if (state->kind() != ContainerState::Kind::List) return false;
  (*state->as_list())->insert_from_arena(ins->pos, ins->slice.start, ins->slice.end, id, arena_);
  return true;
}

Result<void> DocState::decode_for_edit(ContainerIdx idx) {
  auto state = store_.get_container_mut(idx);
  if (!state) return std::move(state).error();
  return {};
}

void DocState::begin_apply_diff() {
  if (in_txn_) fatal("apply_diff should not be called in a transaction");
  invalidate_deleted_memo(true);
}

std::vector<size_t> DocState::apply_order(std::span<const ContainerIdx> containers) const {
  std::vector<std::pair<uint16_t, size_t>> keyed;
  keyed.reserve(containers.size());
  for (size_t i = 0; i < containers.size(); ++i) {
    if (std::optional<uint16_t> d = arena_.get_depth(containers[i])) keyed.emplace_back(*d, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> order;
  order.reserve(keyed.size());
  for (const auto& [d, i] : keyed) order.push_back(i);
  return order;
}

void DocState::fatal_wrong_diff_kind(ContainerIdx idx) {
  fatal("a map diff was given to the state of " + idx.to_string());
}

void DocState::invalidate_deleted_memo(bool all) {
  last_live_.reset();
  if (all) {
    dead_containers_cache_.clear();
    return;
  }
  std::erase_if(dead_containers_cache_, [](const auto& e) { return !e.second; });
}

bool DocState::is_deleted_memo_missed(ContainerIdx idx) {
  auto hit = dead_containers_cache_.find(idx);
  if (hit != dead_containers_cache_.end()) {
    if (!hit->second) last_live_ = idx;
    return hit->second;
  }
  // A root is never deleted: no walk, no tables (the verdicts are cleared
  // whenever a container gains a child, as each tree node's meta map is).
  if (std::optional<ContainerID> id = arena_.idx_to_id(idx); id && id->is_root()) {
    // Kept, so that every edit of a root container finds it in one lookup.
    dead_containers_cache_[idx] = false;
    return false;
  }
  std::vector<ContainerIdx> visited{idx};
  std::unordered_set<ContainerIdx, ContainerIdxHash> seen{idx};
  ContainerIdx cur = idx;
  bool deleted = true;
  for (;;) {
    std::optional<ContainerID> id = arena_.idx_to_id(cur);
    if (!id) fatal("is_deleted: " + cur.to_string() + " is not registered");
    // A container whose chain to a root cannot be placed (no known depth:
    // a missing link or a cycle) is not reachable.
    if (id->is_normal() && !arena_.get_depth(cur)) break;
    std::optional<ContainerIdx> parent = arena_.get_parent(cur);
    if (!parent) {
      deleted = id->is_normal();
      break;
    }
    if (seen.count(*parent)) break;  // a cycle never reaches a root
    auto w = store_.inner().get_mut(*parent);
    if (!w.ok() || !*w) break;
    auto state = (*w)->get_state(*parent);
    if (!state.ok() || !(*state)->contains_child(*id)) break;
    visited.push_back(*parent);
    seen.insert(*parent);
    cur = *parent;
  }
  last_live_.reset();
  for (ContainerIdx v : visited) dead_containers_cache_[v] = deleted;
  return deleted;
}

bool DocState::is_container_reachable(const ContainerID& id) {
  if (id.is_root()) return true;
  std::optional<ContainerIdx> start = arena_.id_to_idx(id);
  if (!start) {
    if (!store_.inner().contains_id(id)) return false;
    start = arena_.id_to_idx(id);
    if (!start) fatal("is_container_reachable: a stored container was not registered");
  }
  std::unordered_set<ContainerIdx, ContainerIdxHash> seen{*start};
  ContainerIdx cur = *start;
  for (;;) {
    std::optional<ContainerID> cid = arena_.idx_to_id(cur);
    if (!cid) fatal("is_container_reachable: " + cur.to_string() + " is not registered");
    if (cid->is_normal() && !arena_.get_depth(cur)) return false;
    std::optional<ContainerIdx> parent = arena_.get_parent(cur);
    if (!parent) return cid->is_root();
    if (!seen.insert(*parent).second) return false;
    auto w = store_.inner().get_mut(*parent);
    if (!w.ok() || !*w) return false;
    auto state = (*w)->get_state(*parent);
    if (!state.ok() || !(*state)->contains_child(*cid)) return false;
    cur = *parent;
  }
}

Result<KelpValue> DocState::get_value() {
  KELP_TRY(store_.load_all());
  KelpValueMap m;
  std::unordered_map<std::string, bool> owners;
  for (ContainerIdx root : arena_.root_containers()) {
    std::optional<ContainerID> id = arena_.idx_to_id(root);
    if (!id || !id->is_root()) fatal("a container in the root list is not a root");
    if (!root_takes_key(owners, *id)) continue;
    m.insert_or_assign(id->name().to_string(), KelpValue::from_container(*id));
  }
  return KelpValue::from_map(std::move(m));
}

namespace {

// A deep read over the values one scan gathered: nothing is registered or
// decoded again; each shallow value is taken, not copied.
struct ScanSource {
  using Key = ContainerID;
  ScannedValues& values;

  DeepEntry* entry(const ContainerID& id) { return values.find(id); }
  Result<std::optional<KelpValue>> read(const ContainerID&, DeepEntry& e) {
    return std::optional<KelpValue>(std::move(e.value));
  }
  KelpValue empty(const ContainerID& id) { return empty_value_of(id.container_type()); }
  ContainerID key_of(const ContainerID& child) { return child; }
  KelpValue finish(const ContainerID&, KelpValue v) { return v; }
};

// A deep read through the container store: children are registered as they
// are met; `own` gives a container's own value, `finish` its final form.
template <class Own, class Finish>
struct StoreSource {
  using Key = ContainerIdx;
  SharedArena& arena;
  Own own;
  Finish finish_value;
  std::unordered_map<ContainerIdx, DeepEntry, ContainerIdxHash> entries;

  DeepEntry* entry(ContainerIdx idx) { return &entries[idx]; }
  Result<std::optional<KelpValue>> read(ContainerIdx idx, DeepEntry&) { return own(idx); }
  KelpValue empty(ContainerIdx idx) { return empty_value_of(idx.get_type()); }
  ContainerIdx key_of(const ContainerID& child) { return arena.register_container(child); }
  KelpValue finish(ContainerIdx idx, KelpValue v) { return finish_value(idx, std::move(v)); }
};

template <class Own, class Finish>
StoreSource<Own, Finish> store_source(SharedArena& arena, Own own, Finish finish) {
  return StoreSource<Own, Finish>{arena, std::move(own), std::move(finish), {}};
}

// The with-id form: each container's state is decoded for its value, and a
// read value becomes {"cid": "idx:{index}, id:{id}", "value": it}.
auto with_id_source(SharedArena& arena, ContainerStore& store) {
  return store_source(
      arena,
      [&store](ContainerIdx idx) -> Result<std::optional<KelpValue>> {
        KELP_ASSIGN_OR_RETURN(ContainerState * state, store.get_container_mut(idx));
        if (state == nullptr) return std::optional<KelpValue>();
        // An Unknown state reads as Null, as its record does.
        return std::optional<KelpValue>(state->get_value());
      },
      [&arena](ContainerIdx idx, KelpValue v) {
        std::optional<ContainerID> id = arena.idx_to_id(idx);
        if (!id) fatal("get_deep_value_with_id: " + idx.to_string() + " is not registered");
        KelpValueMap out;
        out.reserve(2);
        out.emplace("cid", KelpValue::from_string("idx:" + std::to_string(idx.to_index()) + ", id:" + id->to_string()));
        out.emplace("value", std::move(v));
        return KelpValue::from_map(std::move(out));
      });
}

}  // namespace

Result<KelpValue> DocState::get_deep_value() {
  ScannedValues shallow;
  KELP_TRY(store_.inner().scan_values(shallow));
  KelpValueMap m;
  m.reserve(shallow.roots().size());
  std::lock_guard<std::mutex> deleted_lock(config_.deleted_root_containers->mu);
  bool hide_empty = config_.hide_empty_root_containers->load();
  std::unordered_map<std::string, bool> owners;
  ScanSource source{shallow};
  DeepRead<ScanSource> deep(source, kMaxContainerDepth);
  for (const ContainerID& id : shallow.roots()) {
    KELP_ASSIGN_OR_RETURN(KelpValue v, deep.of(id));
    if (is_empty_collection(v) && (hide_empty || config_.deleted_root_containers->ids.count(id))) continue;
    if (!root_takes_key(owners, id)) continue;
    m.insert_or_assign(id.name().to_string(), std::move(v));
  }
  return KelpValue::from_map(std::move(m));
}

Result<KelpValue> DocState::get_container_deep_value(ContainerIdx idx) {
  auto source = store_source(
      arena_,
      [this](ContainerIdx i) -> Result<std::optional<KelpValue>> {
        // Taken, not copied: the deep value replaces children in place,
        // which would copy a payload the wrapper still shared.
        KELP_ASSIGN_OR_RETURN(std::optional<KelpValue> v, store_.take_value(i));
        if (v && v->is_container()) fatal("a container's shallow value is itself a container");
        return v;
      },
      [](ContainerIdx, KelpValue v) { return v; });
  DeepRead<decltype(source)> deep(source, kMaxContainerDepth);
  return deep.of(idx);
}

Result<KelpValue> DocState::get_deep_value_with_id() {
  KELP_TRY(store_.load_all());
  std::vector<ContainerIdx> roots = arena_.root_containers();
  KelpValueMap m;
  m.reserve(roots.size());
  std::unordered_map<std::string, bool> owners;
  auto source = with_id_source(arena_, store_);
  DeepRead<decltype(source)> deep(source, kMaxContainerDepth);
  for (ContainerIdx root : roots) {
    std::optional<ContainerID> id = arena_.idx_to_id(root);
    if (!id || !id->is_root()) fatal("a container in the root list is not a root");
    if (!root_takes_key(owners, *id)) continue;
    KELP_ASSIGN_OR_RETURN(KelpValue v, deep.of(root));
    m.insert_or_assign(id->name().to_string(), std::move(v));
  }
  return KelpValue::from_map(std::move(m));
}

Result<KelpValue> DocState::get_container_deep_value_with_id(ContainerIdx idx, std::optional<ContainerID> id) {
  if (!id) id = arena_.idx_to_id(idx);
  if (!id) fatal("get_deep_value_with_id: " + idx.to_string() + " is not registered");
  auto source = with_id_source(arena_, store_);
  DeepRead<decltype(source)> deep(source, kMaxContainerDepth);
  return deep.of(idx);
}

Result<KelpValue> DocState::get_container_value(ContainerIdx idx) {
  auto v = store_.get_value(idx);
  if (!v) return std::move(v).error();
  if (!*v) return empty_value_of(idx.get_type());
  return std::move(**v);
}

Result<KelpValue> DocState::get_all_container_value_flat() {
  KELP_TRY(store_.load_all());
  KelpValueMap m;
  for (auto& [idx, w] : store_.inner().states()) {
    auto state = w.get_state_mut(idx);
    if (!state) return std::move(state).error();
    std::optional<ContainerID> id = arena_.idx_to_id(idx);
    if (!id) fatal("a stored container is not registered");
    m.insert_or_assign(id->to_string(), (*state)->get_value());
  }
  return KelpValue::from_map(std::move(m));
}

Result<std::optional<KelpValue>> DocState::get_value_by_path(const std::vector<Index>& path) {
  using Out = std::optional<KelpValue>;
  if (path.empty() || !path[0].is_key()) return Out();
  std::optional<ContainerIdx> cur;
  for (ContainerType t :
       {ContainerType(ContainerType::Map), ContainerType(ContainerType::List), ContainerType(ContainerType::Text),
        ContainerType(ContainerType::Tree), ContainerType(ContainerType::MovableList)}) {
    cur = arena_.id_to_idx(ContainerID::new_root(path[0].as_key(), t));
    if (cur) break;
  }
  if (!cur) return Out();
  if (path.size() == 1) {
    std::optional<ContainerID> id = arena_.idx_to_id(*cur);
    if (!id) return Out();
    return Out(KelpValue::from_container(*id));
  }
  // Middle steps must each lead to a child container, or, inside a tree, to
  // a node (none: the tree's top level). Each kind takes the step of its
  // own kind.
  std::optional<TreeID> node;
  bool in_tree = false;
  for (size_t i = 1; i + 1 < path.size(); ++i) {
    auto state = store_.get_container_mut(*cur);
    if (!state) return std::move(state).error();
    if (!*state) return Out();
    if (!in_tree && (*state)->kind() == ContainerState::Kind::Tree) in_tree = true;
    std::optional<ContainerID> child;
    if (in_tree) {
      KELP_ASSIGN_OR_RETURN(std::optional<TreePathStep> step, tree_path_step(**state, node, path[i]));
      if (!step) return Out();
      if (!step->child) {
        node = step->node;
        continue;
      }
      child = step->child;
      in_tree = false;
      node.reset();
    } else {
      switch ((*state)->kind()) {
        case ContainerState::Kind::Map: {
          if (!path[i].is_key()) return Out();
          const MapValue* e = (*(*state)->as_map())->get(path[i].as_key().as_str());
          if (!e || !e->value || !e->value->is_container()) return Out();
          child = e->value->as_container();
          break;
        }
        case ContainerState::Kind::List: {
          if (!path[i].is_seq()) return Out();
          const ListElem* e = (*(*state)->as_list())->get(path[i].as_seq());
          if (!e || !e->value.is_container()) return Out();
          child = e->value.as_container();
          break;
        }
        case ContainerState::Kind::MovableList: {
          std::optional<KelpValue> v = movable_list_item(**state, path[i]);
          if (!v || !v->is_container()) return Out();
          child = v->as_container();
          break;
        }
        case ContainerState::Kind::Tree:      // taken above
        case ContainerState::Kind::Richtext:  // a text holds no child
        case ContainerState::Kind::Unknown:   // nor does a kind we cannot read
          return Out();
      }
    }
    cur = arena_.register_container(*child);
  }
  const Index& last = path.back();
  if (node) return tree_node_last_step(*cur, *node, last);
  // A container without stored state holds nothing; it is not created here,
  // since a child named by crafted data may have no known parent.
  auto state = store_.get_container_mut(*cur);
  if (!state) return std::move(state).error();
  if (!*state) return Out();
  switch ((*state)->kind()) {
    case ContainerState::Kind::Map: {
      if (!last.is_key()) return Out();
      const MapValue* e = (*(*state)->as_map())->get(last.as_key().as_str());
      if (!e || !e->value) return Out();
      return Out(*e->value);
    }
    case ContainerState::Kind::List: {
      if (!last.is_seq()) return Out();
      const ListElem* e = (*(*state)->as_list())->get(last.as_seq());
      if (!e) return Out();
      return Out(e->value);
    }
    case ContainerState::Kind::Richtext: {
      // The n-th character of the text.
      if (!last.is_seq()) return Out();
      RichtextState& text = (*(*state)->as_richtext())->loaded();
      uint64_t n = last.as_seq();
      if (n >= text.len_unicode()) return Out();
      std::optional<std::string> c = text.char_at(n);
      if (!c) return Out();
      return Out(KelpValue::from_string(std::move(*c)));
    }
    case ContainerState::Kind::Tree: {
      // The top level: only a node, as its meta map.
      const TreeState& tree = **(*state)->as_tree();
      if (!last.is_node() || !tree.contains(last.as_node())) return Out();
      return Out(KelpValue::from_container(TreeState::meta_of(last.as_node())));
    }
    case ContainerState::Kind::MovableList: return Out(movable_list_item(**state, last));
    case ContainerState::Kind::Unknown: return Out();
  }
  return Out();
}

Result<std::optional<DocState::TreePathStep>> DocState::tree_path_step(ContainerState& state,
                                                                       const std::optional<TreeID>& node,
                                                                       const Index& step) {
  using Out = std::optional<TreePathStep>;
  const TreeState* tree = *state.as_tree();
  if (step.is_key()) {
    // A node's meta map, then the child under the key.
    if (!node) return Out();
    KELP_ASSIGN_OR_RETURN(ContainerState * meta,
                          store_.get_container_mut(arena_.register_container(TreeState::meta_of(*node))));
    if (meta == nullptr) return Out();
    auto map = meta->as_map();
    if (!map.ok()) fatal("a tree node's meta map holds a " + meta->variant_name());
    const MapValue* e = (*map)->get(step.as_key().as_str());
    if (!e || !e->value || !e->value->is_container()) return Out();
    return Out(TreePathStep{std::nullopt, e->value->as_container()});
  }
  if (step.is_seq()) {
    std::optional<TreeID> child =
        tree->get_id_by_index(node ? TreeParentId::node_of(*node) : TreeParentId::root(), step.as_seq());
    if (!child) return Out();
    return Out(TreePathStep{child, std::nullopt});
  }
  if (!tree->contains(step.as_node())) return Out();
  return Out(TreePathStep{step.as_node(), std::nullopt});
}

Result<std::optional<KelpValue>> DocState::tree_node_last_step(ContainerIdx tree_idx, TreeID node, const Index& last) {
  using Out = std::optional<KelpValue>;
  if (last.is_key()) {
    KELP_ASSIGN_OR_RETURN(ContainerState * meta,
                          store_.get_container_mut(arena_.register_container(TreeState::meta_of(node))));
    if (meta == nullptr) return Out();
    auto map = meta->as_map();
    if (!map.ok()) fatal("a tree node's meta map holds a " + meta->variant_name());
    const MapValue* e = (*map)->get(last.as_key().as_str());
    if (!e || !e->value) return Out();
    return Out(*e->value);
  }
  KELP_ASSIGN_OR_RETURN(ContainerState * state, store_.get_container_mut(tree_idx));
  if (state == nullptr) return Out();
  const TreeState* tree = *state->as_tree();
  std::optional<TreeID> target;
  if (last.is_seq()) {
    target = tree->get_id_by_index(TreeParentId::node_of(node), last.as_seq());
  } else if (tree->contains(last.as_node())) {
    target = last.as_node();
  }
  if (!target) return Out();
  return Out(KelpValue::from_container(TreeState::meta_of(*target)));
}

Result<std::optional<ContainerPath>> DocState::get_path(ContainerIdx idx) {
  using Out = std::optional<ContainerPath>;
  ContainerPath path;
  // Made at the first parent: a root's path needs no set.
  std::optional<std::unordered_set<ContainerIdx, ContainerIdxHash>> seen;
  ContainerIdx cur = idx;
  for (;;) {
    std::optional<ContainerID> id = arena_.idx_to_id(cur);
    if (!id) fatal("get_path: " + cur.to_string() + " is not registered");
    if (id->is_normal() && !arena_.get_depth(cur)) return Out();
    std::optional<ContainerIdx> parent = arena_.get_parent(cur);
    if (!parent) {
      if (id->is_normal()) return Out();  // the container is deleted
      path.emplace_back(*id, Index::key(id->name()));
      std::reverse(path.begin(), path.end());
      return Out(std::move(path));
    }
    if (!seen) seen.emplace(std::initializer_list<ContainerIdx>{idx});
    if (!seen->insert(*parent).second) return Out();
    auto state = store_.get_container_mut(*parent);
    if (!state) return std::move(state).error();
    if (!*state) return Out();
    std::optional<Index> step = (*state)->get_child_index(*id);
    if (!step) return Out();  // missing in the parent's children
    path.emplace_back(*id, std::move(*step));
    cur = *parent;
  }
}

namespace {

// The child containers each container's value names, gathered in one scan
// of the store (no registration, no decoding into states).
class ChildGraph : public ContainerValueVisitor {
 public:
  bool begin(const ContainerID& id) override {
    auto [children, fresh] = children_.try_emplace(id, {});
    current_ = children;
    tree_ = id.container_type().kind == ContainerType::Tree;
    if (fresh && id.is_root()) roots_.push_back(id);
    return true;
  }
  void entry(std::string_view, const ValueView& value) override {
    if (tree_) {
      // A live node's meta map, at any depth: one entry each from a tree
      // state, nested node maps from a value held whole.
      if (value.is_container()) {
        current_->push_back(*value.container);
      } else if (value.value) {
        for_each_tree_meta(*value.value, [&](const KelpValue& meta) { current_->push_back(meta.as_container()); });
      }
      return;
    }
    if (value.is_container()) {
      current_->push_back(*value.container);
    } else if (value.kind == KelpValue::Kind::List || value.kind == KelpValue::Kind::Map) {
      value.to_value().visit_children([&](const KelpValue& c) {
        if (c.is_container()) current_->push_back(c.as_container());
      });
    }
  }
  void end() override { current_ = nullptr; }
  bool wants_tree_values() const override { return false; }

  const std::vector<ContainerID>& roots() const { return roots_; }
  // None for a container the scan did not report (no record, no state).
  const std::vector<ContainerID>* children_of(const ContainerID& id) const { return children_.find(id); }

 private:
  FlatHashMap<ContainerID, std::vector<ContainerID>, ContainerIDHash> children_;
  std::vector<ContainerID>* current_ = nullptr;
  bool tree_ = false;  // the current container is a tree
  std::vector<ContainerID> roots_;
};

}  // namespace

Result<ContainerIdSet> DocState::collect_alive_containers() {
  std::vector<ContainerID> missing;
  return alive_from_scan(missing);
}

Result<ContainerIdSet> DocState::alive_from_scan(std::vector<ContainerID>& without_state) {
  ChildGraph graph;
  KELP_TRY(store_.inner().scan_values(graph));
  ContainerIdSet alive;
  std::vector<ContainerID> stack = graph.roots();
  while (!stack.empty()) {
    ContainerID id = std::move(stack.back());
    stack.pop_back();
    // Each container is walked once, so parent links that form a cycle (or
    // a child named twice) cannot make the walk run forever.
    if (!alive.insert(id).second) continue;
    const std::vector<ContainerID>* children = graph.children_of(id);
    if (!children || (id.is_root() && children->empty())) without_state.push_back(id);
    if (children) stack.insert(stack.end(), children->begin(), children->end());
  }
  return alive;
}

Result<ContainerIdSet> DocState::ensure_all_alive_containers() {
  // Only the alive containers with no record and no state need one: the
  // scan reports a registered root without state as empty, so empty roots
  // are ensured too.
  std::vector<ContainerID> without_state;
  auto alive = alive_from_scan(without_state);
  if (!alive) return alive;
  for (const ContainerID& id : without_state) {
    // A kind this build keeps no state for keeps its record as stored (or
    // none): nothing is made up for it.
    if (!kind_has_state(id.container_type())) continue;
    KELP_TRY(store_.ensure_container(id));
  }
  return alive;
}

bool DocState::does_container_exist(const ContainerID& id) {
  if (id.is_root()) return true;
  if (std::optional<ContainerIdx> idx = arena_.id_to_idx(id)) {
    if (arena_.get_depth(*idx)) return true;
  }
  return store_.inner().contains_id(id);
}

bool DocState::is_empty() { return !in_txn_ && arena_.is_empty() && store_.is_empty(); }

Result<void> DocState::can_import_snapshot() {
  if (in_txn_) return KelpError::DecodeError("State is in txn");
  if (!arena_.is_empty() || !store_.is_empty()) {
    return KelpError::DecodeError("State is not empty, cannot import snapshot directly");
  }
  return {};
}

Result<void> DocState::import_snapshot_state(Frontiers frontiers, bool register_parents) {
  if (register_parents) {
    KELP_TRY(store_.load_all());
    for (auto& [idx, w] : store_.inner().states()) {
      auto state = w.get_state_mut(idx);
      if (!state) return std::move(state).error();
      for (const ContainerID& child : (*state)->get_child_containers()) {
        arena_.set_parent(arena_.register_container(child), idx);
      }
    }
  }
  frontiers_ = std::move(frontiers);
  return {};
}

Result<std::unordered_map<ContainerID, std::pair<ContainerIdx, KelpValue>, ContainerIDHash>>
DocState::comparable_values() {
  KELP_TRY(store_.load_all());
  std::unordered_map<ContainerID, std::pair<ContainerIdx, KelpValue>, ContainerIDHash> out;
  for (auto& [idx, w] : store_.inner().states()) {
    auto state = w.get_state_mut(idx);
    if (!state) return std::move(state).error();
    // A container of a kind this engine cannot read is never left out; it
    // compares as Null, the value it reads as everywhere else.
    bool unknown = (*state)->kind() == ContainerState::Kind::Unknown;
    if (!unknown && (*state)->is_state_empty()) continue;
    std::optional<ContainerID> id = arena_.idx_to_id(idx);
    if (!id) fatal("check_is_the_same: a stored container is not registered");
    if (unknown) {
      out.emplace(std::move(*id), std::make_pair(idx, KelpValue::null()));
      continue;
    }
    KelpValue v = (*state)->get_value();
    if ((v.is_list() && v.as_list().empty()) || (v.is_map() && v.as_map().empty())) continue;
    out.emplace(std::move(*id), std::make_pair(idx, std::move(v)));
  }
  return out;
}

namespace {

std::string path_debug(const Result<std::optional<ContainerPath>>& path) {
  if (!path.ok() || !*path) return "None";
  std::string out = "Some([";
  for (size_t i = 0; i < (*path)->size(); ++i) {
    if (i) out += ", ";
    out += "(" + (**path)[i].first.debug_string() + ", " + (**path)[i].second.debug_string() + ")";
  }
  return out + "])";
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The lines of `a` and `b` that differ, "-" for a's, "+" for b's, over
// their common prefix and suffix.
std::string line_diff(const std::string& a, const std::string& b) {
  std::vector<std::string> la = split_lines(a), lb = split_lines(b);
  size_t pre = 0;
  while (pre < la.size() && pre < lb.size() && la[pre] == lb[pre]) ++pre;
  size_t suf = 0;
  while (suf < la.size() - pre && suf < lb.size() - pre && la[la.size() - 1 - suf] == lb[lb.size() - 1 - suf]) ++suf;
  std::string out;
  for (size_t i = pre; i < la.size() - suf; ++i) out += "-" + la[i] + "\n";
  for (size_t i = pre; i < lb.size() - suf; ++i) out += "+" + lb[i] + "\n";
  return out;
}

}  // namespace

Result<void> DocState::check_is_the_same(DocState& other) {
  auto mine = comparable_values();
  if (!mine) return std::move(mine).error();
  auto theirs = other.comparable_values();
  if (!theirs) return std::move(theirs).error();
  for (auto& [id, entry] : *mine) {
    auto it = theirs->find(id);
    if (it == theirs->end()) {
      fatal("id: " + id.to_string() + ", path: " + path_debug(get_path(entry.first)) +
            " is missing, value=" + entry.second.debug_string());
    }
    if (!(it->second.second == entry.second)) {
      fatal("[self!=other] id: " + id.to_string() + ", path: " + path_debug(get_path(entry.first)) + "\n\n" +
            line_diff(debug_string_expanded(entry.second), debug_string_expanded(it->second.second)) + "\n");
    }
    theirs->erase(it);
  }
  if (!theirs->empty()) {
    std::string rest;
    for (const auto& [id, entry] : *theirs)
      rest += "\n  " + id.to_string() + ": " + debug_string_expanded(entry.second);
    fatal("other has more states {" + rest + "\n}");
  }
  return {};
}

std::unique_ptr<DocState> DocState::fork_with_new_peer_id(SharedArena arena, StateConfig config) {
  SharedPeer peer = std::make_shared<std::atomic<PeerID>>(random_peer_id());
  auto out = std::make_unique<DocState>(arena, config, peer);
  out->store_ = store_.fork(std::move(arena), std::move(peer), std::move(config));
  out->frontiers_ = frontiers_;
  return out;
}

}  // namespace kelp
