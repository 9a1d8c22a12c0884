// Helpers of the file transfer tests: a fresh working directory per test
// inside a parent that must stay empty, nodes exchanging packets through
// their event writers and readers, an interceptor that answers offers, and
// event lists built as a (possibly hostile) peer would write them.
#ifndef TARNVEX_FILETRANSFER_TEST_HELPERS_H
#define TARNVEX_FILETRANSFER_TEST_HELPERS_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex_file_test_dir.h"
#include "tarnvex_node_filetransfer.h"
#include "tarnvex_node_traffic_test_helpers.h"

constexpr std::uint32_t kFileCid = 5;

// What a node's application saw: from the interceptor, in order, and the
// data events' counts from its queue.
struct FileEvent {
  eTVex_Event kind;
  std::uint32_t tid;
  bool operator==(const FileEvent& o) const { return kind == o.kind && tid == o.tid; }
};

inline std::ostream& operator<<(std::ostream& os, const FileEvent& e) {
  return os << "{" << static_cast<int>(e.kind) << "," << e.tid << "}";
}

// Records the file events; answers offers as told (answer false: leaves
// them unanswered). keep: what every call returns.
class FileInterceptor : public FileEventsInterceptor {
 public:
  bool onFileIncoming(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole, std::uint32_t tid,
                      TVex_BitStream* data) override {
    events.push_back({eTVex_EventFileIncoming, tid});
    // The stream stands at the id; the sender's data follows it.
    BitStreamState at = data ? data->getReadState() : BitStreamState{0, 0};
    offerData.push_back(data ? data->getBitCount() - (std::uint32_t(at.pos) * 8u + at.bit) - 32u : 0);
    if (data) data->getInt(32);
    if (answer) node->acceptFile(cid, tid, acceptPath.empty() ? nullptr : acceptPath.c_str(), accept);
    return keep;
  }
  bool onFileData(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t tid) override {
    events.push_back({eTVex_EventFileData, tid});
    return keep;
  }
  bool onFileAborted(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t tid) override {
    events.push_back({eTVex_EventFileAborted, tid});
    if (onEnd) onEnd(tid);
    return keep && keepEnds;
  }
  bool onFileComplete(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t tid) override {
    events.push_back({eTVex_EventFileComplete, tid});
    if (onEnd) onEnd(tid);
    return keep && keepEnds;
  }
  std::vector<eTVex_Event> kinds() const {
    std::vector<eTVex_Event> out;
    for (const FileEvent& e : events) out.push_back(e.kind);
    return out;
  }

  bool answer = true;
  bool accept = true;
  std::string acceptPath;  // empty: null, the offered name
  bool keep = true;
  bool keepEnds = true;
  std::vector<FileEvent> events;
  std::vector<std::uint32_t> offerData;  // bits of sender data after the id
  std::function<void(std::uint32_t)> onEnd;
};

// One event of a written list.
struct WireEvent {
  eTVex_Event kind;
  bool ordered;
  std::string body;  // bits
};

inline std::vector<WireEvent> decodeList(TVex_BitStream& packet, std::uint8_t idBits = 0) {
  std::vector<WireEvent> out;
  packet.setReadState(BitStreamState{0, 0});
  while (packet.getBool()) {
    tvex_eventwire::Header h{};
    if (!tvex_eventwire::readHeader(&packet, idBits, &h)) break;
    TVex_BitStream* body = packet.getBitStream(h.payloadBits, true);
    if (!body) break;
    out.push_back({h.kind, h.ordered, bitsFrom(*body)});
    delete body;
  }
  return out;
}

