// DocAnalysis: the document's size report, for diagnosis: per container the
// state holds, how large its stored record is, how deep it sits, how many
// atomic ops the history holds for it, when it was last edited, and whether
// it is still reachable from a root. Not on any command's road: it walks
// the whole history and encodes every container.
#ifndef KELP_INTERNAL_DOC_DOC_ANALYSIS_H_
#define KELP_INTERNAL_DOC_DOC_ANALYSIS_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"

namespace kelp {

class KelpDocImpl;

struct ContainerAnalysisInfo {
  uint32_t size = 0;           // of the record as it would be written now (low 32 bits)
  uint32_t depth = 0;          // roots 1
  uint32_t ops_num = 0;        // atomic ops on it in the whole history (low 32 bits)
  int64_t last_edit_time = 0;  // greatest timestamp of a change with an op on it
  bool dropped = false;        // not reachable from the roots
};

struct DocAnalysis {
  std::unordered_map<ContainerID, ContainerAnalysisInfo, ContainerIDHash> containers;

  // Takes the op-log lock, then the state lock, never both at once. It
  // leaves every container's record loaded and encoded in its wrapper. A
  // stored change block or record that does not decode is its error.
  static Result<DocAnalysis> analyze(KelpDocImpl& doc);

  size_t dropped_count() const;
  size_t tiny_container_count() const;   // records under 128 bytes
  size_t large_container_count() const;  // records over 1023 bytes
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_DOC_ANALYSIS_H_
