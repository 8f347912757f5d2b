/*
 * Picks stored changes by version range or by one peer's span and hands them to the JSON writer.
 * Bounds are first capped at what the op log holds, then collect_span gathers the pieces of each
 * peer as ChangeRef entries, and changes_of turns the finished list into the pointers the writer
 * takes. Those pointers look into the vector of entries, so it must be filled and sorted before
 * they are taken, and must outlive the encoding.
 */
#include "kelp/internal/json_schema/json_change_walks.h"

#include <algorithm>
#include <utility>

#include "kelp/internal/json_schema/json_change_writer.h"

namespace kelp {

namespace {

// The stored changes of `peer` overlapping [s, e), each whole or cut to it.
Result<void> collect_span(const OpLog& oplog, PeerID peer, int64_t s, int64_t e, std::vector<ChangeRef>& out) {
  KELP_ASSIGN_OR_RETURN(
      std::vector<ChangeInBlock> changes,
      oplog.change_store->iter_changes_in_span(IdSpan(peer, static_cast<Counter>(s), static_cast<Counter>(e))));
  for (ChangeInBlock& in_block : changes) {
    const Change& c = in_block.change();
    const int64_t start = c.id.counter;
    const int64_t len = static_cast<int64_t>(c.atom_len());
    // The slice offsets below need a real overlap: without one, `from` could pass `to`.
    if (start + len <= s || start >= e) continue;
    if (start >= s && start + len <= e) {
      out.push_back(ChangeRef{std::move(in_block), std::nullopt});
      continue;
    }
    // These are offsets within the change, not counters. A change at counter 10 with 5 atoms, cut
    // to [12, 20), gives from = 2 and to = min(10, 5) = 5, so atoms 12 to 14 are copied.
    uint64_t from = static_cast<uint64_t>(std::max<int64_t>(s - start, 0));
    uint64_t to = static_cast<uint64_t>(std::min(e - start, len));
    out.push_back(ChangeRef{std::nullopt, c.slice(from, to)});
  }
  return {};
}

std::vector<const Change*> changes_of(const std::vector<ChangeRef>& refs) {
  std::vector<const Change*> out;
  out.reserve(refs.size());
  for (const ChangeRef& r : refs) out.push_back(&r.change());
  return out;
}

}  // namespace

VersionVector clamp_version_vector(const OpLog& oplog, const VersionVector& vv) {
  VersionVector out;
  for (const auto& [peer, counter] : vv) {
    if (counter == 0) continue;
    out.insert(peer, std::min(counter, oplog.vv().get(peer).value_or(0)));
  }
  return out;
}

Result<JsonSchema> json_changes_between(const OpLog& oplog, const VersionVector& start, const VersionVector& end,
                                        bool peer_compression) {
  VersionVector from = clamp_version_vector(oplog, start);
  VersionVector to = clamp_version_vector(oplog, end);
  JsonSchema schema;
  schema.schema_version = 1;
  schema.start_version = oplog.dag.vv_to_frontiers(from);
  std::vector<ChangeRef> refs;
  for (const auto& [peer, e] : to) {
    int64_t s = from.get(peer).value_or(0);
    // A peer whose changes the start version already covers has s >= e and adds nothing.
    if (s < e) KELP_TRY(collect_span(oplog, peer, s, e, refs));
  }
  std::stable_sort(refs.begin(), refs.end(),
                   [](const ChangeRef& a, const ChangeRef& b) { return a.change().lamport < b.change().lamport; });
  std::vector<const Change*> changes = changes_of(refs);
  if (peer_compression) {
    PeerRegister peers;
    schema.changes = encode_changes_to_json(changes, oplog.arena, &peers);
    schema.peers = peers.take_values();
  } else {
    schema.changes = encode_changes_to_json(changes, oplog.arena, nullptr);
  }
  return schema;
}

Result<std::vector<JsonChange>> json_changes_in_id_span(const OpLog& oplog, const IdSpan& span) {
  int64_t s = span.counter.min();
  int64_t e = span.counter.norm_end();
  // With 20 as the known counter, a span [5, 100) becomes [5, 20), while one starting at 20 or
  // above gives an empty list.
  const int64_t known = oplog.vv().get(span.peer).value_or(0);
  if (s >= known) return std::vector<JsonChange>();
  e = std::min(e, known);
  // Nothing is stored below where a shallow history starts.
  s = std::max<int64_t>(s, oplog.dag.shallow_since_vv().get(span.peer).value_or(0));
  std::vector<ChangeRef> refs;
  // Raising s to the shallow start can bring it to e or past it, which leaves nothing to read.
  if (s < e) KELP_TRY(collect_span(oplog, span.peer, s, e, refs));
  return encode_changes_to_json(changes_of(refs), oplog.arena, nullptr);
}

}  // namespace kelp
