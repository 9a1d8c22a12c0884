// File transfer end to end between two controls, over the local socket and
// over UDP on 127.0.0.1: a server node sends files to its copy on the
// client, whose application answers through the node's interceptor. The
// working directory is a fresh one per test, inside a parent that must
// stay empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnvex_file_test_dir.h"
#include "tarnvex_replication_helpers.h"

namespace {

// UDP slots of these tests: servers on ports 29400 to 29408.
constexpr int kFirstSlot = TwoControls::kSecondRangeSlot + 200;

// The receiving application: answers offers as told, records every file
// event with its transfer id and, for data, the count.
class Receiver : public FileEventsInterceptor {
 public:
  bool onFileIncoming(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole, std::uint32_t tid,
                      TVex_BitStream*) override {
    kinds.push_back(eTVex_EventFileIncoming);
    ids.push_back(tid);
    if (answer) node->acceptFile(cid, tid, nullptr, accept);
    return true;
  }
  bool onFileData(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole, std::uint32_t tid) override {
    kinds.push_back(eTVex_EventFileData);
    ids.push_back(tid);
    const TVex_FileTransferInfo* info = node->getFileInfo(cid, tid);
    chunks.push_back(info->transferred - last);
    last = info->transferred;
    if (info->bps > bps) bps = info->bps;
    return true;
  }
  bool onFileAborted(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t tid) override {
    kinds.push_back(eTVex_EventFileAborted);
    ids.push_back(tid);
    last = 0;
    return true;
  }
  bool onFileComplete(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole, std::uint32_t tid) override {
    kinds.push_back(eTVex_EventFileComplete);
    ids.push_back(tid);
    const TVex_FileTransferInfo* info = node->getFileInfo(cid, tid);
    completed = {info->id, info->size, info->transferred, nullptr, info->bps};
    last = 0;
    return true;
  }
  int count(eTVex_Event k) const { return static_cast<int>(std::count(kinds.begin(), kinds.end(), k)); }

  bool answer = true;
  bool accept = true;
  std::vector<eTVex_Event> kinds;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> chunks;
  std::uint32_t last = 0;
  std::uint32_t bps = 0;  // the largest seen
  TVex_FileTransferInfo completed{};
};

class FileTransferControls : public Replication {
 protected:
  void SetUp() override { m_dir.enter(); }
  void TearDown() override {
    if (m_copy) m_copy->node.setEventInterceptor(nullptr);
    if (m_original) m_original->node.setEventInterceptor(nullptr);
    Replication::TearDown();
    m_dir.leave();
  }

  // The client in level 1 with its copy of the server's unique node linked.
  void linked(int slot) {
    start(kFirstSlot + slot);
    ASSERT_FALSE(HasFatalFailure());
    server()->TVex_registerClass("Unique", 0);
    client()->TVex_registerClass("Unique", 0);
    connect(client(), &cid, &sid);
    ASSERT_FALSE(HasFatalFailure());
    m_original = server()->add("u");
    ASSERT_TRUE(m_original->node.registerNodeUnique(server()->TVex_getClassID("Unique"), eTVex_RoleAuthority,
                                                    server()));
    m_copy = client()->add("mine");
    ASSERT_TRUE(m_copy->node.registerNodeUnique(client()->TVex_getClassID("Unique"), eTVex_RoleProxy, client()));
    m_copy->node.setEventInterceptor(&receiver);
    m_original->node.setEventInterceptor(&sender);
    ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
    ASSERT_TRUE(run([&] { return m_copy->node.getNetworkID() != 0 && m_copy->node.getRelevantConnectionCount() == 1; }));
    // The authority's link is usable once the announcement is acknowledged.
    run(20);
  }
  bool ended(const Receiver& r, int n) const {
    return r.count(eTVex_EventFileComplete) + r.count(eTVex_EventFileAborted) >= n;
  }

