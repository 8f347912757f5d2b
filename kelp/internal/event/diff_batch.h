// DiffBatch: event diffs of several containers, at most one per container,
// with the order in which the containers first entered the batch. The unit
// in which undo reasons about changes: a document's difference between two
// versions is one, the undo stack keeps one per segment for the changes of
// other peers, and undo composes and transforms them so that an old change
// can be reverted on top of all that happened since.
//
// A batch owns its diffs and ids; a copy copies both (payloads shared as
// their types say). The default batch is empty.
#ifndef KELP_INTERNAL_EVENT_DIFF_BATCH_H_
#define KELP_INTERNAL_EVENT_DIFF_BATCH_H_

#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/internal/event/doc_event.h"

namespace kelp {

struct DiffBatch {
  std::unordered_map<ContainerID, Diff, ContainerIDHash> cid_to_events;
  std::vector<ContainerID> order;  // each key of cid_to_events once

  DiffBatch() = default;
  // DiffBatch::new: the container diffs of `events`, taken in order. A
  // container named twice breaks the recorder's invariant: a fatal stop.
  explicit DiffBatch(std::vector<DocEvent> events);

  bool empty() const { return order.empty(); }
  // `this` followed by `other`: a container of both gets its two diffs
  // composed (keeping its place); one only in `other` gets a copy of its
  // diff at the end of `order`.
  void compose(const DiffBatch& other);
  // The same for one container's diff. Two diffs of an unknown kind
  // compose to nothing new (such containers come from newer peers, so this
  // is input, not a broken invariant).
  void compose_one(const ContainerID& id, const Diff& diff);
  // Rewrites each diff to apply after `other`'s diff of the same container
  // (Diff::transform); entries and order stay.
  void transform(const DiffBatch& other, bool left_prior);
  void clear();

  // "DiffBatch { cid_to_events: {...}, order: [...] }", entries in order.
  std::string debug_string() const;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_DIFF_BATCH_H_
