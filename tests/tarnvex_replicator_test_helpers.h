// Helpers shared by the replicator tests: log capture and a memory probe
// that can refuse one chosen allocation.
#ifndef TARNVEX_REPLICATOR_TEST_HELPERS_H
#define TARNVEX_REPLICATOR_TEST_HELPERS_H

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex/tarnvex.h"
#include "tarnvex_test_helpers.h"

inline std::vector<std::string> g_replicatorLog;
inline void replicatorLogCapture(const char* line) { g_replicatorLog.push_back(line); }

// Counts live blocks and refuses the allocation numbered failAt (1-based).
struct MemoryProbe {
  static inline int allocs = 0;
  static inline int live = 0;
  static inline int failAt = 0;
  static void* alloc(std::uint32_t n) {
    ++allocs;
    if (failAt && allocs == failAt) return nullptr;
    ++live;
    return std::malloc(n);
  }
  static void release(void* p) {
    if (p) --live;
    std::free(p);
  }
  static void install(int failOn = 0) {
    allocs = 0;
    live = 0;
    failAt = failOn;
    TarnVex::overrideMemoryHandlers(alloc, release);
  }
  static void remove() { TarnVex::overrideMemoryHandlers(nullptr, nullptr); }
};

// A library object logging into g_replicatorLog; restores the memory functions.
class ReplicatorFixture : public ::testing::Test {
 protected:
  void SetUp() override { g_replicatorLog.clear(); }
  void TearDown() override { MemoryProbe::remove(); }
  TarnVex m_lib{replicatorLogCapture};
};

#endif
