// Log levels, targets, line bounds and fatal errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnvex_core.h"

namespace {

// Guards g_lines, since the callback runs on whichever thread logs.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

void recordLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.emplace_back(line);
}

// Takes and empties the list under one lock, so each call returns just the lines logged since the
// one before.
std::vector<std::string> takeLines() {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  std::vector<std::string> out;
  out.swap(g_lines);
  return out;
}

// A file name no other test uses (tests run in parallel, also from other
// build trees). It does not depend on the process, so a death test's child
// computes the same name as its parent.
std::string tempLogName(const char* tag) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  char exe[4096] = {0};
  // readlink adds no terminating zero and returns the length, or -1 on failure. The name below is
  // built from that length, and a failure counts as an empty path.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::ostringstream name;
  name << testing::TempDir() << "tarnvex_" << info->test_suite_name() << "_" << info->name() << "_" << tag << "_"
       << std::hash<std::string>()(std::string(exe, n > 0 ? static_cast<std::size_t>(n) : 0)) << ".log";
  return name.str();
}

std::string readFile(const std::string& name) {
  // Binary mode keeps the bytes as they were written, so that line ends can be compared exactly.
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

class LogTest : public testing::Test {
 protected:
  // Lines and level are both global. Leftovers are dropped and the level is set to 1, the value
  // the tests start from.
  void SetUp() override {
    takeLines();
    g_logLevel.store(1);
  }
  void TearDown() override { g_logLevel.store(1); }
};

// The order is shared: these values index kExpected and the columns of kLevelCases, and kCallCount
// is the length of both. A new call needs an entry in all of them and a case in issue().
enum Call { kPlain, kLevel0, kLevel1, kLevel2, kLevel3, kCallCount };

void issue(Call call) {
  switch (call) {
    case kPlain: logMessage("plain %d", 7); break;
    case kLevel0: logLevelMessage(0, "info %s", "x"); break;
    case kLevel1: logLevelMessage(1, "verbose %s", "x"); break;
    case kLevel2: logLevelMessage(2, "error %d%%", 5); break;
    case kLevel3: logLevelMessage(3, "warning %u", 9u); break;
    default: break;
  }
}

// Only levels 2 and 3 add a prefix. The doubled percent sign in the format comes out as one.
const char* const kExpected[kCallCount] = {"plain 7", "info x", "verbose x", "! ERROR: error 5%",
                                           "! WARNING: warning 9"};

struct LevelCase {
  std::uint8_t level;
  bool shown[kCallCount];
};

// Errors and warnings pass at every level in the table. Level 0 drops everything else, 1 lets
// plain and level 0 messages through, and 2 adds level 1. 255 behaves like 2.
const LevelCase kLevelCases[] = {
    {0, {false, false, false, true, true}},
    {1, {true, true, false, true, true}},
    {2, {true, true, true, true, true}},
    {255, {true, true, true, true, true}},
};

TEST_F(LogTest, LevelMatrixThroughCallbackHasPrefixAndNoNewline) {
  TarnVex lib(&recordLine);
  for (const LevelCase& c : kLevelCases) {
    lib.setLogLevel(c.level);
    for (int call = 0; call < kCallCount; ++call) {
      issue(static_cast<Call>(call));
      // Collected after each call, so a line can only belong to the call just made.
      std::vector<std::string> lines = takeLines();
      SCOPED_TRACE("level " + std::to_string(c.level) + " call " + std::to_string(call));
      if (c.shown[call]) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], kExpected[call]);
      } else {
        EXPECT_TRUE(lines.empty());
      }
    }
  }
}

TEST_F(LogTest, LevelMatrixThroughFileEndsEachLineInNewline) {
  std::string name = tempLogName("matrix");
  TarnVex lib(name.c_str());
  std::string expected;
  for (const LevelCase& c : kLevelCases) {
    lib.setLogLevel(c.level);
    for (int call = 0; call < kCallCount; ++call) {
      issue(static_cast<Call>(call));
      // The expected text grows along with the file, and the whole file is compared after each
      // call. A message that should have been dropped is therefore noticed at once.
      if (c.shown[call]) expected += std::string(kExpected[call]) + "\n";
      // Each line is in the file as soon as the call returns.
      ASSERT_EQ(readFile(name), expected) << "level " << int(c.level) << " call " << call;
    }
  }
  std::remove(name.c_str());
}

