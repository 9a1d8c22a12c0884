// Connections over a real lossy link: a server and a client process
// (tarnvex_netns_peer) in two network namespaces of their own, joined by a
// veth pair, with nftables dropping a random share of the UDP datagrams that
// arrive on either side. Needs root (CAP_NET_ADMIN), iproute2 and nftables;
// without them the tests skip, except under CI, where they fail.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* const kServerIP = "10.77.0.1";
const char* const kClientIP = "10.77.0.2";
const char* const kServerPort = "5000";
// Connection timeout of both peers; short, so that timeouts are quick.
constexpr int kTimeoutMs = 2000;
const std::string kTimeout = std::to_string(kTimeoutMs);

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Runs argv to its end (at most 20 s); returns its exit code (-1 when it
// could not run) and what it printed.
int run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  const Clock::time_point start = Clock::now();
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int left = 20000 - int(msSince(start));
    if (left <= 0) break;
    if (poll(&p, 1, left) <= 0) break;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  close(out[0]);
  int status = 0;
  if (msSince(start) >= 20000) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces with a veth pair between them and an empty nftables input
// chain in each. Names carry the test process's pid; namespaces left by a
// test process that died are removed by the next one.
class LossyLink {
 public:
  LossyLink() {
    static int counter = 0;
    std::string base = "tvx" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    m_server = base + "s";
    m_client = base + "c";
  }
  ~LossyLink() { remove(); }

  const std::string& serverNs() const { return m_server; }
  const std::string& clientNs() const { return m_client; }

  // False, with the reason, when the link cannot be made here.
  bool create(std::string* why) {
    if (geteuid() != 0) {
      *why = "not root: network namespaces need CAP_NET_ADMIN";
      return false;
    }
    removeStale();
    std::string out;
    if (run({"ip", "netns", "add", m_server}, &out) != 0) {
      *why = "ip netns add failed: " + out;
      return false;
    }
    m_made = true;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", m_client},
        {"ip", "link", "add", "veth0", "netns", m_server, "type", "veth", "peer", "name", "veth0", "netns", m_client},
        {"ip", "-n", m_server, "addr", "add", std::string(kServerIP) + "/30", "dev", "veth0"},
        {"ip", "-n", m_client, "addr", "add", std::string(kClientIP) + "/30", "dev", "veth0"},
        {"ip", "-n", m_server, "link", "set", "veth0", "up"},
        {"ip", "-n", m_client, "link", "set", "veth0", "up"},
        {"ip", "netns", "exec", m_server, "nft", "add", "table", "inet", "tvloss"},
        {"ip", "netns", "exec", m_client, "nft", "add", "table", "inet", "tvloss"},
        {"ip", "netns", "exec", m_server, "nft", "add", "chain", "inet", "tvloss", "in",
         "{ type filter hook input priority 0; policy accept; }"},
        {"ip", "netns", "exec", m_client, "nft", "add", "chain", "inet", "tvloss", "in",
         "{ type filter hook input priority 0; policy accept; }"},
    };
    for (const auto& step : steps) {
      if (run(step, &out) != 0) {
        *why = step[0] + " " + step[1] + " " + step[2] + " ... failed: " + out;
        return false;
      }
    }
    return true;
  }

  // Drops percent of the UDP datagrams arriving in each chosen namespace.
  bool setLoss(int percent, bool atServer = true, bool atClient = true) {
    bool ok = true;
    for (const std::string* ns : {&m_server, &m_client}) {
      if ((ns == &m_server && !atServer) || (ns == &m_client && !atClient)) continue;
      ok &= run({"ip", "netns", "exec", *ns, "nft", "flush", "chain", "inet", "tvloss", "in"}) == 0;
      if (percent <= 0) continue;
      std::vector<std::string> rule = {"ip", "netns", "exec", *ns, "nft", "add", "rule", "inet", "tvloss", "in",
                                       "meta", "l4proto", "udp"};
      if (percent < 100) {
        for (const char* w : {"numgen", "random", "mod", "100", "<"}) rule.push_back(w);
        rule.push_back(std::to_string(percent));
      }
      rule.push_back("drop");
      ok &= run(rule) == 0;
    }
    return ok;
  }

 private:
  void remove() {
    if (!m_made) return;
    // Deleting a namespace takes its end of the veth pair, and so the pair.
    run({"ip", "netns", "del", m_server});
    run({"ip", "netns", "del", m_client});
    m_made = false;
  }

  // Namespaces of this test whose process is gone.
  static void removeStale() {
    std::string list;
    if (run({"ip", "netns", "list"}, &list) != 0) return;
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
      std::string name = line.substr(0, line.find(' '));
      long pid = 0;
      char tail = 0;
      if (std::sscanf(name.c_str(), "tvx%ld_%*d%c", &pid, &tail) != 2 || pid <= 0) continue;
      if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
      run({"ip", "netns", "del", name});
    }
  }

  std::string m_server, m_client;
  bool m_made = false;
};

