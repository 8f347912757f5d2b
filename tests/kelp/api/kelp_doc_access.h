// KelpDocAccess: the engine tests' way between a public KelpDoc and the
// engine document behind it, which KelpDoc keeps from the app: a handle
// over a document a test built, and the document behind a handle.
#ifndef TESTS_KELP_API_KELP_DOC_ACCESS_H_
#define TESTS_KELP_API_KELP_DOC_ACCESS_H_

#include <utility>

#include "kelp/api/kelp_doc.h"
#include "kelp/internal/doc/kelp_doc.h"

namespace kelp {

struct KelpDocAccess {
  // A handle sharing `impl`'s document.
  static KelpDoc wrap(KelpDocImpl impl) { return KelpDoc(std::move(impl)); }
  static KelpDocImpl& impl(const KelpDoc& doc) { return doc.impl(); }
};

}  // namespace kelp

#endif  // TESTS_KELP_API_KELP_DOC_ACCESS_H_
