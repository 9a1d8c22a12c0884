// Write and read throughput of the bit stream for the field mixes packets
// carry, beside a memcpy of the same bytes as the physical limit and beside a
// plain packer that keeps 64 bits in a register and stores whole words.
//
//   build/bench/tarnvex_bitstream_bench [--benchmark_filter=Mix]
//
// items_per_second is fields per second, sec_per_field its inverse (printed
// with an SI prefix: 7.5n is 7.5 ns), bytes_per_second the stream bytes moved.
// BM_*AgainstPlain time the stream and the plain packer on the same fields
// in every iteration, one after the other, and print stream_ns, plain_ns and
// their ratio (stream / plain).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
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

constexpr int kPacketFields = 225;  // about 1,000 bytes of the mixed kind

// Builds the datagram in s, sends it through its serialised form into r and
// parses it there.
void packetRound(TVex_BitStream& s, TVex_BitStream& r, char (&wire)[4100], std::uint16_t* len) {
  for (int i = 0; i < kPacketFields; ++i) writeField(s, kMixed, i);
  s.Serialize(wire, len, sizeof(wire));
  r.Deserialize(wire, *len);
  r.setReadState(BitStreamState{0, 0});
  for (int i = 0; i < kPacketFields; ++i) readField(r, kMixed, i);
  benchmark::DoNotOptimize(r.hasReadFailed());
}

void setPacketCounters(benchmark::State& state, std::uint16_t len) {
  state.counters["packets_per_second"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs_per_packet"] = benchmark::Counter(static_cast<double>(g_allocations) / state.iterations());
  state.counters["bytes"] = len;
  state.SetBytesProcessed(state.iterations() * len);
}

void BM_PacketBuildAndParse(benchmark::State& state) {
  TarnVex::overrideMemoryHandlers(countingAlloc, countingFree);
  g_allocations = 0;
  char wire[4100];
  std::uint16_t len = 0;
  for (auto _ : state) {
    TVex_BitStream s(64);
    TVex_BitStream r(0);
    packetRound(s, r, wire, &len);
  }
  TarnVex::overrideMemoryHandlers(nullptr, nullptr);
  setPacketCounters(state, len);
}
BENCHMARK(BM_PacketBuildAndParse);

// The same datagram with both streams kept from one packet to the next, as a
// pool hands them out: once warm, building and parsing allocate nothing.
void BM_PacketBuildAndParseWarm(benchmark::State& state) {
  char wire[4100];
  std::uint16_t len = 0;
  TVex_BitStream s(64);
  TVex_BitStream r(0);
  packetRound(s, r, wire, &len);  // grows both buffers to their working size
  TarnVex::overrideMemoryHandlers(countingAlloc, countingFree);
  g_allocations = 0;
  for (auto _ : state) {
    s.setWriteState(BitStreamState{0, 0});
    packetRound(s, r, wire, &len);
  }
  TarnVex::overrideMemoryHandlers(nullptr, nullptr);
  setPacketCounters(state, len);
}
BENCHMARK(BM_PacketBuildAndParseWarm);

// ---------------------------------------------------------------- plain packer

// The reference: no bounds, no growth, no calls; the partial word lives in a
// register and only whole words reach memory.
class PlainPacker {
 public:
  explicit PlainPacker(std::uint64_t* out) : m_out(out) {}
  void put(std::uint64_t v, unsigned n) {  // n from 1 to 32
    v &= (std::uint64_t(1) << n) - 1u;
    m_acc |= v << m_used;
    m_used += n;
    if (m_used >= 64) {
      *m_out++ = m_acc;
      m_used -= 64;
      m_acc = m_used ? v >> (n - m_used) : 0;
    }
  }
  void flush() { *m_out++ = m_acc; }

 private:
  std::uint64_t* m_out;
  std::uint64_t m_acc = 0;
  unsigned m_used = 0;
};

class PlainUnpacker {
 public:
  explicit PlainUnpacker(const std::uint64_t* in) : m_in(in + 1), m_acc(in[0]) {}
  std::uint32_t get(unsigned n) {  // n from 1 to 32
    std::uint64_t mask = (std::uint64_t(1) << n) - 1u;
    if (n <= m_avail) {
      std::uint64_t x = m_acc & mask;
      m_acc >>= n;
      m_avail -= n;
      return static_cast<std::uint32_t>(x);
    }
    std::uint64_t next = *m_in++;
    std::uint64_t x = (m_acc | (next << m_avail)) & mask;
    m_acc = next >> (n - m_avail);
    m_avail = 64 - (n - m_avail);
    return static_cast<std::uint32_t>(x);
  }

 private:
  const std::uint64_t* m_in;
  std::uint64_t m_acc;
  unsigned m_avail = 64;
};

// Field mixes for the comparison: the integer widths of the mixes above, and
// widths drawn evenly from 1 to 32 (seed printed in the label).
enum PlainMix { kPlainFlags, kPlainInt7, kPlainInt16, kPlainWidths, kPlainMixed, kPlainMixCount };
const char* const kPlainMixNames[kPlainMixCount] = {"flag1", "int7", "int16", "widths1-32", "mixed"};
constexpr std::uint32_t kWidthSeed = 7;

struct FieldList {
  std::vector<std::uint32_t> values;
  std::vector<std::uint8_t> widths;
};

FieldList fieldList(int mix) {
  FieldList f;
  std::mt19937 rng(kWidthSeed);
  for (int i = 0; i < kFields; ++i) {
    std::uint32_t v = rng();
    std::uint8_t n = mix == kPlainFlags ? 1 : mix == kPlainInt7 ? 7 : mix == kPlainInt16 ? 16
                                                                                       : static_cast<std::uint8_t>(1 + rng() % 32);
    f.values.push_back(v);
    f.widths.push_back(n);
  }
  return f;
}

// The plain packer's form of the mixed fields: the same widths, floats as
// their bit pattern cut to the same width, the text as its 9-bit length and
// 32-bit groups of characters.
void plainField(PlainPacker& p, int i) {
  switch (i % 6) {
    case kFlags: p.put(i & 1, 1); break;
    case kInt7: p.put(static_cast<std::uint32_t>(i) & 0x7F, 7); break;
    case kInt16: p.put(static_cast<std::uint32_t>(i * 2654435761u) & 0xFFFF, 16); break;
    case kFloat23: {
      float f = static_cast<float>(i) * 0.37f;
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      p.put(bits, 32);
      break;
    }
    case kFloat10: {
      float f = static_cast<float>(i) * 0.37f;
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      p.put(bits >> 13, 19);
      break;
    }
    default: {
      p.put(16, 9);
      for (int k = 0; k < 16; k += 4) {
        std::uint32_t group;
        std::memcpy(&group, kText + k, 4);
        p.put(group, 32);
      }
    }
  }
}

std::uint32_t plainRead(PlainUnpacker& u, int i) {
  switch (i % 6) {
    case kFlags: return u.get(1);
    case kInt7: return u.get(7);
    case kInt16: return u.get(16);
    case kFloat23: return u.get(32);
    case kFloat10: return u.get(19);
    default: {
      char buf[32];
      std::uint32_t n = u.get(9);
      for (int k = 0; k < 16; k += 4) {
        std::uint32_t group = u.get(32);
        std::memcpy(buf + k, &group, 4);
      }
      benchmark::DoNotOptimize(buf[0]);
      return n;
    }
  }
}

double nsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void setComparison(benchmark::State& state, double streamNs, double plainNs, int mix) {
  double perField = 1.0 / (static_cast<double>(state.iterations()) * kFields);
  state.counters["stream_ns"] = streamNs * perField;
  state.counters["plain_ns"] = plainNs * perField;
  state.counters["ratio"] = streamNs / plainNs;
  state.SetLabel(std::string(kPlainMixNames[mix]) + (mix == kPlainWidths ? " seed " + std::to_string(kWidthSeed) : ""));
}

void BM_WriteAgainstPlain(benchmark::State& state) {
  int mix = static_cast<int>(state.range(0));
  FieldList f = fieldList(mix);
  TVex_BitStream s(static_cast<std::uint16_t>(kFields * 34 + 16));
  std::vector<std::uint64_t> words(kFields * 5 + 1);
  double streamNs = 0, plainNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    s.setWriteState(BitStreamState{0, 0});
    if (mix == kPlainMixed) {
      for (int i = 0; i < kFields; ++i) writeField(s, kMixed, i);
    } else {
      for (int i = 0; i < kFields; ++i) s.addInt(f.values[i], f.widths[i]);
    }
    benchmark::DoNotOptimize(s.getBitCount());
    streamNs += nsSince(t0);
    t0 = std::chrono::steady_clock::now();
    PlainPacker p(words.data());
    if (mix == kPlainMixed) {
      for (int i = 0; i < kFields; ++i) plainField(p, i);
    } else {
      for (int i = 0; i < kFields; ++i) p.put(f.values[i], f.widths[i]);
    }
    p.flush();
    benchmark::ClobberMemory();
    plainNs += nsSince(t0);
  }
  setComparison(state, streamNs, plainNs, mix);
}

