// DocumentTree: a project document's values as the task reader needs them,
// copied out of one pass over every container (KelpDoc::scan_container_values)
// and joined into the document's tree: the root holds the root maps by
// name, a map holds its entries, child maps appear as maps, text is kept,
// any other value only by its kind.
//
// This is the load path of every command, so it is built to be small: one
// array of nodes (each map's entries side by side) and one buffer of text,
// instead of a decoded value per entry. TreeAccess reads it with the reader
// of task_reader.h.
#ifndef KO_DB_DOCUMENT_TREE_H_
#define KO_DB_DOCUMENT_TREE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/task.h"
#include "src/db/unreadable_task.h"
#include "src/error.h"

namespace kelp {
class KelpDoc;
}  // namespace kelp

namespace ko {

class DocumentTree {
 public:
  enum class Kind : uint8_t { Other, Text, Map };

  // One value under its key (the root's key is empty). Text: `a` and `b`
  // are its offset and length in the text buffer; Map: its first entry and
  // number of entries in the node array.
  struct Node {
    uint32_t key_off = 0;
    uint32_t key_len = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    Kind kind = Kind::Other;
  };

  // Reads the whole document; `size_hint`, the bytes it was loaded from,
  // lets the buffers be reserved once. Errors: the engine's, for a stored
  // state that does not decode.
  static AppResult<DocumentTree> read(const kelp::KelpDoc& doc, size_t size_hint = 0);

  // The map of the root containers by name.
  const Node& root() const { return nodes_.back(); }
  std::string_view key(const Node& n) const { return text_at(n.key_off, n.key_len); }
  std::string_view text(const Node& n) const { return text_at(n.a, n.b); }
  // A map's entries, in no particular order.
  std::span<const Node> entries(const Node& map) const {
    return std::span<const Node>(nodes_.data() + map.a, map.b);
  }
  const Node* find(const Node& map, std::string_view key) const;

 private:
  friend class DocumentTreeBuilder;
  std::string_view text_at(uint32_t off, uint32_t len) const {
    return std::string_view(text_.data() + off, len);
  }

  std::vector<Node> nodes_;  // every map's entries; the root node last
  std::string text_;         // keys and text values
};

// The reader policy of task_reader.h over a DocumentTree.
struct TreeAccess {
  using Value = DocumentTree::Node;
  const DocumentTree* tree;

  bool is_map(const Value& v) const { return v.kind == DocumentTree::Kind::Map; }
  const Value* find(const Value& map, std::string_view key) const { return tree->find(map, key); }
  std::optional<std::string_view> text(const Value& v) const {
    if (v.kind != DocumentTree::Kind::Text) return std::nullopt;
    return tree->text(v);
  }
  size_t size(const Value& map) const { return map.b; }
  template <class F>
  void for_each(const Value& map, F&& f) const {
    for (const Value& e : tree->entries(map)) f(tree->key(e), e);
  }
};

// The tasks of the tree (see read_tasks in task_reader.h).
AppResult<std::vector<Task>> tasks_from_tree(const DocumentTree& tree, bool include_deleted);
// The same, passing over the tasks that do not read: they are appended to
// `unreadable` (see read_tasks_skipping).
AppResult<std::vector<Task>> tasks_from_tree_skipping(const DocumentTree& tree,
                                                      bool include_deleted,
                                                      std::vector<UnreadableTask>& unreadable);

}  // namespace ko

#endif  // KO_DB_DOCUMENT_TREE_H_
