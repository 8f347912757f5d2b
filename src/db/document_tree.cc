#include "src/db/document_tree.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "kelp/api/kelp.h"
#include "src/db/engine_error.h"
#include "src/db/task_reader.h"

namespace ko {

const DocumentTree::Node* DocumentTree::find(const Node& map, std::string_view key) const {
  for (const Node& e : entries(map)) {
    if (e.key_len == key.size() && this->key(e) == key) return &e;
  }
  return nullptr;
}

namespace {

// A normal container id with its peer and kind replaced by their group's
// number in the builder's group table: eight bytes instead of a full id.
struct NormalKey {
  uint32_t group = 0;
  int32_t counter = 0;
};

// Container indices by normal id. A document's ids come from a few peers
// with dense counters (a few ops per container), so each (peer, kind) gets a
// table indexed by counter; a group whose counters are too sparse for one
// is searched in sorted order.
class NormalIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void add(NormalKey key, uint32_t index) { pending_.push_back(Entry{key, index}); }
  void reserve(size_t n) { pending_.reserve(n); }

  void build() {
    // One pass for each group's counter range, one to place every entry.
    for (const Entry& e : pending_) {
      Group& g = group(e.key.group);
      g.base = std::min(g.base, e.key.counter);
      g.top = std::max(g.top, e.key.counter);
      ++g.count;
    }
    for (Group& g : groups_) {
      if (g.count == 0) continue;
      int64_t span = int64_t{g.top} - g.base + 1;
      if (span <= 16 * static_cast<int64_t>(g.count) + 1024)
        g.slots.assign(static_cast<size_t>(span), kNone);
    }
    for (const Entry& e : pending_) {
      Group& g = group(e.key.group);
      if (!g.slots.empty()) {
        g.slots[static_cast<size_t>(int64_t{e.key.counter} - g.base)] = e.index;
      } else {
        g.sparse.push_back(e);
      }
    }
    for (Group& g : groups_) {
      std::sort(g.sparse.begin(), g.sparse.end(),
                [](const Entry& a, const Entry& b) { return a.key.counter < b.key.counter; });
    }
    pending_.clear();
    pending_.shrink_to_fit();
  }

  uint32_t find(NormalKey key) const {
    if (key.group >= groups_.size()) return kNone;
    const Group& g = groups_[key.group];
    if (!g.slots.empty()) {
      int64_t at = int64_t{key.counter} - g.base;
      if (at < 0 || at >= static_cast<int64_t>(g.slots.size())) return kNone;
      return g.slots[static_cast<size_t>(at)];
    }
    auto it = std::lower_bound(g.sparse.begin(), g.sparse.end(), key.counter,
                               [](const Entry& e, int32_t c) { return e.key.counter < c; });
    return it != g.sparse.end() && it->key.counter == key.counter ? it->index : kNone;
  }

 private:
  struct Entry {
    NormalKey key;
    uint32_t index = 0;
  };
  struct Group {
    int32_t base = INT32_MAX;  // the smallest counter
    int32_t top = INT32_MIN;   // the largest
    size_t count = 0;
    std::vector<uint32_t> slots;  // by counter - base
    std::vector<Entry> sparse;    // by counter, when slots would be too sparse
  };
  Group& group(uint32_t g) {
    if (g >= groups_.size()) groups_.resize(g + 1);
    return groups_[g];
  }

  std::vector<Entry> pending_;
  std::vector<Group> groups_;  // by group number
};

}  // namespace

// Fills a DocumentTree from the scan, then joins every child reference to
// the entries of the container it names.
class DocumentTreeBuilder : public kelp::ContainerValueVisitor {
 public:
  explicit DocumentTreeBuilder(DocumentTree& tree) : t_(tree) {}

  bool begin(const kelp::ContainerID& id) override {
    uint32_t index = static_cast<uint32_t>(containers_.size());
    containers_.push_back(Container{size32(t_.nodes_.size()), 0, id.container_type().kind});
    if (id.is_root()) {
      roots_.push_back(Root{std::string(id.name().as_str()), index, id.container_type().kind});
    } else {
      normal_.add(key_of(id), index);
    }
    return true;
  }

  void entry(std::string_view key, const kelp::ValueView& value) override {
    DocumentTree::Node n;
    std::tie(n.key_off, n.key_len) = add_key(key);
    if (value.is_container()) {
      // The reference waits in the node itself until every container is in:
      // a, b = the counter and the group, or the root's name for a root.
      const kelp::ContainerID& id = *value.container;
      if (id.is_root()) {
        n.a = size32(root_names_.size());
        n.b = kRootChild;
        root_names_.emplace_back(id.name().as_str(),
                                 static_cast<uint8_t>(id.container_type().kind));
      } else {
        NormalKey k = key_of(id);
        n.a = static_cast<uint32_t>(k.counter);
        n.b = k.group;
      }
      children_.push_back(size32(t_.nodes_.size()));
    } else {
      set_plain(n, value);
    }
    t_.nodes_.push_back(n);
  }

