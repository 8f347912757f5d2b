// Event diffs replayed onto plain values, so that a value read from a
// document can follow the document by its events instead of being read
// again (KelpValue::apply_diffs_shallow, apply_diffs_deep and
// apply_diffs_at_path).
//
// A shallow value holds a child container as a Container value, the form a
// container reads as; a deep value holds the child's own contents, the form
// of a document's deep value. An inserted child comes as a Container value
// (or a map's ResolvedChild): shallow, it stays a reference; deep, it
// becomes the empty value of its kind (Null for an unknown kind), its
// contents arriving as diffs of its own at a longer path.
//
// Texts count Unicode characters, lists elements. A tree's value is its
// list of node maps, each holding its children's ("id", "parent", "meta",
// "index", "fractional_index", "children"): its items create, move and
// delete node maps at the indexes they name, a created node's meta map
// arriving as diffs of its own. Diffs of an unknown
// container kind change nothing. A diff that does not fit its value (another
// kind, a range beyond it) breaks the caller's invariant: a fatal stop, the
// changes made before it kept. Shared payloads are copied before a change,
// so other holders of the old value keep seeing it.
#ifndef KELP_INTERNAL_EVENT_APPLY_DIFFS_H_
#define KELP_INTERNAL_EVENT_APPLY_DIFFS_H_

#include <span>

#include "kelp/common/value.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/event/index.h"

namespace kelp {

// Applies `diffs` in order to `value`, a container's shallow value.
void apply_diffs_shallow(KelpValue& value, std::span<const Diff> diffs);
// The same for a deep value.
void apply_diffs_deep(KelpValue& value, std::span<const Diff> diffs);
// Walks the document's deep value `root` down `path` (map keys, list
// positions, tree nodes; the root's name first), creating a missing map
// entry as the empty value of what the next step (or the first diff) needs,
// and applies `diffs` deep there. A tree node no longer in the value drops
// the diffs.
void apply_diffs_at_path(KelpValue& root, std::span<const Index> path, std::span<const Diff> diffs);

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_APPLY_DIFFS_H_
