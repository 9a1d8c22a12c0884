// One side of a real-link test: a server or a client that streams numbered,
// checksummed messages to its peer over UDP and reports on stdout, one line
// per event, what happened. tarnvex_netns_test starts two of them in two
// network namespaces and drops packets between them.
//
//   tarnvex_netns_peer server --port P [options]
//   tarnvex_netns_peer client --connect IP:PORT [--port P] [options]
// Options:
//   --timeout MS        connection timeout (default 2000)
//   --resend MS         resend timeout (default 300)
//   --pps N --bpp B     rate each side asks its peer to send at (default 100, 900)
//   --reliable M        reliable-ordered messages to send on each connection (default 0)
//   --unreliable U      unreliable messages interleaved with them (default 0)
//   --rate R            messages per second, both kinds together (default 500)
//   --close-when-done   client: disconnect once both directions are complete
//   --exit-on-close     server: exit after its first connection closed
//   --max-seconds S     give up after S seconds (default 60)
//   --wrap-after MS     shift the library's clock so that it wraps 2^32 MS after start
// Lines: READY, CONNECTED id=N, CONNECT_RESULT result=R, CLOSED id=N reason=R
// data=0xHEX, COMPLETE id=N, once a second a STATUS line per connection, and
// per connection at its close a RESULT line with the receive counts. "quit" on stdin ends the process.
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"

namespace {

enum : std::uint32_t { kData = 1, kUnreliable = 2, kFin = 3, kGotFin = 4 };
constexpr std::uint32_t kPayloadWords = 8;
constexpr std::uint32_t kByeData = 0xB1E5u;

struct Options {
  bool server = false;
  std::string connect;
  unsigned port = 0;
  unsigned timeout = 2000, resend = 300, pps = 100, bpp = 900;
  unsigned reliable = 0, unreliable = 0, rate = 500;
  bool closeWhenDone = false, exitOnClose = false;
  unsigned maxSeconds = 60;
  long wrapAfter = -1;
};

// FNV-1a over the words, so a corrupted message cannot pass as intact.
std::uint32_t checksum(const std::uint32_t* w, unsigned n) {
  std::uint32_t h = 2166136261u;
  for (unsigned i = 0; i < n; ++i) {
    for (int b = 0; b < 4; ++b) {
      h ^= (w[i] >> (8 * b)) & 0xFFu;
      h *= 16777619u;
    }
  }
  return h;
}

// kind, seq, payload words, checksum of all before it.
TVex_BitStream* makeMessage(std::uint32_t kind, std::uint32_t seq) {
  std::uint32_t w[2 + kPayloadWords];
  w[0] = kind;
  w[1] = seq;
  for (std::uint32_t i = 0; i < kPayloadWords; ++i) w[2 + i] = seq * 2654435761u + i * 40503u + kind;
  TVex_BitStream* bs = new TVex_BitStream(64);
  for (std::uint32_t v : w) bs->addInt(v, 32);
  bs->addInt(checksum(w, 2 + kPayloadWords), 32);
  return bs;
}

struct Link {
  std::uint32_t startMs = 0;
  std::uint32_t sent = 0;  // messages of both kinds handed to the library
  std::uint32_t sentRel = 0, sentUnrel = 0;
  bool finSent = false, gotFin = false, gotGotFin = false, complete = false, closing = false;
  std::uint32_t peerCount = 0;  // the count the peer's FIN announced
  std::uint32_t expected = 0;   // next reliable seq
  std::uint32_t relRecv = 0, relDup = 0, relOrder = 0, bad = 0;
  std::uint32_t unrelRecv = 0, unrelDup = 0;
  std::vector<bool> unrelSeen;
};

class Peer : public TVex_Control {
 public:
  explicit Peer(const Options& o) : m_o(o) {}

  std::map<std::uint32_t, Link> links;
  bool stop = false;
  std::uint32_t lastClosed = 0;

