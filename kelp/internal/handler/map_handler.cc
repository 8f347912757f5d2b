#include "kelp/internal/handler/map_handler.h"

#include <set>
#include <unordered_set>
#include <utility>

#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/internal/handler/detached_state.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/state/container_state.h"

namespace kelp {

namespace {

constexpr std::string_view kKeyNotUtf8 = "map key is not valid UTF-8";

// Runs `f(const MapState*)` on the map's state under the state lock (nullptr:
// it reads as empty).
template <typename F>
auto read_map(const BasicHandler& b, F&& f) {
  return b.read_state<MapState, &ContainerState::as_map>(std::forward<F>(f));
}

// One map being copied by the attach walk: the new container and the
// entries still to write into it.
struct CopyFrame {
  MapHandler target;
  std::shared_ptr<DetachedMapState> record;  // a detached source, else null
  std::unique_lock<std::mutex> lock;         // on `record`, for the whole copy
  std::optional<BasicHandler> source;        // an attached source
  std::vector<std::pair<std::string, ValueOrHandler>> entries;
  size_t next = 0;
};

// The sources being copied on the current path of the attach walk; one met
// again is a cycle (a detached record reached from itself, or a stored
// state whose links loop). Attached sources are keyed by document and index.
struct CopyPath {
  std::unordered_set<const void*> records;
  std::set<std::pair<const void*, uint32_t>> containers;