// A peer process inside a namespace: its stdout lines are read with a
// deadline, "quit" on its stdin ends it, and it is killed if still running
// when the object goes.
class PeerProcess {
 public:
  ~PeerProcess() { kill(); }

  bool start(const std::string& ns, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<std::string> argv = {"ip", "netns", "exec", ns, TVEX_NETNS_PEER};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> a;
      for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    return true;
  }

  // The first line from now on that starts with prefix; empty when none
  // came within ms (or the process ended).
  std::string waitFor(const std::string& prefix, int ms) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      std::size_t nl;
      while ((nl = m_buffer.find('\n')) != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        m_lines.push_back(line);
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      int left = ms - int(msSince(start));
      if (left <= 0 || m_out < 0) return "";
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[1024];
      ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) {
        close(m_out);
        m_out = -1;
        continue;
      }
      m_buffer.append(buf, std::size_t(n));
    }
  }

  // Every line read so far that starts with prefix.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : m_lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  std::string history() const {
    std::string all;
    for (const std::string& l : m_lines) all += "  " + l + "\n";
    return all;
  }

  void quit() {
    if (m_in >= 0) {
      ssize_t n = write(m_in, "quit\n", 5);
      (void)n;
    }
  }

  void kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
    m_in = m_out = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_buffer;
  std::vector<std::string> m_lines;
};

// key=value pairs of a line.
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> f;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    std::size_t eq = word.find('=');
    if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return f;
}

long num(const std::map<std::string, std::string>& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 0);
}

