// Helpers shared by the tests of the foundation classes.
#ifndef TARNVEX_TEST_HELPERS_H
#define TARNVEX_TEST_HELPERS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tarnvex_core.h"

// Death tests: the child prints each log line between markers on stderr, and
// exactFatalLine() builds the regex that matches one whole line.
inline void tvexTestLogToStderr(const char* line) { std::fprintf(stderr, "LOG<%s>LOG\n", line); }

// Call first inside the death statement, so it holds in every death-test style.
inline void tvexTestCaptureLog() { tvexSetLogTargets(nullptr, tvexTestLogToStderr); }

inline std::string exactFatalLine(const std::string& line) {
  std::string out = "LOG<";
  for (char c : line) {
    if (std::strchr(".[]{}()\\*+?^$|", c)) out += '\\';
    out += c;
  }
  return out + ">LOG";
}

// One fatal misuse and the exact log line it must end the process with.
struct FatalCase {
  const char* name;
  void (*misuse)();
  const char* line;
};

inline void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

inline std::string fatalCaseName(const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; }

// Runs the misuse in a child: exit code 1 and exactly the expected line.
inline void expectFatalLine(const FatalCase& c) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tvexTestCaptureLog();
        c.misuse();
      },
      ::testing::ExitedWithCode(1), exactFatalLine(c.line));
}

// Counts the library's live blocks and notes the largest; can be told to refuse every allocation.
struct TestMemory {
  static inline int liveBlocks = 0;
  static inline bool failAllocations = false;
  static inline std::size_t largestBlock = 0;
  static void* alloc(std::uint32_t n) {
    if (failAllocations) return nullptr;
    ++liveBlocks;
    if (n > largestBlock) largestBlock = n;
    return std::malloc(n);
  }
  static void release(void* p) {
    if (p) --liveBlocks;  // the library passes null on too
    std::free(p);
  }
};

// Routes the library's allocations through TestMemory for one test.
class CountedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    TestMemory::liveBlocks = 0;
    TestMemory::largestBlock = 0;
    TestMemory::failAllocations = false;
    TarnVex::overrideMemoryHandlers(TestMemory::alloc, TestMemory::release);
  }
  void TearDown() override {
    TarnVex::overrideMemoryHandlers(nullptr, nullptr);
    TestMemory::failAllocations = false;
  }
};

#endif
