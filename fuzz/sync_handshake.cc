// The sync handshake reader on a peer's first message: a record that reads
// must write back to text that reads as the same record.
#include <span>

#include "fuzz/fuzz_target.h"
#include "src/sync/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = ko::SyncHandshake::deserialize(std::span<const uint8_t>(data, size));
  if (!h.ok()) return 0;
  std::string text = h->serialize();
  auto again = ko::SyncHandshake::deserialize(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  kelp::fuzz::check(again.ok() && *again == *h, "a handshake writes back to itself");
  return 0;
}
