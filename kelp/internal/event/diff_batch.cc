/*
 * Gathers event diffs per container in a hash map and records the order of first entry in a
 * separate list, because the map's iteration order is unspecified. Composing folds in another
 * batch entry by entry, while transforming rewrites diffs in place. Code that adds a key to the
 * map also appends it to the list, which keeps the two in step.
 */
#include "kelp/internal/event/diff_batch.h"

#include <utility>
#include <variant>

#include "kelp/base/fatal.h"
#include "kelp/internal/event/diff_debug.h"

namespace kelp {

DiffBatch::DiffBatch(std::vector<DocEvent> events) {
  for (DocEvent& e : events) {
    for (TargetDiff& t : e.container_diffs) {
      // The id is copied as the key here and moved into the list only afterwards; moving it first
      // would register a moved-from key.
      if (!cid_to_events.emplace(t.id, std::move(t.diff)).second) {
        fatal("internal error: a container is named twice in the recorded events");
      }
      order.push_back(std::move(t.id));
    }
  }
}

void DiffBatch::compose(const DiffBatch& other) {
  for (const ContainerID& id : other.order) {
    auto theirs = other.cid_to_events.find(id);
    if (theirs == other.cid_to_events.end()) fatal("called `Option::unwrap()` on a `None` value");
    compose_one(id, theirs->second);
  }
}

void DiffBatch::compose_one(const ContainerID& id, const Diff& diff) {
  auto mine = cid_to_events.find(id);
  if (mine == cid_to_events.end()) {
    cid_to_events.emplace(id, diff);
    order.push_back(id);
    return;
  }
  // diff_compose stops fatally on two unknown diffs, so that pair returns first; an unknown diff
  // paired with a known one still reaches the stop.
  if (std::holds_alternative<UnknownEventDiff>(mine->second) && std::holds_alternative<UnknownEventDiff>(diff)) return;
  diff_compose(mine->second, diff);
}

void DiffBatch::transform(const DiffBatch& other, bool left_prior) {
  if (cid_to_events.empty() || other.cid_to_events.empty()) return;
  // Each diff meets only its own container's counterpart, so the map's order cannot affect the
  // result.
  for (auto& [id, diff] : cid_to_events) {
    auto theirs = other.cid_to_events.find(id);
    if (theirs != other.cid_to_events.end()) diff_transform(diff, theirs->second, left_prior);
  }
}

void DiffBatch::clear() {
  cid_to_events.clear();
  order.clear();
}

std::string DiffBatch::debug_string() const {
  std::string out = "DiffBatch { cid_to_events: {";
  bool first = true;
  for (const ContainerID& id : order) {
    auto it = cid_to_events.find(id);
    if (it == cid_to_events.end()) continue;
    out += first ? "" : ", ";
    first = false;
    out += id.debug_string() + ": " + diff_debug_string(it->second);
  }
  out += "}, order: [";
  for (size_t i = 0; i < order.size(); ++i) out += (i ? ", " : "") + order[i].debug_string();
  return out + "] }";
}

}  // namespace kelp
