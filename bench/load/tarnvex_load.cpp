// tarnvex_load - the echo load workload of WORKLOAD.md against TarnVex, with
// the options and result lines of enet_load.c, so that run_load.sh drives
// both the same way.
//
//   tarnvex_load server  --port P [--peers N] [--expect N] [--max-seconds S]
//                        [--start-file FILE] [--pps 60] [--bpp 900]
//   tarnvex_load clients --port P --count M [--first-id F] [--total N]
//                        [--duration D] [--rate 30] [--size 48] [--reliable-every 3]
//                        [--drain 2] [--connect-timeout 20] [--idle sleep]
//                        [--idle-us 1000] [--rtt-out FILE] [--start-file FILE]
//                        [--start-timeout 60] [--max-seconds S] [--pps 60] [--bpp 900]
// Both take --log-level L (0 errors and warnings, the default; 1 information;
// 2 verbose), written to stderr. Clients take --client-port-base B: client id
// c binds UDP port B + c instead of a port the system chooses (see below).
//
// Where the library differs from ENet:
// * No channels: reliable messages go eTVex_ReliableOrdered and unreliable
//   ones eTVex_Unreliable on the one connection. The library's unreliable
//   mode is unsequenced (may be lost or reordered, no duplicate filter), so
//   --unsequenced changes nothing here.
// * The receive callback does not say how a message was sent, so the server
//   reads the kind byte (byte 16) to echo with the same reliability, and the
//   client cannot check the arrival mode against the kind.
// * Messages are bit-packed: 48 bytes travel as twelve 32-bit words (bytes
//   little-endian inside each word, the same byte layout), since the library
//   appends a message at any bit position and a byte buffer read realigns.
// * Pacing: every connection sends one paced batch per 1000/pps ms. Both
//   sides ask their peer for --pps packets per second of --bpp bytes
//   (TVex_requestDownstreamLimit) and lift their own upstream limits
//   (TVex_setUpstreamLimit(0, 0)), so the pacing carries every message due;
//   it still adds up to one interval of wait on each way.
// * No socket handle is exposed, so the clients only run --idle sleep. The
//   server's wait is TVex_processInput(eTVex_Block), which returns once a
//   datagram is queued but has no timeout; a harness thread sends a
//   two-byte wake datagram (dropped by the library as from an unknown
//   source) when the loop has not come round for 100 ms, which happens only
//   when no client sends (before the first connect, after the last
//   disconnect, or on a signal). The count is reported as wake_datagrams.
// * The library binds its UDP socket to every local address (the traffic
//   still goes only to 127.0.0.1) and runs one socket reader thread per
//   library object; its CPU time counts in getrusage.
// * Wire bytes: sendto and recvfrom of this executable are interposed and
//   count every UDP payload the process sends or receives (the wake
//   datagrams excluded), the equivalent of ENet's totals.
// * The library's memory functions count every allocation it makes
//   (TarnVex::overrideMemoryHandlers); the server reports those of its send
//   phase as alloc_send / alloc_send_bytes, with the echoes and datagrams of
//   the same interval (echoes_send, dgrams_send).
// * Socket drops are summed over this process's UDP sockets, found through
//   /proc/self/fd.
// * run_load.sh gives the clients their own ports below the ephemeral range
//   (--client-port-base); without it they bind port 0 as the workload says.
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "tarnvex/tarnvex.h"

namespace {

constexpr unsigned kHdrSize = 17;
constexpr unsigned kMaxMsgSize = 1024;
constexpr std::uint32_t kGracefulData = 0x600Du;  // disconnect data sent by clients on a normal close
constexpr std::uint64_t kWakeStallNs = 100000000ull;

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

void installSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;  // no SA_RESTART: sleeps return early
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

std::uint64_t monoNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = std::uint8_t(v >> (8 * i));
}
void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint32_t getU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= std::uint32_t(p[i]) << (8 * i);
  return v;
}
std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

double cpuSeconds(const struct timeval* tv) { return double(tv->tv_sec) + double(tv->tv_usec) / 1e6; }

double cpuNow() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return cpuSeconds(&ru.ru_utime) + cpuSeconds(&ru.ru_stime);
}

// ---------------------------------------------------------------------------
// Wire counters: the library's sendto, recvfrom and recvmmsg calls land here.

using SendtoFn = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
using RecvfromFn = ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
using RecvmmsgFn = int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*);

SendtoFn g_realSendto = nullptr;
RecvfromFn g_realRecvfrom = nullptr;
RecvmmsgFn g_realRecvmmsg = nullptr;
std::atomic<std::uint64_t> g_sentBytes{0}, g_sentDgrams{0}, g_recvBytes{0}, g_recvDgrams{0};
std::atomic<unsigned> g_uncountedPort{0};  // source port of the wake datagrams

// The library's allocations (TarnVex::overrideMemoryHandlers), from every thread.
std::atomic<std::uint64_t> g_allocCount{0}, g_allocBytes{0};

void* countingAlloc(std::uint32_t n) {
  g_allocCount.fetch_add(1, std::memory_order_relaxed);
  g_allocBytes.fetch_add(n, std::memory_order_relaxed);
  return std::malloc(n);
}

void countingFree(void* p) { std::free(p); }

