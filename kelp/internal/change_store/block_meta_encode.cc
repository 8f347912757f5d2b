#include "kelp/internal/change_store/block_meta_encode.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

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

uint32_t peer_index(std::vector<PeerID>& peers, PeerID p) {
  for (size_t i = 0; i < peers.size(); i++) {
    if (peers[i] == p) return static_cast<uint32_t>(i);
  }
  peers.push_back(p);
  return static_cast<uint32_t>(peers.size() - 1);
}

}  // namespace

BlockMetaBytes encode_block_meta(std::span<const BlockChangeMeta> changes, std::vector<PeerID>& peers) {
  BlockMetaBytes out;
  encode_block_meta_into(changes, peers, out);
  return out;
}

namespace {

// The lone change's sections when it depends on nothing or on its own peer
// alone: each column holds one value or none. False, with nothing written,
// for any other change.
bool encode_lone_change_meta(const BlockChangeMeta& c, const std::vector<PeerID>& peers, BlockMetaBytes& out) {
  bool on_self = false;
  if (c.deps && !c.deps->empty()) {
    std::optional<ID> only = c.deps->as_single();
    if (!only || only->peer != peers[0]) return false;
    on_self = true;
  }
  out.header.clear();
  out.change_meta.clear();
  out.header.reserve(16 + 8 * peers.size());
  write_uleb128(out.header, peers.size());
  for (PeerID p : peers) write_u64_le(out.header, p);
  // Flags: a run of one (after an empty run of false when it is set); dependency
  // counts: one lone zero; no peers or counters of other dependencies; no
  // Lamport times (the last change's is the block's).
  if (on_self) out.header.push_back(0);
  const uint8_t rest[] = {1, 1, 0, 0, 0, 0, 0};
  out.header.insert(out.header.end(), std::begin(rest), std::end(rest));
  // Timestamps: the head alone, no bits; message lengths: one lone value.
  const size_t msg = c.commit_msg ? c.commit_msg->size() : 0;
  out.change_meta.reserve(24 + msg);
  out.change_meta.push_back(1);
  write_zigzag(out.change_meta, c.timestamp);
  out.change_meta.push_back(0);
  out.change_meta.push_back(1);
  write_uleb128(out.change_meta, static_cast<uint32_t>(msg));
  if (c.commit_msg) out.change_meta.insert(out.change_meta.end(), c.commit_msg->begin(), c.commit_msg->end());
  return true;
}

}  // namespace

void encode_block_meta_into(std::span<const BlockChangeMeta> changes, std::vector<PeerID>& peers, BlockMetaBytes& out) {
  if (changes.size() == 1 && !peers.empty() && encode_lone_change_meta(changes[0], peers, out)) return;
  encode_block_meta_general_into(changes, peers, out);
}

