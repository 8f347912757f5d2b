// ValueChange: a stored change made self-contained: every op names its
// container by id and carries its inserted content by value, so it can be
// read without the arena of the document it came from.
#ifndef KELP_INTERNAL_OPLOG_VALUE_CHANGE_H_
#define KELP_INTERNAL_OPLOG_VALUE_CHANGE_H_

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/internal/change/commit_message.h"
#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/op/op.h"
#include "kelp/version/frontiers.h"

namespace kelp {

struct ValueMapSet {
  InternalString key;
  std::optional<KelpValue> value;  // absent: the key is deleted
};

struct ValueUnknownOp {
  int32_t prop = 0;
  std::shared_ptr<const OwnedValue> value;
};

using ValueOpContent = std::variant<ValueMapSet, ListOp, TreeOpContent, ValueUnknownOp>;

struct ValueOp {
  ContainerID container;
  ValueOpContent content;
  Counter counter = 0;
};

struct ValueChange {
  ID id;
  Lamport lamport = 0;
  Frontiers deps;
  int64_t timestamp = 0;
  CommitMessage commit_msg;
  std::vector<ValueOp> ops;  // one per stored op, never merged
};

}  // namespace kelp

#endif  // KELP_INTERNAL_OPLOG_VALUE_CHANGE_H_