TEST_F(LogTest, OtherLevelsPassWithoutPrefix) {
  TarnVex lib(&recordLine);
  logLevelMessage(-1, "negative");
  logLevelMessage(4, "four");
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"negative", "four"}));
  // At level 0 only levels above 1 pass.
  lib.setLogLevel(0);
  logLevelMessage(-1, "negative");
  logLevelMessage(4, "four");
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"four"}));
}

TEST_F(LogTest, NullFormatGivesEmptyText) {
  TarnVex lib(&recordLine);
  const char* none = nullptr;
  logMessage(none);
  logLevelMessage(3, none);
  // The prefix is still written; only the text after it is empty.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"", "! WARNING: "}));
}

TEST_F(LogTest, TextLongerThanTheLineIsCutBeforeTheNewline) {
  std::string name = tempLogName("long");
  TarnVex lib(name.c_str());
  std::string plain(5000, 'p');
  std::string warning(2000, 'w');
  logMessage("%s", plain.c_str());
  logLevelMessage(3, "%s", warning.c_str());
  // 4096 and 1024 bytes, terminating zero included.
  std::string expected = plain.substr(0, 4094) + "\n" + "! WARNING: " + warning.substr(0, 1024 - 11 - 2) + "\n";
  // From 4096 bytes the zero and the newline leave 4094 characters. From 1024 the prefix takes 11
  // more, which leaves 1011 of the warning.
  EXPECT_EQ(readFile(name), expected);
  std::remove(name.c_str());
}

TEST_F(LogTest, ZeroByteInTheTextEndsTheLineCleanly) {
  std::string name = tempLogName("zero");
  TarnVex lib(name.c_str());
  // %c with 0 puts a zero byte into the middle of the text. What follows it is dropped, and the
  // newline comes directly after "ab".
  logMessage("ab%cjunk", 0);
  logMessage("next");
  EXPECT_EQ(readFile(name), "ab\nnext\n");
  std::remove(name.c_str());
}

TEST_F(LogTest, CallbackOfACutLineLosesOnlyTheNewline) {
  TarnVex lib(&recordLine);
  std::string warning(2000, 'w');
  logLevelMessage(3, "%s", warning.c_str());
  std::vector<std::string> lines = takeLines();
  ASSERT_EQ(lines.size(), 1u);
  // The callback gets the same 11 + 1011 characters a file would, without the newline.
  EXPECT_EQ(lines[0], "! WARNING: " + warning.substr(0, 1011));
}

TEST_F(LogTest, PeerTextIsNeverAFormat) {
  TarnVex lib(&recordLine);
  // Read as a format, this would fetch arguments that were never passed, and %n would even write
  // through one. It must come out character for character.
  const char* peer = "%s%n%x 100%";
  logLevelMessage(2, "%s", peer);
  EXPECT_EQ(takeLines(), (std::vector<std::string>{std::string("! ERROR: ") + peer}));
}

TEST_F(LogTest, NothingIsLoggedBeforeOrAfterALibraryObject) {
  std::string name = tempLogName("lifecycle");
  // No object exists yet, so there is no target and the line is dropped, not kept for later.
  logMessage("before");
  logLevelMessage(2, "before");
  {
    TarnVex lib(&recordLine);
    logMessage("during");
  }
  logMessage("after");
  logLevelMessage(3, "after");
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"during"}));
  {
    TarnVex lib(name.c_str());
    logMessage("during");
  }
  logLevelMessage(2, "after");
  // Destroying the object detaches the file, so the error logged afterwards is not in it.
  EXPECT_EQ(readFile(name), "during\n");
  std::remove(name.c_str());
}

TEST_F(LogTest, FileConstructorDeletesAnOldLogAndCallbackWritesNoFile) {
  std::string name = tempLogName("fresh");
  {
    std::ofstream old(name);
    old << "old run\n";
  }
  {
    TarnVex lib(name.c_str());
    // The constructor deletes the old file at once, but a new one appears only with the first
    // line.
    EXPECT_FALSE(fileExists(name));
    logMessage("new run");
  }
  EXPECT_EQ(readFile(name), "new run\n");
  std::remove(name.c_str());
  {
    TarnVex lib(&recordLine);
    logMessage("x");
  }
  EXPECT_FALSE(fileExists(name));
}

TEST_F(LogTest, NullFileNameGivesNoTarget) {
  // The cast picks the file name constructor: a bare nullptr would fit the callback constructor
  // equally well.
  TarnVex lib(static_cast<const char*>(nullptr));
  EXPECT_TRUE(lib.Init());
  logLevelMessage(2, "nowhere");  // must not crash
}

