/*
 * Merges a later diff into an earlier one of the same kind, through the delta types' own
 * operations or, for trees, by appending items. One function works in place and treats a mismatch
 * as fatal; the other takes both diffs by value and reports a mismatch in a flag.
 */
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/event/doc_event.h"

namespace kelp {

void diff_compose(Diff& a, const Diff& b) {
  if (auto* am = std::get_if<ResolvedMapDelta>(&a)) {
    if (const auto* bm = std::get_if<ResolvedMapDelta>(&b)) {
      am->extend(*bm);
      return;
    }
  } else if (auto* at = std::get_if<TreeDiff>(&a)) {
    if (const auto* bt = std::get_if<TreeDiff>(&b)) {
      // Tree items act in sequence at the indexes they name, so b's must follow a's; nothing is
      // merged, and two items plus three give five.
      at->diff.insert(at->diff.end(), bt->diff.begin(), bt->diff.end());
      return;
    }
  } else if (auto* al = std::get_if<ListEventDiff>(&a)) {
    if (const auto* bl = std::get_if<ListEventDiff>(&b)) {
      al->delta.compose(bl->delta);
      return;
    }
  } else if (auto* ax = std::get_if<TextEventDiff>(&a)) {
    if (const auto* bx = std::get_if<TextEventDiff>(&b)) {
      ax->delta.compose(bx->delta);
      return;
    }
  }
  // Diffs of different kinds end up here, and so do two unknown ones, since no branch takes that
  // kind.
  fatal("internal error: entered unreachable code");
}

TryComposed diff_try_compose(Diff a, Diff b) {
  if (auto* am = std::get_if<ResolvedMapDelta>(&a)) {
    if (auto* bm = std::get_if<ResolvedMapDelta>(&b)) {
      return TryComposed{Diff(ResolvedMapDelta::compose(*am, std::move(*bm))), true};
    }
  } else if (auto* at = std::get_if<TreeDiff>(&a)) {
    if (auto* bt = std::get_if<TreeDiff>(&b)) {
      for (TreeDiffItem& item : bt->diff) at->diff.push_back(std::move(item));
      return TryComposed{std::move(a), true};
    }
  } else if (auto* al = std::get_if<ListEventDiff>(&a)) {
    if (auto* bl = std::get_if<ListEventDiff>(&b)) {
      al->delta.compose(bl->delta);
      return TryComposed{std::move(a), true};
    }
  } else if (auto* ax = std::get_if<TextEventDiff>(&a)) {
    if (auto* bx = std::get_if<TextEventDiff>(&b)) {
      ax->delta.compose(bx->delta);
      return TryComposed{std::move(a), true};
    }
  }
  // On false the result carries a as it was given; b is not handed back.
  return TryComposed{std::move(a), false};
}

}  // namespace kelp
