// Index: one step of a path from a container to a child: a map key (or a
// root's name), a position in a list, movable list or text, or a tree node.
// A container path is a list of (ContainerID, Index) pairs, root first.
#ifndef KELP_INTERNAL_STATE_INDEX_H_
#define KELP_INTERNAL_STATE_INDEX_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"

namespace kelp {

class Index {
 public:
  enum class Kind : uint8_t { Key, Seq, Node };

  static Index key(InternalString k) { return Index(std::move(k)); }
  static Index seq(uint64_t pos) { return Index(pos); }
  static Index node(TreeID id) { return Index(id); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_key() const { return kind() == Kind::Key; }
  bool is_seq() const { return kind() == Kind::Seq; }
  bool is_node() const { return kind() == Kind::Node; }
  // Each requires the matching kind.
  const InternalString& as_key() const { return std::get<InternalString>(v_); }
  uint64_t as_seq() const { return std::get<uint64_t>(v_); }
  TreeID as_node() const { return std::get<TreeID>(v_); }

  friend bool operator==(const Index& a, const Index& b) { return a.v_ == b.v_; }

  // "Index::Key(\"tasks\")", "Index::Seq(3)",
  // "Index::Node(TreeID { peer: 7, counter: 0 })".
  std::string debug_string() const;

 private:
  explicit Index(InternalString k) : v_(std::move(k)) {}
  explicit Index(uint64_t pos) : v_(pos) {}
  explicit Index(TreeID id) : v_(id) {}
  std::variant<InternalString, uint64_t, TreeID> v_;
};

// A container's place from its root down: each pair names a container on
// the way and the step by which its parent reaches it.
using ContainerPath = std::vector<std::pair<ContainerID, Index>>;

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_INDEX_H_