void resolveRealCalls() {
  if (!g_realSendto) g_realSendto = reinterpret_cast<SendtoFn>(dlsym(RTLD_NEXT, "sendto"));
  if (!g_realRecvfrom) g_realRecvfrom = reinterpret_cast<RecvfromFn>(dlsym(RTLD_NEXT, "recvfrom"));
  if (!g_realRecvmmsg) g_realRecvmmsg = reinterpret_cast<RecvmmsgFn>(dlsym(RTLD_NEXT, "recvmmsg"));
  if (!g_realSendto || !g_realRecvfrom || !g_realRecvmmsg) {
    std::fprintf(stderr, "cannot find sendto/recvfrom: %s\n", dlerror());
    std::exit(1);
  }
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
  if (!g_realSendto) resolveRealCalls();
  ssize_t n = g_realSendto(fd, buf, len, flags, to, tolen);
  if (n >= 0) {
    g_sentBytes.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
    g_sentDgrams.fetch_add(1, std::memory_order_relaxed);
  }
  return n;
}

namespace {

// Counts one received datagram unless it is a wake datagram of the harness.
void countReceived(std::size_t n, const struct sockaddr* from, socklen_t fromlen) {
  unsigned skip = g_uncountedPort.load(std::memory_order_relaxed);
  if (skip && from && fromlen >= socklen_t(sizeof(sockaddr_in)) && from->sa_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in*>(from)->sin_port) == skip) {
    return;
  }
  g_recvBytes.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
  g_recvDgrams.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen) {
  if (!g_realRecvfrom) resolveRealCalls();
  ssize_t n = g_realRecvfrom(fd, buf, len, flags, from, fromlen);
  if (n >= 0) countReceived(std::size_t(n), from, fromlen ? *fromlen : 0);
  return n;
}

// The library's reader takes a batch a call where the system has it.
extern "C" int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int vlen, int flags, struct timespec* timeout) {
  if (!g_realRecvmmsg) resolveRealCalls();
  int n = g_realRecvmmsg(fd, msgs, vlen, flags, timeout);
  for (int i = 0; i < n; ++i) {
    countReceived(msgs[i].msg_len, static_cast<const struct sockaddr*>(msgs[i].msg_hdr.msg_name),
                  msgs[i].msg_hdr.msg_namelen);
  }
  return n;
}

namespace {

// ---------------------------------------------------------------------------
// /proc readings

// The socket inodes of this process's open descriptors.
std::set<unsigned long> ownSocketInodes() {
  std::set<unsigned long> inodes;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return inodes;
  while (struct dirent* e = readdir(d)) {
    char path[300], target[128];
    std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(d);
  return inodes;
}

// Kernel receive-queue drops summed over this process's UDP sockets
// (/proc/net/udp, matched by inode).
long long ownUdpDrops() {
  std::set<unsigned long> inodes = ownSocketInodes();
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  long long total = 0;
  if (!std::fgets(line, sizeof line, f)) {
    std::fclose(f);
    return -1;
  }
  while (std::fgets(line, sizeof line, f)) {
    unsigned long inode = 0;
    if (std::sscanf(line, " %*d: %*x:%*x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &inode) != 1) continue;
    if (!inodes.count(inode)) continue;
    const char* last = nullptr;  // drops is the last field
    for (char* t = std::strtok(line, " \t\n"); t; t = std::strtok(nullptr, " \t\n")) last = t;
    if (last) total += std::strtoll(last, nullptr, 10);
  }
  std::fclose(f);
  return total;
}

// SO_RCVBUF of this process's UDP socket bound to port, -1 if none.
int rcvbufOfPort(unsigned port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET) continue;
    if (ntohs(sin.sin_port) != port) continue;
    int v = 0;
    socklen_t vl = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &vl) == 0) return v;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Options: --name value pairs, plus boolean --unsequenced

struct Opts {
  const char* mode = nullptr;
  unsigned port = 0;
  unsigned peers = 0, expect = 0;
  double maxSeconds = 0;
  unsigned count = 0, firstId = 0, total = 0;
  double duration = 10, rate = 30, drain = 2, connectTimeout = 20;
  unsigned size = 48, reliableEvery = 3;
  int unsequenced = 0;
  unsigned idleUs = 1000;
  const char* rttOut = nullptr;
  const char* startFile = nullptr;
  double startTimeout = 60;
  unsigned pps = 60, bpp = 900;
  unsigned logLevel = 0;
  unsigned clientPortBase = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tarnvex_load server  --port P [--peers N] [--expect N] [--max-seconds S] [--start-file F]\n"
               "                            [--pps R] [--bpp B]\n"
               "       tarnvex_load clients --port P --count M [--first-id F] [--total N] [--duration D]\n"
               "                            [--rate R] [--size B] [--reliable-every K] [--unsequenced]\n"
               "                            [--drain S] [--connect-timeout S] [--idle sleep]\n"
               "                            [--idle-us U] [--rtt-out FILE] [--start-file FILE]\n"
               "                            [--start-timeout S] [--max-seconds S] [--pps R] [--bpp B]\n");
  std::exit(2);
}

double numArg(const char* name, const char* v, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v, &end);
  if (errno || end == v || *end || !(d >= lo && d <= hi)) {
    std::fprintf(stderr, "bad value for %s: '%s' (range %g..%g)\n", name, v, lo, hi);
    std::exit(2);
  }
  return d;
}

