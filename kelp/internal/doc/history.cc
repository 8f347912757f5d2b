// Read-only questions about a document's history: its changes in the JSON
// form (between two versions, of one span, of the open transaction), a walk
// back through the ancestors of some changes, and the containers a span of
// ops touches.
#include <algorithm>
#include <queue>
#include <utility>

#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/json_schema/json_change_walks.h"
#include "kelp/internal/json_schema/json_change_writer.h"

namespace kelp {

// Answers history questions from the op log under its lock, or from the open transaction. Three of
// the queries pause the transaction first and give it back through resume_txn at the end, so they
// hold an error in a local until that call has run. span_to_json and pending_ops_as_json leave the
// transaction in place. Code that needs both locks takes the transaction slot before the op log.
Result<JsonSchema> KelpDocImpl::changes_to_json(const VersionVector& start, const VersionVector& end,
                                                bool peer_compression) {
  Result<JsonSchema> out = JsonSchema{};
  auto paused = pause_txn();
  {
    TxnSlotGuard slot = std::move(paused.second);
    OpLogGuard og = inner_->oplog.lock();
    // A shallow document holds nothing before its history starts.
    VersionVector from = start;
    (*og)->dag.shallow_since_vv().for_each([&](PeerID peer, Counter counter) { from.insert_max(peer, counter); });
    // A start of 3 for a peer whose history begins at 10 has become 10 here.
    out = json_changes_between(**og, from, end, peer_compression);
  }
  resume_txn(std::move(paused.first));
  return out;
}

Result<std::vector<JsonChange>> KelpDocImpl::span_to_json(const IdSpan& span) const {
  OpLogGuard og = inner_->oplog.lock();
  KELP_ASSIGN_OR_RETURN(std::vector<JsonChange> out, json_changes_in_id_span(**og, span));
  IdSpan forward(span.peer, static_cast<Counter>(span.counter.min()),
                 saturating_add(Counter{0}, span.counter.norm_end()));
  OpLog::CommittingPart part = (*og)->committing_change_in_span(forward);
  // `part` is either a pointer to the whole change or a cut piece it owns, so it must outlive
  // `committing`.
  const Change* committing = part.whole ? part.whole : part.part ? &*part.part : nullptr;
  if (committing) out.push_back(encode_change_ops_to_json(*committing, inner_->arena, nullptr));
  return out;
}

std::optional<JsonSchema> KelpDocImpl::pending_ops_as_json() {
  TxnSlotGuard slot = inner_->txn.lock();
  if (!*slot || (*slot)->is_empty()) return std::nullopt;
  const Transaction& txn = **slot;
  Change change;
  // The emptiness test above is what makes front() valid.
  change.id = ID{txn.peer(), txn.local_ops().front().counter};
  change.deps = txn.frontiers();
  change.lamport = txn.start_lamport();
  change.commit_msg = txn.msg();
  for (const Op& op : txn.local_ops()) change.ops.push(op);
  if (txn.timestamp()) {
    change.timestamp = *txn.timestamp();
  } else {
    // Without a timestamp of its own the transaction gets the current time, so two calls may
    // differ in it.
    OpLogGuard og = inner_->oplog.lock();
    change.timestamp = (*og)->timestamp_now();
  }
  return change_to_json_schema(change, inner_->arena);
}

Result<void, AncestorWalkError> KelpDocImpl::walk_change_ancestors(std::span<const ID> ids,
                                                                   const AncestorVisitor& visitor) {
  // The slot is released at once, and the walk holds no lock of its own while the visitor runs.
  auto paused = pause_txn();
  { TxnSlotGuard release = std::move(paused.second); }
  auto walk = [&]() -> Result<void, AncestorWalkError> {
    // Every id is checked before the first visit, so a bad one fails the call without the visitor
    // having seen anything.
    for (ID id : ids) {
      OpLogGuard og = inner_->oplog.lock();
      std::optional<Counter> end = (*og)->vv().get(id.peer);
      if (!end || id.counter < 0 || id.counter >= *end) return AncestorWalkError::missing_id(id);
      std::optional<Counter> shallow = (*og)->dag.shallow_since_vv().get(id.peer);
      if (shallow && id.counter < *shallow) return AncestorWalkError::before_shallow_start();
    }
    // Latest last Lamport time first; on a tie the greater peer.
    auto later = [](const ChangeSummary& a, const ChangeSummary& b) {
      // A change at Lamport 5 with 3 ops ends at 7 and so comes before a single op at 6.
      Lamport la = a.lamport + static_cast<Lamport>(a.len) - 1, lb = b.lamport + static_cast<Lamport>(b.len) - 1;
      return la != lb ? la < lb : a.id.peer < b.id.peer;
    };
    std::priority_queue<ChangeSummary, std::vector<ChangeSummary>, decltype(later)> heap(later);
    for (ID id : ids) {
      if (std::optional<ChangeSummary> s = get_change(id)) heap.push(std::move(*s));
    }
    std::unordered_set<ID, IdHash> visited;
    while (!heap.empty()) {
      ChangeSummary next = heap.top();
      heap.pop();
      Frontiers deps = next.deps;
      if (visitor(std::move(next))) break;
      for (ID dep : deps) {
        std::optional<ChangeSummary> s = get_change(dep);
        // Keyed by the id of the change found, not by the dep, since different deps can lie in one
        // change.
        if (!s || !visited.insert(s->id).second) continue;
        heap.push(std::move(*s));
      }
    }
    return {};
  };
  Result<void, AncestorWalkError> r = walk();
  resume_txn(std::move(paused.first));
  return r;
}

Result<std::unordered_set<ContainerID>> KelpDocImpl::containers_changed_in_span(ID id, int64_t len) {
  Result<std::unordered_set<ContainerID>> out = std::unordered_set<ContainerID>();
  auto paused = pause_txn();
  {
    TxnSlotGuard slot = std::move(paused.second);
    OpLogGuard og = inner_->oplog.lock();
    const OpLog& oplog = **og;
    // In 64 bits and within what the document has of the peer: no length
    // reaches past the counters or below the start.
    const int64_t start = std::max<int64_t>(id.counter, 0);
    const int64_t known = oplog.vv().get(id.peer).value_or(0);
    // Comparing before adding keeps a huge length from overflowing: counter 5 with 8 known ends at
    // 8 for any length of 3 or more. An unknown peer has 0 known, which leaves the range empty and
    // gives an empty set, not an error.
    const int64_t end = len >= known - id.counter ? known : id.counter + len;
    if (start < end) {
      const auto s = static_cast<Counter>(start), e = static_cast<Counter>(end);
      auto changes = oplog.iter_changes_in_span(IdSpan(id.peer, s, e));
      if (!changes.ok()) {
        out = std::move(changes).error();
      } else {
        for (ChangeInBlock& change : *changes) {
          // The bounds go in again because a change can reach past either end of the span.
          BlockChangeOpsIter ops(std::move(change), s, e);
          while (std::optional<SlicedOp> op = ops.next()) {
            if (std::optional<ContainerID> cid = inner_->arena.idx_to_id(op->op.container)) out->insert(*cid);
          }
        }
      }
    }
  }
  resume_txn(std::move(paused.first));
  return out;
}

}  // namespace kelp
