#include "kelp/internal/change_store/block_meta_encode.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kelp/columnar/columnar_error.h"
#include "kelp/columnar/delta_of_delta.h"
#include "kelp/columnar/rle.h"
#include "kelp/common/compact.h"

namespace kelp {

namespace {

constexpr int64_t kCounterLimit = int64_t{1} << 31;  // counters lie in [0, 2^31)

[[noreturn]] void fatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

KelpError bad_header(const std::string& what) { return KelpError::DecodeError("Decode block error " + what); }

void append(std::vector<uint8_t>& out, const ColumnWriter& col) { out.insert(out.end(), col.begin(), col.end()); }

uint32_t peer_index(std::vector<PeerID>& peers, PeerID p) {
  for (size_t i = 0; i < peers.size(); i++) {
    if (peers[i] == p) return static_cast<uint32_t>(i);
  }
  peers.push_back(p);
  return static_cast<uint32_t>(peers.size() - 1);
}

}  // namespace

BlockMetaBytes encode_block_meta(std::span<const BlockChangeMeta> changes, std::vector<PeerID>& peers) {
  if (changes.empty() || peers.empty()) fatal("Empty block");
  const PeerID self = peers[0];
  const size_t n = changes.size();
  DeltaOfDeltaEncoder timestamps, lamports, dep_counters;
  AnyRleEncoder<uint32_t> msg_lens;
  AnyRleEncoder<uint64_t> dep_len, dep_peer_idx;
  BoolRleEncoder dep_on_self;
  std::vector<uint8_t> lengths, messages;
  auto check = [](Result<void, ColumnarError> r) {
    if (!r.ok()) fatal("delta-of-delta column encoding failed");
  };
  for (size_t i = 0; i < n; i++) {
    const BlockChangeMeta& c = changes[i];
    if (i + 1 < n) {
      write_uleb128(lengths, static_cast<uint32_t>(c.atom_len));
      check(lamports.append(c.lamport));
    }
    check(timestamps.append(c.timestamp));
    if (c.commit_msg) {
      msg_lens.append(static_cast<uint32_t>(c.commit_msg->size()));
      messages.insert(messages.end(), c.commit_msg->begin(), c.commit_msg->end());
    } else {
      msg_lens.append(0);
    }
    bool on_self = false;
    uint64_t count = 0;
    if (c.deps) {
      c.deps->for_each([&](ID id) {
        if (id.peer == self) {
          on_self = true;
          return;
        }
        dep_peer_idx.append(peer_index(peers, id.peer));
        check(dep_counters.append(id.counter));
        count++;
      });
    }
    dep_on_self.append(on_self);
    dep_len.append(count);
  }
  BlockMetaBytes out;
  write_uleb128(out.header, peers.size());
  for (PeerID p : peers) write_u64_le(out.header, p);
  out.header.insert(out.header.end(), lengths.begin(), lengths.end());
  append(out.header, dep_on_self.finish());
  append(out.header, dep_len.finish());
  append(out.header, dep_peer_idx.finish());
  append(out.header, dep_counters.finish());
  append(out.header, lamports.finish());
  append(out.change_meta, timestamps.finish());
  append(out.change_meta, msg_lens.finish());
  out.change_meta.insert(out.change_meta.end(), messages.begin(), messages.end());
  return out;
}

Result<BlockHeader> decode_block_meta(std::span<const uint8_t> bytes, const BlockRanges& r) {
  const size_t n = r.n_changes;
  // Every change but the last stores a length of at least one byte, which
  // bounds n by the section before anything is reserved.
  if (n == 0 || n - 1 > bytes.size()) return bad_header("(change count)");
  if (r.counter_start >= kCounterLimit || int64_t{r.counter_start} + r.counter_len >= kCounterLimit) {
    return bad_header("(counter range)");
  }
  if (uint64_t{r.lamport_start} + r.lamport_len > std::numeric_limits<Lamport>::max()) {
    return bad_header("(lamport range)");
  }
  CompactReader rd(bytes);
  auto p = rd.read_leb128_u64();
  if (!p.ok() || *p == 0 || *p > rd.remaining() / 8) return bad_header("(peer table)");
  BlockHeader h;
  h.n_changes = n;
  h.counter_start = static_cast<Counter>(r.counter_start);
  h.peers.reserve(*p);
  for (uint64_t i = 0; i < *p; i++) h.peers.push_back(*rd.read_u64_le());
  h.peer = h.peers[0];

  h.counters.reserve(n + 1);
  int64_t at = r.counter_start;
  for (size_t i = 0; i + 1 < n; i++) {
    h.counters.push_back(static_cast<Counter>(at));
    auto len = rd.read_leb128_u32();
    if (!len.ok()) return bad_header("(change lengths)");
    if (*len == 0 || at + *len >= int64_t{r.counter_start} + r.counter_len) {
      return bad_header("(change lengths)");
    }
    at += *len;
  }
  h.counters.push_back(static_cast<Counter>(at));
  const int64_t end = int64_t{r.counter_start} + r.counter_len;
  if (end <= at) return bad_header("(change lengths)");
  h.counters.push_back(static_cast<Counter>(end));

  auto flags = BoolRleDecoder::decode_n(rd.rest(), n);
  if (!flags.ok()) return to_kelp_error(flags.error());
  auto lens = AnyRleDecoder<uint64_t>::decode_n(flags->second, n);
  if (!lens.ok()) return to_kelp_error(lens.error());
  uint64_t total = 0;
  for (uint64_t l : lens->first) {
    // The counters column needs at least a bit per value.
    if (l > 8 * bytes.size() + 8 || (total += l) > 8 * bytes.size() + 8) return bad_header("(dependency count)");
  }
  auto idx = AnyRleDecoder<uint64_t>::decode_n(lens->second, total);
  if (!idx.ok()) return to_kelp_error(idx.error());
  auto dc = DeltaOfDeltaDecoder<int64_t>::create(idx->second);
  if (!dc.ok()) return to_kelp_error(dc.error());
  auto dep_counters = dc->decode_n(total);
  if (!dep_counters.ok()) return to_kelp_error(dep_counters.error());
  auto lc = DeltaOfDeltaDecoder<int64_t>::create(dep_counters->second);
  if (!lc.ok()) return to_kelp_error(lc.error());
  auto lams = lc->decode_n(n - 1);
  if (!lams.ok()) return to_kelp_error(lams.error());

  h.lamports.reserve(n);
  for (int64_t l : lams->first) {
    if (l < 0 || l > std::numeric_limits<Lamport>::max()) return bad_header("(lamport)");
    h.lamports.push_back(static_cast<Lamport>(l));
  }
  const int64_t last_len = end - h.counters[n - 1];
  const int64_t last_lamport = int64_t{r.lamport_start} + r.lamport_len - last_len;
  if (last_lamport < 0) return bad_header("(lamport)");
  h.lamports.push_back(static_cast<Lamport>(last_lamport));
  if (h.lamports[0] != r.lamport_start) return bad_header("(lamport)");

  h.deps.resize(n);
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    Frontiers& f = h.deps[i];
    if (flags->first[i]) {
      if (h.counters[i] == 0) return bad_header("(dependency)");
      f.push(ID{h.peer, h.counters[i] - 1});
    }
    for (uint64_t j = 0; j < lens->first[i]; j++, k++) {
      uint64_t pi = idx->first[k];
      int64_t c = dep_counters->first[k];
      // The own peer is only ever the predecessor flag.
      if (pi == 0 || pi >= h.peers.size() || c < 0 || c >= kCounterLimit) return bad_header("(dependency)");
      f.push(ID{h.peers[pi], static_cast<Counter>(c)});
    }
  }
  return h;
}

