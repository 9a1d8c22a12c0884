// Re-entrant mutex and the thread base class.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tarnvex_core.h"
#include "tarnvex_mutex.h"
#include "tarnvex_thread.h"

namespace {

// Polls until pred holds, at most about two seconds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Long enough for a blocked thread to have got through if it could.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(Mutex, UninitialisedLockFailsAtOnce) {
  Mutex m;
  EXPECT_EQ(m.lock(), Mutex::kNotInitialised);
  EXPECT_EQ(m.unlock(), Mutex::kNotInitialised);
}

TEST(Mutex, SecondInitKeepsTheFirstLock) {
  Mutex m;
  ASSERT_EQ(m.init(), 0);
  EXPECT_EQ(m.lock(), 0);
  EXPECT_EQ(m.init(), Mutex::kAlreadyInitialised);
  EXPECT_EQ(m.unlock(), 0);  // still the same, held lock
  EXPECT_EQ(m.unlock(), Mutex::kNotHeld);
}

TEST(Mutex, OtherThreadWaitsForTheLastUnlock) {
  Mutex m;
  ASSERT_EQ(m.init(), 0);
  ASSERT_EQ(m.lock(), 0);
  ASSERT_EQ(m.lock(), 0);  // re-entrant: a default mutex would deadlock here
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    EXPECT_EQ(m.lock(), 0);
    acquired = true;
    EXPECT_EQ(m.unlock(), 0);
  });
  settle();
  EXPECT_FALSE(acquired.load());
  ASSERT_EQ(m.unlock(), 0);
  settle();
  EXPECT_FALSE(acquired.load());  // one hold is still left
  ASSERT_EQ(m.unlock(), 0);
  EXPECT_TRUE(eventually([&] { return acquired.load(); }));
  other.join();
}

TEST(Mutex, UnlockByAnotherThreadDoesNotReleaseTheHolder) {
  Mutex m;
  ASSERT_EQ(m.init(), 0);
  ASSERT_EQ(m.lock(), 0);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    EXPECT_EQ(m.unlock(), Mutex::kNotHeld);
    EXPECT_EQ(m.lock(), 0);
    acquired = true;
    EXPECT_EQ(m.unlock(), 0);
  });
  settle();
  EXPECT_FALSE(acquired.load());
  ASSERT_EQ(m.unlock(), 0);
  EXPECT_TRUE(eventually([&] { return acquired.load(); }));
  other.join();
}

// What a body shares with its test. The body copies the pointer as its first
// act and never touches its object after that, so it may be abandoned.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::atomic<std::uint32_t> tid{0};

  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

class GatedThread : public ThreadBase {
 public:
  GatedThread(std::shared_ptr<Gate> gate, std::int32_t result) : m_gate(std::move(gate)), m_result(result) {}
  ~GatedThread() override = default;

 protected:
  std::int32_t run() override {
    std::shared_ptr<Gate> gate = m_gate;
    std::int32_t result = m_result;
    gate->tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
    gate->entered = true;
    {
      std::unique_lock<std::mutex> lock(gate->m);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    gate->finished = true;
    return result;
  }

 public:
  std::shared_ptr<Gate> m_gate;
  std::int32_t m_result;
};

TEST(Thread, StartRunReturnAndRestart) {
  auto gate = std::make_shared<Gate>();
  GatedThread t(gate, 42);
  EXPECT_EQ(t.kill(), ThreadBase::kNotRunning);  // never started
  EXPECT_FALSE(t.isRunning());
  ASSERT_EQ(t.start(), 0);
  EXPECT_TRUE(t.isRunning());
  EXPECT_EQ(t.getReturnValue(), 0);
  EXPECT_EQ(t.start(), ThreadBase::kAlreadyRunning);
  ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
  EXPECT_EQ(t.getThreadId(), gate->tid.load());
  EXPECT_NE(t.getThreadId(), static_cast<std::uint32_t>(syscall(SYS_gettid)));
  gate->release();
  EXPECT_TRUE(eventually([&] { return !t.isRunning(); }));
  EXPECT_EQ(t.getReturnValue(), 42);
  EXPECT_EQ(t.kill(), ThreadBase::kNotRunning);  // ended: nothing to kill
  EXPECT_EQ(t.getReturnValue(), 42);

  // Restart: the old thread is joined, the new one runs the body again.
  auto second = std::make_shared<Gate>();
  t.m_gate = second;
  t.m_result = 7;
  ASSERT_EQ(t.start(), 0);
  EXPECT_TRUE(t.isRunning());
  EXPECT_EQ(t.getReturnValue(), 0);
  second->release();
  EXPECT_EQ(t.join(), 0);
  EXPECT_FALSE(t.isRunning());
  EXPECT_EQ(t.getReturnValue(), 7);
  EXPECT_EQ(t.join(), ThreadBase::kNotRunning);
}

class QuickThread : public ThreadBase {
 public:
  ~QuickThread() override { join(); }

