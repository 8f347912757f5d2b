// The list state's snapshot body: whatever decodes encodes again to a body
// that decodes to the same values and ids, and so on. The bytes need not
// repeat: map values have no entry order, so each encoding may list their
// entries differently. Values are compared by their canonical text (a NaN
// equals nothing, not even itself).
#include <vector>

#include "fuzz/canonical.h"
#include "fuzz/fuzz_target.h"
#include "kelp/internal/state/list_state.h"

namespace {

std::vector<kelp::IdFull> ids_of(const kelp::ListState& s) {
  std::vector<kelp::IdFull> out;
  s.for_each([&](const kelp::ListElem& e) { out.push_back(e.id); });
  return out;
}

kelp::Result<kelp::ListState> decode(std::span<const uint8_t> body) {
  auto v = kelp::ListState::decode_value(body);
  if (!v.ok()) return std::move(v).error();
  return kelp::ListState::decode_snapshot(kelp::ContainerIdx{}, v->first, v->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = decode(std::span<const uint8_t>(data, size));
  if (!s.ok()) return 0;
  std::vector<uint8_t> once;
  s->encode_snapshot(once);
  auto back = decode(once);
  kelp::fuzz::check(back.ok(), "a re-encoded list body decodes");
  kelp::fuzz::check(kelp::fuzz::canonical(back->get_value()) == kelp::fuzz::canonical(s->get_value()),
                    "a re-encoded list body holds the same values");
  kelp::fuzz::check(ids_of(*back) == ids_of(*s), "a re-encoded list body holds the same ids");
  std::vector<uint8_t> twice;
  back->encode_snapshot(twice);
  auto again = decode(twice);
  kelp::fuzz::check(again.ok(), "a twice-encoded list body decodes");
  kelp::fuzz::check(kelp::fuzz::canonical(again->get_value()) == kelp::fuzz::canonical(s->get_value()),
                    "a twice-encoded list body holds the same values");
  kelp::fuzz::check(ids_of(*again) == ids_of(*s), "a twice-encoded list body holds the same ids");
  return 0;
}