TEST_F(LogTest, UnopenableLogFileLosesLinesSilently) {
  // The directories do not exist, so opening the file fails. The library must neither create them
  // nor stop.
  std::string name = testing::TempDir() + "tarnvex_no_such_dir_for_logs/sub/x.log";
  TarnVex lib(name.c_str());
  logLevelMessage(2, "lost");
  logMessage("lost too");
  EXPECT_FALSE(fileExists(name));
}

TEST_F(LogTest, OlderObjectDestroyedLaterLeavesTheNewerTargets) {
  TarnVex* first = new TarnVex(&recordLine);
  TarnVex second(&recordLine);
  // The targets now belong to the second object, so the destructor of the first must not clear
  // them.
  delete first;
  logMessage("still here");
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"still here"}));
}

void reentrantCallback(const char* line) {
  recordLine(line);
  // Logs again for "outer" only, so the nesting ends after one level. recordLine() has released
  // its mutex by then, so the inner call can take it.
  if (std::string(line) == "outer") logMessage("inner");
}

TEST_F(LogTest, CallbackThatLogsAgainOnItsThreadDoesNotDeadlock) {
  TarnVex lib(&reentrantCallback);
  logMessage("outer");
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  std::string name = tempLogName("threads");
  TarnVex lib(name.c_str());
  const int kThreads = 4;
  const int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each line names its thread and its number, so the file alone shows afterwards whether a
      // line was lost, mixed or out of order.
      for (int i = 0; i < kLines; ++i) logLevelMessage(3, "thread %d line %d of a line long enough to be cut up", t, i);
    });
  for (std::thread& th : threads) th.join();
  std::istringstream in(readFile(name));
  std::string line;
  int count = 0;
  // The line number expected next from each thread.
  std::vector<int> next(kThreads, 0);
  while (std::getline(in, line)) {
    int t = -1;
    int i = -1;
    // sscanf returns 2 once both numbers are read, whatever follows them. The comparison below
    // therefore rebuilds the whole line.
    ASSERT_EQ(std::sscanf(line.c_str(), "! WARNING: thread %d line %d of a line long enough to be cut up", &t, &i), 2)
        << line;
    ASSERT_EQ(line, "! WARNING: thread " + std::to_string(t) + " line " + std::to_string(i) +
                        " of a line long enough to be cut up");
    // Stops the test before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::remove(name.c_str());
}

// ---------------------------------------------------------------- limits

// The library clock stands still for these tests; steps move it on.
class LogLimitTest : public LogTest {
 protected:
  // The clock is held first, so that no time passes on its own during the test. The limiter's
  // counts are reset because they outlive a single test.
  void SetUp() override {
    LogTest::SetUp();
    tvexHoldTimeForTesting(true);
    m_offset = tvexGetTimeOffsetForTesting();
    tvexResetLogLimitsForTesting();
  }
  void TearDown() override {
    // The saved offset is put back before the clock runs again, so the steps made by nextWindow()
    // do not reach later tests.
    tvexSetTimeOffsetForTesting(m_offset);
    tvexHoldTimeForTesting(false);
    LogTest::TearDown();
  }
  // With the clock held, adding one window length to the offset is enough to open the next window.
  void nextWindow() { tvexSetTimeOffsetForTesting(tvexGetTimeOffsetForTesting() + kLogWindowMs); }
  std::uint32_t m_offset = 0;
};

// One kind of line, as a call site has it.
void limitedWarning(const void* owner, int n) { TVEX_LOG_LIMITED(owner, logLevelMessage(3, "fault %d", n)); }
// One use of the macro is one kind of line. Having it inside a function makes all callers share
// that kind and its limit.
void limitedVerbose(int n) { TVEX_LOG_LIMITED(nullptr, logLevelMessage(1, "detail %d", n)); }