void parse(int argc, char** argv, Opts* o) {
  if (argc < 2) usage();
  o->mode = argv[1];
  for (int i = 2; i < argc; i++) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--unsequenced")) {
      o->unsequenced = 1;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (!std::strcmp(a, "--port")) o->port = unsigned(numArg(a, v, 1, 65535));
    else if (!std::strcmp(a, "--peers")) o->peers = unsigned(numArg(a, v, 1, 65535));
    else if (!std::strcmp(a, "--expect")) o->expect = unsigned(numArg(a, v, 0, 1e9));
    else if (!std::strcmp(a, "--max-seconds")) o->maxSeconds = numArg(a, v, 0, 1e6);
    else if (!std::strcmp(a, "--count")) o->count = unsigned(numArg(a, v, 1, 100000));
    else if (!std::strcmp(a, "--first-id")) o->firstId = unsigned(numArg(a, v, 0, 1e9));
    else if (!std::strcmp(a, "--total")) o->total = unsigned(numArg(a, v, 1, 1e9));
    else if (!std::strcmp(a, "--duration")) o->duration = numArg(a, v, 0.001, 1e5);
    else if (!std::strcmp(a, "--rate")) o->rate = numArg(a, v, 0.001, 1e6);
    else if (!std::strcmp(a, "--size")) o->size = unsigned(numArg(a, v, kHdrSize, kMaxMsgSize));
    else if (!std::strcmp(a, "--reliable-every")) o->reliableEvery = unsigned(numArg(a, v, 1, 1e6));
    else if (!std::strcmp(a, "--drain")) o->drain = numArg(a, v, 0, 1e4);
    else if (!std::strcmp(a, "--connect-timeout")) o->connectTimeout = numArg(a, v, 0.1, 1e4);
    else if (!std::strcmp(a, "--idle-us")) o->idleUs = unsigned(numArg(a, v, 0, 1e7));
    else if (!std::strcmp(a, "--rtt-out")) o->rttOut = v;
    else if (!std::strcmp(a, "--start-file")) o->startFile = v;
    else if (!std::strcmp(a, "--start-timeout")) o->startTimeout = numArg(a, v, 0.1, 1e5);
    else if (!std::strcmp(a, "--pps")) o->pps = unsigned(numArg(a, v, 1, 65535));
    else if (!std::strcmp(a, "--bpp")) o->bpp = unsigned(numArg(a, v, 1, 65535));
    else if (!std::strcmp(a, "--log-level")) o->logLevel = unsigned(numArg(a, v, 0, 2));
    else if (!std::strcmp(a, "--client-port-base")) o->clientPortBase = unsigned(numArg(a, v, 0, 65535));
    else if (!std::strcmp(a, "--idle")) {
      // No socket handle is exposed to wait on: only the sleep variant.
      if (std::strcmp(v, "sleep") != 0) {
        std::fprintf(stderr, "--idle %s: TarnVex exposes no socket to poll; only --idle sleep runs\n", v);
        std::exit(2);
      }
    } else {
      usage();
    }
  }
  if (!o->port) usage();
}

// The rest of a received message, in bits.
std::uint32_t remainingBits(const TVex_BitStream* bs) {
  BitStreamState s = bs->getReadState();
  std::uint32_t read = std::uint32_t(s.pos) * 8u + s.bit;
  std::uint32_t all = bs->getBitCount();
  return all > read ? all - read : 0;
}

// A message as the bit stream carries it: whole 32-bit words, then the
// bytes left over, each little-endian.
void writeMessage(TVex_BitStream* bs, const std::uint8_t* buf, unsigned size) {
  unsigned i = 0;
  for (; i + 4 <= size; i += 4) bs->addInt(getU32(buf + i), 32);
  for (; i < size; ++i) bs->addInt(buf[i], 8);
}

void readMessage(TVex_BitStream* bs, std::uint8_t* buf, unsigned size) {
  unsigned i = 0;
  for (; i + 4 <= size; i += 4) putU32(buf + i, bs->getInt(32));
  for (; i < size; ++i) buf[i] = std::uint8_t(bs->getInt(8));
}

// Callbacks this harness does not use.
class QuietControl : public TVex_Control {
 public:
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return false; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

void logToStderr(const char* line) { std::fprintf(stderr, "tarnvex: %s\n", line); }

// ---------------------------------------------------------------------------
// Server

class EchoServer : public QuietControl {
 public:
  explicit EchoServer(const Opts* o) : m_o(o) {}

  const Opts* m_o;
  std::uint64_t connects = 0, disconnects = 0, graceful = 0, connected = 0;
  std::uint64_t inRel = 0, inUnrel = 0, outRel = 0, outUnrel = 0, echoFail = 0, badKind = 0;
  std::uint64_t tFirstConnect = 0, tLastDisconnect = 0;
  std::uint64_t tPhase0 = 0, tPhase1 = 0;
  double cpuPhase0 = 0, cpuPhase1 = 0;
  long long sockDrops = -1;
  // Allocations, their bytes, echoes and datagrams at the send phase's two ends.
  struct Mark {
    std::uint64_t allocs = 0, bytes = 0, echoes = 0, dgrams = 0;
  };
  Mark mark0, mark1;