  void end() override {
    Container& c = containers_.back();
    c.count = size32(t_.nodes_.size()) - c.first;
  }

  bool too_large() const { return too_large_; }

  // Room for the containers of a document loaded from `size_hint` bytes
  // (about a hundred bytes each; the table is touched whole, so no more).
  void reserve(size_t size_hint) {
    size_t containers = std::min<size_t>(size_hint / 100, size_t{1} << 22);
    containers_.reserve(containers);
    children_.reserve(containers);
    normal_.reserve(containers);
  }

  // Resolves the child references, lays out plain map values and appends
  // the root.
  void finish() {
    normal_.build();
    for (uint32_t node : children_) link(t_.nodes_[node]);
    // A work list, not recursion: plain values may nest deeply. Inside them
    // a container id stays a plain value, as in the document's deep value.
    for (size_t i = 0; i < nested_.size(); ++i) {
      uint32_t first = size32(t_.nodes_.size());
      const kelp::KelpValue map = nested_[i].second;  // shared; nested_ may grow below
      for (const auto& [k, v] : map.as_map()) {
        DocumentTree::Node e;
        std::tie(e.key_off, e.key_len) = add_key(k);
        set_plain(e, kelp::ValueView::of(v));
        t_.nodes_.push_back(e);
      }
      DocumentTree::Node& n = t_.nodes_[nested_[i].first];
      n.a = first;
      n.b = size32(t_.nodes_.size()) - first;
    }
    uint32_t first = size32(t_.nodes_.size());
    // Roots of one name and different kinds (a peer may add a root list
    // named like the project's map): the name reads as the Map, the root
    // the project writes by id, whatever order the scan gave.
    std::unordered_map<std::string_view, size_t> shown;
    for (size_t i = 0; i < roots_.size(); ++i) {
      auto [it, fresh] = shown.try_emplace(roots_[i].name, i);
      if (!fresh && roots_[it->second].kind != kelp::ContainerType::Map) it->second = i;
    }
    for (size_t i = 0; i < roots_.size(); ++i) {
      if (shown.at(roots_[i].name) != i) continue;
      DocumentTree::Node n;
      std::tie(n.key_off, n.key_len) = add_text(roots_[i].name);
      set_container(n, containers_[roots_[i].index]);
      t_.nodes_.push_back(n);
    }
    DocumentTree::Node root;
    root.kind = DocumentTree::Kind::Map;
    root.a = first;
    root.b = size32(t_.nodes_.size()) - first;
    t_.nodes_.push_back(root);
  }

 private:
  struct Container {
    uint32_t first = 0;
    uint32_t count = 0;
    kelp::ContainerType::Kind type = kelp::ContainerType::Map;
  };
  static constexpr uint32_t kRootChild = UINT32_MAX;  // node.b of a root reference

  // The id with its (peer, kind) numbered in the group table; references
  // mostly stay with one peer, so the last group is tried first.
  NormalKey key_of(const kelp::ContainerID& id) {
    GroupId g{id.peer(), id.container_type().to_code()};
    if (groups_.empty() || !(groups_[last_group_] == g)) {
      auto [it, added] = group_numbers_.try_emplace(g, size32(groups_.size()));
      if (added) groups_.push_back(g);
      last_group_ = it->second;
    }
    return NormalKey{last_group_, id.counter()};
  }

  // Offsets are 32-bit: a document beyond that is refused as a whole.
  uint32_t size32(size_t n) {
    if (n > std::numeric_limits<uint32_t>::max() - 1) {
      too_large_ = true;
      return 0;
    }
    return static_cast<uint32_t>(n);
  }

  std::pair<uint32_t, uint32_t> add_text(std::string_view s) {
    if (too_large_ || s.size() > std::numeric_limits<uint32_t>::max() - t_.text_.size()) {
      too_large_ = true;
      return {0, 0};
    }
    uint32_t off = static_cast<uint32_t>(t_.text_.size());
    t_.text_.append(s);
    return {off, static_cast<uint32_t>(s.size())};
  }

