// The library object: memory functions, private state, time, per-thread record.
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tarnvex_core.h"
#include "tarnvex_private.h"
#include "tarnvex_tls.h"

namespace {

// The counters are atomic because the library runs a thread of its own, so these functions can be
// called from more than the test's thread.
std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};
std::atomic<long> g_customFrees{0};
std::atomic<bool> g_failAlloc{false};

void* countingAlloc(std::uint32_t size) {
  // A simulated failure returns before the count, so g_allocs holds only requests that went on to
  // malloc and can be compared with g_frees.
  if (g_failAlloc.load()) return nullptr;
  ++g_allocs;
  return std::malloc(size);
}

void countingFree(void* p) {
  if (p) ++g_frees;  // blocks given back
  ++g_customFrees;   // calls
  std::free(p);
}

std::atomic<long> g_linesSeen{0};
void countLine(const char*) { ++g_linesSeen; }

class MemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    g_allocs = 0;
    g_frees = 0;
    g_customFrees = 0;
    g_failAlloc = false;
  }
  // The memory functions are shared by the whole process, so both defaults are restored for the
  // tests that follow.
  void TearDown() override { TarnVex::overrideMemoryHandlers(nullptr, nullptr); }
};

TEST_F(MemoryTest, LibraryAllocationsBalanceAndTheApplicationsAreNotCounted) {
  // Installed before the object exists, so that its blocks are taken and given back through the
  // same pair.
  TarnVex::overrideMemoryHandlers(&countingAlloc, &countingFree);
  {
    TarnVex lib;
    EXPECT_TRUE(lib.Init());
    int* mine = new int(5);  // the application's own allocation
    std::string text(100, 'x');
    long beforeDelete = g_allocs.load();
    delete mine;
    EXPECT_EQ(g_allocs.load(), beforeDelete);
    EXPECT_GT(g_allocs.load(), 0);  // private state and reader thread
  }
  // Compared only after the object's scope has closed, since its destruction gives back the last
  // blocks.
  EXPECT_EQ(g_allocs.load(), g_frees.load());
}

TEST_F(MemoryTest, NullArgumentRestoresOnlyThatDefault) {
  TarnVex::overrideMemoryHandlers(&countingAlloc, nullptr);
  void* p = tvexAlloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(g_allocs.load(), 1);
  tvexFree(p);  // through the C runtime's free: countingAlloc used malloc
  EXPECT_EQ(g_customFrees.load(), 0);

  TarnVex::overrideMemoryHandlers(nullptr, &countingFree);
  p = tvexAlloc(16);
  // The count is still 1 from the first half: this block came from the default function, and only
  // its release reaches the custom one.
  EXPECT_EQ(g_allocs.load(), 1);
  tvexFree(p);
  EXPECT_EQ(g_customFrees.load(), 1);
}

// The application's release function sees every call, a null pointer too:
// a function that counts its calls would otherwise miss some.
TEST_F(MemoryTest, FreeingNullReachesTheReleaseFunction) {
  TarnVex::overrideMemoryHandlers(&countingAlloc, &countingFree);
  tvexFree(nullptr);
  EXPECT_EQ(g_customFrees.load(), 1);
}

TEST_F(MemoryTest, SizesBeyondThe32BitCountFailInsteadOfShrinking) {
  TarnVex::overrideMemoryHandlers(&countingAlloc, &countingFree);
  // Cut to 32 bits this size would become 0 and the call would return a tiny block. It has to fail
  // before the application's function is called.
  EXPECT_EQ(tvexAlloc(std::size_t(UINT32_MAX) + 1), nullptr);
  EXPECT_EQ(g_allocs.load(), 0);
  void* p = tvexAlloc(0);  // a block of its own, never mistaken for failure
  EXPECT_NE(p, nullptr);
  tvexFree(p);
}

struct Probe {
  static int constructed;
  // Counts constructor runs, which shows whether tvexNew went on to construct after a failed
  // allocation.
  Probe() { ++constructed; }
};
int Probe::constructed = 0;

TEST_F(MemoryTest, FailedAllocationGivesNullAndRunsNoConstructor) {
  TarnVex::overrideMemoryHandlers(&countingAlloc, &countingFree);
  g_failAlloc = true;
  EXPECT_EQ(tvexNew<Probe>(), nullptr);
  EXPECT_EQ(Probe::constructed, 0);
}

TEST_F(MemoryTest, ObjectWithoutStateIsInert) {
  // The process id keeps runs going on at the same time from sharing the file.
  std::string name = testing::TempDir() + "tarnvex_inert_" + std::to_string(getpid()) + ".log";
  {
    std::ofstream old(name);
    old << "keep\n";
  }
  TarnVex::overrideMemoryHandlers(&countingAlloc, &countingFree);
  g_failAlloc = true;
  {
    // Without memory for its private state the object must do nothing at all, not even delete the
    // old log as a file constructor otherwise does.
    TarnVex lib(name.c_str());
    EXPECT_FALSE(lib.Init());
    lib.Clear();
    logLevelMessage(2, "lost");
    EXPECT_EQ(g_private.load(), nullptr);
  }
  {
    TarnVex lib(&countLine);
    logLevelMessage(2, "lost");
  }
  g_failAlloc = false;
  std::ifstream in(name);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep\n");  // not deleted, nothing appended
  EXPECT_EQ(g_linesSeen.load(), 0);
  std::remove(name.c_str());
}