 protected:
  std::int32_t run() override { return -9; }
};

TEST(Thread, BodyThatReturnsAtOnceIsSoonNotRunning) {
  QuickThread t;
  ASSERT_EQ(t.start(), 0);
  EXPECT_TRUE(eventually([&] { return !t.isRunning(); }));
  EXPECT_EQ(t.getReturnValue(), -9);
  // Several quick restarts in a row each join the previous thread.
  for (int i = 0; i < 20; ++i) {
    while (t.isRunning()) std::this_thread::yield();
    ASSERT_EQ(t.start(), 0);
  }
}

std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};
void* countingAlloc(std::uint32_t size) {
  ++g_allocs;
  return std::malloc(size);
}
void countingFree(void* p) {
  if (p) ++g_frees;
  std::free(p);
}

TEST(Thread, KillAbandonsABlockedBodyThatLaterEndsWithoutTouchingTheObject) {
  TarnVex::overrideMemoryHandlers(&countingAlloc, &countingFree);
  auto gate = std::make_shared<Gate>();
  {
    GatedThread t(gate, 99);
    ASSERT_EQ(t.start(), 0);
    ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
    EXPECT_EQ(t.kill(), 0);
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(t.getReturnValue(), 0);  // the abandoned result is discarded
    EXPECT_EQ(t.kill(), ThreadBase::kNotRunning);
  }  // the object is gone while its thread still waits
  EXPECT_FALSE(gate->finished.load());
  gate->release();
  EXPECT_TRUE(eventually([&] { return gate->finished.load(); }));
  // The thread frees the shared block itself when it ends.
  EXPECT_TRUE(eventually([&] { return g_allocs.load() == g_frees.load(); }));
  EXPECT_GT(g_allocs.load(), 0);
  TarnVex::overrideMemoryHandlers(nullptr, nullptr);
}

TEST(Thread, RestartAfterKillIsNotDisturbedByTheAbandonedBody) {
  auto stuck = std::make_shared<Gate>();
  GatedThread t(stuck, 99);
  ASSERT_EQ(t.start(), 0);
  ASSERT_TRUE(eventually([&] { return stuck->entered.load(); }));
  ASSERT_EQ(t.kill(), 0);

  auto fresh = std::make_shared<Gate>();
  t.m_gate = fresh;
  t.m_result = 5;
  ASSERT_EQ(t.start(), 0);
  ASSERT_TRUE(eventually([&] { return fresh->entered.load(); }));
  stuck->release();  // the abandoned body ends while the new one runs
  ASSERT_TRUE(eventually([&] { return stuck->finished.load(); }));
  EXPECT_TRUE(t.isRunning());
  EXPECT_EQ(t.getReturnValue(), 0);
  fresh->release();
  EXPECT_EQ(t.join(), 0);
  EXPECT_EQ(t.getReturnValue(), 5);
}

TEST(Thread, DestroyingARunningObjectAbandonsWithoutBlocking) {
  auto gate = std::make_shared<Gate>();
  auto* t = new GatedThread(gate, 1);
  ASSERT_EQ(t->start(), 0);
  ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
  delete t;  // would hang here if the destructor joined
  gate->release();
  EXPECT_TRUE(eventually([&] { return gate->finished.load(); }));
}

}  // namespace
