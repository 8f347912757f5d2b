// KelpDocAnalysis: a document's size report, for diagnosis (KelpDoc::analyze):
// per container the state holds, the size of its record, its depth, how many
// ops the history holds for it, when it was last edited and whether a root
// still reaches it. The public form of the engine's DocAnalysis.
#ifndef KELP_API_KELP_DOC_ANALYSIS_H_
#define KELP_API_KELP_DOC_ANALYSIS_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "kelp/common/container_id.h"

namespace kelp {

struct KelpContainerAnalysisInfo {
  uint32_t size = 0;           // of the record as it would be written now (low 32 bits)
  uint32_t depth = 0;          // roots 1
  uint32_t ops_num = 0;        // atomic ops on it in the whole history (low 32 bits)
  int64_t last_edit_time = 0;  // greatest timestamp of a change with an op on it
  bool dropped = false;        // not reachable from the roots
};

struct KelpDocAnalysis {
  std::unordered_map<ContainerID, KelpContainerAnalysisInfo, ContainerIDHash> containers;
  size_t dropped_count = 0;          // containers no root reaches
  size_t tiny_container_count = 0;   // records under 128 bytes
  size_t large_container_count = 0;  // records over 1023 bytes
};

}  // namespace kelp

#endif  // KELP_API_KELP_DOC_ANALYSIS_H_
