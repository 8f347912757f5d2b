/*
 * Keeps the tables behind a document: container ids mapped to dense 32-bit handles, the parent and
 * depth of those containers, a list of values and a text arena. Registering an id appends it to
 * the index table, and the position it lands on becomes its handle; parents and depths are filled
 * in later, from callers, loaded notes or the installed resolver. A stored depth of 0 means not
 * yet known, and a root has depth 1. Code holding several locks at once takes them in one order:
 * values, id to index, index to id, depth, parents, roots, resolver. The text lock is held on its
 * own.
 */
#include "kelp/internal/arena/shared_arena.h"

#include <algorithm>

#include "kelp/common/compact.h"
#include "kelp/common/debug.h"

namespace kelp {

namespace {

constexpr uint32_t kMaxContainers = 134217728;  // indices 0 .. 2^27 - 1

// Registration steps 3 and 4 once the new id is appended at `index`.
ContainerIdx finish_registration(InnerSharedArena& a, const ContainerID& id, uint32_t index, bool roots_held,
                                 bool parents_held, bool depth_held) {
  // The caller holds the id_to_idx and idx_to_id locks and has already appended the id. The three
  // flags name the further locks it also holds, so that those are not locked a second time here.
  ContainerIdx idx = ContainerIdx::from_index_and_type(index, id.container_type());
  a.container_id_to_idx.try_emplace(id, idx);
  {
    std::unique_lock<WordMutex> l(a.depth_mu, std::defer_lock);
    if (!depth_held) l.lock();
    // Pushed for roots and others alike, so that depth stays parallel to container_idx_to_id and
    // one index serves both.
    a.depth.push_back(id.is_root() ? 1 : 0);
  }
  if (id.is_root()) {
    {
      std::unique_lock<WordMutex> l(a.parents_mu, std::defer_lock);
      if (!parents_held) l.lock();
      // A recorded nullopt means "known to have no parent". A non-root gets no entry here, which
      // lookups read as "not known yet".
      a.parents.set(idx, std::nullopt);
    }
    std::unique_lock<WordMutex> l(a.roots_mu, std::defer_lock);
    if (!roots_held) l.lock();
    a.root_c_idx.push_back(idx);
  }
  return idx;
}

// The next index is the number of ids so far, so idx_to_id_mu must stay held until the id is
// appended. Beyond the limit the handle's mask would wrap: 134217728 & 0x7FFFFFF is 0, and the new
// container would pass for index 0.
uint32_t next_index(const InnerSharedArena& a) {
  size_t n = a.container_idx_to_id.size();
  if (n >= kMaxContainers) fatal("too many containers in one document");
  return static_cast<uint32_t>(n);
}

}  // namespace

SharedArena::SharedArena() : inner_(std::make_shared<InnerSharedArena>()) {}

// The lookup and the append happen under one hold of id_to_idx_mu, so two threads registering the
// same id get the same handle.
ContainerIdx SharedArena::register_container(const ContainerID& id) const {
  InnerSharedArena& a = *inner_;
  std::lock_guard<WordMutex> l1(a.id_to_idx_mu);
  if (const ContainerIdx* found = a.container_id_to_idx.find(id)) return *found;
  std::lock_guard<WordMutex> l2(a.idx_to_id_mu);
  uint32_t index = next_index(a);
  a.container_idx_to_id.push_back(id);
  return finish_registration(a, id, index, false, false, false);
}

std::optional<ContainerIdx> SharedArena::id_to_idx(const ContainerID& id) const {
  std::lock_guard<WordMutex> l(inner_->id_to_idx_mu);
  const ContainerIdx* found = inner_->container_id_to_idx.find(id);
  if (!found) return std::nullopt;
  return *found;
}

std::optional<ContainerID> SharedArena::idx_to_id(ContainerIdx idx) const {
  std::lock_guard<WordMutex> l(inner_->idx_to_id_mu);
  if (idx.to_index() >= inner_->container_idx_to_id.size()) return std::nullopt;
  return inner_->container_idx_to_id[idx.to_index()];
}

size_t SharedArena::container_count() const {
  std::lock_guard<WordMutex> l(inner_->idx_to_id_mu);
  return inner_->container_idx_to_id.size();
}

// Answers from the parents table when it can, else asks the resolver and stores its answer, so the
// next call for this container finds it in the table. None means a root, a container recorded
// without a parent, or one whose parent can't be found.
std::optional<ContainerIdx> SharedArena::get_parent(ContainerIdx idx) const {
  auto id = idx_to_id(idx);
  if (!id) fatal("container index is not registered");
  if (id->is_root()) return std::nullopt;
  {
    std::lock_guard<WordMutex> l(inner_->parents_mu);
    if (auto known = inner_->parents.find(idx)) return *known;
  }
  // The resolver is copied out under its lock and called with no arena lock held. The two calls
  // after it take the table locks themselves.
  std::shared_ptr<ParentResolver> resolver;
  {
    std::lock_guard<WordMutex> l(inner_->resolver_mu);
    resolver = inner_->parent_resolver;
  }
  if (resolver) {
    if (auto parent_id = (*resolver)(*id)) {
      ContainerIdx parent = register_container(*parent_id);
      set_parent(idx, parent);
      return parent;
    }
  }
  return std::nullopt;
}

namespace {

// set_parent's work, the tables held by the caller.
void link_parent(InnerSharedArena& a, ContainerIdx child, std::optional<ContainerIdx> parent) {
  // Both handles must already have a slot in depth. The caller holds at least the depth and
  // parents locks.
  if (child.to_index() >= a.depth.size()) fatal("container index is not registered");
  a.parents.set(child, parent);
  uint16_t d = 1;
  if (parent) {
    if (parent->to_index() >= a.depth.size()) fatal("container index is not registered");
    // Only a depth already known is used: an unknown one is walked when it
    // is asked for (get_depth), by then mostly through parents noted from
    // loaded records rather than through one lookup of a record per level.
    uint16_t pd = a.depth[parent->to_index()];
    // A parent at depth 3 gives 4. A parent at 0 (unknown) or 65535 (no room for one more) gives
    // 0, which leaves the child to depth_walk.
    d = (pd == 0 || pd == UINT16_MAX) ? 0 : static_cast<uint16_t>(pd + 1);
  }
  a.depth[child.to_index()] = d;
}

}  // namespace

void SharedArena::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) const {
  ArenaTableGuards g(*inner_);
  link_parent(*inner_, child, parent);
}

