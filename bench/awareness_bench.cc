// The awareness stores' round trip: one store holds N peers' states (a user
// name, a colour and a cursor each), encodes them all and a fresh store
// applies the message (the receiving store's teardown is left out).
//
//   BM_AwarenessEncodeApply/N       the peer store
//   BM_KeyedAwarenessEncodeApply/N  the keyed store, one key per peer
//
// Target (release build): N = 1000 at most 2 ms for either.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelp/awareness/awareness.h"
#include "kelp/awareness/keyed_awareness.h"

namespace kelp {
namespace {

KelpValue presence(int64_t i) {
  KelpValueMap cursor;
  cursor.emplace("anchor", KelpValue::from_i64(i * 7));
  cursor.emplace("head", KelpValue::from_i64(i * 7 + 3));
  KelpValueMap m;
  m.emplace("name", KelpValue::from_string("user " + std::to_string(i)));
  m.emplace("color", KelpValue::from_text("#3366ff"));
  m.emplace("cursor", KelpValue::from_map(std::move(cursor)));
  return KelpValue::from_map(std::move(m));
}

void BM_AwarenessEncodeApply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Awareness source(0, 30'000);
  for (int i = 1; i <= n; ++i) {
    Awareness peer(static_cast<PeerID>(i), 30'000);
    peer.set_local(presence(i));
    if (!source.apply_remote(peer.encode_all(), static_cast<PeerID>(i)).ok()) state.SkipWithError("apply");
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> message = source.encode_all();
    auto sink = std::make_unique<Awareness>(n + 1, 30'000);
    auto applied = sink->apply_remote(message, std::nullopt);
    benchmark::DoNotOptimize(applied);
    bytes = message.size();
    state.PauseTiming();  // the receiving store's teardown is not the exchange
    sink.reset();
    state.ResumeTiming();
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AwarenessEncodeApply)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_KeyedAwarenessEncodeApply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  KeyedAwareness source(30'000);
  for (int i = 0; i < n; ++i) source.set("user/" + std::to_string(i), presence(i));
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> message = source.encode_all();
    auto sink = std::make_unique<KeyedAwareness>(30'000);
    auto applied = sink->apply_remote(message);
    benchmark::DoNotOptimize(applied);
    bytes = message.size();
    state.PauseTiming();
    sink.reset();
    state.ResumeTiming();
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_KeyedAwarenessEncodeApply)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
