// SharedArena: the one registry of a document's containers, shared by its op
// log, state, transactions and handlers. It gives each ContainerID a compact
// ContainerIdx, keeps parents, depths and the roots, and holds the document's
// value arena (inserted list values) and text arena (inserted text).
//
// The registry only grows: an index names the same container for the life
// of the document. Each table has its own lock; an operation holding several
// takes them in this order and releases them in reverse:
//   values, container_id_to_idx, container_idx_to_id, depth, parents,
//   root_c_idx, parent_resolver
// The text arena's lock is only ever held alone.
#ifndef KELP_INTERNAL_ARENA_SHARED_ARENA_H_
#define KELP_INTERNAL_ARENA_SHARED_ARENA_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/error.h"
#include "kelp/common/flat_hash_map.h"
#include "kelp/common/value.h"
#include "kelp/common/word_mutex.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/str_arena.h"
#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {

// Names the parent of a container whose parent link is missing. Must not use
// the arena (it may run while the arena's tables are held).
using ParentResolver = std::function<std::optional<ContainerID>(ContainerID)>;

struct InnerSharedArena;
class ArenaTableGuards;

// The result of appending text: the slice of the text arena that holds it
// and the character positions [unicode_start, unicode_end) it occupies.
struct StrAllocResult {
  BytesSlice slice;
  uint64_t unicode_start = 0;
  uint64_t unicode_end = 0;
};

class SharedArena {
 public:
  // An empty arena: no containers, no values, no text, no resolver.
  SharedArena();

  // The container's index, registering it first when it is new.
  ContainerIdx register_container(const ContainerID& id) const;
  // Lookups only; never register.
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id) const;
  std::optional<ContainerID> idx_to_id(ContainerIdx idx) const;
  std::optional<ContainerID> container_id_of(ContainerIdx idx) const { return idx_to_id(idx); }

  // The parent; none for a root. A normal container whose link is missing is
  // asked of the resolver; with no answer it has none either (it cannot be
  // placed, as with crafted data naming a child nothing else knows).
  std::optional<ContainerIdx> get_parent(ContainerIdx idx) const;
  // Records child -> parent and sets the child's depth from the parent's
  // when that is known already; else get_depth walks it when asked.
  void set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) const;
  // register_container then set_parent, the tables held once; also
  // whether `child` was new to the registry.
  std::pair<ContainerIdx, bool> register_child(const ContainerID& child, ContainerIdx parent) const;
  // Records `parent`, registered, as the parent that the child's stored
  // record names, unless the child's link is known already: the answer
  // the resolver would give, taken from a record already at hand.
  void note_parent(ContainerIdx child, const ContainerID& parent) const;
  // note_parent for each (child, parent) in order, the tables held once.
  void note_parents(std::span<const std::pair<ContainerIdx, ContainerID>> notes) const;
  // The depth (a root has 1), or none while it cannot be known.
  std::optional<uint16_t> get_depth(ContainerIdx idx) const;
  // get_depth of each of `idxs` in order into out[i] (`out` is resized),
  // the tables held once.
  void get_depths(std::span<const ContainerIdx> idxs, std::vector<std::optional<uint16_t>>& out) const;
  // The roots in registration order.
  std::vector<ContainerIdx> root_containers() const;
  // Per registered container, its parent (none for roots and unknown links).
  std::vector<std::optional<ContainerIdx>> parents_by_index() const;
  // The registry's diagnostic dump, returned as lines (the engine writes no
  // log): "container {id} {idx}" for each entry of the id-to-index table in
  // the table's order, then "container {idx} {id}" for each registered
  // container in registration order. Changes nothing.
  std::vector<std::string> log_containers() const;
  // Calls f with the container and then each ancestor up to the root.
  void for_each_ancestor(ContainerIdx idx, const std::function<void(ContainerIdx)>& f) const;
  // True when no value and no text was ever appended (containers don't count).
  bool is_empty() const;
  void install_parent_resolver(ParentResolver resolver) const;
  size_t container_count() const;

  // Holds the six registry tables (in the fixed order) until released.
  ArenaTableGuards lock_all_tables() const;

  // A new arena with copies of the tables and of the value arena; the text
  // arena and the resolver are shared with this one.
  SharedArena deep_copy() const;

  // Value arena. Appends copies of the values; returns [start, end).
  std::pair<uint32_t, uint32_t> alloc_values(std::span<const KelpValue> values) const;
  std::optional<KelpValue> get_value(uint32_t idx) const;
  // Copies of [start, end); end before start or past the arena is a fatal stop.
  std::vector<KelpValue> get_values(uint32_t start, uint32_t end) const;
  uint32_t values_len() const;
  // Whether [start, end) lies in the value arena and holds no container:
  // read without a walk when no container was stored at or after `start`.
  bool values_are_scalars(uint32_t start, uint32_t end) const;
  // Runs f over the value arena with its lock held; f must not use the
  // value arena through the handle.
  void with_values(const std::function<void(const std::vector<KelpValue>&)>& f) const;

  // Text arena. alloc_str appends text the engine itself produced: a full
  // arena is a fatal stop. try_alloc_str is for text from files and peers:
  // a full arena is a DecodeError, nothing appended.
  StrAllocResult alloc_str(std::string_view text) const;
  Result<StrAllocResult> try_alloc_str(std::string_view text) const;
  // alloc_str of ASCII text of at most StrArena::kMaxAsciiChunk bytes
  // (callers have checked it): typing's one chunk, without a walk.
  StrAllocResult alloc_ascii_str(std::string_view text) const;
  std::pair<uint64_t, uint64_t> alloc_str_range(std::string_view text) const;
  // Bytes that must be UTF-8 (a fatal stop otherwise).
  void alloc_str_bytes(std::string_view bytes) const;
  // The text between two character positions, without copying.
  BytesSlice slice_str_by_unicode(uint64_t start, uint64_t end) const;
  std::pair<uint32_t, uint32_t> unicode_range_to_byte_range(uint32_t start, uint32_t end) const;
  uint32_t str_len_unicode() const;

  // Whether two handles share one registry.
  bool same_arena(const SharedArena& o) const { return inner_ == o.inner_; }

 private:
  explicit SharedArena(std::shared_ptr<InnerSharedArena> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<InnerSharedArena> inner_;
};