// Registers the child if it is new and links it to the parent in one step; the bool tells whether
// this call added it. An id that was already known is still relinked to the given parent.
std::pair<ContainerIdx, bool> SharedArena::register_child(const ContainerID& child, ContainerIdx parent) const {
  InnerSharedArena& a = *inner_;
  // A root also has to enter the roots table, so it goes through the general path, and a changed
  // container count stands for "added".
  if (child.is_root()) {
    const size_t before = container_count();
    ContainerIdx idx = register_container(child);
    set_parent(idx, parent);
    return {idx, container_count() != before};
  }
  // The tables it writes, in the fixed order: a normal container touches
  // neither the roots nor the resolver. One probe finds or places the id.
  std::lock_guard<WordMutex> l1(a.id_to_idx_mu);
  std::lock_guard<WordMutex> l2(a.idx_to_id_mu);
  std::lock_guard<WordMutex> l3(a.depth_mu);
  std::lock_guard<WordMutex> l4(a.parents_mu);
  const auto index = static_cast<uint32_t>(a.container_idx_to_id.size());
  // When the table is full, a known id can still be relinked. The lookup comes before try_emplace,
  // which would otherwise store a handle whose index has wrapped.
  if (index >= kMaxContainers) {
    const ContainerIdx* known = a.container_id_to_idx.find(child);
    if (known == nullptr) fatal("too many containers in one document");
    link_parent(a, *known, parent);
    return {*known, false};
  }
  auto [idx, fresh] =
      a.container_id_to_idx.try_emplace(child, ContainerIdx::from_index_and_type(index, child.container_type()));
  if (fresh) {
    a.container_idx_to_id.push_back(child);
    // The slot must exist before link_parent runs, since that checks the child's index against
    // depth.size().
    a.depth.push_back(0);
  }
  link_parent(a, *idx, parent);
  return {*idx, fresh};
}

void SharedArena::note_parent(ContainerIdx child, const ContainerID& parent) const {
  // Registered before parents_mu is taken: registration locks tables that come earlier in the
  // order, and for a new root it locks parents_mu itself.
  ContainerIdx p = register_container(parent);
  std::lock_guard<WordMutex> l(inner_->parents_mu);
  // A parent already recorded wins over the note.
  inner_->parents.set_if_unknown(child, p);
}

