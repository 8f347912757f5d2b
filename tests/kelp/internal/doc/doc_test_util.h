// Helpers of the document tests: map edits recorded straight through the
// transaction, and blob surgery.
#ifndef TESTS_KELP_INTERNAL_DOC_DOC_TEST_UTIL_H_
#define TESTS_KELP_INTERNAL_DOC_DOC_TEST_UTIL_H_

#include <optional>
#include <string>
#include <vector>

#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/handler/tree_handler.h"

namespace kelp::testing {

// Sets root map `root`'s `key` to `value` in the open transaction.
inline Result<void> map_set(KelpDocImpl& doc, const std::string& root, const std::string& key, KelpValue value) {
  ContainerIdx idx = doc.arena().register_container(ContainerID::new_root(InternalString(root), ContainerType::Map));
  return doc.with_txn([&](Transaction& t) {
    return t.apply_local_op(idx, MapOpContent{InternalString(key), value},
                            EventHint{EventHint::Map{InternalString(key), value}}, doc);
  });
}

// A document with auto-commit on and peer `peer`.
inline KelpDocImpl doc_with_peer(PeerID peer) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  EXPECT_TRUE(doc.set_peer_id(peer).ok());
  return doc;
}

// `roots` and every live container below them, roots first.
inline std::vector<Handler> with_live_children(std::vector<Handler> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    Handler h = out[i];  // a copy: pushing moves the elements
    if (const MapHandler* m = h.as_map()) {
      for (const ValueOrHandler& v : m->values()) {
        if (v.is_handler()) out.push_back(v.handler());
      }
    } else if (const ListHandler* l = h.as_list()) {
      for (uint64_t k = 0, n = l->len(); k < n; ++k) {
        std::optional<ValueOrHandler> v = l->get_value_or_handler(k);
        if (v && v->is_handler()) out.push_back(v->handler());
      }
    } else if (const MovableListHandler* ml = h.as_movable_list()) {
      for (uint64_t k = 0, n = ml->len(); k < n; ++k) {
        std::optional<ValueOrHandler> v = ml->get_value_or_handler(k);
        if (v && v->is_handler()) out.push_back(v->handler());
      }
    } else if (const TreeHandler* t = h.as_tree()) {
      // Each live node's meta map.
      std::vector<TreeParentId> parents = {TreeParentId::root()};
      for (size_t p = 0; p < parents.size(); ++p) {
        for (TreeID n : t->children(parents[p]).value_or(std::vector<TreeID>{})) {
          out.push_back(Handler(*t->get_meta(n)));
          parents.push_back(TreeParentId::node_of(n));
        }
      }
    }
  }
  return out;
}

// Every live container of `doc` under the roots "m" (a map) and "l" (a
// list), roots first.
inline std::vector<Handler> live_containers(KelpDocImpl& doc) {
  return with_live_children({Handler(doc.get_map("m")), Handler(doc.get_list("l"))});
}

// Stores a fresh xxHash32 after editing bytes from offset 20 on.
inline std::vector<uint8_t> rehash(std::vector<uint8_t> blob) {
  finish_blob(blob);
  return blob;
}

inline std::vector<uint8_t> export_ok(KelpDocImpl& doc, const ExportMode& mode) {
  auto r = doc.export_(mode);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<uint8_t>();
}

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_DOC_DOC_TEST_UTIL_H_
