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
void edit_as_known_peer(KelpDocImpl& doc);

// A snapshot of tasks written by two peers, the second on top of the first.
std::vector<uint8_t> two_peer_task_snapshot();

// Two peers' concurrent edits of a root movable list "ml" (inserts, moves,
// sets, deletes, a child map in a slot), merged: the snapshot of the base
// they started from, and the updates each sent since it.
struct MovableListHistory {
  std::vector<uint8_t> base;
  std::vector<std::vector<uint8_t>> updates;
};
MovableListHistory movable_list_history();

}  // namespace kelp::fuzz

#endif  // FUZZ_EDIT_H_