void SharedArena::note_parents(std::span<const std::pair<ContainerIdx, ContainerID>> notes) const {
  if (notes.empty()) return;
  // One hold of the guards covers the whole batch, and registration goes through the guards
  // because the locks are already taken.
  ArenaTableGuards g(*inner_);
  for (const auto& [child, parent] : notes) {
    ContainerIdx p = g.register_container(parent);
    inner_->parents.set_if_unknown(child, p);
  }
}

std::optional<uint16_t> SharedArena::get_depth(ContainerIdx idx) const {
  {
    // A depth known already needs no walk, and so no other table.
    std::lock_guard<WordMutex> l(inner_->depth_mu);
    const std::vector<uint16_t>& depth = inner_->depth;
    if (idx.to_index() < depth.size() && depth[idx.to_index()] != 0) return depth[idx.to_index()];
  }
  // The depth lock was dropped at the end of the block above. The guards start with earlier locks
  // in the order and then take the depth lock again.
  ArenaTableGuards g(*inner_);
  uint16_t d = g.depth_walk(idx);
  if (d == 0) return std::nullopt;
  return d;
}

// Fills `out` in step with `idxs`, with none where a depth can't be found. Depths stored by one
// walk shorten the later ones.
void SharedArena::get_depths(std::span<const ContainerIdx> idxs, std::vector<std::optional<uint16_t>>& out) const {
  out.assign(idxs.size(), std::nullopt);
  if (idxs.empty()) return;
  ArenaTableGuards g(*inner_);
  for (size_t i = 0; i < idxs.size(); ++i) {
    if (uint16_t d = g.depth_walk(idxs[i])) out[i] = d;
  }
}

std::vector<ContainerIdx> SharedArena::root_containers() const {
  std::lock_guard<WordMutex> l(inner_->roots_mu);
  return inner_->root_c_idx;
}

std::vector<std::optional<ContainerIdx>> SharedArena::parents_by_index() const {
  InnerSharedArena& a = *inner_;
  std::lock_guard<WordMutex> l1(a.idx_to_id_mu);
  std::lock_guard<WordMutex> l2(a.parents_mu);
  std::vector<std::optional<ContainerIdx>> out;
  out.reserve(a.container_idx_to_id.size());
  for (size_t i = 0; i < a.container_idx_to_id.size(); ++i) {
    ContainerIdx idx =
        ContainerIdx::from_index_and_type(static_cast<uint32_t>(i), a.container_idx_to_id[i].container_type());
    auto known = a.parents.find(idx);
    // An unknown parent and a recorded absence of one both come out as none.
    out.push_back(known ? *known : std::nullopt);
  }
  return out;
}

// Lists the containers twice, first from the id map and then in index order, so that a
// disagreement between the two tables shows up. The locks are taken one after the other, so a
// registration in between can appear in the second half alone.
std::vector<std::string> SharedArena::log_containers() const {
  InnerSharedArena& a = *inner_;
  std::vector<std::string> lines;
  {
    std::lock_guard<WordMutex> lock(a.id_to_idx_mu);
    lines.reserve(2 * a.container_id_to_idx.size());
    a.container_id_to_idx.for_each([&](const ContainerID& id, ContainerIdx idx) {
      lines.push_back("container " + id.to_string() + " " + idx.to_string());
    });
  }
  std::lock_guard<WordMutex> lock(a.idx_to_id_mu);
  for (size_t i = 0; i < a.container_idx_to_id.size(); ++i) {
    const ContainerID& id = a.container_idx_to_id[i];
    ContainerIdx idx = ContainerIdx::from_index_and_type(static_cast<uint32_t>(i), id.container_type());
    lines.push_back("container " + idx.to_string() + " " + id.to_string());
  }
  return lines;
}

// Calls f on idx itself first, then on each parent upwards. No arena lock is held while f runs, so
// f may use the arena.
void SharedArena::for_each_ancestor(ContainerIdx idx, const std::function<void(ContainerIdx)>& f) const {
  std::optional<ContainerIdx> cur = idx;
  // A forest is expected; a cycle stops after as many steps as a depth allows.
  for (uint32_t steps = 0; cur && steps <= UINT16_MAX; ++steps) {
    f(*cur);
    cur = get_parent(*cur);
  }
}

