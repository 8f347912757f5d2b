// Writing and reading whole change blocks: the op table, the value stream,
// the delete starts, the container, key and position tables, and the two
// metadata sections, inside the envelope of block_encode.h.
//
// Per op (in block order): a row {container index, prop, value kind, len}
// of the op table, one value in the value stream and, for a deletion, one
// row of the delete-start table. By op content:
//
//   map set / delete        prop key index     KelpValue / DeleteOnce
//   list insert             prop position      KelpValue (the inserted list)
//   text insert             prop position      Str
//   deletion                prop position      DeleteSeq + delete-start row
//   movable-list move       prop target        ListMove {from, peer idx, lamport}
//   movable-list set        prop 0             ListSet {peer idx, lamport, value}
//   style start / end       prop start / 0     MarkStart / Null
//   tree create, move, del  prop 0             RawTreeMove (a delete moves the
//                                              node under the deleted root)
//   unknown container       its prop           its value, unchanged
#ifndef KELP_INTERNAL_CHANGE_STORE_BLOCK_CODEC_H_
#define KELP_INTERNAL_CHANGE_STORE_BLOCK_CODEC_H_

#include <span>
#include <vector>

#include "kelp/common/error.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change_store/block_meta_encode.h"

namespace kelp {

// Encodes `changes` (one peer, consecutive, non-empty). Every op's container
// must be registered in `arena`.
std::vector<uint8_t> encode_block(std::span<const Change> changes, const SharedArena& arena);
// Appends the block's length (uleb128), then the block, to `out`.
void append_encoded_block(std::span<const Change> changes, const SharedArena& arena, std::vector<uint8_t>& out);

// Decodes every change. A header decoded from the same bytes may be passed
// to skip decoding it again. Each change is checked (check_change) and must
// end exactly where the header says; anything malformed is an error, never
// a partial result.
Result<std::vector<Change>> decode_block(std::span<const uint8_t> bytes, const SharedArena& arena,
                                         const BlockHeader* header = nullptr);

// The containers and keys an encoded block's ops name, as its tables list
// them.
struct BlockNames {
  std::vector<ContainerID> containers;
  std::vector<InternalString> keys;
};

// Reads only the block's header, container and key tables: what tells,
// without decoding its ops and values, that a block holds no op of some
// containers or keys. An index outside its table is an error.
Result<BlockNames> decode_block_names(std::span<const uint8_t> bytes);

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_STORE_BLOCK_CODEC_H_
