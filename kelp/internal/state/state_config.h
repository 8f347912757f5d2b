// The parts of a document's configuration that its state reads, each shared
// with the document (copying this record shares them).
#ifndef KELP_INTERNAL_STATE_STATE_CONFIG_H_
#define KELP_INTERNAL_STATE_STATE_CONFIG_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/internal/container/richtext/style_config.h"

namespace kelp {

// Root containers the user deleted: an empty one is neither listed in the
// deep value nor written to a snapshot. The lock comes before the arena's
// tables in the lock order.
struct DeletedRootContainers {
  std::mutex mu;
  std::unordered_set<ContainerID, ContainerIDHash> ids;
};

struct StateConfig {
  // How text styles expand at their edges; the text states read it.
  StyleConfigRef text_style_config = std::make_shared<SharedStyleConfig>();
  std::shared_ptr<DeletedRootContainers> deleted_root_containers = std::make_shared<DeletedRootContainers>();
  // Leave every empty root out of the deep value.
  std::shared_ptr<std::atomic<bool>> hide_empty_root_containers = std::make_shared<std::atomic<bool>>(false);
};

// The document's current peer id, shared by the document, its state and the
// container store.
using SharedPeer = std::shared_ptr<std::atomic<PeerID>>;

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_STATE_CONFIG_H_