// Looks at values and text alone; registered containers don't count.
bool SharedArena::is_empty() const {
  {
    std::lock_guard<WordMutex> l(inner_->values_mu);
    if (!inner_->values.empty()) return false;
  }
  std::lock_guard<WordMutex> l(*inner_->str_mu);
  return inner_->str->empty();
}

void SharedArena::install_parent_resolver(ParentResolver resolver) const {
  // A fresh object replaces the old pointer instead of changing it in place, so a get_parent call
  // still running the previous resolver keeps that one alive.
  auto shared = std::make_shared<ParentResolver>(std::move(resolver));
  std::lock_guard<WordMutex> l(inner_->resolver_mu);
  inner_->parent_resolver = std::move(shared);
}

ArenaTableGuards SharedArena::lock_all_tables() const { return ArenaTableGuards(*inner_); }

SharedArena SharedArena::deep_copy() const {
  InnerSharedArena& a = *inner_;
  auto copy = std::make_shared<InnerSharedArena>();
  // values_mu comes before the table locks. The new arena needs no locking, as no other thread can
  // reach it yet.
  std::lock_guard<WordMutex> l0(a.values_mu);
  ArenaTableGuards g(a);
  copy->values = a.values;
  copy->container_values_end = a.container_values_end;
  copy->container_id_to_idx = a.container_id_to_idx;
  copy->container_idx_to_id = a.container_idx_to_id;
  copy->depth = a.depth;
  copy->parents = a.parents;
  copy->root_c_idx = a.root_c_idx;
  copy->parent_resolver = a.parent_resolver;
  // The text arena is shared, not duplicated, so text appended through either arena lands in the
  // same place. Its mutex has to be shared along with it.
  copy->str_mu = a.str_mu;
  copy->str = a.str;
  return SharedArena(std::move(copy));
}

// Returns the half-open range of the appended values. The size check subtracts rather than adds,
// so it can't overflow itself.
std::pair<uint32_t, uint32_t> SharedArena::alloc_values(std::span<const KelpValue> values) const {
  std::lock_guard<WordMutex> l(inner_->values_mu);
  auto& v = inner_->values;
  if (values.size() > UINT32_MAX - v.size()) fatal("value arena is full");
  uint32_t start = static_cast<uint32_t>(v.size());
  v.insert(v.end(), values.begin(), values.end());
  // Finds the last container value from the back. With 10 values stored, appending {scalar,
  // container, scalar} gives start 10 and i = 1, so container_values_end becomes 12. Without a
  // container the mark stays where it was.
  for (size_t i = values.size(); i-- > 0;) {
    if (values[i].is_container()) {
      inner_->container_values_end = start + static_cast<uint32_t>(i) + 1;
      break;
    }
  }
  return {start, static_cast<uint32_t>(v.size())};
}

std::optional<KelpValue> SharedArena::get_value(uint32_t idx) const {
  std::lock_guard<WordMutex> l(inner_->values_mu);
  if (idx >= inner_->values.size()) return std::nullopt;
  return inner_->values[idx];
}

std::vector<KelpValue> SharedArena::get_values(uint32_t start, uint32_t end) const {
  std::lock_guard<WordMutex> l(inner_->values_mu);
  if (end < start || end > inner_->values.size()) fatal("value range outside the value arena");
  return std::vector<KelpValue>(inner_->values.begin() + start, inner_->values.begin() + end);
}

// f runs under values_mu, so it must not call methods that take that lock, nor keep the reference:
// a later append can move the values.
void SharedArena::with_values(const std::function<void(const std::vector<KelpValue>&)>& f) const {
  std::lock_guard<WordMutex> l(inner_->values_mu);
  f(inner_->values);
}

bool SharedArena::values_are_scalars(uint32_t start, uint32_t end) const {
  std::lock_guard<WordMutex> l(inner_->values_mu);
  const std::vector<KelpValue>& v = inner_->values;
  if (end < start || end > v.size()) return false;
  // No container sits at or past container_values_end, so the scan stops there. With the mark at
  // 12, the range 12 to 50 is answered without reading a value.
  for (uint32_t i = start; i < std::min(end, inner_->container_values_end); ++i) {
    if (v[i].is_container()) return false;
  }
  return true;
}

