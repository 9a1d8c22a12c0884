// Smoothing quality of an interpolated float on a proxy, for a value that
// ramps and one that jumps, at 30, 60 and 144 client frames per second.
//
//   build/bench/tarnvex_interpolate_quality_bench
//
// The authority's replicator sends at 20 packets per second whenever its
// change check fires; each packet arrives 100 ms later or, with probability
// 5% (fixed seed), never, in which case the value goes out again in the next
// packet (what the node does when it learns of a loss, here without the
// acknowledgement delay). The proxy unpacks what has arrived at the start of
// each frame, then steps. Every frame compares the proxy's value with the
// authority's value at that moment.
//
// Counters: rms and max_error (units, including the 100 ms display lag),
// jumps (frames in which the step took the target outright), updates (packets
// that arrived). The step moves by the factor per call, so the frame rate
// changes the result by design.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>

#include "tarnvex/tarnvex.h"

namespace {

constexpr double kDurationMs = 60000.0;
constexpr double kSendIntervalMs = 50.0;  // 20 packets per second
constexpr double kLagMs = 100.0;
constexpr double kLoss = 0.05;
constexpr float kFactor = 0.3f;
constexpr float kMaxDist = 100.0f;
constexpr std::uint8_t kBits = 23;

enum Trajectory { kRamp = 0, kJump = 1 };

// The authority's value at time t (ms).
float serverValue(int trajectory, double t) {
  if (trajectory == kRamp) return static_cast<float>(0.1 * t);  // 100 units per second
  return static_cast<float>(500.0 * std::floor(t / 2000.0));    // +500 every 2 s
}

struct InFlight {
  double arrival;
  std::unique_ptr<TVex_BitStream> data;
};

void BM_InterpolateQuality(benchmark::State& state) {
  const int trajectory = static_cast<int>(state.range(0));
  const double frameMs = 1000.0 / static_cast<double>(state.range(1));
  double sumSq = 0.0, maxError = 0.0;
  long frames = 0, jumps = 0, updates = 0;
  for (auto _ : state) {
    std::mt19937 rng(12345u);
    std::bernoulli_distribution lost(kLoss);
    float server = serverValue(trajectory, 0.0);
    float client = 0.0f;
    TVex_Interpolate<float*, 1> sender(&server, kBits, 0, TVEX_RULE_AUTHORITY_TO_PROXY, kMaxDist, nullptr, 0, -1, -1,
                                       kFactor);
    TVex_Interpolate<float*, 1> proxy(&client, kBits, 0, TVEX_RULE_AUTHORITY_TO_PROXY, kMaxDist, nullptr, 0, -1, -1,
                                      kFactor);
    std::deque<InFlight> wire;
    bool pending = true;  // the first update goes out on the first packet
    double nextSend = 0.0;
    sumSq = maxError = 0.0;
    frames = jumps = updates = 0;
    for (double t = 0.0; t < kDurationMs; t += frameMs) {
      server = serverValue(trajectory, t);
      for (; nextSend <= t; nextSend += kSendIntervalMs) {
        server = serverValue(trajectory, nextSend);
        if (sender.checkState()) pending = true;
        if (!pending) continue;
        if (lost(rng)) continue;  // stays pending: re-sent in the next packet
        auto data = std::make_unique<TVex_BitStream>(8);
        sender.packData(data.get());
        wire.push_back(InFlight{nextSend + kLagMs, std::move(data)});
        pending = false;
      }
      server = serverValue(trajectory, t);
      while (!wire.empty() && wire.front().arrival <= t) {
        proxy.unpackData(wire.front().data.get(), true, 0);
        wire.pop_front();
        ++updates;
      }
      if (std::fabs(proxy.getRecVal(0) - client) > kMaxDist) ++jumps;
      proxy.Process(eTVex_RoleProxy, static_cast<std::uint32_t>(frameMs));
      double e = std::fabs(double(client) - double(server));
      sumSq += e * e;
      if (e > maxError) maxError = e;
      ++frames;
    }
    benchmark::DoNotOptimize(client);
  }
  state.counters["rms"] = std::sqrt(sumSq / double(frames));
  state.counters["max_error"] = maxError;
  state.counters["jumps"] = double(jumps);
  state.counters["updates"] = double(updates);
}

BENCHMARK(BM_InterpolateQuality)
    ->ArgNames({"jumping", "hz"})
    ->ArgsProduct({{kRamp, kJump}, {30, 60, 144}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
