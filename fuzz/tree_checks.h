// What the tree targets check of a tree state and of a document's tree "t",
// and the document their inputs meet.
#ifndef FUZZ_TREE_CHECKS_H_
#define FUZZ_TREE_CHECKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/state/tree_state.h"

namespace kelp::fuzz {

// Every node listed once under its parent, siblings in position order, each
// node reached from Root or Deleted (no cycle), deleted exactly when it
// hangs below Deleted.
void check_tree(const TreeState& s);
// The same, of the tree "t" of `doc` when it has a state.
void check_doc_tree(KelpDocImpl& doc);

// Each node of `s` with its parent, position, placing op and index, in
// traversal order: live ones, then deleted ones.
std::string tree_rows(const TreeState& s);

// The tree "t" in canonical text, or none when it does not read.
std::optional<std::string> tree_value(KelpDocImpl& doc);

// Takes the first peer of the version, then creates a node, moves one and
// deletes one of the tree "t", writes a node's meta map, and commits.
void edit_tree_as_known_peer(KelpDocImpl& doc);

// The tree "t" reads the same after a snapshot round trip and, with
// `state_from_history` (the state was built from ops, not loaded from a
// snapshot's state part, whose content may differ from its history by
// design), imported whole from its history into an empty document.
void tree_reloads(KelpDocImpl& doc, bool state_from_history);

// Peers 1 and 2 build and edit the tree "t" (nested nodes, moves, deletes,
// meta maps): peer 2's snapshot, and peer 3's later edits on top of it
// as an update.
struct TreeHistory {
  std::vector<uint8_t> snapshot;
  std::vector<uint8_t> update;  // peer 3's, since the snapshot
};
TreeHistory two_peer_tree_history();

}  // namespace kelp::fuzz

#endif  // FUZZ_TREE_CHECKS_H_
