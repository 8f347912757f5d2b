/*
 * Converts one path step between the public and engine forms, kind by kind, copying the payload
 * across.
 */
#include "kelp/api/kelp_path.h"

#include "kelp/common/debug.h"
#include "kelp/common/internal_string.h"
#include "kelp/internal/event/index.h"

namespace kelp {

KelpIndex KelpIndex::from_internal(const Index& i) {
  switch (i.kind()) {
    case Index::Kind::Key: return key(i.as_key().as_str());
    case Index::Kind::Seq: return seq(i.as_seq());
    case Index::Kind::Node: return node(i.as_node());
  }
  // Reached only if the kind is none of the three cases; a new kind needs a case in both switches.
  fatal("internal error: entered unreachable code");
}

Index KelpIndex::to_internal() const {
  switch (kind()) {
    case Kind::Key: return Index::key(InternalString(as_key()));
    case Kind::Seq: return Index::seq(as_seq());
    case Kind::Node: return Index::node(as_node());
  }
  fatal("internal error: entered unreachable code");
}

}  // namespace kelp