void BM_ReadAgainstPlain(benchmark::State& state) {
  int mix = static_cast<int>(state.range(0));
  FieldList f = fieldList(mix);
  TVex_BitStream s(64);
  std::vector<std::uint64_t> words(kFields * 5 + 1);
  PlainPacker p(words.data());
  if (mix == kPlainMixed) {
    for (int i = 0; i < kFields; ++i) {
      writeField(s, kMixed, i);
      plainField(p, i);
    }
  } else {
    for (int i = 0; i < kFields; ++i) {
      s.addInt(f.values[i], f.widths[i]);
      p.put(f.values[i], f.widths[i]);
    }
  }
  p.flush();
  double streamNs = 0, plainNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    s.setReadState(BitStreamState{0, 0});
    std::uint32_t sum = 0;
    if (mix == kPlainMixed) {
      for (int i = 0; i < kFields; ++i) readField(s, kMixed, i);
    } else {
      for (int i = 0; i < kFields; ++i) sum += s.getInt(f.widths[i]);
    }
    benchmark::DoNotOptimize(sum);
    streamNs += nsSince(t0);
    t0 = std::chrono::steady_clock::now();
    PlainUnpacker u(words.data());
    sum = 0;
    for (int i = 0; i < kFields; ++i) sum += mix == kPlainMixed ? plainRead(u, i) : u.get(f.widths[i]);
    benchmark::DoNotOptimize(sum);
    plainNs += nsSince(t0);
  }
  setComparison(state, streamNs, plainNs, mix);
}

BENCHMARK(BM_WriteAgainstPlain)->DenseRange(0, kPlainMixCount - 1);
BENCHMARK(BM_ReadAgainstPlain)->DenseRange(0, kPlainMixCount - 1);

}  // namespace