  Mark markNow() const {
    Mark m;
    m.allocs = g_allocCount.load(std::memory_order_relaxed);
    m.bytes = g_allocBytes.load(std::memory_order_relaxed);
    m.echoes = outRel + outUnrel;
    m.dgrams = g_sentDgrams.load(std::memory_order_relaxed) + g_recvDgrams.load(std::memory_order_relaxed);
    return m;
  }

  void onConnectResult(std::uint32_t, int, TVex_BitStream*) override {}

  bool onConnectionRequest(std::uint32_t id, TVex_BitStream*, TVex_BitStream*) override {
    // The clients send at this rate, the echoes go back at the rate they ask.
    TVex_requestDownstreamLimit(id, std::uint16_t(m_o->pps), std::uint16_t(m_o->bpp));
    return true;
  }

  void onConnectionSpawned(std::uint32_t id) override {
    connects++;
    connected++;
    TVex_setUserData(id, reinterpret_cast<void*>(1));
    if (!tFirstConnect) tFirstConnect = monoNs();
  }

  void onConnectionClosed(std::uint32_t id, int reason, TVex_BitStream* data) override {
    if (tPhase0 && !tPhase1) {
      tPhase1 = monoNs();
      cpuPhase1 = cpuNow();
      mark1 = markNow();
      long long d = ownUdpDrops();
      if (d > sockDrops) sockDrops = d;
    }
    if (TVex_getUserData(id)) {
      disconnects++;
      connected--;
      std::uint32_t v = data ? data->getInt(32) : 0;
      if (reason == TVEX_CLOSE_DISCONNECT && data && !data->hasReadFailed() && v == kGracefulData) graceful++;
      TVex_setUserData(id, nullptr);
      tLastDisconnect = monoNs();
    }
  }

  void onDataReceived(std::uint32_t id, TVex_BitStream* data) override {
    const std::uint32_t bits = remainingBits(data);
    // The callback does not say how the message came: its kind byte does.
    int rel = 0;
    if (bits >= kHdrSize * 8) {
      BitStreamState start = data->getReadState();
      data->skipBits(16 * 8);
      rel = data->getInt(8) == 0;
      data->setReadState(start);
    } else {
      badKind++;
    }
    if (rel) inRel++; else inUnrel++;
    // Copy into a fresh outgoing message.
    TVex_BitStream* out = bits ? data->getBitStream(bits, false) : nullptr;
    if (!out) {
      echoFail++;
      return;
    }
    if (!TVex_sendData(id, out, rel ? eTVex_ReliableOrdered : eTVex_Unreliable)) {
      echoFail++;
      return;
    }
    if (rel) outRel++; else outUnrel++;
  }
};

int runServer(const Opts* o) {
  const unsigned peers = o->peers ? o->peers : (o->expect ? o->expect : 1024);
  EchoServer server(o);
  server.TVex_setDebugName("server");
  if (!server.TVex_initSockets(true, std::uint16_t(o->port), 0, 0)) {
    std::fprintf(stderr, "server: cannot open UDP port %u\n", o->port);
    return 1;
  }
  server.TVex_setUpstreamLimit(0, 0);
  std::printf("READY pid=%ld port=%u peers=%u\n", long(getpid()), o->port, peers);
  std::fflush(stdout);

  // The wake datagram: one bit, which the library drops as a packet from
  // an unknown source that is no connection request.
  char wake[8];
  std::uint16_t wakeLen = 0;
  {
    TVex_BitStream bs(1);
    bs.addBool(false);
    if (!bs.Serialize(wake, &wakeLen, sizeof wake)) return 1;
  }
  std::atomic<std::uint64_t> loops{0};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> wakes{0};
  std::thread watchdog([&] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof self;
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
      close(fd);
      return;
    }
    g_uncountedPort.store(ntohs(self.sin_port));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(std::uint16_t(o->port));
    std::uint64_t seen = loops.load(), since = monoNs();
    while (!done.load()) {
      struct timespec ts = {0, 20000000};
      nanosleep(&ts, nullptr);
      std::uint64_t now = monoNs(), l = loops.load();
      if (l != seen) {
        seen = l;
        since = now;
      } else if (now - since >= kWakeStallNs) {
        g_realSendto(fd, wake, wakeLen, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        wakes.fetch_add(1);
        since = now;
      }
    }
    close(fd);
  });