// Two nodes linked on kFileCid, a the authority and b its proxy, each
// with a file interceptor.
struct FilePair {
  FilePair() : a(made(eTVex_RoleAuthority)), b(made(eTVex_RoleProxy)) {
    a.link(kFileCid, eTVex_RoleProxy);
    b.link(kFileCid, eTVex_RoleAuthority);
    a.node->setEventInterceptor(&ia);
    b.node->setEventInterceptor(&ib);
  }
  // One setup open at a time: each node's is closed before the next opens.
  static TestPeer made(eTVex_NodeRole role) {
    TestPeer p(role, 0);
    p.done();
    return p;
  }
  ~FilePair() {
    a.node->setEventInterceptor(nullptr);
    b.node->setEventInterceptor(nullptr);
  }
  TestPeer a;
  TestPeer b;
  FileInterceptor ia;
  FileInterceptor ib;
};

// A fresh working directory per test: <parent>/work, the parent holding
// nothing else; both go at the end.
class FileTransferTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    m_dir.enter();
    m_work = m_dir.work();
  }
  void TearDown() override {
    m_dir.leave();
    tvexSetTimeOffsetForTesting(0);
    tvexHoldTimeForTesting(false);
    NodeFixture::TearDown();
  }

  // The files of the working directory, sorted.
  std::vector<std::string> workFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_work)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  using Pair = FilePair;

  // from's event list for kFileCid into packet; the records of what waits
  // for its outcome are added to sent.
  static bool pack(TestPeer& from, TVex_BitStream& packet, std::vector<SentEventRecord>& sent) {
    TVex_Node_ConnState* link = from.rec->findLink(kFileCid);
    if (!link) return false;
    LIST<SentEventRecord> records;
    std::uint32_t bits = 0;
    bool wrote = from.rec->packEvents(link, &packet, &records, bits);
    for (LIST<SentEventRecord>::Node* n = records.first(); n; n = n->next) sent.push_back(n->data);
    return wrote;
  }
  // The packet of those records arrived (or was lost).
  static void resolve(TestPeer& from, const std::vector<SentEventRecord>& sent, bool lost) {
    for (const SentEventRecord& r : sent) {
      if (lost) {
        from.rec->onEventLost(kFileCid, r.link_serial, r.event_id, r.sequence);
      } else {
        from.rec->onEventAcked(kFileCid, r.link_serial, r.event_id, r.sequence);
      }
    }
  }

  // One packet of from's events to to, of the given budget; lost: never
  // read, and its events are requeued. True when it carried an event.
  bool send(TestPeer& from, TestPeer& to, std::uint16_t budget, bool lost = false) {
    if (!from.rec->findLink(kFileCid)) return false;
    TVex_BitStream packet(budget);
    std::vector<SentEventRecord> sent;
    bool wrote = pack(from, packet, sent);
    if (!lost) {
      packet.setReadState(BitStreamState{0, 0});
      if (TVex_Node_ConnState* in = to.rec->findLink(kFileCid)) {
        std::uint32_t read = 0;
        // Reading stops early only when application code ended the link.
        bool ok = to.rec->unpackEvents(in, &packet, read, 0);
        EXPECT_TRUE(ok || !to.rec->findLink(kFileCid));
      }
    }
    resolve(from, sent, lost);
    return wrote;
  }

  // The applications take their events: data counts are kept, ends release.
  void drain(TestPeer& p, std::vector<std::uint32_t>* counts = nullptr) {
    p.node->checkEventWaiting();
    eTVex_Event kind;
    while (TVex_BitStream* s = p.node->getNextEvent(&kind, nullptr, nullptr, nullptr)) {
      if (kind == eTVex_EventFileData && counts) {
        s->getInt(32);
        counts->push_back(s->getInt(16));
      }
    }
    p.node->checkEventWaiting();
  }

  static bool idle(TestPeer& p) {
    TVex_Node_ConnState* link = p.rec->findLink(kFileCid);
    return !link || (link->events.event_queue.getCount() == 0 && !p.rec->fileChunkDue(link));
  }

  // Both ways until nothing moves, draining both applications each round.
  // Returns the rounds taken; loss draws each packet's fate.
  int run(Pair& p, std::uint16_t budget = 200, int maxRounds = 20000, double loss = 0.0, std::uint32_t seed = 1,
          bool drainEach = true) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int rounds = 0;
    for (; rounds < maxRounds; ++rounds) {
      bool moved = send(p.a, p.b, budget, loss > 0 && u(rng) < loss);
      moved = send(p.b, p.a, budget, loss > 0 && u(rng) < loss) || moved;
      if (drainEach) {
        drain(p.a, &m_countsA);
        drain(p.b, &m_countsB);
      }
      if (!moved && idle(p.a) && idle(p.b)) break;
    }
    return rounds;
  }

  // a offers "src.bin" of that many bytes as "copy.bin"; b accepts.
  void startAccepted(Pair& p, std::size_t bytes) {
    writeFileBytes("src.bin", patternBytes(bytes));
    ASSERT_EQ(p.a.node->sendFile("src.bin", "copy.bin", kFileCid, nullptr, 1.0f), 1u);
    send(p.a, p.b, 200);
    send(p.b, p.a, 200);
  }

  // An event list of file events as a peer writes it, unordered so that
  // each is handed over as it is read; the bodies are taken.
  void inject(TestPeer& to, const std::vector<std::pair<eTVex_Event, TVex_BitStream*>>& events) {
    TVex_BitStream list(0);
    for (const auto& e : events) {
      tvex_eventwire::Header h{false, kNoSequence, e.first, 0, e.second ? e.second->getBitCount() : 0};
      tvex_eventwire::writeHeader(&list, h, 0);
      tvex_eventwire::writePayload(&list, e.first, e.second);
      delete e.second;
    }
    list.addBool(false);
    list.setReadState(BitStreamState{0, 0});
    std::uint32_t bits = 0;
    TVex_Node_ConnState* link = to.rec->findLink(kFileCid);
    ASSERT_NE(link, nullptr);
    bool ok = to.rec->unpackEvents(link, &list, bits, 0);
    EXPECT_TRUE(ok || !to.rec->findLink(kFileCid));
  }

  // What the node queued for its peer, decoded (written into one packet,
  // acknowledged).
  std::vector<WireEvent> queuedBy(TestPeer& p, std::uint16_t budget = 1000) {
    TVex_BitStream packet(budget);
    std::vector<SentEventRecord> sent;
    if (!p.rec->findLink(kFileCid)) return {};
    pack(p, packet, sent);
    resolve(p, sent, false);
    return decodeList(packet);
  }

  WorkDirectory m_dir;
  fs::path m_work;
  std::vector<std::uint32_t> m_countsA;
  std::vector<std::uint32_t> m_countsB;
};