uint32_t SharedArena::values_len() const {
  std::lock_guard<WordMutex> l(inner_->values_mu);
  return static_cast<uint32_t>(inner_->values.size());
}

namespace {

// The text appended and where it went; none when the arena is full.
std::optional<StrAllocResult> append_str(InnerSharedArena& a, std::string_view text) {
  std::lock_guard<WordMutex> l(*a.str_mu);
  StrArena& s = *a.str;
  // Both starts are read under the same lock as the append, so the slice covers exactly this text.
  uint32_t byte_start = s.len_bytes();
  uint32_t uni_start = s.len_unicode();
  if (!s.alloc(text)) return std::nullopt;
  return StrAllocResult{s.slice_bytes(byte_start, s.len_bytes()), uni_start, s.len_unicode()};
}

}  // namespace

StrAllocResult SharedArena::alloc_str(std::string_view text) const {
  // Every local insert comes here: no Result on the way.
  std::optional<StrAllocResult> r = append_str(*inner_, text);
  if (!r) fatal("text arena is full");
  return std::move(*r);
}

StrAllocResult SharedArena::alloc_ascii_str(std::string_view text) const {
  std::lock_guard<WordMutex> l(*inner_->str_mu);
  StrArena& s = *inner_->str;
  uint32_t uni_start = s.len_unicode();
  std::optional<BytesSlice> slice = s.push_ascii(text);
  if (!slice) fatal("text arena is full");
  return StrAllocResult{std::move(*slice), uni_start, s.len_unicode()};
}

Result<StrAllocResult> SharedArena::try_alloc_str(std::string_view text) const {
  std::optional<StrAllocResult> r = append_str(*inner_, text);
  if (!r) return KelpError::DecodeError("text arena is full");
  return std::move(*r);
}

std::pair<uint64_t, uint64_t> SharedArena::alloc_str_range(std::string_view text) const {
  std::lock_guard<WordMutex> l(*inner_->str_mu);
  StrArena& s = *inner_->str;
  uint32_t uni_start = s.len_unicode();
  if (!s.alloc(text)) fatal("text arena is full");
  return {uni_start, s.len_unicode()};
}

void SharedArena::alloc_str_bytes(std::string_view bytes) const {
  // Checked before the lock and the append, so bytes that are not UTF-8 don't reach the arena.
  if (!is_valid_utf8(bytes)) fatal("text arena bytes are not UTF-8");
  std::lock_guard<WordMutex> l(*inner_->str_mu);
  if (!inner_->str->alloc(bytes)) fatal("text arena is full");
}

BytesSlice SharedArena::slice_str_by_unicode(uint64_t start, uint64_t end) const {
  std::lock_guard<WordMutex> l(*inner_->str_mu);
  StrArena& s = *inner_->str;
  // An empty arena gives an empty slice whatever range is asked for.
  if (s.empty()) return s.slice_bytes(0, 0);
  // Checked before the casts below, which would turn 4294967296 into 0.
  if (start > UINT32_MAX || end > UINT32_MAX) fatal("unicode position beyond the text arena");
  uint32_t b0 = s.unicode_to_byte_index(static_cast<uint32_t>(start));
  uint32_t b1 = s.unicode_to_byte_index(static_cast<uint32_t>(end));
  if (b0 > b1 || b1 > s.len_bytes()) fatal("assertion failed: start <= end");
  return s.slice_bytes(b0, b1);
}

std::pair<uint32_t, uint32_t> SharedArena::unicode_range_to_byte_range(uint32_t start, uint32_t end) const {
  std::lock_guard<WordMutex> l(*inner_->str_mu);
  return inner_->str->unicode_range_to_byte_range(start, end);
}

uint32_t SharedArena::str_len_unicode() const {
  std::lock_guard<WordMutex> l(*inner_->str_mu);
  return inner_->str->len_unicode();
}

ContainerID container_id_of_typed_idx(const SharedArena& arena, ContainerIdx idx, ContainerType type) {
  // A handle keeps an unknown code modulo 16. Unknown(20) is stored as kind code 16 + 4 and reads
  // back as Unknown(4), so plain equality fails and the second test compares 4 with 20 % 16.
  if (idx.get_type() != type &&
      !(type.kind == ContainerType::Unknown && idx.get_type().kind == ContainerType::Unknown &&
        idx.get_type().unknown_code == type.unknown_code % 16))
    fatal("assertion failed: container index of another type");
  auto id = arena.idx_to_id(idx);
  if (!id) fatal("container index is not registered");
  return *id;
}

