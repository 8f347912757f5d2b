// The local edits the document targets make after an input, as a command
// that changes a task would.
#ifndef FUZZ_EDIT_H_
#define FUZZ_EDIT_H_

#include <vector>

#include "kelp/internal/doc/kelp_doc.h"

namespace kelp::fuzz {

// Takes the first peer of the version (so the edit continues that peer's
// history, merging into its last block) and sets a task and a field of a
// task map, then commits.
void edit_as_known_peer(KelpDoc& doc);

// A snapshot of tasks written by two peers, the second on top of the first.
std::vector<uint8_t> two_peer_task_snapshot();

}  // namespace kelp::fuzz

#endif  // FUZZ_EDIT_H_