  void onConnectResult(std::uint32_t id, int result, TVex_BitStream*) override {
    if (result == TVEX_CONNECT_ACCEPTED) {
      established(id);
    } else {
      std::printf("CONNECT_RESULT result=%d\n", result);
      stop = true;
    }
  }
  bool onConnectionRequest(std::uint32_t id, TVex_BitStream*, TVex_BitStream*) override {
    TVex_requestDownstreamLimit(id, std::uint16_t(m_o.pps), std::uint16_t(m_o.bpp));
    return m_o.server;
  }
  void onConnectionSpawned(std::uint32_t id) override { established(id); }
  void onConnectionClosed(std::uint32_t id, int reason, TVex_BitStream* data) override {
    std::uint32_t v = data ? data->getInt(32) : 0;
    if (!data || data->hasReadFailed()) v = 0;
    std::printf("CLOSED id=%u reason=%d data=0x%X\n", unsigned(id), reason, unsigned(v));
    auto it = links.find(id);
    if (it != links.end()) {
      const Link& l = it->second;
      std::printf("RESULT id=%u rel_recv=%u rel_dup=%u rel_order=%u bad=%u unrel_recv=%u unrel_dup=%u peer_count=%u\n",
                  unsigned(id), l.relRecv, l.relDup, l.relOrder, l.bad, l.unrelRecv, l.unrelDup, l.peerCount);
      links.erase(it);
    }
    std::fflush(stdout);
    if (!m_o.server || m_o.exitOnClose) {
      stop = true;
      lastClosed = id;
    }
  }
  void onDataReceived(std::uint32_t id, TVex_BitStream* data) override {
    auto it = links.find(id);
    if (it == links.end()) return;
    Link& l = it->second;
    std::uint32_t w[2 + kPayloadWords];
    for (std::uint32_t& v : w) v = data->getInt(32);
    std::uint32_t sum = data->getInt(32);
    BitStreamState rs = data->getReadState();
    bool exact = std::uint32_t(rs.pos) * 8u + rs.bit == data->getBitCount();
    if (data->hasReadFailed() || !exact || sum != checksum(w, 2 + kPayloadWords)) {
      l.bad++;
      return;
    }
    const std::uint32_t kind = w[0], seq = w[1];
    switch (kind) {
      case kData:
        if (seq < l.expected) {
          l.relDup++;
        } else {
          if (seq != l.expected) l.relOrder++;
          l.expected = seq + 1;
          l.relRecv++;
        }
        break;
      case kUnreliable:
        if (seq >= l.unrelSeen.size()) l.unrelSeen.resize(seq + 1, false);
        if (l.unrelSeen[seq]) {
          l.unrelDup++;  // the network may duplicate: no filter for these
        } else {
          l.unrelSeen[seq] = true;
          l.unrelRecv++;
        }
        break;
      case kFin:
        l.gotFin = true;
        l.peerCount = seq;
        if (m_o.server) TVex_sendData(id, makeMessage(kGotFin, seq), eTVex_ReliableOrdered);
        break;
      case kGotFin:
        l.gotGotFin = true;
        break;
      default:
        l.bad++;
        break;
    }
    checkComplete(id, l);
  }
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return false; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}

  // Sends what the rate allows on every link, then FIN; the client closes
  // once both directions are complete.
  void pump(std::uint32_t nowMs) {
    const std::uint32_t total = m_o.reliable + m_o.unreliable;
    for (auto& [id, l] : links) {
      const std::uint64_t due = std::uint64_t(std::uint32_t(nowMs - l.startMs)) * m_o.rate / 1000 + 1;
      while (l.sent < total && l.sent < due) {
        // Every third message unreliable while there are any left.
        bool unrel = l.sentUnrel < m_o.unreliable && (l.sent % 3 == 2 || l.sentRel >= m_o.reliable);
        if (unrel) {
          TVex_sendData(id, makeMessage(kUnreliable, l.sentUnrel++), eTVex_Unreliable);
        } else {
          TVex_sendData(id, makeMessage(kData, l.sentRel++), eTVex_ReliableOrdered);
        }
        l.sent++;
      }
      if (l.sent == total && !l.finSent) {
        TVex_sendData(id, makeMessage(kFin, m_o.reliable), eTVex_ReliableOrdered);
        l.finSent = true;
      }
      checkComplete(id, l);
      if (!m_o.server && m_o.closeWhenDone && l.complete && !l.closing) {
        l.closing = true;
        TVex_BitStream* bye = new TVex_BitStream(4);
        bye->addInt(kByeData, 32);
        TVex_Disconnect(id, bye);
      }
    }
  }

  // Progress of every link, once a second, for the test's failure report.
  void status() const {
    for (const auto& [id, l] : links) {
      std::printf("STATUS id=%u sent=%u rel_recv=%u unrel_recv=%u fin_sent=%d got_fin=%d complete=%d\n", unsigned(id),
                  l.sent, l.relRecv, l.unrelRecv, int(l.finSent), int(l.gotFin), int(l.complete));
    }
  }