  WorkDirectory m_dir;
  GameObject* m_original = nullptr;
  GameObject* m_copy = nullptr;
  Receiver receiver;
  Receiver sender;
  std::uint32_t cid = 0;
  std::uint32_t sid = 0;
};
INSTANTIATE_TEST_SUITE_P(Transports, FileTransferControls, ::testing::Values(Transport::Local, Transport::Udp),
                         transportName);

TEST_P(FileTransferControls, MultiChunkFileArrivesByteForByte) {
  linked(0);
  // Long enough for a rate period of the library clock to pass.
  std::vector<char> bytes = patternBytes(30000, 1);
  writeFileBytes("src.bin", bytes);
  std::uint32_t id = m_original->node.sendFile("src.bin", "incoming/copy.bin", sid, nullptr, 1.0f);
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(run([&] { return ended(receiver, 1) && ended(sender, 1); }));
  EXPECT_EQ(readFileBytes("copy.bin"), bytes);
  ASSERT_GE(receiver.kinds.size(), 3u);
  EXPECT_EQ(receiver.kinds.front(), eTVex_EventFileIncoming);
  EXPECT_EQ(receiver.kinds.back(), eTVex_EventFileComplete);
  EXPECT_GT(receiver.count(eTVex_EventFileData), 5);
  std::uint32_t total = 0;
  for (std::uint32_t c : receiver.chunks) total += c;
  EXPECT_EQ(total, 30000u);
  EXPECT_GT(receiver.bps, 0u);
  EXPECT_LT(receiver.bps, 30000u);
  EXPECT_EQ(sender.kinds, (std::vector<eTVex_Event>{eTVex_EventFileComplete}));
  for (const TVex_FileTransferInfo& i : {receiver.completed, sender.completed}) {
    EXPECT_EQ(i.id, 1u);
    EXPECT_EQ(i.size, 30000u);
    EXPECT_EQ(i.transferred, 30000u);
  }
}

TEST_P(FileTransferControls, EmptyFileAndASecondFileInTurn) {
  linked(1);
  writeFileBytes("empty.bin", {});
  writeFileBytes("two.bin", patternBytes(3000, 2));
  EXPECT_EQ(m_original->node.sendFile("empty.bin", nullptr, sid, nullptr, 1.0f), 1u);
  EXPECT_EQ(m_original->node.sendFile("two.bin", "second.bin", sid, nullptr, 1.0f), 2u);
  ASSERT_TRUE(run([&] { return ended(receiver, 2) && ended(sender, 2); }));
  ASSERT_GE(receiver.kinds.size(), 4u);
  // The empty file completes without data, and only then is the second offered.
  EXPECT_EQ(receiver.kinds[0], eTVex_EventFileIncoming);
  EXPECT_EQ(receiver.kinds[1], eTVex_EventFileComplete);
  EXPECT_EQ(receiver.kinds[2], eTVex_EventFileIncoming);
  EXPECT_EQ(receiver.ids[2], 2u);
  EXPECT_EQ(fs::file_size("empty.bin"), 0u);
  EXPECT_EQ(readFileBytes("second.bin"), patternBytes(3000, 2));
}

TEST_P(FileTransferControls, RefusalAndAbortFromEitherSide) {
  linked(2);
  writeFileBytes("one.bin", patternBytes(400, 3));
  writeFileBytes("big.bin", patternBytes(20000, 4));
  receiver.accept = false;
  m_original->node.sendFile("one.bin", "refused.bin", sid, nullptr, 1.0f);
  ASSERT_TRUE(run([&] { return ended(sender, 1); }));
  EXPECT_EQ(sender.kinds, (std::vector<eTVex_Event>{eTVex_EventFileAborted}));
  EXPECT_FALSE(fs::exists("refused.bin"));
  // The sender's file shrinks half way: it aborts, and the partial copy goes.
  receiver.accept = true;
  m_original->node.sendFile("big.bin", "partial.bin", sid, nullptr, 1.0f);
  ASSERT_TRUE(run([&] { return receiver.count(eTVex_EventFileData) > 3; }));
  fs::resize_file("big.bin", 100);
  ASSERT_TRUE(run([&] { return ended(receiver, 1) && ended(sender, 2); }));
  EXPECT_EQ(receiver.kinds.back(), eTVex_EventFileAborted);
  EXPECT_EQ(sender.kinds.back(), eTVex_EventFileAborted);
  run(20);
  EXPECT_FALSE(fs::exists("partial.bin"));
}

TEST_P(FileTransferControls, HalfTheShareHalvesTheChunk) {
  linked(3);
  writeFileBytes("a.bin", patternBytes(6000, 5));
  m_original->node.sendFile("a.bin", "full.bin", sid, nullptr, 1.0f);
  ASSERT_TRUE(run([&] { return ended(receiver, 1); }));
  std::vector<std::uint32_t> whole = receiver.chunks;
  receiver.chunks.clear();
  m_original->node.sendFile("a.bin", "half.bin", sid, nullptr, 0.5f);
  ASSERT_TRUE(run([&] { return ended(receiver, 2); }));
  ASSERT_GT(whole.size(), 2u);
  ASSERT_GT(receiver.chunks.size(), 2u);
  // The room of a packet that carries nothing else, halved.
  EXPECT_EQ(receiver.chunks[1], whole[1] / 2);
  EXPECT_EQ(readFileBytes("half.bin"), patternBytes(6000, 5));
}

TEST_P(FileTransferControls, SimulatedLossStillDeliversTheFileIntact) {
  linked(4);
  seedSimulation(4711);
  for (GameControl* c : {server(), client()}) {
    c->TVex_simulateLoss(0, 0.2f);
    c->TVex_simulateLag(0, 50);
  }
  // UDP paces its packets, and every step waits for the loopback: there a
  // smaller file does.
  std::vector<char> bytes = patternBytes(transport() == Transport::Local ? 300 * 1024 : 40 * 1024, 6);
  writeFileBytes("big.bin", bytes);
  m_original->node.sendFile("big.bin", "copy.bin", sid, nullptr, 1.0f);
  ASSERT_TRUE(run([&] { return ended(receiver, 1) && ended(sender, 1); }, 100000));
  EXPECT_EQ(receiver.kinds.back(), eTVex_EventFileComplete);
  EXPECT_EQ(readFileBytes("copy.bin"), bytes);
}

}  // namespace
