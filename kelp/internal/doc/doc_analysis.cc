/*
 * Builds a size and activity report by joining two sources on the container index. A first pass
 * over the change blocks tallies ops and the latest timestamp per container; a second pass over
 * the state's records adds size, depth and reachability. Only containers the state holds get an
 * entry, so a tally without a record is dropped. The counting methods then work on the finished
 * report alone and take no lock.
 */
#include "kelp/internal/doc/doc_analysis.h"

#include <algorithm>
#include <limits>

#include "kelp/common/debug.h"
#include "kelp/internal/doc/kelp_doc.h"

namespace kelp {

Result<DocAnalysis> DocAnalysis::analyze(KelpDocImpl& doc) {
  DocInner& d = *doc.inner();
  struct History {
    uint64_t ops = 0;
    // Starts at the lowest value so that the first timestamp wins even when it is negative.
    int64_t last_edit = std::numeric_limits<int64_t>::min();
  };
  std::unordered_map<ContainerIdx, History, ContainerIdxHash> history;
  {
    OpLogGuard og = d.oplog.lock();
    KELP_TRY((*og)->change_store->iter_blocks([&](const std::vector<Change>& changes) {
      for (const Change& c : changes) {
        for (const Op& op : c.ops) {
          History& h = history[op.container];
          h.ops += op.content.atom_len();
          h.last_edit = std::max(h.last_edit, c.timestamp);
        }
      }
    }));
  }
  DocAnalysis out;
  StateGuard sg = d.state.lock();
  DocState& state = **sg;
  auto alive = state.collect_alive_containers();
  if (!alive.ok()) return std::move(alive).error();
  // Loading comes before the loop, which walks the wrappers in the store.
  KELP_TRY(state.store().load_all());
  for (auto& [idx, wrapper] : state.store().inner().states()) {
    std::optional<ContainerID> id = d.arena.idx_to_id(idx);
    if (!id) fatal("called `Option::unwrap()` on a `None` value");
    ContainerAnalysisInfo info;
    info.dropped = alive->count(*id) == 0;
    info.depth = static_cast<uint32_t>(wrapper.depth());
    info.size = static_cast<uint32_t>(wrapper.encode().size());
    // A container without ops in the history keeps 0 for both fields.
    if (auto h = history.find(idx); h != history.end()) {
      info.ops_num = static_cast<uint32_t>(h->second.ops);
      info.last_edit_time = h->second.last_edit;
    }
    out.containers.emplace(std::move(*id), info);
  }
  return out;
}

Result<DocAnalysis> KelpDocImpl::analyze() { return DocAnalysis::analyze(*this); }

size_t DocAnalysis::dropped_count() const {
  return static_cast<size_t>(
      std::count_if(containers.begin(), containers.end(), [](const auto& e) { return e.second.dropped; }));
}

size_t DocAnalysis::tiny_container_count() const {
  return static_cast<size_t>(
      std::count_if(containers.begin(), containers.end(), [](const auto& e) { return e.second.size < 128; }));
}

size_t DocAnalysis::large_container_count() const {
  // With the tiny limit above, records of 128 to 1023 bytes count as neither: 127 is tiny, 1024 is
  // large.
  return static_cast<size_t>(
      std::count_if(containers.begin(), containers.end(), [](const auto& e) { return e.second.size > 1023; }));
}

}  // namespace kelp