 private:
  // Both directions are through once the peer's FIN is in and ours is out;
  // the client also waits for the server to confirm ours.
  void checkComplete(std::uint32_t id, Link& l) {
    if (l.complete || !l.gotFin || !l.finSent || (!m_o.server && !l.gotGotFin)) return;
    l.complete = true;
    std::printf("COMPLETE id=%u\n", unsigned(id));
    std::fflush(stdout);
  }

  void established(std::uint32_t id) {
    Link& l = links[id];
    l = Link();
    l.startMs = TarnVex::getTime();
    std::printf("CONNECTED id=%u\n", unsigned(id));
    std::fflush(stdout);
  }

  const Options& m_o;
};

void logToStderr(const char* line) { std::fprintf(stderr, "tarnvex: %s\n", line); }

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: tarnvex_netns_peer server|client [--port P] [--connect IP:PORT] [options]\n");
  std::exit(2);
}

unsigned number(const char* v) {
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (!*v || *end || n > 1000000) usage();
  return unsigned(n);
}

bool quitOnStdin() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[64];
  ssize_t n = read(0, buf, sizeof buf - 1);
  if (n <= 0) return true;  // the test went away
  buf[n] = 0;
  return std::strstr(buf, "quit") != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  if (!std::strcmp(argv[1], "server")) o.server = true;
  else if (std::strcmp(argv[1], "client") != 0) usage();
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--close-when-done") { o.closeWhenDone = true; continue; }
    if (a == "--exit-on-close") { o.exitOnClose = true; continue; }
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--port") o.port = number(v);
    else if (a == "--connect") o.connect = v;
    else if (a == "--timeout") o.timeout = number(v);
    else if (a == "--resend") o.resend = number(v);
    else if (a == "--pps") o.pps = number(v);
    else if (a == "--bpp") o.bpp = number(v);
    else if (a == "--reliable") o.reliable = number(v);
    else if (a == "--unreliable") o.unreliable = number(v);
    else if (a == "--rate") o.rate = number(v);
    else if (a == "--max-seconds") o.maxSeconds = number(v);
    else if (a == "--wrap-after") o.wrapAfter = long(number(v));
    else usage();
  }
  if (o.server ? o.port == 0 : o.connect.empty()) usage();

  if (o.wrapAfter >= 0) tvexSetTimeOffsetForTesting(std::uint32_t(0u - std::uint32_t(o.wrapAfter) - TarnVex::getTime()));
  TarnVex library(&logToStderr);
  if (!library.Init()) return 1;
  library.setLogLevel(0);
  library.setConnectionTimeout(o.timeout);
  library.setResendTimeout(o.resend);
  int rc = 0;
  {
    Peer peer(o);
    peer.TVex_setDebugName(o.server ? "server" : "client");
    if (!peer.TVex_initSockets(true, std::uint16_t(o.port), 0, 0)) {
      std::printf("SOCKET_FAILED\n");
      return 1;
    }
    peer.TVex_setUpstreamLimit(0, 0);
    std::printf("READY\n");
    std::fflush(stdout);
    if (!o.server) {
      TVex_Address server;
      server.setAddress(eTVex_AddressUDP, 0, o.connect.c_str());
      std::uint32_t id = peer.TVex_Connect(server, nullptr);
      if (!id) {
        std::printf("CONNECT_FAILED\n");
        return 1;
      }
      peer.TVex_requestDownstreamLimit(id, std::uint16_t(o.pps), std::uint16_t(o.bpp));
    }
    const std::uint32_t start = TarnVex::getTime();
    std::uint32_t lastStatus = start;
    while (!peer.stop) {
      if (TarnVex::getTime() - lastStatus >= 1000u) {
        lastStatus = TarnVex::getTime();
        peer.status();
      }
      peer.TVex_processInput(eTVex_NoBlock);
      peer.pump(TarnVex::getTime());
      peer.TVex_processOutput();
      std::fflush(stdout);
      if (quitOnStdin()) break;
      if (TarnVex::getTime() - start > o.maxSeconds * 1000u) {
        std::printf("GAVE_UP\n");
        rc = 1;
        break;
      }
      TarnVex::Sleep(1);
    }
    // A peer that closed on our disconnect still owes the acknowledgement,
    // sent with its next paced packet: stay until the connection is gone.
    const std::uint32_t closedAt = TarnVex::getTime();
    while (peer.lastClosed && peer.TVex_getPeer(peer.lastClosed) && TarnVex::getTime() - closedAt < 1000u) {
      peer.TVex_processInput(eTVex_NoBlock);
      peer.TVex_processOutput();
      TarnVex::Sleep(1);
    }
    std::fflush(stdout);
  }
  return rc;
}