TEST(Library, PrivateStateIsProcessWideWhileTheObjectLives) {
  EXPECT_EQ(g_private.load(), nullptr);
  {
    TarnVex lib;
    ASSERT_NE(g_private.load(), nullptr);
    EXPECT_TRUE(g_private.load()->m_reader.isRunning());
  }
  EXPECT_EQ(g_private.load(), nullptr);
}

TEST(Library, SecondObjectKeepsTheStateOfTheLiveOne) {
  TarnVex* first = new TarnVex;
  TarnVex second;
  // Taken after the second object was constructed, so this is the state that must survive the
  // deletion of the first.
  TarnVex_Private* live = g_private.load();
  delete first;
  EXPECT_EQ(g_private.load(), live);
}

TEST(Library, TeardownLeavesNoThreadRunning) {
  // The library object starts the socket reader; its destruction must join it.
  auto threads = [] {
    int n = 0;
    // On Linux this directory has one entry for each thread of the process.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)e;
      ++n;
    }
    return n;
  };
  int before = threads();
  {
    TarnVex lib;
    // The extra thread is the socket reader, which runs as soon as the constructor returns.
    EXPECT_EQ(threads(), before + 1);
  }
  // A joined thread can linger in /proc for a moment after its join returns.
  for (int i = 0; i < 1000 && threads() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(threads(), before);
}

TEST(Library, TimeoutSettersStoreTheirValues) {
  TarnVex lib;
  EXPECT_EQ(g_connectionTimeout.load(), 20000u);
  EXPECT_EQ(g_resendTimeout.load(), 4000u);
  // The largest value is stored as it is, without a cap.
  lib.setConnectionTimeout(0xFFFFFFFFu);
  lib.setResendTimeout(1);
  EXPECT_EQ(g_connectionTimeout.load(), 0xFFFFFFFFu);
  EXPECT_EQ(g_resendTimeout.load(), 1u);
  EXPECT_EQ(g_logLevel.load(), 1);
  lib.setLogLevel(7);
  EXPECT_EQ(g_logLevel.load(), 7);
}

TEST(Time, CrossesThe32BitWrap) {
  // Put the clock 30 ms before the wrap.
  tvexSetTimeOffsetForTesting(0);
  // The offset must be zero while getTime() is read here, because the new offset is computed from
  // that reading. With a reading of 1000 it becomes 0xFFFFFFFF - 1030, and clock plus offset gives
  // 0xFFFFFFFF - 30.
  tvexSetTimeOffsetForTesting(0xFFFFFFFFu - 30u - TarnVex::getTime());
  std::uint32_t before = TarnVex::getTime();
  EXPECT_GT(before, 0xFFFFFFFFu - 1000u);
  std::uint32_t after = before;
  // The loop ends once the clock reads less than at the start, which is the wrap. The bound of
  // 1000 rounds keeps a clock that stands still from hanging the test.
  for (int i = 0; i < 1000 && after >= before; ++i) {
    TarnVex::Sleep(5);
    after = TarnVex::getTime();
  }
  EXPECT_LT(after, 1000u);  // wrapped to small values
  // Unsigned subtraction stays right across the wrap: from 0xFFFFFFE1 to 5 it gives 36.
  std::uint32_t elapsed = after - before;
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 2000u);
  // The offset is process-wide and would shift the clock of later tests.
  tvexSetTimeOffsetForTesting(0);
}

TEST(Time, SleepWaitsAtLeastItsTime) {
  std::uint32_t t0 = TarnVex::getTime();
  auto s0 = std::chrono::steady_clock::now();
  TarnVex::Sleep(50);
  auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s0).count();
  std::uint32_t elapsed = TarnVex::getTime() - t0;
  EXPECT_GE(real, 50);
  EXPECT_GE(elapsed, 49u);  // the tick truncates to whole milliseconds
  EXPECT_LT(elapsed, 5000u);
}

TEST(Tls, RecordIsZeroPerThreadAndStable) {
  TlsData* mine = getTlsData();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(getTlsData(), mine);
  // Marks this thread's record, so that a write through a shared one would show at the end.
  std::snprintf(mine->string_buffer, sizeof(mine->string_buffer), "main");
  TlsData* theirs = nullptr;
  bool zero = false;
  std::thread t([&] {
    EXPECT_EQ(peekTlsData(), nullptr);  // nothing until first use
    theirs = getTlsData();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(theirs);
    zero = true;
    // Runs before the thread writes its own text, so every byte still has its first value.
    for (std::size_t i = 0; i < sizeof(TlsData); ++i) zero = zero && bytes[i] == 0;
    std::snprintf(theirs->string_buffer, sizeof(theirs->string_buffer), "other");
  });
  t.join();
  EXPECT_NE(theirs, nullptr);
  // Only the pointer values are compared. The other record must not be read here, as it went away
  // with its thread.
  EXPECT_NE(theirs, mine);
  EXPECT_TRUE(zero);
  EXPECT_STREQ(mine->string_buffer, "main");
}

TEST_F(MemoryTest, TlsRecordDoesNotUseTheLibraryMemoryFunctions) {
  TarnVex::overrideMemoryHandlers(&countingAlloc, &countingFree);
  // A new thread has no record yet, so this call must create one. The main thread may have had its
  // own since an earlier test.
  std::thread t([] { EXPECT_NE(getTlsData(), nullptr); });
  t.join();  // freed at thread end: LeakSanitizer would report it otherwise
  EXPECT_EQ(g_allocs.load(), 0);
  EXPECT_EQ(g_frees.load(), 0);
}

}  // namespace