// Takes the six table locks in the fixed order. Members are initialised in the order the class
// declares them, not the order of this list, so the declarations must keep that order too.
ArenaTableGuards::ArenaTableGuards(InnerSharedArena& a)
    : a_(&a),
      l1_(a.id_to_idx_mu),
      l2_(a.idx_to_id_mu),
      l3_(a.depth_mu),
      l4_(a.parents_mu),
      l5_(a.roots_mu),
      l6_(a.resolver_mu) {}

ArenaTableGuards::~ArenaTableGuards() {
  // Release in reverse order of taking.
  if (l6_.owns_lock()) l6_.unlock();
  if (l5_.owns_lock()) l5_.unlock();
  if (l4_.owns_lock()) l4_.unlock();
  if (l3_.owns_lock()) l3_.unlock();
  if (l2_.owns_lock()) l2_.unlock();
  if (l1_.owns_lock()) l1_.unlock();
}

ContainerIdx ArenaTableGuards::register_container(const ContainerID& id) {
  InnerSharedArena& a = *a_;
  if (const ContainerIdx* found = a.container_id_to_idx.find(id)) return *found;
  uint32_t index = next_index(a);
  a.container_idx_to_id.push_back(id);
  return finish_registration(a, id, index, true, true, true);
}

// Climbs from start to the first ancestor of known depth, then writes depths back down the chain.
// If C is in B, B in A, and A has depth 2, the chain is {C, B} and base is 2; the reverse pass
// stores 3 for B and 4 for C, and returns 4. A result of 0 means the depth can't be told.
uint16_t ArenaTableGuards::depth_walk(ContainerIdx start) {
  InnerSharedArena& a = *a_;
  std::vector<ContainerIdx>& chain = chain_;  // containers whose depth follows from `base`
  chain.clear();
  ContainerIdx cur = start;
  uint32_t base = 0;
  for (uint32_t steps = 0;; ++steps) {
    if (steps > UINT16_MAX) return 0;  // a cycle or an unsupported depth
    uint32_t i = cur.to_index();
    if (i >= a.depth.size()) fatal("container index is not registered");
    if (a.depth[i] != 0) {
      base = a.depth[i];
      break;
    }
    if (auto p = a.parents.find(cur)) {
      if (!*p) {
        a.depth[i] = 1;
        base = 1;
        break;
      }
      chain.push_back(cur);
      cur = **p;
      continue;
    }
    const ContainerID& id = a.container_idx_to_id[i];
    if (id.is_root()) {
      a.depth[i] = 1;
      base = 1;
      break;
    }
    // Giving up leaves the depths in the chain at 0, so a later call tries again, perhaps with a
    // parent noted by then.
    if (!a.parent_resolver) return 0;
    // The resolver runs here with all six table locks held, unlike in get_parent, so it has to
    // answer without calling methods that lock them.
    auto parent_id = (*a.parent_resolver)(id);
    if (!parent_id) return 0;
    // This may append to container_idx_to_id, so `id`, a reference into it, must not be used from
    // here on.
    ContainerIdx parent = register_container(*parent_id);
    if (parent_id->is_root()) {
      a.parents.set_if_unknown(parent, std::nullopt);
      if (a.depth[parent.to_index()] == 0) a.depth[parent.to_index()] = 1;
    }
    chain.push_back(cur);
    cur = parent;
  }
  // Tested before anything is written, so the 16-bit depths stored below can't wrap.
  if (base + chain.size() > UINT16_MAX) return 0;
  uint32_t d = base;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) a.depth[it->to_index()] = ++d;
  return static_cast<uint16_t>(d);
}

// A fixed text that reads no table and takes no lock.
std::string InnerSharedArena::debug_string() const {
  return "InnerSharedArena { container_idx_to_id: \"Mutex\", depth: \"Mutex\", container_id_to_idx: \"Mutex\", "
         "parents: \"Mutex\", values: \"Mutex\", root_c_idx: \"Mutex\", str: \"Arc<Mutex>\", "
         "parent_resolver: \"Mutex\" }";
}

}  // namespace kelp