  static std::pair<const void*, uint32_t> key_of(const BasicHandler& b) {
    return {b.doc.inner().get(), b.container_idx.raw};
  }
  // Adds `source`; false when it is on the path already.
  bool enter(const MapHandler& source) {
    if (const BasicHandler* b = source.basic()) return containers.insert(key_of(*b)).second;
    return records.insert(source.detached_state()->get()).second;
  }
  void leave(const CopyFrame& f) {
    if (f.record) records.erase(f.record.get());
    if (f.source) containers.erase(key_of(*f.source));
  }
};

CopyFrame open_frame(MapHandler target, const MapHandler& source) {
  CopyFrame f{std::move(target), nullptr, {}, std::nullopt, {}, 0};
  if (const BasicHandler* b = source.basic()) {
    f.source = *b;
    KelpValue v = b->get_value();
    if (!v.is_map()) fatal("called `Result::unwrap()` on an `Err` value");
    f.entries.reserve(v.as_map().size());
    for (const auto& [key, item] : v.as_map()) {
      f.entries.emplace_back(key, ValueOrHandler::from_state_value(item, b->doc));
    }
  } else {
    f.record = *source.detached_state();
    f.lock = std::unique_lock<std::mutex>(f.record->mu);
    f.entries.reserve(f.record->value.size());
    for (const auto& [key, item] : f.record->value) f.entries.emplace_back(key, item);
  }
  return f;
}

}  // namespace

// ---- Detached records ----

namespace {

// Moves the nested detached records out of `table` into `out` and empties it.
void take_nested(DetachedMap& table, std::vector<std::shared_ptr<DetachedMapState>>& out) {
  for (auto& [key, item] : table) {
    if (!item.is_handler() || item.handler().as_map() == nullptr) continue;
    const std::shared_ptr<DetachedMapState>* rec = item.handler().as_map()->detached_state();
    if (rec != nullptr) out.push_back(*rec);
  }
  table.clear();  // each nested record now has one holder more than its table
}

}  // namespace

DetachedMapState::~DetachedMapState() {
  std::vector<std::shared_ptr<DetachedMapState>> pending;
  take_nested(value, pending);
  while (!pending.empty()) {
    std::shared_ptr<DetachedMapState> rec = std::move(pending.back());
    pending.pop_back();
    // The last holder empties the table first, so the record's own
    // destructor finds nothing nested.
    if (rec.use_count() == 1) take_nested(rec->value, pending);
  }
}

// ---- Edits ----

namespace {

// Text the change decoder would refuse must never be committed: the change
// would be unreadable, and every later one of its peer with it.
Result<void> check_set_text(std::string_view key, const KelpValue* value) {
  if (!is_valid_utf8(key)) return KelpError::ArgErr(std::string(kKeyNotUtf8));
  if (value && !value->has_valid_text()) return KelpError::ArgErr(std::string(kTextNotUtf8));
  return {};
}

}  // namespace

Result<void> MapHandler::record_set(Transaction& txn, std::string_view key, std::optional<KelpValue> value) const {
  KELP_TRY(check_set_text(key, value ? &*value : nullptr));
  const BasicHandler* b = basic();
  // The commit makes a map op's event from the op: the hint carries nothing.
  return txn.apply_local_op(b->container_idx, RawOpContent(MapOpContent{InternalString(key), std::move(value)}),
                            EventHint{EventHint::Map{}}, b->doc);
}

Result<void> MapHandler::insert(std::string_view key, KelpValue value) const {
  if (const BasicHandler* b = basic()) {
    // The slot, the op log and the state in one acquisition.
    return b->with_txn_held([&](Transaction& txn, OpLog& oplog, DocState& state) {
      return insert_with_txn(txn, key, std::move(value), HeldLocks{&oplog, &state});
    });
  }
  // A detached map keeps children as handles only, so that attaching it
  // never meets a container value it would have to refuse half-way.
  if (value.is_container()) return KelpError::ArgErr(std::string(kContainerValueRefused));
  DetachedMapState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.value.insert_or_assign(std::string(key), ValueOrHandler(std::move(value)));
  return {};
}

Result<void> MapHandler::insert_with_txn(Transaction& txn, std::string_view key, KelpValue value,
                                         const HeldLocks& held) const {
  const BasicHandler* b = basic();
  if (b == nullptr) {
    if (value.is_container()) return KelpError::ArgErr(std::string(kContainerValueRefused));
    std::optional<KelpValue> current = get_plain_value(key);
    if (current && *current == value) return {};
    return KelpError::MisuseDetachedContainer("inner_state");
  }
  RawOpContent content(MapOpContent{InternalString(key), std::move(value)});
  const InternalString& k = std::get<MapOpContent>(content).key;
  const KelpValue& v = *std::get<MapOpContent>(content).value;
  // The decode, the read of the key and the record under one hold of the
  // locks; the decode is first (an edit of a record that does not decode
  // fails with its error) and does nothing when done before.
  auto check = [&](DocState& s) -> Result<bool> {
    KELP_ASSIGN_OR_RETURN(const MapState* m, (b->state_for_edit<MapState, &ContainerState::as_map>(s)));
    if (v.is_container()) return KelpError::ArgErr(std::string(kContainerValueRefused));
    const MapValue* e = m ? m->get_interned(k) : nullptr;
    if (e != nullptr && e->value && *e->value == v) return false;
    KELP_TRY(check_set_text(key, &v));
    return true;
  };
  return b->apply_local_op(txn, held, std::move(content), EventHint{EventHint::Map{}}, LocalOpCheck(check));
}

Result<MapHandler> MapHandler::insert_container(std::string_view key, const MapHandler& child) const {
  Result<Handler> r = insert_container(key, child.to_handler());
  if (!r) return std::move(r).error();
  std::optional<MapHandler> m = std::move(r).value().into_map();
  if (!m) fatal("a map insert gave a handle of another kind");
  return std::move(*m);
}

Result<Handler> MapHandler::insert_container(std::string_view key, const Handler& child) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return insert_container_with_txn(txn, key, child); });
  }
  DetachedMapState& st = **detached_state();
  if (child.detached_reaches(&st)) return KelpError::ArgErr(std::string(kCycleRefused));
  std::lock_guard<std::mutex> lock(st.mu);
  st.value.insert_or_assign(std::string(key), ValueOrHandler(child));
  return child;
}

Result<ContainerID> MapHandler::place_child(Transaction& txn, std::string_view key, const Handler& child,
                                            bool check_cycle) const {
  if (is_detached()) return KelpError::MisuseDetachedContainer("inner_state");
  if (check_cycle) {
    const BasicHandler* c = child.basic();
    if (c != nullptr && is_self_or_descendant(*c, *basic())) return KelpError::ArgErr(std::string(kCycleRefused));
  }
  ContainerID new_id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, child.container_type());
  KELP_TRY(record_set(txn, key, KelpValue::from_container(new_id)));
  return new_id;
}

Result<Handler> MapHandler::insert_container_with_txn(Transaction& txn, std::string_view key,
                                                      const Handler& child) const {
  Result<ContainerID> new_id = place_child(txn, key, child, true);
  if (!new_id) return std::move(new_id).error();
  return child.attach(txn, *basic(), *new_id);
}

