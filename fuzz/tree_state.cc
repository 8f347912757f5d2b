// The tree state's snapshot body: whatever decodes holds every tree
// invariant, and encodes again to a body that decodes to the same nodes
// (parents, positions, placing ops, sibling order) and encodes to the same
// bytes.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/tree_checks.h"
#include "kelp/internal/state/tree_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = kelp::TreeState::decode_snapshot(std::span<const uint8_t>(data, size), kelp::ContainerIdx{}, 1);
  if (!s.ok()) return 0;
  kelp::fuzz::check_tree(*s);
  (void)s->get_value();
  std::vector<uint8_t> once;
  s->encode_snapshot(once);
  auto back = kelp::TreeState::decode_snapshot(once, kelp::ContainerIdx{}, 1);
  kelp::fuzz::check(back.ok(), "a re-encoded tree body decodes");
  kelp::fuzz::check(kelp::fuzz::tree_rows(*back) == kelp::fuzz::tree_rows(*s),
                    "a re-encoded tree body holds the same nodes");
  std::vector<uint8_t> twice;
  back->encode_snapshot(twice);
  kelp::fuzz::check(twice == once, "a re-encoded tree body encodes to the same bytes");
  return 0;
}