TEST_F(LogLimitTest, EachOwnerHasItsShareAndAllTogetherTheKindsLimit) {
  TarnVex lib(&recordLine);
  int a = 0, b = 0;
  // Each owner gets three lines. Of the ten from a, seven are held back, and the first line from b
  // reports them. The seven held back from b wait for the next window.
  for (int i = 0; i < 10; ++i) limitedWarning(&a, i);
  for (int i = 0; i < 10; ++i) limitedWarning(&b, 10 + i);
  // A flooding owner leaves the others their lines, the first at once; it
  // counts what the kind held back so far, whoever caused it.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"! WARNING: fault 0", "! WARNING: fault 1", "! WARNING: fault 2",
                                                   "! WARNING: fault 10 [7 similar lines suppressed]",
                                                   "! WARNING: fault 11", "! WARNING: fault 12"}));
  // More owners than the kind tells apart, each with one line: the kind's
  // limit holds for all of them together.
  nextWindow();
  std::vector<int> owners(3 * kLogOwnerSlots);
  // Every owner logs once and stays within its own share, so only the limit of the kind can stop
  // lines here.
  for (std::size_t i = 0; i < owners.size(); ++i) limitedWarning(&owners[i], 100 + int(i));
  std::vector<std::string> lines = takeLines();
  ASSERT_EQ(lines.size(), std::size_t(kLogLinesPerKind));
  EXPECT_EQ(lines[0], "! WARNING: fault 100 [7 similar lines suppressed]");
  nextWindow();
  limitedWarning(&a, 7);
  // Of the lines in the last window, kLogLinesPerKind were written. The rest are counted here, on
  // the first line after them.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"! WARNING: fault 7 [" +
                                                   std::to_string(owners.size() - kLogLinesPerKind) +
                                                   " similar lines suppressed]"}));
  // Another use of the macro is another kind, with a limit of its own.
  TVEX_LOG_LIMITED(&a, logMessage("other"));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"other"}));
}

TEST_F(LogLimitTest, LinesBelowTheLevelTakeNoPlaceAndCountNothing) {
  TarnVex lib(&recordLine);
  for (int i = 0; i < 10; ++i) limitedVerbose(i);
  EXPECT_TRUE(takeLines().empty());
  // Had the ten hidden lines taken places, none would be left now. Had they been counted, the
  // first line would carry a number.
  lib.setLogLevel(2);
  for (int i = 0; i < 5; ++i) limitedVerbose(i);
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"detail 0", "detail 1", "detail 2"}));
}

TEST_F(LogLimitTest, OnePassCountsAllButItsFirstLine) {
  TarnVex lib(&recordLine);
  auto pass = [](int entries) {
    // The counter lives for one pass: only its first fault may write a line, and the rest are just
    // counted.
    std::uint32_t counter = 0;
    for (int i = 0; i < entries; ++i) TVEX_LOG_LIMITED_ONCE(counter, nullptr, logLevelMessage(2, "bad entry %d", i));
  };
  pass(1000);
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"! ERROR: bad entry 0"}));
  // Still the same window, but the owner has places left, so the second pass writes its first line
  // with the 999 held back in the first.
  pass(1000);
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"! ERROR: bad entry 0 [999 similar lines suppressed]"}));
}

TEST_F(LogLimitTest, TheCountSurvivesATextCutToTheLine) {
  std::string name = tempLogName("cut");
  TarnVex lib(name.c_str());
  std::string warning(2000, 'w');
  auto warn = [&] { TVEX_LOG_LIMITED(nullptr, logLevelMessage(3, "%s", warning.c_str())); };
  // Three lines are written and the fourth is held back, so the line in the next window reports
  // one.
  for (int i = 0; i < 4; ++i) warn();
  nextWindow();
  warn();
  // 1024 bytes with the zero: the text gives way to the count.
  const std::string suffix = " [1 similar lines suppressed]";
  const std::string full = "! WARNING: " + warning.substr(0, 1011) + "\n";
  // The suffix has 29 characters, so 1011 - 29 = 982 characters of the text remain and the line
  // keeps its full length.
  EXPECT_EQ(readFile(name), full + full + full + "! WARNING: " + warning.substr(0, 1011 - suffix.size()) + suffix + "\n");
  std::remove(name.c_str());
}

// Names of the files this process holds open.
std::vector<std::string> openFiles() {
  std::vector<std::string> out;
  // Tries descriptors 0 to 1023. readlink fails for those not in use, and they are skipped.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n > 0) out.emplace_back(target, static_cast<std::size_t>(n));
  }
  return out;
}

bool isOpen(const std::string& name) {
  char real[4096];
  // The links under /proc hold resolved paths, so the name is resolved as well before comparing. A
  // file that does not exist cannot be resolved and counts as not open.
  if (!realpath(name.c_str(), real)) return false;
  for (const std::string& f : openFiles()) {
    if (f == real) return true;
  }
  return false;
}

