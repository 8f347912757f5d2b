// The change-block decoders on one block's bytes: its leading numbers, its
// header and all its changes, and the update-body reader that cuts a block
// against a version. A block that decodes must encode again to a block that
// decodes to the same changes.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/canonical.h"
#include "fuzz/fuzz_target.h"
#include "kelp/internal/change_store/block_codec.h"
#include "kelp/internal/change_store/block_encode.h"
#include "kelp/internal/change_store/change_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)kelp::decode_block_range(bytes);
  auto header = kelp::decode_block_header(bytes);
  kelp::SharedArena arena;
  auto changes = kelp::decode_block(bytes, arena, header.ok() ? &*header : nullptr);
  if (changes.ok()) {
    kelp::fuzz::check(header.ok(), "a block that decodes has a header that decodes");
    std::vector<uint8_t> again = kelp::encode_block(*changes, arena);
    auto back = kelp::decode_block(again, arena);
    kelp::fuzz::check(back.ok(), "a re-encoded block decodes");
    std::string before = kelp::fuzz::canonical(*changes, arena), after = kelp::fuzz::canonical(*back, arena);
    if (before != after) {
      std::fprintf(stderr, "decoded:\n%s\nre-encoded:\n%s", before.c_str(), after.c_str());
      kelp::fuzz::broken("a re-encoded block holds the same changes");
    }
    kelp::VersionVector version{{header->peer, header->counters[header->counters.size() / 2]}};
    auto cut = kelp::ChangeStore::decode_update_block(bytes, arena, version);
    kelp::fuzz::check(cut.ok(), "a block that decodes is read as an update block");
  }
  return 0;
}
