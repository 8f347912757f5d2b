// The JSON readers of text deltas (the public items, the flat sequence delta,
// one item of either kind, and style maps) on any text: a delta that reads
// must write back to JSON that reads as the same delta.
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "kelp/common/text_delta.h"
#include "kelp/internal/diff/text_delta_item_json.h"
#include "kelp/internal/diff/text_meta.h"
#include "kelp/internal/diff/text_seq_delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto items = kelp::text_deltas_from_json(text); items.ok()) {
    auto again = kelp::text_deltas_from_json(kelp::text_deltas_to_json(items.value()).dump());
    kelp::fuzz::check(again.ok() && again.value() == items.value(), "text delta items write back to themselves");
  }
  if (auto seq = kelp::TextSeqDelta::from_json(text); seq.ok()) {
    auto again = kelp::TextSeqDelta::from_json(seq.value().to_json().dump());
    kelp::fuzz::check(again.ok() && again.value() == seq.value(), "a text sequence delta writes back to itself");
  }
  if (auto item = kelp::TextDelta::from_json_str(text); item.ok()) {
    auto again = kelp::TextDelta::from_json_str(item.value().to_json().dump());
    kelp::fuzz::check(again.ok() && again.value() == item.value(), "a text delta item writes back to itself");
  }
  if (auto item = kelp::text_delta_item_from_json_str(text); item.ok()) {
    // Written once, an item's objects each read back as an item that writes
    // the same object.
    for (const nlohmann::json& object : kelp::text_delta_item_to_json(item.value())) {
      auto again = kelp::text_delta_item_from_json_str(object.dump());
      kelp::fuzz::check(again.ok(), "a written text delta rope item reads back");
      auto objects = kelp::text_delta_item_to_json(again.value());
      kelp::fuzz::check(objects.size() == 1 && objects[0] == object, "a text delta rope item writes back to itself");
    }
  }
  if (auto attrs = kelp::json_text_to_text_attributes(text); attrs.ok()) {
    auto again = kelp::json_text_to_text_attributes(kelp::text_attributes_to_json(attrs.value()).dump());
    kelp::fuzz::check(again.ok() && kelp::text_attributes_eq(again.value(), attrs.value()),
                      "text attributes write back to themselves");
  }
  return 0;
}
