/*
 * Converts between a change block's bytes and its envelope, and between the key and container
 * sections and their tables. Parsing copies nothing, so the input bytes must outlive the
 * EncodedBlock whose sections point into them. Container rows hold indexes, so the peer table and
 * the key table must be decoded before decode_cids can resolve them. The only state kept between
 * calls is a per-thread cache of recent keys.
 */
#include "kelp/internal/change_store/block_encode.h"

#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "kelp/common/compact.h"

namespace kelp {

namespace {

KelpError block_error(const std::string& what) { return KelpError::DecodeError("Decode block error " + what); }
// A read of the block's framing that failed, named by its kind.
KelpError framing_error(CompactError e) { return block_error(compact_error_name(e)); }

// Keys recur from block to block (the same field names in every change):
// the last few a thread read are kept, so that most are found without the
// process-wide intern set and its lock.
class RecentKeys {
 public:
  InternalString get(std::string_view text) {
    // Short text is held inline; long text is rare enough to go to the set.
    if (text.size() <= kInlineBytes || text.size() > kLongestKept) return InternalString(text);
    InternalString& slot = slots_[slot_of(text)];
    // Texts that share a slot evict each other; comparing the whole text means a collision costs
    // another interning and never returns the wrong key.
    if (slot.as_str() != text) slot = InternalString(text);
    return slot;
  }

 private:
  static constexpr size_t kInlineBytes = 7;
  static constexpr size_t kLongestKept = 64;
  static constexpr size_t kSlots = 64;

  static size_t slot_of(std::string_view t) {
    size_t h = t.size();
    // Samples the first, middle and last byte, so the text must not be empty; get() passes 8 to 64
    // bytes. "username" starts at h = 8, goes through 365 and 11425 to 354276, and lands in slot
    // 36.
    for (size_t i : {size_t{0}, t.size() / 2, t.size() - 1}) h = h * 31 + static_cast<uint8_t>(t[i]);
    return h % kSlots;
  }

