#include "src/db/document_tree.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "kelp/api/kelp.h"
#include "kelp/common/flat_hash_map.h"
#include "kelp/common/hash.h"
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

// A normal container id as a flat key.
struct NormalKey {
  uint64_t peer = 0;
  int32_t counter = 0;
  uint8_t type = 0;
  bool operator==(const NormalKey&) const = default;
};

struct NormalKeyHash {
  size_t operator()(const NormalKey& k) const {
    kelp::Hasher h;
    h.write_u64(k.peer);
    h.write_i32(k.counter);
    h.write_u8(k.type);
    return h.finish();
  }
};

NormalKey normal_key(const kelp::ContainerID& id) {
  return NormalKey{id.peer(), id.counter(), id.container_type().to_code()};
}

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
      normal_.try_emplace(normal_key(id), index);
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

  // Keys repeat in every task map: short ones are stored once.
  std::pair<uint32_t, uint32_t> add_key(std::string_view key) {
    if (key.size() > 16) return add_text(key);
    // Slot by length and the first eight bytes: the keys of one map kind
    // differ early.
    uint64_t head = 0;
    std::memcpy(&head, key.data(), std::min<size_t>(key.size(), 8));
    uint64_t h = (head ^ key.size()) * 0x9E3779B97F4A7C15ULL;
    KeySlot& slot = keys_[h >> 56];
    if (slot.len == key.size() && t_.text_at(slot.off, slot.len) == key) return {slot.off, slot.len};
    auto added = add_text(key);
    slot = KeySlot{added.first, added.second};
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
    const uint32_t* index = nullptr;
    if (child.root_name != kNotRoot) {
      for (const auto& [name, i] : roots_) {
        if (name == root_names_[child.root_name]) index = &i;
      }
    } else {
      index = normal_.find(child.key);
    }
    if (index) {
      set_container(n, containers_[*index]);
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
    uint32_t len = UINT32_MAX;
  };
  static constexpr size_t kKeySlots = 256;  // indexed by a hash's top byte

  DocumentTree& t_;
  std::vector<Container> containers_;
  kelp::FlatHashMap<NormalKey, uint32_t, NormalKeyHash> normal_;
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