TEST_F(LogTest, LogFileIsHeldOpenFromItsFirstLineUntilTheObjectGoes) {
  std::string name = tempLogName("held");
  {
    TarnVex lib(name.c_str());
    EXPECT_FALSE(fileExists(name));
    logMessage("one");
    ASSERT_TRUE(isOpen(name));
    logMessage("two");
    // Both lines can be read while the library still holds the file, so they do not wait in a
    // buffer until it is closed.
    EXPECT_EQ(readFile(name), "one\ntwo\n");
    EXPECT_TRUE(isOpen(name));
  }
  EXPECT_TRUE(fileExists(name));
  // The file stays on disk, but the object's destruction has closed the handle.
  EXPECT_FALSE(isOpen(name));
  std::remove(name.c_str());
}

TEST_F(LogTest, AFileThatRefusesWritesLosesTheLinesAndNothingElse) {
  struct stat st {};
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
  // Every write to /dev/full fails: the line is tried once more on a fresh
  // handle and then lost, and the callback still gets it. The targets are
  // set directly: the file constructor would delete the device.
  TarnVex lib;
  tvexSetLogTargets("/dev/full", &recordLine);
  for (int i = 0; i < 3; ++i) logLevelMessage(2, "lost %d", i);
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"! ERROR: lost 0", "! ERROR: lost 1", "! ERROR: lost 2"}));
  tvexSetLogTargets(nullptr, nullptr);
  // Looks at the device again: failed writes must not have deleted it or put a regular file in its
  // place.
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

class FatalTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // The library object runs a reader thread: re-run the test in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The death tests run in a child process, whose g_lines the parent cannot see, but the parent does
// match the child's stderr. The brackets mark where a line begins and ends, so a stray newline in
// the text would show.
void stderrCallback(const char* line) {
  std::fprintf(stderr, "<%s>\n", line);
  std::fflush(stderr);
}

TEST_F(FatalTest, FatalErrorLogsTheTextOnceAsDataAndExitsWithOne) {
  EXPECT_EXIT(
      {
        TarnVex lib(&stderrCallback);
        fatalError("%s", "100% sure");
      },
      testing::ExitedWithCode(1), "^<! ERROR: 100% sure>\n$");
}

TEST_F(FatalTest, FatalErrorWritesTheFileLine) {
  std::string name = tempLogName("fatal");
  EXPECT_EXIT(
      {
        TarnVex lib(name.c_str());
        fatalError("!ERROR: ARRAY::setSize(%d): invalid size", 0);
      },
      testing::ExitedWithCode(1), "");
  // The parent reads what the child wrote before it exited. The error prefix is added even though
  // the text begins with a similar one of its own.
  EXPECT_EQ(readFile(name), "! ERROR: !ERROR: ARRAY::setSize(0): invalid size\n");
  std::remove(name.c_str());
}

TEST_F(FatalTest, FatalErrorOnAnotherThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        TarnVex lib(&stderrCallback);
        std::thread t([] { fatalError("from thread %d", 2); });
        t.join();
      },
      testing::ExitedWithCode(1), "^<! ERROR: from thread 2>\n$");
}

TEST_F(FatalTest, FatalErrorWithoutTargetWritesNothing) {
  // There is no library object and so no target. The process must still exit with 1, without
  // falling back to stderr.
  EXPECT_EXIT(fatalError("nobody %s", "listens"), testing::ExitedWithCode(1), "^$");
}

TEST_F(FatalTest, FatalErrorReachesTheTargetsAtLevelZero) {
  EXPECT_EXIT(
      {
        TarnVex lib(&stderrCallback);
        lib.setLogLevel(0);
        fatalError("gone");
      },
      testing::ExitedWithCode(1), "^<! ERROR: gone>\n$");
}

TEST_F(FatalTest, AssertionNamesTheExpressionAndTheFile) {
  EXPECT_EXIT(
      {
        TarnVex lib(&stderrCallback);
        int three = 3;
        TVEX_ASSERT(three == 4);
      },
      testing::ExitedWithCode(1), "^<! ERROR: Assertion failed: three == 4, file tarnvex_log_test.cpp, line [0-9]+>\n$");
}

TEST_F(FatalTest, PassingAssertionDoesNothing) {
  TarnVex lib(&recordLine);
  TVEX_ASSERT(1 + 1 == 2);
  EXPECT_TRUE(takeLines().empty());
}

}  // namespace
