// Both awareness messages on any bytes: a message that decodes writes back
// to bytes that decode to the same records, and both stores take it in
// (or refuse it whole) without stopping; what a store then sends reads back.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/canonical.h"
#include "fuzz/fuzz_target.h"
#include "kelp/awareness/awareness.h"
#include "kelp/awareness/awareness_records.h"
#include "kelp/awareness/keyed_awareness.h"

namespace {

template <typename Record, typename Write>
std::vector<uint8_t> rewrite(const std::vector<Record>& records, Write write) {
  std::vector<uint8_t> out;
  kelp::write_uleb128(out, records.size());
  for (const Record& r : records) write(out, r);
  return out;
}

// One text per record list; map entries in key order, doubles by their bits.
std::string canonical(const std::vector<kelp::EncodedPeerInfo>& records) {
  std::string out;
  for (const auto& r : records) {
    out += std::to_string(r.peer) + "," + std::to_string(r.counter) + "," + kelp::fuzz::canonical(r.state) + ";";
  }
  return out;
}
std::string canonical(const std::vector<kelp::EncodedState>& records) {
  std::string out;
  for (const auto& r : records) {
    out += r.key + "," + (r.state ? kelp::fuzz::canonical(*r.state) : "-") + "," + std::to_string(r.timestamp) + ";";
  }
  return out;
}

// Records that decoded, written again, read back as the same records.
template <typename Records, typename Write, typename Decode>
void check_rewrite(const Records& records, Write write, Decode decode, const char* what) {
  std::vector<uint8_t> once = rewrite(records, write);
  auto again = decode(once);
  kelp::fuzz::check(again.ok() && canonical(again.value()) == canonical(records), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto peers = kelp::decode_peer_records(bytes);
  if (peers.ok()) {
    check_rewrite(
        peers.value(), [](auto& out, const auto& r) { kelp::write_peer_record(out, r); },
        [](std::span<const uint8_t> b) { return kelp::decode_peer_records(b); },
        "peer records write back to themselves");
  }
  auto entries = kelp::decode_ephemeral_entries(bytes);
  if (entries.ok()) {
    check_rewrite(
        entries.value(), [](auto& out, const auto& r) { kelp::write_ephemeral_entry(out, r); },
        [](std::span<const uint8_t> b) { return kelp::decode_ephemeral_entries(b); },
        "keyed records write back to themselves");
  }

  auto clock = [] { return int64_t{1'000'000}; };
  kelp::Awareness store(1, 30'000, clock);
  auto applied = store.apply_remote(bytes, std::nullopt);
  kelp::fuzz::check(applied.ok() == peers.ok(), "the peer store takes exactly the messages that decode");
  store.set_local(kelp::KelpValue::from_i64(1));
  kelp::Awareness other(2, 30'000, clock);
  kelp::fuzz::check(other.apply_remote(store.encode_all(), std::nullopt).ok(), "the peer store's message reads");
  kelp::fuzz::check(other.peers().size() == store.peers().size(), "a peer message carries every live record");

  kelp::KeyedAwareness keyed(30'000, clock);
  auto taken = keyed.apply_remote(bytes);
  kelp::fuzz::check(taken.ok() == entries.ok(), "the keyed store takes exactly the messages that decode");
  kelp::KeyedAwareness keyed_other(30'000, clock);
  kelp::fuzz::check(keyed_other.apply_remote(keyed.encode_all()).ok(), "the keyed store's message reads");
  kelp::fuzz::check(keyed_other.keys().size() == keyed.keys().size(), "a keyed message carries every live value");
  keyed.drop_expired();
  return 0;
}