Result<void> MapHandler::delete_(std::string_view key) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return delete_with_txn(txn, key); });
  }
  DetachedMapState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (auto it = st.value.find(key); it != st.value.end()) st.value.erase(it);
  return {};
}

Result<void> MapHandler::delete_with_txn(Transaction& txn, std::string_view key) const {
  if (is_detached()) return KelpError::MisuseDetachedContainer("inner_state");
  return record_set(txn, key, std::nullopt);
}

Result<void> MapHandler::clear_with_txn(Transaction& txn) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("inner_state");
  std::vector<InternalString> keys = read_map(*b, [](const MapState* m) {
    std::vector<InternalString> out;
    if (m == nullptr) return out;
    out.reserve(m->entries().size());
    for (const auto& [key, entry] : m->entries()) out.push_back(key);
    return out;
  });
  for (const InternalString& key : keys) KELP_TRY(delete_with_txn(txn, key.as_str()));
  return {};
}

// ---- Reads ----

std::optional<ValueOrHandler> MapHandler::get(std::string_view key) const {
  if (const BasicHandler* b = basic()) {
    std::optional<KelpValue> v = get_plain_value(key);
    if (!v) return std::nullopt;
    return ValueOrHandler::from_state_value(std::move(*v), b->doc);
  }
  DetachedMapState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.value.find(key);
  if (it == st.value.end()) return std::nullopt;
  return it->second;
}

std::optional<KelpValue> MapHandler::get_plain_value(std::string_view key) const {
  if (const BasicHandler* b = basic()) {
    return read_map(*b, [&](const MapState* m) -> std::optional<KelpValue> {
      if (m == nullptr) return std::nullopt;
      const MapValue* e = m->get(key);
      if (e == nullptr) return std::nullopt;
      return e->value;
    });
  }
  DetachedMapState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.value.find(key);
  if (it == st.value.end()) return std::nullopt;
  return it->second.to_value();
}

size_t MapHandler::len() const {
  if (const BasicHandler* b = basic()) {
    return read_map(*b, [](const MapState* m) -> size_t { return m ? m->size() : 0; });
  }
  DetachedMapState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.value.size();
}

std::vector<InternalString> MapHandler::keys() const {
  if (const BasicHandler* b = basic()) {
    return read_map(*b, [](const MapState* m) {
      std::vector<InternalString> out;
      if (m == nullptr) return out;
      out.reserve(m->size());
      for (const auto& [key, entry] : m->entries()) {
        if (entry.value) out.push_back(key);
      }
      return out;
    });
  }
  DetachedMapState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  std::vector<InternalString> out;
  out.reserve(st.value.size());
  for (const auto& [key, item] : st.value) out.emplace_back(key);
  return out;
}

std::vector<ValueOrHandler> MapHandler::values() const {
  std::vector<ValueOrHandler> out;
  if (const BasicHandler* b = basic()) {
    std::vector<KelpValue> plain = read_map(*b, [](const MapState* m) {
      std::vector<KelpValue> vs;
      if (m == nullptr) return vs;
      vs.reserve(m->size());
      for (const auto& [key, entry] : m->entries()) {
        if (entry.value) vs.push_back(*entry.value);
      }
      return vs;
    });
    out.reserve(plain.size());
    for (KelpValue& v : plain) out.push_back(ValueOrHandler::from_state_value(std::move(v), b->doc));
    return out;
  }
  DetachedMapState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  out.reserve(st.value.size());
  for (const auto& [key, item] : st.value) out.push_back(item);
  return out;
}

std::optional<PeerID> MapHandler::get_last_editor(std::string_view key) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return std::nullopt;
  return read_map(*b, [&](const MapState* m) -> std::optional<PeerID> {
    if (m == nullptr) return std::nullopt;
    const MapValue* e = m->get(key);
    if (e == nullptr) return std::nullopt;
    return e->peer;
  });
}

Result<Handler> MapHandler::get_child_handler(std::string_view key) const {
  std::optional<ValueOrHandler> item = get(key);
  if (!item) return KelpError::ArgErr("Expected Handler but found None");
  if (item->is_value()) return KelpError::ArgErr("Expected Handler but found " + item->value().debug_string());
  return std::move(*item).into_handler();
}

KelpValue MapHandler::local_value() const {
  DetachedMapState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  KelpValueMap out;
  out.reserve(st.value.size());
  for (const auto& [key, item] : st.value) out.emplace(key, item.to_value());
  return KelpValue::from_map(std::move(out));
}