// Bodies as a peer may write them, well formed or not.
inline TVex_BitStream* peerOffer(const std::string& name, std::uint32_t size, std::uint32_t id) {
  // Byte by byte, so that a name may hold a zero.
  TVex_BitStream* s = new TVex_BitStream(0);
  s->addInt(static_cast<std::uint32_t>(name.size()), 9);
  for (char c : name) s->addInt(static_cast<std::uint8_t>(c), 8);
  s->addInt(size, 32);
  s->addInt(id, 32);
  return s;
}

// count as claimed, bytes as carried.
inline TVex_BitStream* peerChunk(std::uint32_t id, std::uint32_t count, const std::vector<char>& bytes) {
  TVex_BitStream* s = new TVex_BitStream(0);
  s->addInt(id, 32);
  s->addInt(count, 16);
  if (!bytes.empty()) s->addBuffer(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
  return s;
}

inline TVex_BitStream* peerAnswer(std::uint32_t id, bool accepted) {
  TVex_BitStream* s = new TVex_BitStream(0);
  s->addInt(id, 32);
  s->addBool(accepted);
  return s;
}

inline TVex_BitStream* peerComplete(std::uint32_t id) {
  TVex_BitStream* s = new TVex_BitStream(0);
  s->addInt(id, 32);
  return s;
}

#endif