void encode_block_meta_general_into(std::span<const BlockChangeMeta> changes, std::vector<PeerID>& peers,
                                    BlockMetaBytes& out) {
  if (changes.empty() || peers.empty()) fatal("Empty block");
  const PeerID self = peers[0];
  const size_t n = changes.size();
  DeltaOfDeltaEncoder timestamps, lamports, dep_counters;
  AnyRleEncoder<uint32_t> msg_lens;
  AnyRleEncoder<uint64_t> dep_len, dep_peer_idx;
  BoolRleEncoder dep_on_self;
  auto check = [](Result<void, ColumnarError> r) {
    if (!r.ok()) fatal("delta-of-delta column encoding failed");
  };
  size_t message_bytes = 0;
  for (size_t i = 0; i < n; i++) {
    const BlockChangeMeta& c = changes[i];
    if (i + 1 < n) check(lamports.append(c.lamport));
    check(timestamps.append(c.timestamp));
    if (c.commit_msg) {
      msg_lens.append(static_cast<uint32_t>(c.commit_msg->size()));
      message_bytes += c.commit_msg->size();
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
  // The sections are written in place: the peer table is complete only
  // once every dependency is read, and the columns follow it.
  out.header.clear();
  out.change_meta.clear();
  out.header.reserve(10 + 8 * peers.size() + 5 * n + 32);
  out.change_meta.reserve(24 + message_bytes);
  write_uleb128(out.header, peers.size());
  for (PeerID p : peers) write_u64_le(out.header, p);
  for (size_t i = 0; i + 1 < n; i++) write_uleb128(out.header, static_cast<uint32_t>(changes[i].atom_len));
  dep_on_self.finish_into(out.header);
  dep_len.finish_into(out.header);
  dep_peer_idx.finish_into(out.header);
  dep_counters.finish_into(out.header);
  lamports.finish_into(out.header);
  timestamps.finish_into(out.change_meta);
  msg_lens.finish_into(out.change_meta);
  for (const BlockChangeMeta& c : changes) {
    if (c.commit_msg) out.change_meta.insert(out.change_meta.end(), c.commit_msg->begin(), c.commit_msg->end());
  }
}

namespace {

// The columns of the metadata sections as decoded, kept between the calls of
// one thread so that a block of a few changes allocates nothing for them.
struct MetaColumns {
  std::vector<bool> flags;
  std::vector<uint64_t> dep_lens, dep_peers;
  std::vector<int64_t> dep_counters, lamports, timestamps;
  std::vector<uint32_t> msg_lens;

  // Storage a large block made the columns grow to is not kept.
  void trim() {
    auto trim_one = [](auto& v) {
      if (v.capacity() > kKeptColumnValues) std::decay_t<decltype(v)>().swap(v);
    };
    trim_one(flags), trim_one(dep_lens), trim_one(dep_peers), trim_one(dep_counters), trim_one(lamports),
        trim_one(timestamps), trim_one(msg_lens);
  }
  static constexpr size_t kKeptColumnValues = 4096;
};

MetaColumns& meta_columns() {
  thread_local MetaColumns columns;
  return columns;
}

Result<void> decode_header_with(std::span<const uint8_t> bytes, const BlockRanges& r, BlockHeader& h,
                                MetaColumns& cols) {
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
  h.n_changes = n;
  h.counter_start = static_cast<Counter>(r.counter_start);
  h.peers.clear();
  h.peers.reserve(*p);
  for (uint64_t i = 0; i < *p; i++) h.peers.push_back(*rd.read_u64_le());
  h.peer = h.peers[0];

  h.counters.clear();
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

  KELP_ASSIGN_OR_RETURN_MAP(ByteView flags_rest, BoolRleDecoder::decode_n_into(rd.rest(), n, cols.flags),
                            to_kelp_error);
  KELP_ASSIGN_OR_RETURN_MAP(ByteView lens_rest, AnyRleDecoder<uint64_t>::decode_n_into(flags_rest, n, cols.dep_lens),
                            to_kelp_error);
  uint64_t total = 0;
  for (uint64_t l : cols.dep_lens) {
    // The counters column needs at least a bit per value.
    if (l > 8 * bytes.size() + 8 || (total += l) > 8 * bytes.size() + 8) return bad_header("(dependency count)");
  }
  KELP_ASSIGN_OR_RETURN_MAP(ByteView idx_rest, AnyRleDecoder<uint64_t>::decode_n_into(lens_rest, total, cols.dep_peers),
                            to_kelp_error);
  KELP_ASSIGN_OR_RETURN_MAP(auto dc, DeltaOfDeltaDecoder<int64_t>::create(idx_rest), to_kelp_error);
  KELP_ASSIGN_OR_RETURN_MAP(ByteView dc_rest, dc.decode_n_into(total, cols.dep_counters), to_kelp_error);
  KELP_ASSIGN_OR_RETURN_MAP(auto lc, DeltaOfDeltaDecoder<int64_t>::create(dc_rest), to_kelp_error);
  KELP_TRY_MAP(lc.decode_n_into(n - 1, cols.lamports), to_kelp_error);

  h.lamports.clear();
  h.lamports.reserve(n);
  for (int64_t l : cols.lamports) {
    if (l < 0 || l > std::numeric_limits<Lamport>::max()) return bad_header("(lamport)");
    h.lamports.push_back(static_cast<Lamport>(l));
  }
  const int64_t last_len = end - h.counters[n - 1];
  const int64_t last_lamport = int64_t{r.lamport_start} + r.lamport_len - last_len;
  if (last_lamport < 0) return bad_header("(lamport)");
  h.lamports.push_back(static_cast<Lamport>(last_lamport));
  if (h.lamports[0] != r.lamport_start) return bad_header("(lamport)");

  h.deps.clear();
  h.deps.resize(n);
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    Frontiers& f = h.deps[i];
    if (cols.flags[i]) {
      if (h.counters[i] == 0) return bad_header("(dependency)");
      f.push(ID{h.peer, h.counters[i] - 1});
    }
    for (uint64_t j = 0; j < cols.dep_lens[i]; j++, k++) {
      uint64_t pi = cols.dep_peers[k];
      int64_t c = cols.dep_counters[k];
      // The own peer is only ever the predecessor flag.
      if (pi == 0 || pi >= h.peers.size() || c < 0 || c >= kCounterLimit) return bad_header("(dependency)");
      f.push(ID{h.peers[pi], static_cast<Counter>(c)});
    }
  }
  return {};
}

Result<void> decode_change_meta_with(std::span<const uint8_t> bytes, size_t n, std::vector<ChangeMetaRow>& rows,
                                     MetaColumns& cols) {
  rows.clear();
  KELP_ASSIGN_OR_RETURN_MAP(auto tc, DeltaOfDeltaDecoder<int64_t>::create(bytes), to_kelp_error);
  KELP_ASSIGN_OR_RETURN_MAP(ByteView ts_rest, tc.decode_n_into(n, cols.timestamps), to_kelp_error);
  KELP_ASSIGN_OR_RETURN_MAP(ByteView msgs, AnyRleDecoder<uint32_t>::decode_n_into(ts_rest, n, cols.msg_lens),
                            to_kelp_error);
  const std::vector<int64_t>& ts = cols.timestamps;
  int64_t delta = 0;
  for (size_t i = 1; i < ts.size(); i++) {
    if (!timestamp_fits_after(ts[i - 1], delta, ts[i])) return KelpError::DecodeDataCorruptionError();
    delta = ts[i] - ts[i - 1];
  }
  rows.resize(n);
  size_t pos = 0;
  for (size_t i = 0; i < n; i++) {
    rows[i].timestamp = ts[i];
    uint32_t l = cols.msg_lens[i];
    if (l == 0) continue;
    if (l > msgs.size() - pos) return bad_header("(commit message)");
    std::string_view text(reinterpret_cast<const char*>(msgs.data() + pos), l);
    pos += l;
    if (!is_valid_utf8(text)) return KelpError::DecodeDataCorruptionError();
    rows[i].commit_msg = std::string(text);
  }
  return {};
}

// The first run of a BoolRle column, as BoolRleDecoder steps to it.
bool read_first_flag(ColumnReader& c, bool& flag) {
  bool value = true;  // flipped before each run: the first run is false
  for (;;) {
    auto len = read_varint_u64(c);
    if (!len.ok() || *len > kMaxRleCount) return false;
    value = !value;
    if (*len > 0) break;  // a zero run only switches the value
  }
  flag = value;
  return true;
}

// The first value of an AnyRle column of T, as AnyRleDecoder::fill takes it
// (one literal of a literal group).
template <typename T>
bool read_first_rle_value(ColumnReader& c, T& v) {
  auto header = read_varint_u64(c);
  if (!header.ok() || *header == 0) return false;
  const uint64_t u = *header;
  const uint64_t count = (u & 1) ? (u >> 1) + 1 : u >> 1;
  if (count > kMaxRleCount) return false;
  auto value = RleElement<T>::read(c);
  if (!value.ok()) return false;
  v = *value;
  return true;
}

// The head of a DeltaOfDelta column (tag, first value, bit count), as
// DeltaOfDeltaDecoder::create reads it; `head` is set when the column has
// one. Taking no value leaves the reader after the bit count.
bool read_delta_of_delta_head(ColumnReader& c, std::optional<int64_t>& head) {
  if (c.at_end()) return false;
  const uint8_t tag = c.data[c.pos++];
  if (tag == 1) {
    auto h = read_zigzag_i64(c);
    if (!h.ok()) return false;
    head = *h;
  } else if (tag != 0) {
    return false;
  }
  if (c.at_end()) return false;
  return c.data[c.pos++] <= 8;
}

// A header of one change that depends on no other peer (a change file's
// block), read in one pass: what decode_header_with gives for it. False for
// any other header and for one that reader refuses, which then decides.
bool read_lone_change_header(std::span<const uint8_t> bytes, const BlockRanges& r, BlockHeader& h) {
  if (r.n_changes != 1) return false;
  if (r.counter_start >= kCounterLimit || int64_t{r.counter_start} + r.counter_len >= kCounterLimit) return false;
  if (uint64_t{r.lamport_start} + r.lamport_len > std::numeric_limits<Lamport>::max()) return false;
  CompactReader rd(bytes);
  auto p = rd.read_leb128_u64();
  if (!p.ok() || *p == 0 || *p > rd.remaining() / 8) return false;
  const int64_t start = r.counter_start;
  const int64_t end = start + r.counter_len;
  if (end <= start) return false;
  // The last change's Lamport time follows from the block's numbers.
  const int64_t lamport = int64_t{r.lamport_start} + r.lamport_len - (end - start);
  if (lamport != r.lamport_start) return false;
  h.peers.clear();
  h.peers.reserve(*p);
  for (uint64_t i = 0; i < *p; i++) h.peers.push_back(*rd.read_u64_le());
  ColumnReader c(rd.rest());
  bool on_self = false;
  uint64_t dep_count = 0;
  std::optional<int64_t> head;
  if (!read_first_flag(c, on_self) || !read_first_rle_value(c, dep_count) || dep_count != 0) return false;
  // The dependency counters and the Lamport times: no values, only heads.
  if (!read_delta_of_delta_head(c, head) || !read_delta_of_delta_head(c, head)) return false;
  if (on_self && start == 0) return false;
  h.peer = h.peers[0];
  h.n_changes = 1;
  h.counter_start = static_cast<Counter>(start);
  h.counters.assign({static_cast<Counter>(start), static_cast<Counter>(end)});
  h.lamports.assign(1, static_cast<Lamport>(lamport));
  h.deps.clear();
  h.deps.resize(1);
  if (on_self) h.deps[0].push(ID{h.peer, static_cast<Counter>(start - 1)});
  return true;
}

// The metadata of one change whose timestamp column holds its first value,
// read in one pass: what decode_change_meta_with gives for it. False for any
// other, and for one that reader refuses, which then decides.
bool read_lone_change_meta(std::span<const uint8_t> bytes, std::vector<ChangeMetaRow>& rows) {
  ColumnReader c(bytes);
  std::optional<int64_t> timestamp;
  uint32_t msg_len = 0;
  if (!read_delta_of_delta_head(c, timestamp) || !timestamp || !read_first_rle_value(c, msg_len)) return false;
  std::optional<std::string> msg;
  if (msg_len > 0) {
    if (msg_len > c.remaining()) return false;
    std::string_view text(reinterpret_cast<const char*>(c.data + c.pos), msg_len);
    if (!is_valid_utf8(text)) return false;
    msg = std::string(text);
  }
  rows.clear();
  rows.resize(1);
  rows[0].timestamp = *timestamp;
  rows[0].commit_msg = std::move(msg);
  return true;
}

}  // namespace

Result<BlockHeader> decode_block_meta(std::span<const uint8_t> bytes, const BlockRanges& r) {
  BlockHeader h;
  KELP_TRY(decode_block_meta_into(bytes, r, h));
  return h;
}

Result<void> decode_block_meta_into(std::span<const uint8_t> bytes, const BlockRanges& r, BlockHeader& h) {
  if (read_lone_change_header(bytes, r, h)) return {};
  return decode_block_meta_general_into(bytes, r, h);
}

Result<void> decode_block_meta_general_into(std::span<const uint8_t> bytes, const BlockRanges& r, BlockHeader& h) {
  MetaColumns& cols = meta_columns();
  Result<void> done = decode_header_with(bytes, r, h, cols);
  cols.trim();
  return done;
}

bool timestamp_fits_after(int64_t last, int64_t last_delta, int64_t next) {
  int64_t d, s;
  return !__builtin_sub_overflow(next, last, &d) && !__builtin_sub_overflow(d, last_delta, &s);
}

Result<std::vector<ChangeMetaRow>> decode_change_meta(std::span<const uint8_t> bytes, size_t n) {
  std::vector<ChangeMetaRow> rows;
  KELP_TRY(decode_change_meta_into(bytes, n, rows));
  return rows;
}

Result<void> decode_change_meta_into(std::span<const uint8_t> bytes, size_t n, std::vector<ChangeMetaRow>& rows) {
  if (n == 1 && read_lone_change_meta(bytes, rows)) return {};
  return decode_change_meta_general_into(bytes, n, rows);
}

Result<void> decode_change_meta_general_into(std::span<const uint8_t> bytes, size_t n,
                                             std::vector<ChangeMetaRow>& rows) {
  MetaColumns& cols = meta_columns();
  Result<void> done = decode_change_meta_with(bytes, n, rows, cols);
  cols.trim();
  return done;
}

}  // namespace kelp
