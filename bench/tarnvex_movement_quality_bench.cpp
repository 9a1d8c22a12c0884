// Smoothing quality of the movement replicators: a simulated server, owning
// client and watching client (tests/tarnvex_movement_sim.h) play 60 s per
// run, 100 ms lag and 5% loss each way, for several seeds and trajectories.
// Prints, per trajectory, the watcher's display error against the server's
// true path, the fixed delay that fits best and the error left after it,
// pops, bits per second per link and the owner's corrections per second.
//
//   tarnvex_movement_quality_bench [seeds] [seconds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "../tests/tarnvex_movement_sim.h"

namespace {

struct Row {
  double rms = 0, p95 = 0, max = 0, delay = 0, lagRms = 0, lagP95 = 0, lagMax = 0;
  int pops = 0;
  double toProxy = 0, fromOwner = 0, corrections = 0;
};

Row runAll(movesim::Path path, bool jitter, unsigned seeds, std::uint32_t seconds) {
  Row row;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    movesim::Config cfg;
    cfg.path = path;
    cfg.jitterFrames = jitter;
    cfg.seed = seed;
    cfg.durationMs = seconds * 1000u;
    cfg.teleportAt = cfg.durationMs / 2;
    movesim::Report r = movesim::Sim(cfg).run();
    // Means over the seeds, except the largest errors and the pops.
    row.rms += r.rms / seeds;
    row.p95 += r.p95 / seeds;
    row.max = std::max(row.max, r.max);
    row.delay += r.bestDelay / seeds;
    row.lagRms += r.lagRms / seeds;
    row.lagP95 += r.lagP95 / seeds;
    row.lagMax = std::max(row.lagMax, r.lagMax);
    row.pops += r.pops;
    row.toProxy += r.bitsPerSecondToProxy / seeds;
    row.fromOwner += r.bitsPerSecondFromOwner / seeds;
    row.corrections += r.correctionsPerSecond / seeds;
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seeds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 10u;
  std::uint32_t seconds = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 60u;
  if (seeds == 0) seeds = 1;
  if (seconds < 5) seconds = 5;
  TarnVex library;
  std::printf("%u seeds x %u s, 100 ms lag and 5%% loss each way, 20 packets/s per link, speed 0.1/ms;\n"
              "errors in position units, after the first 2 s (a teleport's next second left out)\n\n",
              seeds, seconds);
  std::printf("| trajectory | frames | RMS | p95 | max | best delay ms | RMS after | p95 after | max after | pops | "
              "bit/s to proxy | bit/s from owner | corrections/s |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  const movesim::Path paths[] = {movesim::Path::Constant, movesim::Path::Circle, movesim::Path::StopsAndReversals,
                                 movesim::Path::Teleport};
  for (movesim::Path path : paths) {
    for (bool jitter : {false, true}) {
      Row r = runAll(path, jitter, seeds, seconds);
      std::printf("| %s | %s | %.2f | %.2f | %.2f | %.0f | %.2f | %.2f | %.2f | %d | %.0f | %.0f | %.2f |\n",
                  movesim::pathName(path), jitter ? "10-30 ms" : "16 ms", r.rms, r.p95, r.max, r.delay, r.lagRms,
                  r.lagP95, r.lagMax, r.pops, r.toProxy, r.fromOwner, r.corrections);
    }
  }
  return 0;
}
