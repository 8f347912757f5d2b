// BlockValueTables: how a change block's decoder lends its decoded peer and
// key tables to the reader of the value column. Views into the decoder's
// tables, valid while the decoder keeps them.
#ifndef KELP_INTERNAL_CHANGE_BLOCK_VALUE_TABLES_H_
#define KELP_INTERNAL_CHANGE_BLOCK_VALUE_TABLES_H_

#include <cstddef>
#include <span>

#include "kelp/common/container_id.h"
#include "kelp/common/debug.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"

namespace kelp {

struct BlockValueTables {
  std::span<const InternalString> key_table;
  std::span<const PeerID> peer_table;

  std::span<const InternalString> keys() const { return key_table; }
  std::span<const PeerID> peers() const { return peer_table; }
  // The value column of a change block never refers to containers by index.
  [[noreturn]] ContainerID decode_container_id(size_t) const { fatal("internal error: entered unreachable code"); }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_BLOCK_VALUE_TABLES_H_
