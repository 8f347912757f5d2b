// The column decoders: the first byte picks one, the rest is its input.
// Run-length strategies (any, delta, bool) must give back what they decoded
// when re-encoded, and the delta and bool common-form steps must read a
// column only as the general decoders do; delta-of-delta must re-encode
// whatever it decoded without wrapping; the record types, op and deletion
// tables, container rows, value payloads and compact values (KelpValue,
// ContainerID, version vectors, frontiers) just must not stop.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "kelp/columnar/delta_of_delta.h"
#include "kelp/columnar/records.h"
#include "kelp/columnar/rle.h"
#include "kelp/common/compact.h"
#include "kelp/common/container_id.h"
#include "kelp/common/value.h"
#include "kelp/internal/encoding/value.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/version_vector.h"

namespace {

using kelp::ByteView;

// A few bytes may legally decode to millions of values (up to the
// decoders' cap); the round trip of that many only slows the fuzzer down.
constexpr size_t kMaxRoundTrip = size_t{1} << 20;
using kelp::fuzz::check;

template <typename T>
void any_rle(ByteView in) {
  auto d = kelp::AnyRleDecoder<T>::decode(in);
  if (!d.ok() || d->size() > kMaxRoundTrip) return;
  kelp::AnyRleEncoder<T> e;
  for (const T& v : *d) e.append(v);
  kelp::ColumnWriter w = e.finish();
  auto back = kelp::AnyRleDecoder<T>::decode(w);
  check(back.ok() && *back == *d, "any-rle values re-encode to themselves");
}

// A column the common-form steps read whole, the general decoder reads
// alike.
template <typename T, typename Steps, typename General>
void steps_agree(ByteView in, const General& general) {
  Steps steps(in);
  std::vector<T> out;
  for (T v{}; out.size() <= kMaxRoundTrip && steps.next(v);) out.push_back(v);
  if (out.size() > kMaxRoundTrip || !steps.done()) return;
  check(general.ok() && *general == out, "the common-form steps read a column as the general decoder");
}

template <typename T>
void delta_rle(ByteView in) {
  auto d = kelp::DeltaRleDecoder<T>::decode(in);
  steps_agree<T, kelp::DeltaRleSteps<T>>(in, d);
  if (!d.ok() || d->size() > kMaxRoundTrip) return;
  kelp::DeltaRleEncoder<T> e;
  for (T v : *d) e.append(v);
  kelp::ColumnWriter w = e.finish();
  auto back = kelp::DeltaRleDecoder<T>::decode(w);
  check(back.ok() && *back == *d, "delta-rle values re-encode to themselves");
}

void bool_rle(ByteView in) {
  auto d = kelp::BoolRleDecoder::decode(in);
  steps_agree<bool, kelp::BoolRleSteps>(in, d);
  if (!d.ok() || d->size() > kMaxRoundTrip) return;
  kelp::BoolRleEncoder e;
  for (bool v : *d) e.append(v);
  kelp::ColumnWriter w = e.finish();
  auto back = kelp::BoolRleDecoder::decode(w);
  check(back.ok() && *back == *d, "bool-rle values re-encode to themselves");
}

template <typename T>
void delta_of_delta(ByteView in) {
  if (in.empty()) return;
  const uint64_t n = in[0] % 64;
  auto d = kelp::DeltaOfDeltaDecoder<T>::create(in.subspan(1));
  if (!d.ok()) return;
  auto values = d->decode_n(n);
  if (!values.ok()) return;
  kelp::DeltaOfDeltaEncoder e;
  for (T v : values->first) {
    if (!e.append(static_cast<int64_t>(v)).ok()) return;  // the decoder's arithmetic wrapped
  }
  kelp::ColumnWriter w = e.finish();
  auto again = kelp::DeltaOfDeltaDecoder<T>::create(w);
  check(again.ok(), "a delta-of-delta stream re-encodes");
  auto back = again->decode_n(n);
  check(back.ok() && back->first == values->first, "delta-of-delta values re-encode to themselves");
}

template <typename Table>
void table(ByteView in) {
  kelp::ColumnReader r(in);
  (void)Table::decode(r);
}

// Steps a lazily decoded table to its end or its first error.
template <typename Iter>
void drain(Iter& it) {
  for (;;) {
    auto row = it.next();
    if (!row.ok() || !*row) return;
  }
}

void records(ByteView in) {
  (void)kelp::ListIdsRecord::decode(in);
  (void)kelp::TreeSnapshotRecord::decode(in);
  (void)kelp::PositionRecord::decode(in);
  (void)kelp::MovableListSnapshotRecord::decode(in);
  kelp::ColumnReader r(in);
  (void)kelp::decode_container_rows(r);
}

void values(ByteView in) {
  if (in.size() < 2) return;
  const std::vector<kelp::InternalString> keys = {"title", "status"};
  kelp::ValueReader r(in.subspan(2));
  // Payloads of one kind back to back, as a block's value stream holds
  // them; a kind without payload (Null, True, ...) reads nothing.
  while (r.remaining() > 0) {
    size_t at = r.pos;
    auto v = kelp::decode_value(static_cast<kelp::EncodedValueKind>(in[0] % 18), in[1], r, keys, kelp::ID{1, 0});
    if (!v.ok() || r.pos == at) break;
  }
}

void compact(ByteView in) {
  (void)kelp::KelpValue::deserialize_compact(in);
  kelp::CompactReader r(in);
  (void)kelp::ContainerID::deserialize(r);
  (void)kelp::VersionVector::decode(in);
  (void)kelp::Frontiers::decode(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 16) {
    case 0: any_rle<uint8_t>(in); break;
    case 1: any_rle<uint32_t>(in); break;
    case 2: any_rle<uint64_t>(in); break;
    case 3: delta_rle<uint64_t>(in); break;
    case 4: delta_rle<int32_t>(in); break;
    case 5: delta_rle<int64_t>(in); break;
    case 6: bool_rle(in); break;
    case 7: delta_of_delta<int64_t>(in); break;
    case 8: delta_of_delta<uint32_t>(in); break;
    case 9: table<kelp::EncodedOpTable>(in); break;
    case 10: table<kelp::DeleteStartTable>(in); break;
    case 11: records(in); break;
    case 12: values(in); break;
    default: compact(in); break;
  }
  return 0;
}
