// The text state's snapshot body: whatever decodes builds a rope whose text
// is the body's text part, and encodes again to a body that decodes to the
// same elements (text runs with their ids, anchors with their styles) and
// the same styled value, and so on. Mark values are compared by their
// canonical text (map entries have no order in the bytes).
#include <string>
#include <vector>

#include "fuzz/canonical.h"
#include "fuzz/fuzz_target.h"
#include "kelp/internal/state/richtext_state.h"

namespace {

std::string elems_of(const kelp::RichtextContainerState& s) {
  std::string out;
  s.for_each_elem([&](const kelp::RichtextElem& e) {
    if (const kelp::TextChunk* t = e.text()) {
      out += "T" + std::string(t->as_str()) + "|" + t->id().debug_string() + "\n";
      return;
    }
    const kelp::StyleOp& op = *e.anchor()->style;
    out += (e.anchor()->anchor_type == kelp::AnchorType::Start ? "S" : "E") + std::to_string(op.lamport) + "," +
           std::to_string(op.peer) + "," + std::to_string(op.cnt) + "," + op.key.to_string() + "," +
           kelp::fuzz::canonical(op.value) + "," + std::to_string(op.info.data) + "\n";
  });
  return out;
}

kelp::Result<kelp::RichtextContainerState> decode(std::span<const uint8_t> body) {
  auto v = kelp::RichtextContainerState::read_text_value(body);
  if (!v.ok()) return std::move(v).error();
  return kelp::RichtextContainerState::decode_snapshot(kelp::ContainerIdx{}, v->first, v->second,
                                                       std::make_shared<kelp::SharedStyleConfig>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = kelp::RichtextContainerState::read_text_value(std::span<const uint8_t>(data, size));
  auto s = decode(std::span<const uint8_t>(data, size));
  if (!s.ok()) return 0;
  std::string elems = elems_of(*s);
  kelp::fuzz::check(s->get_value() == text->first, "a decoded text holds the body's text");
  s->loaded().rope().check();
  std::string value = kelp::fuzz::canonical(s->get_richtext_value());
  std::vector<uint8_t> once;
  s->encode_snapshot(once);
  auto back = decode(once);
  kelp::fuzz::check(back.ok(), "a re-encoded text body decodes");
  kelp::fuzz::check(elems_of(*back) == elems, "a re-encoded text body holds the same elements");
  kelp::fuzz::check(kelp::fuzz::canonical(back->get_richtext_value()) == value,
                    "a re-encoded text body holds the same styled text");
  std::vector<uint8_t> twice;
  back->encode_snapshot(twice);
  auto again = decode(twice);
  kelp::fuzz::check(again.ok(), "a twice-encoded text body decodes");
  kelp::fuzz::check(elems_of(*again) == elems, "a twice-encoded text body holds the same elements");
  return 0;
}
