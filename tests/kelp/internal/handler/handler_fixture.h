// A document of peer 7 in auto-commit mode and its root map "root", the
// ground the handler tests build on.
#ifndef KELP_TESTS_INTERNAL_HANDLER_HANDLER_FIXTURE_H_
#define KELP_TESTS_INTERNAL_HANDLER_HANDLER_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>

#include "kelp/common/container_id.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/map_handler.h"

namespace kelp {

struct HandlerFixture {
  KelpDocImpl doc = KelpDocImpl::create();
  MapHandler root;

  HandlerFixture() : root(make_root()) {}
  MapHandler make_root() {
    doc.start_auto_commit();
    if (!doc.set_peer_id(7).ok()) ADD_FAILURE() << "set_peer_id";
    return MapHandler::new_attached(ContainerID::new_root("root", ContainerType::Map), doc);
  }
  uint32_t pending() { return doc.get_pending_txn_len(); }
};

}  // namespace kelp

#endif  // KELP_TESTS_INTERNAL_HANDLER_HANDLER_FIXTURE_H_
