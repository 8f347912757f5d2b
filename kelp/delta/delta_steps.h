// DeltaSteps: a delta made of steps, each a delta against the result of the
// ones before it, as a container's edits of one commit or one state apply
// come. The first step becomes the delta as it stands; later ones are
// composed onto it.
//
//   DeltaSteps<ListDeltaKind<KelpValue>> steps(delta);
//   steps.compose(step);   // for each step
//   steps.normalize();     // the form a delta built by pushes has
#ifndef KELP_DELTA_DELTA_STEPS_H_
#define KELP_DELTA_DELTA_STEPS_H_

#include <cstddef>
#include <utility>

#include "kelp/delta/delta_rope.h"

namespace kelp {

template <DeltaKind K>
class DeltaSteps {
 public:
  explicit DeltaSteps(DeltaRope<K>& delta) : delta_(delta) {}

  // `step` is left moved-from or read.
  void compose(DeltaRope<K>& step) {
    if (steps_++ == 0) {
      delta_ = std::move(step);
    } else {
      delta_.compose(step);
    }
  }

  // Composing leaves neighbours that a push would have joined and a
  // trailing retain where an insert was deleted again; an import's event
  // has neither.
  void normalize() {
    if (steps_ > 1) {
      DeltaRope<K> joined;
      for (auto& item : delta_.items()) joined.push(std::move(item));
      delta_ = std::move(joined);
    }
    delta_.chop();
  }

 private:
  DeltaRope<K>& delta_;
  size_t steps_ = 0;
};

}  // namespace kelp

#endif  // KELP_DELTA_DELTA_STEPS_H_
