// Per-frame cost of 1000 replicators: change detection, and packing and
// unpacking one update of each.
//
//   build/bench/tarnvex_replicator_bench
//
// sec_per_replicator is printed with an SI prefix (12n is 12 ns).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tarnvex/tarnvex.h"

namespace {

// Times a library call over 1000 live replicators in one loop pass, so a pass stands for one
// frame's work. The two fixture structs own the plain arrays and the replicators that point into
// them. A benchmark builds its fixture before the timed loop, so construction is not measured, and
// ends by turning its iteration count into a cost per replicator.
constexpr int kCount = 1000;
constexpr int kTextSize = 33;  // 32 characters and the terminator

typedef TVex_Replicate_Numeric<float*, 3> Position;

void perReplicator(benchmark::State& state) {
  // kIsRate divides the count by the elapsed time and kInvert flips the result into seconds per
  // replicator: 500 passes taking 6 ms give 6 ms / 500,000 = 12 ns.
  state.counters["sec_per_replicator"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCount, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Positions {
  // Sized here and never resized, because the replicators keep raw pointers into both arrays and a
  // reallocation would leave those dangling.
  std::vector<float> values = std::vector<float>(3 * kCount);
  std::vector<float> received = std::vector<float>(3 * kCount);
  std::vector<std::unique_ptr<Position>> senders;
  std::vector<std::unique_ptr<Position>> receivers;
  Positions() {
    for (int i = 0; i < 3 * kCount; ++i) values[i] = static_cast<float>(i) * 0.731f;
    for (int i = 0; i < kCount; ++i) {
      senders.emplace_back(new Position(&values[3 * i], 16, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1));
      receivers.emplace_back(new Position(&received[3 * i], 16, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1));
    }
  }
};

struct Texts {
  std::vector<char> values = std::vector<char>(kTextSize * kCount);
  std::vector<char> received = std::vector<char>(kTextSize * kCount);
  std::vector<std::unique_ptr<TVex_Replicate_Stringp>> senders;
  std::vector<std::unique_ptr<TVex_Replicate_Stringp>> receivers;
  Texts() {
    for (int i = 0; i < kCount; ++i) {
      std::snprintf(&values[kTextSize * i], kTextSize, "player_%025d", i);  // 32 characters
      senders.emplace_back(
          new TVex_Replicate_Stringp(&values[kTextSize * i], kTextSize, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1));
      receivers.emplace_back(new TVex_Replicate_Stringp(&received[kTextSize * i], kTextSize, 0,
                                                        TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1));
    }
    // One check before any timing starts, so the first look at a fresh string is not measured.
    for (auto& s : senders) s->checkState();
  }
};

void BM_PositionCheckUnchanged(benchmark::State& state) {
  Positions p;
  for (auto _ : state) {
    for (auto& r : p.senders) benchmark::DoNotOptimize(r->checkState());
  }
  perReplicator(state);
}
BENCHMARK(BM_PositionCheckUnchanged);

void BM_PositionCheckChanged(benchmark::State& state) {
  Positions p;
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) {
      // Only the first of the three floats moves. Adding 1.0f alters a float until it reaches
      // 2^24, over 16 million passes away from the largest start of about 2191.
      p.values[3 * i] += 1.0f;
      benchmark::DoNotOptimize(p.senders[i]->checkState());
    }
  }
  perReplicator(state);
}
BENCHMARK(BM_PositionCheckChanged);

void BM_PositionPackUnpack(benchmark::State& state) {
  Positions p;
  TVex_BitStream s(8192);
  for (auto _ : state) {
    // Both positions go back to the start, otherwise passes would keep appending to the same
    // stream.
    s.setWriteState(BitStreamState{0, 0});
    s.setReadState(BitStreamState{0, 0});
    for (auto& r : p.senders) r->packData(&s);
    // Receivers read in the order the senders wrote, so receiver i gets sender i's data. The
    // reported time covers packing plus unpacking.
    for (auto& r : p.receivers) r->unpackData(&s, true, 0);
  }
  perReplicator(state);
}
BENCHMARK(BM_PositionPackUnpack);

void BM_StringCheckUnchanged(benchmark::State& state) {
  Texts t;
  for (auto _ : state) {
    for (auto& r : t.senders) benchmark::DoNotOptimize(r->checkState());
  }
  perReplicator(state);
}
BENCHMARK(BM_StringCheckUnchanged);

void BM_StringPackUnpack(benchmark::State& state) {
  Texts t;
  TVex_BitStream s(60000);
  for (auto _ : state) {
    s.setWriteState(BitStreamState{0, 0});
    s.setReadState(BitStreamState{0, 0});
    for (auto& r : t.senders) r->packData(&s);
    for (auto& r : t.receivers) r->unpackData(&s, true, 0);
  }
  perReplicator(state);
}
BENCHMARK(BM_StringPackUnpack);

}  // namespace
