// Texts for the document targets: a document holding texts of two peers,
// the edits the text handler would make in them, and their styled read.
#ifndef FUZZ_TEXT_EDIT_H_
#define FUZZ_TEXT_EDIT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"

namespace kelp::fuzz {

// The texts of `doc`: the root text "t" and the texts held in the root map
// "m" and the root list "l".
std::vector<ContainerIdx> texts_of(KelpDocImpl& doc);

// Each text's id and styled spans ({"insert", "attributes"} maps), in
// canonical form; none for a text whose state does not read.
std::vector<std::pair<std::string, std::optional<std::string>>> styled_texts(KelpDocImpl& doc);

// In every text, as the text handler edits it: typing in the middle, a
// bold mark over its first half, the removal of a link over all of it,
// and the deletion of its first two characters; then a commit.
void edit_texts(KelpDocImpl& doc);

// A snapshot of texts written by two peers: a root text "t" typed, marked
// bold and linked, deleted from; texts nested in the map "m" and the list
// "l"; the second peer's typing and unmarking on top of the first's.
std::vector<uint8_t> two_peer_text_snapshot();

}  // namespace kelp::fuzz

#endif  // FUZZ_TEXT_EDIT_H_
