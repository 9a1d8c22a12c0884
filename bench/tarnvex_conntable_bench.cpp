// Lookups in a control's connection table, by peer address and by id, at
// growing numbers of connections: the time per lookup stays flat when the
// table keeps constant time.
//
//   build/bench/tarnvex_conntable_bench [--benchmark_filter=Address]
//
// items_per_second is lookups per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_connection.h"
#include "tarnvex_conntable.h"

namespace {

// N connections from 127.0.x.y, ports as many clients of one host bind.
struct Filled {
  explicit Filled(int n) : table(53) {
    for (int i = 0; i < n; ++i) {
      TVex_Address a;
      a.setType(eTVex_AddressUDP);
      a.setIP(127, 0, std::uint8_t(i >> 12), std::uint8_t(1 + (i >> 10) % 4));
      a.setPort(std::uint16_t(20000 + i % 1024));
      connections.emplace_back(new TVex_Connection(nullptr));
      connections.back()->setPeer(a);
      connections.back()->setId(std::uint32_t(i + 1));
      table.add(connections.back().get());
      peers.push_back(a);
    }
  }
  ~Filled() {
    for (auto& c : connections) table.remove(c.get());
  }
  ConnectionTable table;
  std::vector<std::unique_ptr<TVex_Connection>> connections;
  std::vector<TVex_Address> peers;
};

void BM_FindByAddress(benchmark::State& state) {
  TarnVex lib;
  Filled f(int(state.range(0)));
  std::mt19937 rng(1);
  std::vector<std::size_t> order(4096);
  for (std::size_t& i : order) i = rng() % f.peers.size();
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.table.find(&f.peers[order[k++ & 4095]], 0));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindById(benchmark::State& state) {
  TarnVex lib;
  Filled f(int(state.range(0)));
  std::mt19937 rng(2);
  std::vector<std::uint32_t> order(4096);
  for (std::uint32_t& i : order) i = 1 + rng() % std::uint32_t(state.range(0));
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.table.find(nullptr, order[k++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FindByAddress)->Arg(64)->Arg(1000)->Arg(4000)->Arg(16000);
BENCHMARK(BM_FindById)->Arg(64)->Arg(1000)->Arg(4000)->Arg(16000);