  const std::uint64_t tStart = monoNs();
  const std::uint64_t deadline = o->maxSeconds > 0 ? tStart + std::uint64_t(o->maxSeconds * 1e9) : 0;
  const char* why = "signal";
  std::uint64_t maxCallNs = 0, maxCallAt = 0, slowCalls = 0, maxBurst = 0, maxBurstAt = 0, nextStartCheck = 0;
  long long sockDropsSendStart = -1;
  while (!g_stop) {
    const std::uint64_t tCall = monoNs();
    server.TVex_processInput(eTVex_Block);
    const std::uint64_t sentBefore = g_sentDgrams.load(std::memory_order_relaxed);
    server.TVex_processOutput();
    const std::uint64_t burst = g_sentDgrams.load(std::memory_order_relaxed) - sentBefore;
    const std::uint64_t now = monoNs();
    loops.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t callNs = now - tCall;
    if (callNs > maxCallNs) {
      maxCallNs = callNs;
      maxCallAt = tCall - tStart;
    }
    if (callNs > 5000000ull) slowCalls++;
    if (burst > maxBurst) {
      maxBurst = burst;
      maxBurstAt = tCall - tStart;
    }
    if (o->expect && server.connects >= o->expect && server.connected == 0) {
      why = "all-disconnected";
      break;
    }
    if (deadline && now >= deadline) {
      why = "max-seconds";
      break;
    }
    if (o->startFile && !server.tPhase0 && now >= nextStartCheck) {
      nextStartCheck = now + 1000000ull;
      if (access(o->startFile, F_OK) == 0) {
        sockDropsSendStart = ownUdpDrops();
        if (sockDropsSendStart > server.sockDrops) server.sockDrops = sockDropsSendStart;
        server.tPhase0 = monoNs();
        server.cpuPhase0 = cpuNow();
        server.mark0 = server.markNow();
      }
    }
  }
  // What the last step queued (the final acknowledgements) goes out.
  server.TVex_processOutput();
  done.store(true);
  watchdog.join();
  const std::uint64_t tEnd = monoNs();
  {
    long long d = ownUdpDrops();
    if (d > server.sockDrops) server.sockDrops = d;
  }
  const int rcvbuf = rcvbufOfPort(o->port);
  EchoServer::Mark phase;
  if (server.tPhase1) {
    phase.allocs = server.mark1.allocs - server.mark0.allocs;
    phase.bytes = server.mark1.bytes - server.mark0.bytes;
    phase.echoes = server.mark1.echoes - server.mark0.echoes;
    phase.dgrams = server.mark1.dgrams - server.mark0.dgrams;
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  const double active = (server.tFirstConnect && server.tLastDisconnect > server.tFirstConnect)
                            ? double(server.tLastDisconnect - server.tFirstConnect) / 1e9
                            : 0.0;
  std::printf(
      "SERVER_RESULT exit=%s cpu_user_s=%.3f cpu_sys_s=%.3f maxrss_kb=%ld wall_s=%.3f active_s=%.3f"
      " connects=%" PRIu64 " disconnects=%" PRIu64 " graceful=%" PRIu64 " still_connected=%" PRIu64
      " in_rel=%" PRIu64 " in_unrel=%" PRIu64 " out_rel=%" PRIu64 " out_unrel=%" PRIu64
      " echo_fail=%" PRIu64 " flag_mismatch=%" PRIu64 " bad_channel=0 service_errors=0"
      " sent_bytes=%" PRIu64 " recv_bytes=%" PRIu64 " sent_dgrams=%" PRIu64 " recv_dgrams=%" PRIu64
      " max_service_ms=%.3f max_service_at_s=%.3f service_calls_over_5ms=%" PRIu64
      " max_dgrams_one_call=%" PRIu64 " max_dgrams_at_s=%.3f vol_ctxsw=%ld invol_ctxsw=%ld"
      " socket_drops=%lld socket_drops_send_start=%lld so_rcvbuf=%d phase_cpu_s=%.3f phase_wall_s=%.3f"
      " wake_datagrams=%" PRIu64 " pps=%u bpp=%u alloc_send=%" PRIu64 " alloc_send_bytes=%" PRIu64
      " echoes_send=%" PRIu64 " dgrams_send=%" PRIu64 " alloc_total=%" PRIu64 "\n",
      why, cpuSeconds(&ru.ru_utime), cpuSeconds(&ru.ru_stime), ru.ru_maxrss, double(tEnd - tStart) / 1e9, active,
      server.connects, server.disconnects, server.graceful, server.connected, server.inRel, server.inUnrel,
      server.outRel, server.outUnrel, server.echoFail, server.badKind, g_sentBytes.load(), g_recvBytes.load(),
      g_sentDgrams.load(), g_recvDgrams.load(), double(maxCallNs) / 1e6, double(maxCallAt) / 1e9, slowCalls, maxBurst,
      double(maxBurstAt) / 1e9, ru.ru_nvcsw, ru.ru_nivcsw, server.sockDrops, sockDropsSendStart, rcvbuf,
      server.tPhase1 ? server.cpuPhase1 - server.cpuPhase0 : 0.0,
      server.tPhase1 ? double(server.tPhase1 - server.tPhase0) / 1e9 : 0.0, wakes.load(), o->pps, o->bpp,
      phase.allocs, phase.bytes, phase.echoes, phase.dgrams, g_allocCount.load());
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// Clients

enum { CS_CONNECTING, CS_CONNECTED, CS_FAILED, CS_LOST, CS_CLOSED };

struct Ctx;

struct Client {
  class Endpoint* ep = nullptr;
  std::uint32_t conn = 0;  // connection id at this client's control
  std::uint32_t id = 0;
  int state = CS_FAILED;
  std::uint64_t t0 = 0;         // schedule origin: message k is due at t0 + k*1e9/rate
  std::uint32_t next = 0;       // next sequence number to send
  std::uint32_t lastRel = 0;    // highest reliable seq delivered so far
  int haveRel = 0;
  std::vector<std::uint8_t> seen;  // bitmap of delivered sequence numbers
  std::uint64_t sentRel = 0, sentUnrel = 0, recvRel = 0, recvUnrel = 0;
  std::uint64_t dup = 0, bad = 0, reorderRel = 0;
};

struct Ctx {
  const Opts* o = nullptr;
  std::uint32_t K = 0;  // messages per client
  std::vector<Client> c;
  std::vector<std::uint64_t> rtt;     // (rtt_ns << 1) | unreliable
  std::vector<std::uint32_t> lagUs;   // send lag behind schedule
  std::uint64_t passes = 0, idleWaits = 0;
  std::uint64_t recvTotal = 0, sentTotal = 0;
};

bool isReliable(const Ctx* x, std::uint32_t k) { return (k % x->o->reliableEvery) == 0; }

void onReceive(Ctx* x, Client* c, TVex_BitStream* data) {
  const std::uint64_t now = monoNs();
  const unsigned size = x->o->size;
  // Everything below comes from the network: check before use.
  if (remainingBits(data) != size * 8u) {
    c->bad++;
    return;
  }
  std::uint8_t d[kMaxMsgSize];
  readMessage(data, d, size);
  if (data->hasReadFailed()) {
    c->bad++;
    return;
  }
  const std::uint32_t id = getU32(d), k = getU32(d + 4);
  const std::uint64_t ts = getU64(d + 8);
  if (id != c->id || k >= x->K || ts > now) {
    c->bad++;
    return;
  }
  const int rel = isReliable(x, k);
  if (d[16] != (rel ? 0 : 1)) {
    c->bad++;
    return;
  }
  for (unsigned i = kHdrSize; i < size; i++) {
    if (d[i] != std::uint8_t(k + i)) {
      c->bad++;
      return;
    }
  }
  if (c->seen[k >> 3] & (1u << (k & 7))) {
    c->dup++;
    return;
  }
  c->seen[k >> 3] |= std::uint8_t(1u << (k & 7));
  if (rel) {
    if (c->haveRel && k < c->lastRel) c->reorderRel++;
    if (!c->haveRel || k > c->lastRel) c->lastRel = k;
    c->haveRel = 1;
    c->recvRel++;
  } else {
    c->recvUnrel++;
  }
  x->recvTotal++;
  x->rtt.push_back(((now - ts) << 1) | std::uint64_t(rel ? 0 : 1));
}

// One client: its own control, its own UDP socket, one connection.
class Endpoint : public QuietControl {
 public:
  Endpoint(Ctx* x, Client* c) : m_x(x), m_c(c) {}

  int events = 0;

  void onConnectResult(std::uint32_t, int result, TVex_BitStream*) override {
    events++;
    if (m_c->state == CS_CONNECTING) m_c->state = result == TVEX_CONNECT_ACCEPTED ? CS_CONNECTED : CS_FAILED;
  }
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onConnectionSpawned(std::uint32_t) override {}
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override {
    events++;
    if (m_c->state == CS_CONNECTING) m_c->state = CS_FAILED;
    else if (m_c->state == CS_CONNECTED) m_c->state = CS_LOST;
    m_c->conn = 0;
  }
  void onDataReceived(std::uint32_t, TVex_BitStream* data) override {
    events++;
    onReceive(m_x, m_c, data);
  }

  // Receives and sends what is due; returns the callbacks it ran.
  int service() {
    events = 0;
    TVex_processInput(eTVex_NoBlock);
    TVex_processOutput();
    return events;
  }

 private:
  Ctx* m_x;
  Client* m_c;
};

std::uint64_t dueNs(const Ctx* x, const Client* c, std::uint32_t k) {
  return c->t0 + std::uint64_t(double(k) * 1e9 / x->o->rate);
}

void sendMsg(Ctx* x, Client* c, std::uint64_t due) {
  const Opts* o = x->o;
  std::uint8_t buf[kMaxMsgSize];
  const std::uint32_t k = c->next;
  const int rel = isReliable(x, k);
  const std::uint64_t now = monoNs();
  putU32(buf, c->id);
  putU32(buf + 4, k);
  putU64(buf + 8, now);
  buf[16] = rel ? 0 : 1;
  for (unsigned i = kHdrSize; i < o->size; i++) buf[i] = std::uint8_t(k + i);
  c->next++;
  std::uint64_t lag = now > due ? (now - due) / 1000 : 0;
  x->lagUs.push_back(lag > UINT32_MAX ? UINT32_MAX : std::uint32_t(lag));
  TVex_BitStream* bs = new TVex_BitStream(std::uint16_t(o->size));
  writeMessage(bs, buf, o->size);
  if (!c->ep->TVex_sendData(c->conn, bs, rel ? eTVex_ReliableOrdered : eTVex_Unreliable)) return;
  if (rel) c->sentRel++; else c->sentUnrel++;
  x->sentTotal++;
}

void idleWait(const Ctx* x) {
  const std::uint64_t waitNs = std::uint64_t(x->o->idleUs) * 1000ull;
  if (!waitNs) return;
  struct timespec ts = {time_t(waitNs / 1000000000ull), long(waitNs % 1000000000ull)};
  nanosleep(&ts, nullptr);
}

int runClients(const Opts* o) {
  if (!o->count) usage();
  Ctx x;
  x.o = o;
  const unsigned n = o->count;
  const unsigned total = o->total ? o->total : o->count;
  const double kd = o->rate * o->duration;
  if (kd < 1 || kd > 1e8) {
    std::fprintf(stderr, "rate*duration out of range\n");
    return 2;
  }
  x.K = std::uint32_t(std::llround(kd));
  const std::uint64_t tBegin = monoNs();
  const std::uint64_t hardDeadline = o->maxSeconds > 0 ? tBegin + std::uint64_t(o->maxSeconds * 1e9) : 0;
  x.c.resize(n);
  x.rtt.reserve(std::size_t(n) * x.K);
  x.lagUs.reserve(std::size_t(n) * x.K);

  TVex_Address server;
  char where[64];
  std::snprintf(where, sizeof where, "127.0.0.1:%u", o->port);
  server.setAddress(eTVex_AddressUDP, 0, where);

  // --- phase 1: connect --------------------------------------------------
  for (unsigned i = 0; i < n; i++) {
    Client* c = &x.c[i];
    c->id = o->firstId + i;
    c->seen.assign((x.K + 7) / 8, 0);
    c->ep = new Endpoint(&x, c);
    char name[32];
    std::snprintf(name, sizeof name, "client%u", c->id);
    c->ep->TVex_setDebugName(name);
    const unsigned localPort = o->clientPortBase ? o->clientPortBase + c->id : 0;
    if (localPort > 65535 || !c->ep->TVex_initSockets(true, std::uint16_t(localPort), 0, 0)) {
      std::fprintf(stderr, "clients: cannot open a UDP socket for client %u\n", i);
      c->state = CS_FAILED;
      continue;
    }
    c->ep->TVex_setUpstreamLimit(0, 0);
    TVex_BitStream* hello = new TVex_BitStream(4);
    hello->addInt(c->id, 32);
    c->conn = c->ep->TVex_Connect(server, hello);
    if (c->conn) c->ep->TVex_requestDownstreamLimit(c->conn, std::uint16_t(o->pps), std::uint16_t(o->bpp));
    c->state = c->conn ? CS_CONNECTING : CS_FAILED;
  }
  const std::uint64_t connectDeadline = tBegin + std::uint64_t(o->connectTimeout * 1e9);
  for (;;) {
    unsigned pending = 0;
    int events = 0;
    for (Client& c : x.c) {
      if (c.state != CS_CONNECTING && c.state != CS_CONNECTED) continue;
      events += c.ep->service();
      if (c.state == CS_CONNECTING) pending++;
    }
    if (!pending || g_stop || monoNs() >= connectDeadline) break;
    if (!events) idleWait(&x);
  }
  unsigned connected = 0, failed = 0;
  for (Client& c : x.c) {
    if (c.state == CS_CONNECTING) {  // gave up: its control goes, and the attempt with it
      delete c.ep;
      c.ep = nullptr;
      c.conn = 0;
      c.state = CS_FAILED;
    }
    if (c.state == CS_CONNECTED) connected++;
    else failed++;
  }
  const double connectS = double(monoNs() - tBegin) / 1e9;

  // --- barrier: with --start-file, keep servicing until the file exists ---
  int startTimedOut = 0;
  if (o->startFile) {
    std::printf("CONNECTED pid=%ld connected=%u failed=%u connect_s=%.3f\n", long(getpid()), connected, failed,
                connectS);
    std::fflush(stdout);
    const std::uint64_t startDeadline = monoNs() + std::uint64_t(o->startTimeout * 1e9);
    std::uint64_t nextCheck = 0;
    while (!g_stop) {
      int events = 0;
      for (Client& c : x.c) {
        if (c.state == CS_CONNECTED) events += c.ep->service();
      }
      std::uint64_t now = monoNs();
      if (now >= nextCheck) {
        if (access(o->startFile, F_OK) == 0) break;
        if (now >= startDeadline) {
          startTimedOut = 1;
          break;
        }
        nextCheck = now + 1000000ull;  // check at most every 1 ms
      }
      if (!events) idleWait(&x);
    }
  }
  const std::uint64_t tSend = monoNs();

  // --- phase 2: send for D seconds, then drain ---------------------------
  for (Client& c : x.c) {
    // stagger: client id c starts c/total of a period after the start
    c.t0 = tSend + std::uint64_t(double(c.id % total) * (1e9 / o->rate) / total);
  }
  std::uint64_t tLastSend = 0, tDrainEnd = 0;
  long long sockDrops = -1;
  while (!g_stop) {
    std::uint64_t now = monoNs();
    int activity = 0;
    unsigned sending = 0;
    x.passes++;
    for (Client& c : x.c) {
      if (c.state != CS_CONNECTED) continue;
      while (c.next < x.K) {
        std::uint64_t due = dueNs(&x, &c, c.next);
        if (due > now) break;
        sendMsg(&x, &c, due);
        activity++;
      }
      if (c.next < x.K) sending++;
      activity += c.ep->service();
      now = monoNs();
    }
    if (!sending) {
      if (!tLastSend) {
        sockDrops = ownUdpDrops();
        tLastSend = now;
        tDrainEnd = now + std::uint64_t(o->drain * 1e9);
      }
      if (now >= tDrainEnd || x.recvTotal >= x.sentTotal) break;
    }
    if (hardDeadline && now >= hardDeadline) break;
    if (!activity) {
      x.idleWaits++;
      idleWait(&x);
    }
  }
  const std::uint64_t tDrained = monoNs();
  {
    long long d = ownUdpDrops();
    if (d > sockDrops) sockDrops = d;
  }

  // --- phase 3: disconnect -----------------------------------------------
  std::uint64_t lost = 0;
  for (Client& c : x.c) {
    if (c.state == CS_LOST) lost++;
    if (c.state == CS_CONNECTED) {
      TVex_BitStream* bye = new TVex_BitStream(4);
      bye->addInt(kGracefulData, 32);
      c.ep->TVex_Disconnect(c.conn, bye);
    }
  }
  const std::uint64_t discDeadline = monoNs() + 3000000000ull;
  for (;;) {
    unsigned open = 0;
    int events = 0;
    for (Client& c : x.c) {
      if (c.state != CS_CONNECTED) continue;
      events += c.ep->service();
      if (c.state == CS_LOST) c.state = CS_CLOSED;  // our disconnect completed
      if (c.state == CS_CONNECTED) open++;
    }
    if (!open || g_stop || monoNs() >= discDeadline) break;
    if (!events) idleWait(&x);
  }
  unsigned unclean = 0;
  for (Client& c : x.c) {
    if (c.state == CS_CONNECTED) unclean++;  // dropped without a word when its control goes
    delete c.ep;
    c.ep = nullptr;
  }

  // --- results -------------------------------------------------------------
  std::uint64_t schedRel = 0, schedUnrel = 0;
  for (std::uint32_t k = 0; k < x.K; k++) {
    if (isReliable(&x, k)) schedRel++; else schedUnrel++;
  }
  schedRel *= n;
  schedUnrel *= n;
  std::uint64_t sentRel = 0, sentUnrel = 0, recvRel = 0, recvUnrel = 0, dup = 0, bad = 0, reorder = 0;
  for (const Client& c : x.c) {
    sentRel += c.sentRel;
    sentUnrel += c.sentUnrel;
    recvRel += c.recvRel;
    recvUnrel += c.recvUnrel;
    dup += c.dup;
    bad += c.bad;
    reorder += c.reorderRel;
  }
  std::uint32_t lagP50 = 0, lagP99 = 0, lagMax = 0;
  if (!x.lagUs.empty()) {
    std::sort(x.lagUs.begin(), x.lagUs.end());
    const double nl = double(x.lagUs.size());
    lagP50 = x.lagUs[std::size_t(std::ceil(0.50 * nl)) - 1];
    lagP99 = x.lagUs[std::size_t(std::ceil(0.99 * nl)) - 1];
    lagMax = x.lagUs.back();
  }
  if (o->rttOut) {
    FILE* f = std::fopen(o->rttOut, "w");
    if (!f) {
      std::perror(o->rttOut);
    } else {
      static char fbuf[1 << 16];
      std::setvbuf(f, fbuf, _IOFBF, sizeof fbuf);
      for (std::uint64_t r : x.rtt) std::fprintf(f, "%c %" PRIu64 "\n", (r & 1) ? 'U' : 'R', r >> 1);
      std::fclose(f);
    }
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("CLIENTS_RESULT first_id=%u count=%u connected=%u failed=%u lost=%" PRIu64 " unclean_close=%u"
              " per_client=%u sched_rel=%" PRIu64 " sched_unrel=%" PRIu64 " sent_rel=%" PRIu64 " sent_unrel=%" PRIu64
              " recv_rel=%" PRIu64 " recv_unrel=%" PRIu64 " dup=%" PRIu64 " bad=%" PRIu64 " reorder_rel=%" PRIu64
              " lag_p50_us=%u lag_p99_us=%u lag_max_us=%u connect_s=%.3f send_drain_s=%.3f"
              " passes=%" PRIu64 " idle_waits=%" PRIu64 " cpu_user_s=%.3f cpu_sys_s=%.3f maxrss_kb=%ld"
              " socket_drops=%lld start_timed_out=%d stopped=%d\n",
              o->firstId, n, connected, failed, lost, unclean, x.K, schedRel, schedUnrel, sentRel, sentUnrel, recvRel,
              recvUnrel, dup, bad, reorder, lagP50, lagP99, lagMax, connectS, double(tDrained - tSend) / 1e9, x.passes,
              x.idleWaits, cpuSeconds(&ru.ru_utime), cpuSeconds(&ru.ru_stime), ru.ru_maxrss, sockDrops, startTimedOut,
              int(g_stop));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  resolveRealCalls();
  // Before the library allocates anything.
  TarnVex::overrideMemoryHandlers(countingAlloc, countingFree);
  Opts o;
  parse(argc, argv, &o);
  installSignals();
  int rc;
  {
    // One library object per process; errors and warnings go to stderr.
    TarnVex library(&logToStderr);
    if (!library.Init()) {
      std::fprintf(stderr, "TarnVex::Init failed\n");
      return 1;
    }
    library.setLogLevel((unsigned char)o.logLevel);
    if (!std::strcmp(o.mode, "server")) rc = runServer(&o);
    else if (!std::strcmp(o.mode, "clients")) rc = runClients(&o);
    else usage();
  }
  return rc;
}