Result<KelpValue> MapHandler::local_deep_value() const {
  // Nested detached maps are expanded with an explicit stack, each record
  // locked while it is read (parent before child).
  struct Frame {
    const DetachedMapState* record;
    std::unique_lock<std::mutex> lock;
    DetachedMap::const_iterator it;
    KelpValueMap out;
    std::string key;  // under which the parent stores this map
  };
  std::vector<Frame> stack;
  std::unordered_set<const DetachedMapState*> on_path;
  auto push = [&](DetachedMapState& rec, std::string key) {
    on_path.insert(&rec);
    std::unique_lock<std::mutex> lock(rec.mu);
    KelpValueMap out;
    out.reserve(rec.value.size());
    stack.push_back(Frame{&rec, std::move(lock), rec.value.cbegin(), std::move(out), std::move(key)});
  };
  push(**detached_state(), {});
  for (;;) {
    Frame& f = stack.back();
    if (f.it == f.record->value.cend()) {
      KelpValue done = KelpValue::from_map(std::move(f.out));
      std::string key = std::move(f.key);
      on_path.erase(f.record);
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().out.insert_or_assign(std::move(key), std::move(done));
      continue;
    }
    const auto& [key, item] = *f.it++;
    const MapHandler* m = item.is_handler() ? item.handler().as_map() : nullptr;
    if (m != nullptr && m->is_detached()) {
      DetachedMapState* rec = m->detached_state()->get();
      if (on_path.count(rec) == 0) {
        push(*rec, key);
        continue;
      }
      // A record that contains itself cannot be expanded (inserts refuse to
      // build one); it reads as Null rather than locking itself.
      f.out.insert_or_assign(key, KelpValue());
      continue;
    }
    KELP_ASSIGN_OR_RETURN(KelpValue v, item.to_deep_value());
    f.out.insert_or_assign(key, std::move(v));
  }
}

Result<KelpValue> MapHandler::get_deep_value_with_id() const { return deep_value_with_id("get_deep_value_with_id"); }

// ---- Attachment ----

Result<MapHandler> MapHandler::attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const {
  MapHandler target = attach_target(parent, new_id);
  KELP_TRY(copy_content(txn, target, *this));
  return target;
}

// Depth first and pre-order, with an explicit stack: the op creating a
// container precedes every op on its content, and a nested map's whole
// content is written before the next entry of its parent. Each detached
// record stays locked until its copy is done, then names its new container.
Result<void> MapHandler::copy_content(Transaction& txn, const MapHandler& target, const MapHandler& source) {
  if (const std::shared_ptr<DetachedMapState>* rec = source.detached_state()) {
    // The task store's road: an empty new map; nothing to walk.
    std::lock_guard<std::mutex> lock((*rec)->mu);
    if ((*rec)->value.empty()) {
      (*rec)->attached = *target.basic();
      return {};
    }
  }
  std::vector<CopyFrame> stack;
  CopyPath path;
  path.enter(source);
  stack.push_back(open_frame(target, source));
  while (!stack.empty()) {
    CopyFrame& f = stack.back();
    if (f.next == f.entries.size()) {
      if (f.record) f.record->attached = *f.target.basic();
      path.leave(f);
      stack.pop_back();
      continue;
    }
    auto& [key, item] = f.entries[f.next++];
    if (item.is_value()) {
      KELP_TRY(f.target.insert_with_txn(txn, key, std::move(item).into_value()));
      continue;
    }
    // A handle held by a detached map comes from outside the copied tree
    // and may be an ancestor of the target; children of an attached source
    // are below that source, which was checked already.
    MapHandler parent = f.target;
    Handler child = std::move(item).into_handler();
    Result<ContainerID> new_id = parent.place_child(txn, key, child, !f.source.has_value());
    if (!new_id) return std::move(new_id).error();
    const MapHandler* m = child.as_map();
    if (m == nullptr) {
      KELP_TRY(child.attach(txn, *parent.basic(), *new_id));
      continue;
    }
    if (!path.enter(*m)) return KelpError::ArgErr(std::string(kCycleRefused));
    stack.push_back(open_frame(MapHandler::new_attached(*new_id, parent.basic()->doc), *m));
  }
  return {};
}

}  // namespace kelp
