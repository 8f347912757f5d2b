// KelpDocImpl::import of any blob into a document that already holds tasks of
// two peers, as a change file or a peer's update meets a loaded project
// (a snapshot blob takes the update road here); then read, edit, export.
#include <vector>

#include "fuzz/doc_checks.h"
#include "fuzz/edit.h"
#include "fuzz/fuzz_target.h"

namespace {

// The snapshot of the document every input meets, made once.
const std::vector<uint8_t>& base_snapshot() {
  static const std::vector<uint8_t> snapshot = kelp::fuzz::two_peer_task_snapshot();
  return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::KelpDocImpl doc = kelp::fuzz::import_into(base_snapshot(), data, size);
  kelp::fuzz::edit_as_known_peer(doc);
  kelp::fuzz::export_and_reload(doc);
  return 0;
}
