#include "src/db/document_tree.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "kelp/api/kelp.h"
#include "kelp/common/debug.h"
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

// A normal container id.
struct NormalKey {
  uint64_t peer = 0;
  int32_t counter = 0;
  uint8_t code = 0;  // kind code
  bool operator==(const NormalKey&) const = default;
};

NormalKey normal_key(const kelp::ContainerID& id) {
  return NormalKey{id.peer(), id.counter(), id.container_type().to_code()};
}

// Container indices by normal id. A document's ids come from a few peers
// with dense counters (a few ops per container), so each (peer, kind) gets a
// table indexed by counter; a peer whose counters are too sparse for one is
// searched in sorted order.
class NormalIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void add(const NormalKey& key, uint32_t index) { pending_.push_back({key, index}); }

  void build() {
    // One pass for each group's counter range, one to place every entry.
    for (const Entry& e : pending_) {
      Group& g = group_of(e.key, true);
      g.base = std::min(g.base, e.key.counter);
      g.top = std::max(g.top, e.key.counter);
      ++g.count;
    }
    for (Group& g : groups_) {
      int64_t span = int64_t{g.top} - g.base + 1;
      if (span <= 16 * static_cast<int64_t>(g.count) + 1024) g.slots.assign(static_cast<size_t>(span), kNone);
    }
    for (const Entry& e : pending_) {
      Group& g = group_of(e.key, false);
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

  uint32_t find(const NormalKey& key) {
    Group* g = find_group(key);
    if (!g) return kNone;
    if (!g->slots.empty()) {
      int64_t at = int64_t{key.counter} - g->base;
      if (at < 0 || at >= static_cast<int64_t>(g->slots.size())) return kNone;
      return g->slots[static_cast<size_t>(at)];
    }
    auto it = std::lower_bound(g->sparse.begin(), g->sparse.end(), key.counter,
                               [](const Entry& e, int32_t c) { return e.key.counter < c; });
    return it != g->sparse.end() && it->key.counter == key.counter ? it->index : kNone;
  }

  void reserve(size_t n) { pending_.reserve(n); }

 private:
  struct Entry {
    NormalKey key;
    uint32_t index = 0;
  };
  struct Group {
    uint64_t peer = 0;
    uint8_t code = 0;
    int32_t base = INT32_MAX;     // the smallest counter
    int32_t top = INT32_MIN;      // the largest
    size_t count = 0;
    std::vector<uint32_t> slots;  // by counter - base
    std::vector<Entry> sparse;    // by counter, when slots would be too sparse
  };

  // References mostly stay within one peer: the last group is tried first.
  Group* find_group(const NormalKey& key) {
    if (last_ < groups_.size() && groups_[last_].peer == key.peer && groups_[last_].code == key.code) {
      return &groups_[last_];
    }
    auto it = by_peer_.find(group_key(key));
    if (it == by_peer_.end()) return nullptr;
    last_ = it->second;
    return &groups_[last_];
  }
  static std::pair<uint64_t, uint8_t> group_key(const NormalKey& key) { return {key.peer, key.code}; }
  struct GroupKeyHash {
    size_t operator()(const std::pair<uint64_t, uint8_t>& k) const {
      return static_cast<size_t>((k.first ^ k.second) * 0x9E3779B97F4A7C15ULL);
    }
  };
  Group& group_of(const NormalKey& key, bool create) {
    if (Group* g = find_group(key)) return *g;
    if (!create) kelp::fatal("NormalIndex: an id without its group");
    Group& g = groups_.emplace_back();
    g.peer = key.peer;
    g.code = key.code;
    last_ = groups_.size() - 1;
    by_peer_.emplace(group_key(key), last_);
    return g;
  }

  std::vector<Entry> pending_;
  std::vector<Group> groups_;
  std::unordered_map<std::pair<uint64_t, uint8_t>, size_t, GroupKeyHash> by_peer_;
  size_t last_ = 0;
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
      roots_.emplace_back(std::string(id.name().as_str()), index);
    } else {
      normal_.add(normal_key(id), index);
    }
    return true;
  }

  void entry(std::string_view key, const kelp::ValueView& value) override {
    DocumentTree::Node n;
    std::tie(n.key_off, n.key_len) = add_key(key);
    if (value.is_string()) {
      n.kind = DocumentTree::Kind::Text;
      std::tie(n.a, n.b) = add_text(value.bytes);
    } else if (value.is_container()) {
      const kelp::ContainerID& id = *value.container;
      Child c{size32(t_.nodes_.size()), normal_key(id), static_cast<uint8_t>(id.container_type().kind),
              kNotRoot};
      if (id.is_root()) {
        c.root_name = size32(root_names_.size());
        root_names_.emplace_back(id.name().as_str());
      }
      children_.push_back(c);
    } else if (value.kind == kelp::ValueView::Kind::Map) {
      // A plain map value reads as a map too; its entries are laid out
      // once this container's entries are complete.
      n.kind = DocumentTree::Kind::Map;
      nested_.emplace_back(size32(t_.nodes_.size()), *value.value);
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
    for (const Child& child : children_) link(t_.nodes_[child.node], child);
    // A work list, not recursion: plain values may nest deeply. Inside them
    // a container id stays a plain value, as in the document's deep value.
    for (size_t i = 0; i < nested_.size(); ++i) {
      uint32_t first = size32(t_.nodes_.size());
      const kelp::KelpValue map = nested_[i].second;  // shared; nested_ may grow below
      for (const auto& [k, v] : map.as_map()) {
        DocumentTree::Node e;
        std::tie(e.key_off, e.key_len) = add_key(k);
        if (v.is_string()) {
          e.kind = DocumentTree::Kind::Text;
          std::tie(e.a, e.b) = add_text(v.as_string());
        } else if (v.is_map()) {
          e.kind = DocumentTree::Kind::Map;
          nested_.emplace_back(size32(t_.nodes_.size()), v);
        }
        t_.nodes_.push_back(e);
      }
      DocumentTree::Node& n = t_.nodes_[nested_[i].first];
      n.a = first;
      n.b = size32(t_.nodes_.size()) - first;
    }
    uint32_t first = size32(t_.nodes_.size());
    for (const auto& [name, index] : roots_) {
      DocumentTree::Node n;
      std::tie(n.key_off, n.key_len) = add_text(name);
      set_container(n, containers_[index]);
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
  // A reference to a child container, resolved once every container is in.
  static constexpr uint32_t kNotRoot = UINT32_MAX;
  struct Child {
    uint32_t node = 0;  // the entry that holds the reference
    NormalKey key;      // a normal id
    uint8_t kind = 0;   // ContainerType::Kind of the id
    uint32_t root_name = kNotRoot;  // a root id: its name in root_names_
  };

  // Offsets are 32-bit: a document beyond that is refused as a whole.
  uint32_t size32(size_t n) {
    if (n > std::numeric_limits<uint32_t>::max()) {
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
  void link(DocumentTree::Node& n, const Child& child) {
    uint32_t index = NormalIndex::kNone;
    if (child.root_name != kNotRoot) {
      for (const auto& [name, i] : roots_) {
        if (name == root_names_[child.root_name]) index = i;
      }
    } else {
      index = normal_.find(child.key);
    }
    if (index != NormalIndex::kNone) {
      set_container(n, containers_[index]);
      return;
    }
    switch (static_cast<kelp::ContainerType::Kind>(child.kind)) {
      case kelp::ContainerType::Map: n.kind = DocumentTree::Kind::Map; break;
      case kelp::ContainerType::Text: n.kind = DocumentTree::Kind::Text; break;
      default: n.kind = DocumentTree::Kind::Other; break;
    }
    n.a = n.b = 0;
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
  std::vector<std::pair<std::string, uint32_t>> roots_;
  std::vector<Child> children_;
  std::vector<std::string> root_names_;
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

}  // namespace ko
