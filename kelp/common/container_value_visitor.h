// ContainerValueVisitor: the receiver of a pass over the shallow values of
// a document's containers (DocState::scan_container_values). Each container
// with a state is reported once: begin, its entries, end. Values are views
// (kelp/common/value_view.h), valid only during the call that hands them
// over; child containers appear as Container views.
//
// Entries by kind: a map's live entries under their keys, in no order; a
// list's elements in order, with empty keys; a text's content as one String
// entry with an empty key; a tree's root node maps in order, with empty keys
// (each holding its children, nested); nothing for other kinds. A visitor
// that wants only a tree's child containers says so (wants_tree_values), and
// the tree then reports each live node's meta map as a Container entry with
// an empty key, in no order: its nested value is never built.
#ifndef KELP_COMMON_CONTAINER_VALUE_VISITOR_H_
#define KELP_COMMON_CONTAINER_VALUE_VISITOR_H_

#include <string_view>

#include "kelp/common/container_id.h"
#include "kelp/common/value_view.h"

namespace kelp {

class ContainerValueVisitor {
 public:
  virtual ~ContainerValueVisitor() = default;
  // A container; returns false to skip its entries (end is still called).
  virtual bool begin(const ContainerID& id) = 0;
  virtual void entry(std::string_view key, const ValueView& value) = 0;
  virtual void end() = 0;
  virtual bool wants_tree_values() const { return true; }
};

}  // namespace kelp

#endif  // KELP_COMMON_CONTAINER_VALUE_VISITOR_H_
