// Cursor::decode on any bytes: a cursor that reads writes a binary form that
// reads back as the same cursor and writes the same bytes again.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "kelp/common/cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cursor = kelp::Cursor::decode(std::span<const uint8_t>(data, size));
  if (!cursor.ok()) return 0;
  std::vector<uint8_t> bytes = cursor.value().encode();
  auto again = kelp::Cursor::decode(bytes);
  kelp::fuzz::check(again.ok() && again.value() == cursor.value(), "a cursor reads back as itself");
  kelp::fuzz::check(again.value().encode() == bytes, "a cursor writes the same bytes twice");
  (void)cursor.value().names_sequence();
  (void)cursor.value().debug_string();
  return 0;
}
