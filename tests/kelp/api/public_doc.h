// The public document the API tests start from.
#ifndef TESTS_KELP_API_PUBLIC_DOC_H_
#define TESTS_KELP_API_PUBLIC_DOC_H_

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"

namespace kelp::testing {

// A new public document of peer `peer`.
inline KelpDoc doc_of(PeerID peer) {
  KelpDoc doc = KelpDoc::new_public();
  EXPECT_TRUE(doc.set_peer_id(peer).ok());
  return doc;
}

}  // namespace kelp::testing

#endif  // TESTS_KELP_API_PUBLIC_DOC_H_