  // Keys repeat in every task map: short ones are stored once, found again
  // by their length and bytes held in two words.
  std::pair<uint32_t, uint32_t> add_key(std::string_view key) {
    const size_t n = key.size();
    if (n > 16) return add_text(key);
    uint64_t w0 = 0, w1 = 0;
    const char* p = key.data();
    if (n >= 8) {
      std::memcpy(&w0, p, 8);
      std::memcpy(&w1, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w0 = a | uint64_t{b} << 32;
    } else if (n > 0) {
      w0 = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
           uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
    }
    KeySlot& slot = keys_[((w0 ^ (w1 * 31) ^ n) * 0x9E3779B97F4A7C15ULL) >> 56];
    if (slot.len == n && slot.w0 == w0 && slot.w1 == w1) return {slot.off, slot.len};
    auto added = add_text(key);
    slot = KeySlot{added.first, added.second, w0, w1};
    return added;
  }

  // A value that is not a child reference, for the node about to be
  // appended: text is kept; a plain map value reads as a map too, its
  // entries laid out in finish; anything else is Other.
  void set_plain(DocumentTree::Node& n, const kelp::ValueView& value) {
    if (value.is_string()) {
      n.kind = DocumentTree::Kind::Text;
      std::tie(n.a, n.b) = add_text(value.bytes);
    } else if (value.kind == kelp::ValueView::Kind::Map) {
      n.kind = DocumentTree::Kind::Map;
      nested_.emplace_back(size32(t_.nodes_.size()), *value.value);
    }
  }

  void set_container(DocumentTree::Node& n, const Container& c) {
    switch (c.type) {
      case kelp::ContainerType::Map:
        n.kind = DocumentTree::Kind::Map;
        n.a = c.first;
        n.b = c.count;
        return;
      case kelp::ContainerType::Text:
        // A text container reads as its text.
        if (c.count == 1 && t_.nodes_[c.first].kind == DocumentTree::Kind::Text) {
          n.kind = DocumentTree::Kind::Text;
          n.a = t_.nodes_[c.first].a;
          n.b = t_.nodes_[c.first].b;
        }
        return;
      default: n.kind = DocumentTree::Kind::Other; return;
    }
  }

  // A child without any state reads as the empty value of its kind.
  void link(DocumentTree::Node& n) {
    uint32_t index = NormalIndex::kNone;
    kelp::ContainerType::Kind kind;
    if (n.b == kRootChild) {
      const auto& [wanted, k] = root_names_[n.a];
      kind = static_cast<kelp::ContainerType::Kind>(k);
      for (const Root& r : roots_) {
        if (r.name == wanted && r.kind == kind) index = r.index;
      }
    } else {
      NormalKey key{n.b, static_cast<int32_t>(n.a)};
      kind = kelp::ContainerType::from_code(groups_[n.b].code).kind;
      index = normal_.find(key);
    }
    if (index != NormalIndex::kNone) {
      set_container(n, containers_[index]);
      return;
    }
    n.a = n.b = 0;
    switch (kind) {
      case kelp::ContainerType::Map: n.kind = DocumentTree::Kind::Map; break;
      case kelp::ContainerType::Text: n.kind = DocumentTree::Kind::Text; break;
      default: n.kind = DocumentTree::Kind::Other; break;
    }
  }

  struct KeySlot {
    uint32_t off = 0;
    uint32_t len = UINT32_MAX;  // no key yet
    uint64_t w0 = 0, w1 = 0;    // the key's bytes, as add_key loads them
  };
  static constexpr size_t kKeySlots = 256;  // indexed by a hash's top byte

  DocumentTree& t_;
  std::vector<Container> containers_;
  NormalIndex normal_;
  struct GroupId {
    uint64_t peer = 0;
    uint8_t code = 0;  // kind code
    bool operator==(const GroupId&) const = default;
  };
  struct GroupIdHash {
    size_t operator()(const GroupId& g) const {
      return static_cast<size_t>((g.peer ^ g.code) * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::vector<GroupId> groups_;  // by group number
  std::unordered_map<GroupId, uint32_t, GroupIdHash> group_numbers_;
  uint32_t last_group_ = 0;
  struct Root {
    std::string name;
    uint32_t index = 0;  // into containers_
    kelp::ContainerType::Kind kind = kelp::ContainerType::Map;
  };
  std::vector<Root> roots_;
  std::vector<uint32_t> children_;                            // nodes holding a child reference
  std::vector<std::pair<std::string, uint8_t>> root_names_;   // root references: name, kind
  std::vector<std::pair<uint32_t, kelp::KelpValue>> nested_;  // plain map values by node
  KeySlot keys_[kKeySlots];
  bool too_large_ = false;
};

AppResult<DocumentTree> DocumentTree::read(const kelp::KelpDoc& doc, size_t size_hint) {
  DocumentTree tree;
  // Room to spare costs nothing until it is touched, while growing copies
  // everything read so far: reserve for values a few times denser than the
  // compressed bytes they come from.
  constexpr size_t kMaxReserve = size_t{64} << 20;
  tree.nodes_.reserve(std::min(size_hint / 4, kMaxReserve / sizeof(Node)));
  tree.text_.reserve(std::min(size_hint * 2, kMaxReserve));
  DocumentTreeBuilder b(tree);
  b.reserve(size_hint);
  auto scanned = doc.scan_container_values(b);
  if (!scanned.ok()) return engine_error(scanned.error());
  b.finish();
  if (b.too_large()) return AppError("project document too large to read");
  return tree;
}

AppResult<std::vector<Task>> tasks_from_tree(const DocumentTree& tree, bool include_deleted) {
  return read_tasks(TreeAccess{&tree}, tree.root(), include_deleted);
}

AppResult<std::vector<Task>> tasks_from_tree_skipping(const DocumentTree& tree,
                                                      bool include_deleted,
                                                      std::vector<UnreadableTask>& unreadable) {
  return read_tasks_skipping(TreeAccess{&tree}, tree.root(), include_deleted, unreadable);
}

}  // namespace ko