bool timestamp_fits_after(int64_t last, int64_t last_delta, int64_t next) {
  int64_t d, s;
  return !__builtin_sub_overflow(next, last, &d) && !__builtin_sub_overflow(d, last_delta, &s);
}

Result<std::vector<ChangeMetaRow>> decode_change_meta(std::span<const uint8_t> bytes, size_t n) {
  auto tc = DeltaOfDeltaDecoder<int64_t>::create(bytes);
  if (!tc.ok()) return to_kelp_error(tc.error());
  auto ts = tc->decode_n(n);
  if (!ts.ok()) return to_kelp_error(ts.error());
  auto lens = AnyRleDecoder<uint32_t>::decode_n(ts->second, n);
  if (!lens.ok()) return to_kelp_error(lens.error());
  int64_t delta = 0;
  for (size_t i = 1; i < ts->first.size(); i++) {
    if (!timestamp_fits_after(ts->first[i - 1], delta, ts->first[i])) return KelpError::DecodeDataCorruptionError();
    delta = ts->first[i] - ts->first[i - 1];
  }
  std::span<const uint8_t> msgs = lens->second;
  std::vector<ChangeMetaRow> rows(n);
  size_t pos = 0;
  for (size_t i = 0; i < n; i++) {
    rows[i].timestamp = ts->first[i];
    uint32_t l = lens->first[i];
    if (l == 0) continue;
    if (l > msgs.size() - pos) return bad_header("(commit message)");
    std::string_view text(reinterpret_cast<const char*>(msgs.data() + pos), l);
    pos += l;
    if (!is_valid_utf8(text)) return KelpError::DecodeDataCorruptionError();
    rows[i].commit_msg = std::string(text);
  }
  return rows;
}

}  // namespace kelp
