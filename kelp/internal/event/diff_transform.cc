// Diff::transform and Diff::is_empty: one small function per kind.
#include <type_traits>
#include <variant>

#include "kelp/internal/event/doc_event.h"

namespace kelp {

namespace {

void transform_arm(ListEventDiff& a, const ListEventDiff& b, bool left_prior) {
  a.delta.transform(b.delta, left_prior);
}
void transform_arm(TextEventDiff& a, const TextEventDiff& b, bool left_prior) {
  a.delta.transform(b.delta, left_prior);
}
void transform_arm(ResolvedMapDelta& a, const ResolvedMapDelta& b, bool left_prior) {
  ResolvedMapDelta::transform(a, b, left_prior);
}
// No tree container is built yet, so no tree diff reaches a transform; a
// tree diff stays as it is until the tree brings its own.
void transform_arm(TreeDiff&, const TreeDiff&, bool) {}
void transform_arm(UnknownEventDiff&, const UnknownEventDiff&, bool) {}

}  // namespace

void diff_transform(Diff& a, const Diff& b, bool left_prior) {
  if (a.index() != b.index()) return;
  std::visit([&](auto& x) { transform_arm(x, std::get<std::decay_t<decltype(x)>>(b), left_prior); }, a);
}

bool diff_is_empty(const Diff& d) {
  if (const auto* l = std::get_if<ListEventDiff>(&d)) return l->delta.is_empty();
  if (const auto* t = std::get_if<TextEventDiff>(&d)) return t->delta.is_empty();
  if (const auto* m = std::get_if<ResolvedMapDelta>(&d)) return m->empty();
  if (const auto* tr = std::get_if<TreeDiff>(&d)) return tr->diff.empty();
  return true;
}

}  // namespace kelp