  std::array<InternalString, kSlots> slots_;
};

}  // namespace

Result<EncodedBlock> parse_encoded_block(std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  EncodedBlock b;
  uint32_t* nums[] = {&b.ranges.counter_start, &b.ranges.counter_len, &b.ranges.lamport_start, &b.ranges.lamport_len,
                      &b.ranges.n_changes};
  for (uint32_t* n : nums) {
    KELP_ASSIGN_OR_RETURN_MAP(*n, r.read_leb128_u32(), framing_error);
  }
  // Wire order, which must match the list in write_encoded_block, since a section is identified by
  // its place alone.
  std::span<const uint8_t>* secs[] = {&b.header, &b.change_meta,      &b.cids,  &b.keys, &b.positions,
                                      &b.ops,    &b.delete_id_starts, &b.values};
  for (auto* s : secs) {
    // read_len_bytes, with its inline parts.
    KELP_ASSIGN_OR_RETURN_MAP(uint64_t len, r.read_leb128_u64(), framing_error);
    KELP_ASSIGN_OR_RETURN_MAP(*s, r.read_bytes(len), framing_error);
  }
  return b;
}

void write_encoded_block(const EncodedBlock& b, std::vector<uint8_t>& out) {
  const uint32_t nums[] = {b.ranges.counter_start, b.ranges.counter_len, b.ranges.lamport_start, b.ranges.lamport_len,
                           b.ranges.n_changes};
  const std::span<const uint8_t> secs[] = {b.header, b.change_meta,      b.cids,  b.keys, b.positions,
                                           b.ops,    b.delete_id_starts, b.values};
  // Grown once to the most the fields can take (one allocation at most
  // instead of the vector's doublings), written through a pointer, then
  // cut to what they took: a small block's dozen varints cost less than
  // their appends' checks.
  size_t most = std::size(nums) * 5;
  // A u32 varint takes at most 5 bytes and a u64 varint 10, so the bound is 25 + 80 + the section
  // bytes. put() checks no bounds and relies on this.
  for (std::span<const uint8_t> s : secs) most += 10 + s.size();
  // Kept as an offset because the resize may move the storage; for the same reason no section of
  // `b` may point into `out`.
  const size_t at = out.size();
  out.resize(at + most);
  uint8_t* p = out.data() + at;
  auto put = [&p](uint64_t v) {
    // Low seven bits first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
      *p++ = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
  };
  for (uint32_t n : nums) put(n);
  for (std::span<const uint8_t> s : secs) {
    put(s.size());
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

Result<BlockSpan> decode_block_range(std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  uint32_t v[4];
  for (uint32_t& x : v) {
    KELP_ASSIGN_OR_RETURN_MAP(x, r.read_leb128_u32(), framing_error);
  }
  // The ranges are not validated here; decode_block_meta is what refuses counters or Lamport times
  // past their limits.
  return BlockSpan{static_cast<Counter>(v[0]), static_cast<Counter>(v[0] + v[1]), v[2], v[2] + v[3]};
}

Result<BlockHeader> decode_block_header(std::span<const uint8_t> bytes) {
  // Parses all eight sections, so a block cut short after its header still fails.
  KELP_ASSIGN_OR_RETURN(EncodedBlock b, parse_encoded_block(bytes));
  return decode_block_meta(b.header, b.ranges);
}

Result<std::vector<InternalString>> decode_keys(std::span<const uint8_t> bytes) {
  std::vector<InternalString> keys;
  KELP_TRY(decode_keys_into(bytes, keys));
  return keys;
}

Result<void> decode_keys_into(std::span<const uint8_t> bytes, std::vector<InternalString>& keys) {
  // One cache per thread needs no lock, and it lasts across blocks, which is where keys repeat.
  thread_local RecentKeys recent;
  CompactReader r(bytes);
  keys.clear();
  while (!r.empty()) {
    auto s = r.read_str();
    if (!s.ok()) return block_error("(keys)");
    keys.push_back(recent.get(*s));
  }
  return {};
}

void encode_keys(const std::vector<InternalString>& keys, std::vector<uint8_t>& out) {
  // No count is written: decode_keys_into reads until the section's bytes run out.
  for (const InternalString& k : keys) write_str(out, k.as_str());
}

void encode_cids(const std::vector<EncodedContainer>& rows, std::vector<uint8_t>& out) {
  write_uleb128(out, rows.size());
  for (const EncodedContainer& c : rows) {
    write_u8(out, 4);
    write_u8(out, c.is_root ? 1 : 0);
    write_u8(out, c.kind);
    write_uleb128(out, c.peer_idx);
    write_zigzag32(out, c.key_idx_or_counter);
  }
}

Result<std::vector<ContainerID>> decode_cids(std::span<const uint8_t> bytes, const std::vector<PeerID>& peers,
                                             const std::vector<InternalString>& keys) {
  CompactReader r(bytes);
  auto n = r.read_leb128_u64();
  if (!n.ok()) return block_error("(cids)");
  std::vector<ContainerID> out;
  out.reserve(r.reserve_hint(*n, sizeof(ContainerID)));
  for (uint64_t i = 0; i < *n; i++) {
    auto tag = r.read_u8();
    auto root = r.read_bool();
    auto kind = r.read_u8();
    auto peer = r.read_leb128_u64();
    auto kc = r.read_zigzag32();
    // Each result is tested before its value is used, so one failed read among the five rejects
    // the whole table.
    if (!tag.ok() || *tag != 4 || !root.ok() || !kind.ok() || !peer.ok() || !kc.ok()) {
      return block_error("(cids)");
    }
    ContainerType t = ContainerType::from_code(*kind);
    if (*root) {
      // A root's peer index is read to advance past it but otherwise ignored.
      if (*kc < 0 || static_cast<size_t>(*kc) >= keys.size()) return block_error("(cids)");
      out.push_back(ContainerID::new_root(keys[*kc], t));
    } else {
      if (*peer >= peers.size() || *kc < 0) return block_error("(cids)");
      out.push_back(ContainerID::new_normal(ID{peers[*peer], *kc}, t));
    }
  }
  return out;
}

}  // namespace kelp
