// CommitOnRelease: what a successful undo step hands back. Releasing it
// (or dropping it) commits the open transaction, filling in the held
// defaults (origin "undo") where the transaction has none, and begins the
// next one at once; with `resume_recording`, event recording starts again
// after that commit. Moved from, it is inert.
#ifndef KELP_INTERNAL_DOC_COMMIT_ON_RELEASE_H_
#define KELP_INTERNAL_DOC_COMMIT_ON_RELEASE_H_

#include <optional>
#include <utility>

#include "kelp/internal/change/commit_options.h"
#include "kelp/internal/doc/kelp_doc.h"

namespace kelp {

class CommitOnRelease {
 public:
  CommitOnRelease(KelpDocImpl doc, CommitOptions defaults, bool resume_recording = false)
      : doc_(std::move(doc)), defaults_(std::move(defaults)), resume_recording_(resume_recording) {}
  CommitOnRelease(CommitOnRelease&& o) noexcept
      : doc_(std::exchange(o.doc_, std::nullopt)), defaults_(o.defaults_), resume_recording_(o.resume_recording_) {}
  CommitOnRelease& operator=(CommitOnRelease&&) = delete;
  CommitOnRelease(const CommitOnRelease&) = delete;
  CommitOnRelease& operator=(const CommitOnRelease&) = delete;
  ~CommitOnRelease() { release(); }

  // Commits now; later calls do nothing.
  void release() {
    if (!doc_) return;
    KelpDocImpl doc = std::move(*doc_);
    doc_.reset();
    doc.set_next_commit_defaults(defaults_);
    doc.commit_then_renew();
    if (resume_recording_) doc.with_state([](DocState& s) { s.start_recording(); });
  }

  // The defaults of an undo step: origin "undo".
  static CommitOptions undo_defaults() { return CommitOptions().with_origin("undo"); }

 private:
  std::optional<KelpDocImpl> doc_;
  CommitOptions defaults_;
  bool resume_recording_ = false;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_COMMIT_ON_RELEASE_H_