std::vector<std::string> serverArgs(std::vector<std::string> extra) {
  std::vector<std::string> a = {"server", "--port", kServerPort, "--timeout", kTimeout, "--resend", "300"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::vector<std::string> clientArgs(std::vector<std::string> extra) {
  std::vector<std::string> a = {"client", "--connect", std::string(kServerIP) + ":" + kServerPort, "--timeout",
                                kTimeout, "--resend", "300"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

class LossyLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_link.create(&why)) {
      // CI runs as root and must run these.
      if (std::getenv("CI")) FAIL() << "cannot make the network namespaces: " << why;
      GTEST_SKIP() << "real-link tests skipped, network namespaces cannot be made here: " << why;
    }
  }

  // Starts the server, waits for its socket, then starts the client.
  void startBoth(const std::vector<std::string>& server, const std::vector<std::string>& client) {
    ASSERT_TRUE(m_server.start(m_link.serverNs(), server));
    ASSERT_FALSE(m_server.waitFor("READY", 10000).empty()) << m_server.history();
    ASSERT_TRUE(m_client.start(m_link.clientNs(), client));
  }

  void expectStreamIntact(const std::string& result, long reliable, long unreliable, const char* side) {
    auto f = fields(result);
    ASSERT_FALSE(result.empty()) << side << " gave no result";
    EXPECT_EQ(num(f, "rel_recv"), reliable) << side << ": " << result;
    EXPECT_EQ(num(f, "rel_dup"), 0) << side << ": " << result;
    EXPECT_EQ(num(f, "rel_order"), 0) << side << ": " << result;
    EXPECT_EQ(num(f, "bad"), 0) << side << ": " << result;
    EXPECT_EQ(num(f, "peer_count"), reliable) << side << ": " << result;
    // Unreliable messages may be lost (or duplicated by a network), never
    // corrupted; some get through.
    EXPECT_LE(num(f, "unrel_recv"), unreliable) << side << ": " << result;
    if (unreliable > 0) {
      EXPECT_GT(num(f, "unrel_recv"), 0) << side << ": " << result;
    }
  }

  // Drops everything; both sides must close with reason 1, and not before
  // the timeout ran from the last datagram that got through, which came at
  // most a few pacing intervals before the cut.
  void cutAndExpectTimeoutOnBothSides() {
    const Clock::time_point cut = Clock::now();
    ASSERT_TRUE(m_link.setLoss(100));
    std::string clientClosed = m_client.waitFor("CLOSED", kTimeoutMs + 5000);
    long clientMs = msSince(cut);
    std::string serverClosed = m_server.waitFor("CLOSED", kTimeoutMs + 5000);
    long serverMs = msSince(cut);
    ASSERT_FALSE(clientClosed.empty()) << m_client.history();
    ASSERT_FALSE(serverClosed.empty()) << m_server.history();
    EXPECT_EQ(num(fields(clientClosed), "reason"), 1) << clientClosed;
    EXPECT_EQ(num(fields(serverClosed), "reason"), 1) << serverClosed;
    EXPECT_GE(clientMs, kTimeoutMs - 100);
    EXPECT_GE(serverMs, kTimeoutMs - 100);
  }

  LossyLink m_link;
  PeerProcess m_server, m_client;
};

TEST_F(LossyLinkTest, ReliableOrderedMessagesArriveExactlyOnceInOrderEachWayUnder20PercentLoss) {
  ASSERT_TRUE(m_link.setLoss(20));
  const std::vector<std::string> stream = {"--reliable", "3000", "--unreliable", "1500", "--rate", "900"};
  std::vector<std::string> server = stream, client = stream;
  server.push_back("--exit-on-close");
  client.push_back("--close-when-done");
  startBoth(serverArgs(server), clientArgs(client));
  ASSERT_FALSE(m_client.waitFor("CONNECTED", 15000).empty()) << m_client.history();
  // The client closes once both directions are through.
  std::string clientClosed = m_client.waitFor("CLOSED", 60000);
  ASSERT_FALSE(clientClosed.empty()) << m_client.history();
  std::string serverClosed = m_server.waitFor("CLOSED", 10000);
  ASSERT_FALSE(serverClosed.empty()) << m_server.history();
  expectStreamIntact(m_client.waitFor("RESULT", 5000), 3000, 1500, "client");
  expectStreamIntact(m_server.waitFor("RESULT", 5000), 3000, 1500, "server");
  // The peer of a graceful close always gets reason 0 and the data; the
  // closer gets 0, or 1 when the last acknowledgement was lost.
  EXPECT_EQ(num(fields(serverClosed), "reason"), 0) << serverClosed;
  EXPECT_EQ(fields(serverClosed)["data"], "0xB1E5") << serverClosed;
  long closerReason = num(fields(clientClosed), "reason");
  EXPECT_TRUE(closerReason == 0 || closerReason == 1) << clientClosed;
}

TEST_F(LossyLinkTest, ConnectionSurvivesSecondsOfHalfLossAndThenCompletes) {
  // Messages flow through the whole lossy stretch.
  const std::vector<std::string> stream = {"--reliable", "1200", "--unreliable", "600", "--rate", "250"};
  std::vector<std::string> server = stream, client = stream;
  server.push_back("--exit-on-close");
  client.push_back("--close-when-done");
  startBoth(serverArgs(server), clientArgs(client));
  ASSERT_FALSE(m_client.waitFor("CONNECTED", 10000).empty()) << m_client.history();
  ASSERT_FALSE(m_server.waitFor("CONNECTED", 10000).empty()) << m_server.history();
  ASSERT_TRUE(m_link.setLoss(50));
  // Twice the connection timeout at 50% loss each way: nothing may close.
  EXPECT_TRUE(m_client.waitFor("CLOSED", 2 * kTimeoutMs).empty()) << m_client.history();
  EXPECT_EQ(m_server.count("CLOSED"), 0) << m_server.history();
  ASSERT_TRUE(m_link.setLoss(0));
  std::string clientClosed = m_client.waitFor("CLOSED", 60000);
  ASSERT_FALSE(clientClosed.empty()) << m_client.history();
  std::string serverClosed = m_server.waitFor("CLOSED", 10000);
  EXPECT_EQ(num(fields(serverClosed), "reason"), 0) << serverClosed;
  EXPECT_EQ(num(fields(clientClosed), "reason"), 0) << clientClosed;
  expectStreamIntact(m_client.waitFor("RESULT", 5000), 1200, 600, "client");
  expectStreamIntact(m_server.waitFor("RESULT", 5000), 1200, 600, "server");
}

TEST_F(LossyLinkTest, BlackoutShorterThanTimeoutIsBridgedWithoutDuplicates) {
  const std::vector<std::string> stream = {"--reliable", "1000", "--unreliable", "300", "--rate", "250"};
  std::vector<std::string> server = stream, client = stream;
  server.push_back("--exit-on-close");
  client.push_back("--close-when-done");
  ASSERT_TRUE(m_link.setLoss(10));
  startBoth(serverArgs(server), clientArgs(client));
  ASSERT_FALSE(m_client.waitFor("CONNECTED", 10000).empty()) << m_client.history();
  ASSERT_FALSE(m_server.waitFor("CONNECTED", 10000).empty()) << m_server.history();
  // Let the stream run a little, then drop everything for well under the timeout.
  EXPECT_TRUE(m_client.waitFor("CLOSED", 500).empty()) << m_client.history();
  ASSERT_TRUE(m_link.setLoss(100));
  EXPECT_TRUE(m_client.waitFor("CLOSED", kTimeoutMs * 6 / 10).empty()) << m_client.history();
  ASSERT_TRUE(m_link.setLoss(10));
  std::string clientClosed = m_client.waitFor("CLOSED", 60000);
  ASSERT_FALSE(clientClosed.empty()) << m_client.history();
  std::string serverClosed = m_server.waitFor("CLOSED", 10000);
  EXPECT_EQ(num(fields(serverClosed), "reason"), 0) << serverClosed;
  expectStreamIntact(m_client.waitFor("RESULT", 5000), 1000, 300, "client");
  expectStreamIntact(m_server.waitFor("RESULT", 5000), 1000, 300, "server");
}

TEST_F(LossyLinkTest, LinkThatDropsEverythingEndsInTheTimeoutOnBothSides) {
  startBoth(serverArgs({"--exit-on-close"}), clientArgs({}));
  ASSERT_FALSE(m_client.waitFor("CONNECTED", 10000).empty()) << m_client.history();
  ASSERT_FALSE(m_server.waitFor("CONNECTED", 10000).empty()) << m_server.history();
  cutAndExpectTimeoutOnBothSides();
}

TEST_F(LossyLinkTest, ConnectAttemptWhoseAnswersAreLostTimesOutOnTheClientOnly) {
  // The server hears the requests; nothing it sends back arrives.
  ASSERT_TRUE(m_link.setLoss(100, false, true));
  startBoth(serverArgs({}), clientArgs({}));
  std::string result = m_client.waitFor("CONNECT_RESULT", kTimeoutMs + 5000);
  ASSERT_FALSE(result.empty()) << m_client.history();
  EXPECT_EQ(num(fields(result), "result"), 2) << result;
  EXPECT_EQ(m_client.count("CONNECTED"), 0) << m_client.history();
  // The server's half-open connection runs out after the client stopped
  // asking, without a callback.
  EXPECT_TRUE(m_server.waitFor("C", kTimeoutMs + 1000).empty()) << m_server.history();
  m_server.quit();
}

TEST_F(LossyLinkTest, KilledClientIsClosedAfterTheTimeoutAndItsRestartConnectsAgain) {
  ASSERT_TRUE(m_link.setLoss(10));
  // The client keeps its port, so the restart comes from the same address.
  const std::vector<std::string> client = {"--port", "6000", "--reliable", "100", "--rate", "200"};
  startBoth(serverArgs({"--reliable", "100", "--rate", "200"}), clientArgs(client));
  ASSERT_FALSE(m_client.waitFor("COMPLETE", 20000).empty()) << m_client.history();
  ASSERT_FALSE(m_server.waitFor("CONNECTED id=1", 5000).empty()) << m_server.history();
  m_client.kill();
  const Clock::time_point killed = Clock::now();
  std::string closed = m_server.waitFor("CLOSED", kTimeoutMs + 5000);
  long closedMs = msSince(killed);
  ASSERT_FALSE(closed.empty()) << m_server.history();
  EXPECT_EQ(num(fields(closed), "id"), 1) << closed;
  EXPECT_EQ(num(fields(closed), "reason"), 1) << closed;
  EXPECT_GE(closedMs, kTimeoutMs - 100);
  expectStreamIntact(m_server.waitFor("RESULT", 5000), 100, 0, "server");

  std::vector<std::string> again = client;
  again.push_back("--close-when-done");
  PeerProcess restarted;
  ASSERT_TRUE(restarted.start(m_link.clientNs(), clientArgs(again)));
  ASSERT_FALSE(restarted.waitFor("CONNECTED", 15000).empty()) << restarted.history();
  ASSERT_FALSE(m_server.waitFor("CONNECTED id=2", 5000).empty()) << m_server.history();
  std::string closedAgain = m_server.waitFor("CLOSED", 30000);
  EXPECT_EQ(num(fields(closedAgain), "id"), 2) << m_server.history();
  EXPECT_EQ(num(fields(closedAgain), "reason"), 0) << closedAgain;
  expectStreamIntact(m_server.waitFor("RESULT", 5000), 100, 0, "server");
  expectStreamIntact(restarted.waitFor("RESULT", 5000), 100, 0, "restarted client");
  m_server.quit();
}

TEST_F(LossyLinkTest, HandshakeStreamAndResendsCarryOnAcrossTheClockWrap) {
  ASSERT_TRUE(m_link.setLoss(20));
  // Both clocks pass 2^32 a second in: during the handshake's resends or
  // early in the stream, with resends under way.
  const std::vector<std::string> stream = {"--reliable", "600", "--unreliable", "200", "--rate", "300",
                                           "--wrap-after", "1000"};
  std::vector<std::string> server = stream, client = stream;
  server.push_back("--exit-on-close");
  client.push_back("--close-when-done");
  startBoth(serverArgs(server), clientArgs(client));
  std::string clientClosed = m_client.waitFor("CLOSED", 60000);
  ASSERT_FALSE(clientClosed.empty()) << m_client.history();
  std::string serverClosed = m_server.waitFor("CLOSED", 10000);
  EXPECT_EQ(num(fields(serverClosed), "reason"), 0) << serverClosed;
  expectStreamIntact(m_client.waitFor("RESULT", 5000), 600, 200, "client");
  expectStreamIntact(m_server.waitFor("RESULT", 5000), 600, 200, "server");
}

TEST_F(LossyLinkTest, TimeoutThatRunsAcrossTheClockWrapEndsBothSides) {
  // The clocks wrap 2.5 s in; the link is cut about a second in, so the
  // timeout runs across the wrap.
  startBoth(serverArgs({"--exit-on-close", "--wrap-after", "2500"}), clientArgs({"--wrap-after", "2500"}));
  ASSERT_FALSE(m_client.waitFor("CONNECTED", 1000).empty()) << m_client.history();
  EXPECT_TRUE(m_client.waitFor("CLOSED", 800).empty()) << m_client.history();
  cutAndExpectTimeoutOnBothSides();
}

}  // namespace