// The container id of a handle expected to name a container of `type`: a
// mismatch or an unregistered index is a fatal stop.
ContainerID container_id_of_typed_idx(const SharedArena& arena, ContainerIdx idx, ContainerType type);

// Parent links by registration index: not known yet, a root (no parent), or
// the parent's index.
class ParentTable {
 public:
  // None when the link is not known yet; a held none for a root.
  std::optional<std::optional<ContainerIdx>> find(ContainerIdx child) const {
    uint32_t i = child.to_index();
    if (i >= slots_.size() || slots_[i].state == kUnknown) return std::nullopt;
    if (slots_[i].state == kRoot) return std::optional<ContainerIdx>();
    return std::optional<ContainerIdx>(ContainerIdx{slots_[i].parent});
  }
  void set(ContainerIdx child, std::optional<ContainerIdx> parent) {
    uint32_t i = child.to_index();
    if (i >= slots_.size()) slots_.resize(i + 1);
    slots_[i] = parent ? Slot{parent->raw, kParent} : Slot{0, kRoot};
  }
  // Sets the link only when it is not known yet.
  void set_if_unknown(ContainerIdx child, std::optional<ContainerIdx> parent) {
    if (!find(child)) set(child, parent);
  }

 private:
  enum State : uint8_t { kUnknown, kRoot, kParent };
  struct Slot {
    uint32_t parent = 0;
    State state = kUnknown;
  };
  std::vector<Slot> slots_;
};

struct InnerSharedArena {
  WordMutex values_mu;
  std::vector<KelpValue> values;
  uint32_t container_values_end = 0;  // one past the last container value in `values`
  WordMutex id_to_idx_mu;
  FlatHashMap<ContainerID, ContainerIdx, ContainerIDHash> container_id_to_idx;
  WordMutex idx_to_id_mu;
  std::vector<ContainerID> container_idx_to_id;
  WordMutex depth_mu;
  std::vector<uint16_t> depth;  // 0: not known yet
  WordMutex parents_mu;
  ParentTable parents;
  WordMutex roots_mu;
  std::vector<ContainerIdx> root_c_idx;
  WordMutex resolver_mu;
  std::shared_ptr<ParentResolver> parent_resolver;
  std::shared_ptr<WordMutex> str_mu = std::make_shared<WordMutex>();
  std::shared_ptr<StrArena> str = std::make_shared<StrArena>();

  // Fixed placeholders naming each table's lock, never its contents, so
  // printing takes no lock: "InnerSharedArena { container_idx_to_id:
  // \"Mutex\", ..., str: \"Arc<Mutex>\", parent_resolver: \"Mutex\" }".
  std::string debug_string() const;
};

// The six held table locks; operations on it work on the tables directly.
class ArenaTableGuards {
 public:
  explicit ArenaTableGuards(InnerSharedArena& a);
  ArenaTableGuards(ArenaTableGuards&&) = default;
  ArenaTableGuards(const ArenaTableGuards&) = delete;
  ArenaTableGuards& operator=(const ArenaTableGuards&) = delete;
  ~ArenaTableGuards();

  ContainerIdx register_container(const ContainerID& id);
  // Depth walk over the held tables; 0 when unknown.
  uint16_t depth_walk(ContainerIdx idx);
  InnerSharedArena& arena() { return *a_; }

 private:
  InnerSharedArena* a_;
  std::unique_lock<WordMutex> l1_, l2_, l3_, l4_, l5_, l6_;
  std::vector<ContainerIdx> chain_;  // depth_walk's, kept from one walk to the next
};

}  // namespace kelp

#endif  // KELP_INTERNAL_ARENA_SHARED_ARENA_H_
