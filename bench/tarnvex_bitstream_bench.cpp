// Write and read throughput of the bit stream for the field mixes packets
// carry, beside a memcpy of the same bytes as the physical limit.
//
//   build/bench/tarnvex_bitstream_bench [--benchmark_filter=Mix]
//
// items_per_second is fields per second, sec_per_field its inverse (printed
// with an SI prefix: 7.5n is 7.5 ns), bytes_per_second the stream bytes moved.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tarnvex/tarnvex.h"

namespace {

enum Mix { kFlags, kInt7, kInt16, kFloat23, kFloat10, kString16, kMixed, kMixCount };
const char* const kMixNames[kMixCount] = {"flag1", "int7", "int16", "float23", "float10", "string16", "mixed"};
constexpr int kFields = 1000;
const char kText[] = "player_name_0042";  // 16 characters

void writeField(TVex_BitStream& s, int mix, int i) {
  switch (mix == kMixed ? i % 6 : mix) {
    case kFlags: s.addBool(i & 1); break;
    case kInt7: s.addInt(static_cast<std::uint32_t>(i) & 0x7F, 7); break;
    case kInt16: s.addInt(static_cast<std::uint32_t>(i * 2654435761u) & 0xFFFF, 16); break;
    case kFloat23: s.addFloat(static_cast<float>(i) * 0.37f, 23); break;
    case kFloat10: s.addFloat(static_cast<float>(i) * 0.37f, 10); break;
    default: s.addString(kText); break;
  }
}

void readField(TVex_BitStream& s, int mix, int i) {
  switch (mix == kMixed ? i % 6 : mix) {
    case kFlags: benchmark::DoNotOptimize(s.getBool()); break;
    case kInt7: benchmark::DoNotOptimize(s.getInt(7)); break;
    case kInt16: benchmark::DoNotOptimize(s.getInt(16)); break;
    case kFloat23: benchmark::DoNotOptimize(s.getFloat(23)); break;
    case kFloat10: benchmark::DoNotOptimize(s.getFloat(10)); break;
    default: {
      char buf[32];
      s.getString(buf, sizeof(buf));
      benchmark::DoNotOptimize(buf[0]);
    }
  }
}

void fill(TVex_BitStream& s, int mix) {
  for (int i = 0; i < kFields; ++i) writeField(s, mix, i);
}

std::uint32_t streamBytes(int mix) {
  TVex_BitStream s(64);
  fill(s, mix);
  return (s.getBitCount() + 7) / 8;
}

void setRates(benchmark::State& state, std::uint32_t bytes, bool perField = true) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetLabel(kMixNames[state.range(0)]);
  if (!perField) return;
  state.SetItemsProcessed(state.iterations() * kFields);
  state.counters["sec_per_field"] =
      benchmark::Counter(kFields, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_WriteMix(benchmark::State& state) {
  int mix = static_cast<int>(state.range(0));
  TVex_BitStream s(static_cast<std::uint16_t>(streamBytes(mix) + 16));  // no growth inside the loop
  for (auto _ : state) {
    s.setWriteState(BitStreamState{0, 0});
    fill(s, mix);
    benchmark::DoNotOptimize(s.getBitCount());
  }
  setRates(state, streamBytes(mix));
}

void BM_ReadMix(benchmark::State& state) {
  int mix = static_cast<int>(state.range(0));
  TVex_BitStream s(64);
  fill(s, mix);
  for (auto _ : state) {
    s.setReadState(BitStreamState{0, 0});
    for (int i = 0; i < kFields; ++i) readField(s, mix, i);
  }
  setRates(state, streamBytes(mix));
}

// The same byte count moved by memcpy: what a byte-aligned format would cost.
void BM_MemcpyOfMix(benchmark::State& state) {
  std::uint32_t bytes = streamBytes(static_cast<int>(state.range(0)));
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  setRates(state, bytes, false);
}

BENCHMARK(BM_WriteMix)->DenseRange(0, kMixCount - 1);
BENCHMARK(BM_ReadMix)->DenseRange(0, kMixCount - 1);
BENCHMARK(BM_MemcpyOfMix)->DenseRange(0, kMixCount - 1);

// Single widths at random starting bit offsets.
std::vector<std::uint32_t> randomValues() {
  std::mt19937 rng(1);
  std::vector<std::uint32_t> v(kFields);
  for (auto& x : v) x = rng();
  return v;
}

void BM_AddInt(benchmark::State& state) {
  std::uint8_t n = static_cast<std::uint8_t>(state.range(0));
  std::vector<std::uint32_t> values = randomValues();
  TVex_BitStream s(static_cast<std::uint16_t>(kFields * 4 + 16));
  std::uint32_t offset = 0;
  for (auto _ : state) {
    s.setWriteState(BitStreamState{static_cast<std::uint16_t>(offset++ & 7), 0});
    for (std::uint32_t v : values) s.addInt(v, n);
    benchmark::DoNotOptimize(s.getBitCount());
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_GetInt(benchmark::State& state) {
  std::uint8_t n = static_cast<std::uint8_t>(state.range(0));
  TVex_BitStream s(64);
  s.addInt(0, 3);
  for (std::uint32_t v : randomValues()) s.addInt(v, n);
  for (auto _ : state) {
    s.setReadState(BitStreamState{3, 0});
    for (int i = 0; i < kFields; ++i) benchmark::DoNotOptimize(s.getInt(n));
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_AddFloat(benchmark::State& state) {
  std::uint8_t m = static_cast<std::uint8_t>(state.range(0));
  TVex_BitStream s(static_cast<std::uint16_t>(kFields * 4 + 16));
  std::uint32_t offset = 0;
  for (auto _ : state) {
    s.setWriteState(BitStreamState{static_cast<std::uint16_t>(offset++ & 7), 0});
    for (int i = 0; i < kFields; ++i) s.addFloat(static_cast<float>(i) * 1.7f, m);
    benchmark::DoNotOptimize(s.getBitCount());
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_GetFloat(benchmark::State& state) {
  std::uint8_t m = static_cast<std::uint8_t>(state.range(0));
  TVex_BitStream s(64);
  s.addInt(0, 5);
  for (int i = 0; i < kFields; ++i) s.addFloat(static_cast<float>(i) * 1.7f, m);
  for (auto _ : state) {
    s.setReadState(BitStreamState{5, 0});
    for (int i = 0; i < kFields; ++i) benchmark::DoNotOptimize(s.getFloat(m));
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_AddString32(benchmark::State& state) {
  const char* text = "a string of exactly 32 character";
  TVex_BitStream s(static_cast<std::uint16_t>(kFields * 34 + 16));
  std::uint32_t offset = 0;
  for (auto _ : state) {
    s.setWriteState(BitStreamState{static_cast<std::uint16_t>(offset++ & 7), 0});
    for (int i = 0; i < kFields; ++i) s.addString(text);
    benchmark::DoNotOptimize(s.getBitCount());
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

BENCHMARK(BM_AddInt)->Arg(1)->Arg(4)->Arg(16)->Arg(32);
BENCHMARK(BM_GetInt)->Arg(1)->Arg(4)->Arg(16)->Arg(32);
BENCHMARK(BM_AddFloat)->Arg(0)->Arg(10)->Arg(23);
BENCHMARK(BM_GetFloat)->Arg(0)->Arg(10)->Arg(23);
BENCHMARK(BM_AddString32);

// A whole datagram's life: build about 1 KB of mixed fields in a 64-byte
// stream (as most streams start), serialise, deserialise, parse.
int g_allocations = 0;
void* countingAlloc(std::uint32_t n) {
  ++g_allocations;
  return std::malloc(n);
}
void countingFree(void* p) { std::free(p); }

void BM_PacketBuildAndParse(benchmark::State& state) {
  constexpr int kPacketFields = 225;  // about 1,000 bytes of the mixed kind
  TarnVex::overrideMemoryHandlers(countingAlloc, countingFree);
  g_allocations = 0;
  char wire[4100];
  std::uint16_t len = 0;
  for (auto _ : state) {
    TVex_BitStream s(64);
    for (int i = 0; i < kPacketFields; ++i) writeField(s, kMixed, i);
    s.Serialize(wire, &len, sizeof(wire));
    TVex_BitStream r(len);
    r.Deserialize(wire, len);
    r.setReadState(BitStreamState{0, 0});
    for (int i = 0; i < kPacketFields; ++i) readField(r, kMixed, i);
    benchmark::DoNotOptimize(r.hasReadFailed());
  }
  TarnVex::overrideMemoryHandlers(nullptr, nullptr);
  state.counters["packets_per_second"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs_per_packet"] = benchmark::Counter(static_cast<double>(g_allocations) / state.iterations());
  state.counters["bytes"] = len;
  state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_PacketBuildAndParse);

}  // namespace
