// Packets and the free lists of the data path: a recycled packet or stream
// reads and writes as a new one, the lists stay within their bounds, and
// everything they hold goes back to the memory functions with the library
// object.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex_packet.h"
#include "tarnvex_test_helpers.h"

namespace {

// Counts every allocation, not only the live ones; the socket reader
// allocates too.
struct AllocCount {
  static inline std::atomic<std::uint64_t> made{0};
  static inline std::atomic<int> live{0};
  static void* alloc(std::uint32_t n) {
    ++made;
    ++live;
    return std::malloc(n);
  }
  static void release(void* p) {
    if (p) --live;  // the library passes null on too
    std::free(p);
  }
};

class Pools : public ::testing::Test {
 protected:
  void SetUp() override {
    AllocCount::made = 0;
    AllocCount::live = 0;
    TarnVex::overrideMemoryHandlers(AllocCount::alloc, AllocCount::release);
  }
  void TearDown() override { TarnVex::overrideMemoryHandlers(nullptr, nullptr); }
};

// Every byte up to size reads as zero once the write position is moved
// over it: nothing of an earlier use is left in the buffer.
void expectBlankUpTo(TVex_BitStream* s, std::uint16_t size) {
  s->setWriteState(BitStreamState{0, size});
  for (std::uint16_t i = 0; i < size; ++i) ASSERT_EQ(0u, s->getInt(8)) << "byte " << i << " of " << size;
  s->setWriteState(BitStreamState{0, 0});
  s->setReadState(BitStreamState{0, 0});
}

void expectNew(TVex_BitStream* s, std::uint16_t size) {
  EXPECT_EQ(0u, s->getBitCount());
  EXPECT_EQ(size, s->getBudget());
  EXPECT_FALSE(s->hasReadFailed());
  EXPECT_EQ(0, s->getReadState().pos);
  EXPECT_EQ(0, s->getReadState().bit);
  EXPECT_EQ(0, s->getWriteState().pos);
  EXPECT_EQ(0, s->getWriteState().bit);
  s->getBool();
  EXPECT_TRUE(s->hasReadFailed());  // nothing to read
  s->setReadState(BitStreamState{0, 0});
  expectBlankUpTo(s, size);
}

// Against a model of what each stream held: random takes of random sizes,
// random writes up to the budget, random gives. Every take reads as new,
// writing up to the budget never allocates, and what was written reads back.
TEST_F(Pools, StreamsReadAsNewAndNeverGrowWithinTheirBudget) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  {
    TarnVex lib;
    ASSERT_TRUE(lib.Init());
    struct Held {
      TVex_BitStream* stream;
      std::uint16_t size;
      std::vector<std::uint32_t> bytes;  // written, one per 8 bits
    };
    std::vector<Held> held;
    for (int op = 0; op < 4000; ++op) {
      if (held.empty() || rng() % 3 != 0) {
        std::uint16_t size = std::uint16_t(rng() % 3 == 0 ? rng() % 1100 : rng() % 200);
        Held h{TVex_StreamPool::take(size), size, {}};
        ASSERT_NO_FATAL_FAILURE(expectNew(h.stream, size));
        std::uint64_t before = AllocCount::made.load();
        std::uint16_t n = size ? std::uint16_t(rng() % (size + 1)) : 0;
        for (std::uint16_t i = 0; i < n; ++i) {
          h.bytes.push_back(rng() & 0xFF);
          ASSERT_TRUE(h.stream->addInt(h.bytes.back(), 8));
        }
        EXPECT_EQ(before, AllocCount::made.load()) << "writing " << n << " of a budget of " << size << " grew the stream";
        held.push_back(h);
      } else {
        std::size_t at = rng() % held.size();
        Held h = held[at];
        held.erase(held.begin() + std::ptrdiff_t(at));
        ASSERT_EQ(h.bytes.size() * 8u, h.stream->getBitCount());
        for (std::uint32_t b : h.bytes) ASSERT_EQ(b, h.stream->getInt(8));
        if (rng() % 4 == 0) {
          TVex_BitStream* copy = TVex_StreamPool::copyOf(h.stream);
          ASSERT_EQ(h.stream->getBitCount(), copy->getBitCount());
          EXPECT_EQ(h.stream->getBudget(), copy->getBudget());
          for (std::uint32_t b : h.bytes) ASSERT_EQ(b, copy->getInt(8));
          TVex_StreamPool::give(copy);
        }
        TVex_StreamPool::give(h.stream);
      }
    }
    for (Held& h : held) TVex_StreamPool::give(h.stream);
    EXPECT_GT(tvexPooledStreams(), 0u);
  }
  EXPECT_EQ(0u, tvexPooledStreams());
  EXPECT_EQ(0, AllocCount::live.load());
}

// Two threads as the socket reader and the main loop: one takes packets and
// fills them, the other reads them and gives them back, and each takes and
// gives streams of its own too. Against a model of what each packet held:
// every take reads as new, every packet reads back what it was given, and
// once the first thread has ended and the library object is gone the
// memory functions have had everything back.
TEST_F(Pools, TwoThreadsTradePacketsAndHoldNothingOnceDone) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE(seed);
  struct Sent {
    TVex_Packet* packet;
    std::vector<std::uint32_t> bytes;
  };
  {
    TarnVex lib;
    ASSERT_TRUE(lib.Init());
    std::mutex lock;
    std::vector<Sent> queue;
    std::atomic<bool> producerFailed{false};
    std::atomic<bool> producerDone{false};
    // Streams of one's own: taken, checked as new, written, given back in
    // random order.
    auto ownWork = [](std::mt19937& rng, std::vector<TVex_BitStream*>& held) -> bool {
      if (held.empty() || rng() % 2) {
        std::uint16_t size = std::uint16_t(rng() % 3 == 0 ? rng() % 1100 : rng() % 200);
        TVex_BitStream* s = TVex_StreamPool::take(size);
        if (s->getBitCount() != 0 || s->getBudget() != size) return false;
        s->setWriteState(BitStreamState{0, size});
        for (std::uint16_t i = 0; i < size; ++i) {
          if (s->getInt(8) != 0) return false;
        }
        s->setWriteState(BitStreamState{0, 0});
        s->setReadState(BitStreamState{0, 0});
        for (std::uint16_t i = 0, n = std::uint16_t(size ? rng() % (size + 1) : 0); i < n; ++i) s->addInt(0xA5, 8);
        held.push_back(s);
      } else {
        std::size_t at = rng() % held.size();
        TVex_StreamPool::give(held[at]);
        held.erase(held.begin() + std::ptrdiff_t(at));
      }
      return true;
    };
    std::thread producer([&] {
      std::mt19937 rng(seed);
      std::vector<TVex_BitStream*> own;
      for (int op = 0; op < 6000 && !producerFailed; ++op) {
        if (rng() % 3 == 0) {
          if (!ownWork(rng, own)) producerFailed = true;
          continue;
        }
        std::uint16_t size = std::uint16_t(1 + rng() % 1000);
        Sent sent{new TVex_Packet(size), {}};
        TVex_BitStream* s = sent.packet->getData();
        if (s->getBitCount() != 0 || sent.packet->m_kind != 0 || sent.packet->m_header) producerFailed = true;
        for (std::uint16_t i = 0, n = std::uint16_t(rng() % (size + 1)); i < n; ++i) {
          sent.bytes.push_back(rng() & 0xFF);
          s->addInt(sent.bytes.back(), 8);
        }
        sent.packet->m_kind = 1;
        std::lock_guard<std::mutex> g(lock);
        queue.push_back(std::move(sent));
      }
      for (TVex_BitStream* s : own) TVex_StreamPool::give(s);
      producerDone = true;
    });
    std::mt19937 rng(seed + 1u);
    std::vector<TVex_BitStream*> own;
    for (;;) {
      std::vector<Sent> got;
      {
        std::lock_guard<std::mutex> g(lock);
        got.swap(queue);
      }
      if (got.empty() && producerDone) {
        std::lock_guard<std::mutex> g(lock);
        if (queue.empty()) break;
        continue;
      }
      for (Sent& sent : got) {
        TVex_BitStream* s = sent.packet->getData();
        ASSERT_EQ(sent.bytes.size() * 8u, s->getBitCount());
        for (std::uint32_t b : sent.bytes) ASSERT_EQ(b, s->getInt(8));
        delete sent.packet;
        ASSERT_TRUE(ownWork(rng, own));
      }
      if (got.empty()) std::this_thread::yield();
    }
    producer.join();
    EXPECT_FALSE(producerFailed);
    for (TVex_BitStream* s : own) TVex_StreamPool::give(s);
    EXPECT_GT(tvexPooledBlocks() + tvexPooledStreams(), 0u);
  }
  EXPECT_EQ(0u, tvexPooledBlocks());
  EXPECT_EQ(0u, tvexPooledStreams());
  EXPECT_EQ(0, AllocCount::live.load());
}

// An echo server copies each message it gets into a stream of its own and
// hands it to the library, which gives it back to the lists when it is sent.
// Once warm that costs no allocation, whichever way the copy is made; the
// copies read as made; a stream the application deletes after the library
// object is gone goes back to the memory functions.
TEST_F(Pools, StreamsTheApplicationMakesComeFromTheListsOnceWarm) {
  struct Way {
    const char* name;
    TVex_BitStream* (*copy)(TVex_BitStream* received);
  };
  const Way ways[] = {
      {"new", [](TVex_BitStream* r) {
         auto* s = new TVex_BitStream(std::uint16_t((r->getBitCount() + 7u) / 8u));
         s->addBitStream(r, false);
         return s;
       }},
      {"Duplicate", [](TVex_BitStream* r) { return r->Duplicate(); }},
      {"getBitStream", [](TVex_BitStream* r) { return r->getBitStream(r->getBitCount(), false); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TVex_BitStream* late = nullptr;
    {
      TarnVex lib;
      ASSERT_TRUE(lib.Init());
      std::uint64_t before = 0;
      for (int round = 0; round < 3000; ++round) {
        if (round == 2500) before = AllocCount::made.load();
        std::uint16_t size = std::uint16_t(300 + round % 600);
        TVex_Packet* received = new TVex_Packet(size);
        for (std::uint16_t i = 0; i < size; ++i) received->getData()->addInt(std::uint32_t(i + round) & 0xFF, 8);
        TVex_BitStream* echo = way.copy(received->getData());
        ASSERT_EQ(std::uint32_t(size) * 8u, echo->getBitCount());
        echo->setReadState(BitStreamState{0, 0});
        for (std::uint16_t i = 0; i < size; ++i) ASSERT_EQ(std::uint32_t(i + round) & 0xFF, echo->getInt(8));
        delete received;
        TVex_StreamPool::give(echo);
      }
      EXPECT_EQ(before, AllocCount::made.load());
      TVex_BitStream r(4);
      r.addInt(0xABCD, 16);
      late = way.copy(&r);
    }
    EXPECT_EQ(0u, tvexPooledBlocks());
    EXPECT_EQ(0u, tvexPooledStreams());
    late->setReadState(BitStreamState{0, 0});
    EXPECT_EQ(0xABCDu, late->getInt(16));
    delete late;
    EXPECT_EQ(0, AllocCount::live.load());
  }
}

// A library object that a thread's own thread_local record destroys as the
// thread ends, after the thread's cache has gone: what it gives back then
// still reaches the memory functions.
struct LateOwner {
  TarnVex* lib = nullptr;
  std::vector<TVex_Packet*> packets;
  ~LateOwner() {
    for (TVex_Packet* p : packets) delete p;
    delete lib;
  }
};

TEST_F(Pools, ALibraryObjectEndingAfterItsThreadsCacheLosesNothing) {
  std::thread t([] {
    thread_local LateOwner late;  // made before the cache, so destroyed after it
    late.lib = new TarnVex;
    for (int i = 0; i < 200; ++i) late.packets.push_back(new TVex_Packet(std::uint16_t(100)));
    for (int i = 0; i < 100; ++i) {
      delete late.packets.back();
      late.packets.pop_back();
    }
  });
  t.join();
  EXPECT_EQ(0u, tvexPooledBlocks());
  EXPECT_EQ(0u, tvexPooledStreams());
  EXPECT_EQ(0, AllocCount::live.load());
}

// A packet given back and taken again carries nothing of its first use: not
// its marks, addresses, header or bits.
TEST_F(Pools, RecycledPacketIsANewOne) {
  TarnVex lib;
  ASSERT_TRUE(lib.Init());
  TVex_Packet* p = new TVex_Packet(std::uint16_t(900));
  for (int i = 0; i < 900; ++i) p->getData()->addInt(0xFF, 8);
  TVex_BitStream header(4);
  p->m_header = &header;
  p->m_time = 77;
  p->m_broadcast = TVEX_PACKET_DISCOVERREPLY;
  p->m_replyPort = 9;
  p->m_kind = 1;
  p->m_packetType = 5;
  p->getSourceAddress()->setAddress(eTVex_AddressUDP, 3, "10.0.0.1:2000");
  p->getDestinationAddress()->setAddress(eTVex_AddressLocal, 4, ":17");
  p->getData()->getInt(7);
  void* first = p;
  delete p;

  TVex_Packet* q = new TVex_Packet(std::uint16_t(900));
  EXPECT_EQ(first, static_cast<void*>(q));  // the same block: the case under test
  EXPECT_EQ(nullptr, q->m_header);
  EXPECT_EQ(0u, q->getTime());
  EXPECT_EQ(TVEX_PACKET_ORDINARY, q->m_broadcast);
  EXPECT_EQ(0, q->m_replyPort);
  EXPECT_EQ(0, q->m_kind);
  EXPECT_EQ(0, q->m_packetType);
  TVex_Address blank;
  EXPECT_TRUE(*q->getSourceAddress() == blank);
  EXPECT_TRUE(*q->getDestinationAddress() == blank);
  EXPECT_EQ(eTVex_AddressIPNoTransport, q->getSourceAddress()->getType());
  EXPECT_EQ(0, q->getSourceAddress()->getControlID());
  ASSERT_NO_FATAL_FAILURE(expectNew(q->getData(), 900));
  EXPECT_EQ(1, q->getSize());  // just the stream's header byte
  delete q;
}

// More given back than the lists keep goes straight to the memory functions;
// without a library object nothing is kept at all.
TEST_F(Pools, ListsAreBoundedAndOnlyOpenWhileALibraryExists) {
  const int kMany = 20000;
  std::vector<TVex_Packet*> packets;
  {
    TarnVex lib;
    ASSERT_TRUE(lib.Init());
    for (int i = 0; i < kMany; ++i) packets.push_back(new TVex_Packet(std::uint16_t(64)));
    for (TVex_Packet* p : packets) delete p;
    packets.clear();
    EXPECT_LT(tvexPooledBlocks(), std::uint32_t(kMany));
    EXPECT_LT(tvexPooledStreams(), std::uint32_t(kMany));
    EXPECT_GT(tvexPooledBlocks(), 0u);
  }
  EXPECT_EQ(0u, tvexPooledBlocks());
  EXPECT_EQ(0u, tvexPooledStreams());
  EXPECT_EQ(0, AllocCount::live.load());
  delete new TVex_Packet(std::uint16_t(64));
  EXPECT_EQ(0u, tvexPooledBlocks());
  EXPECT_EQ(0u, tvexPooledStreams());
  EXPECT_EQ(0, AllocCount::live.load());
}

// Two controls trade reliable and unreliable messages, lose some datagrams
// (resends), get callbacks without data and disconnect; once the library
// object is gone the memory functions have had everything back.
class PooledTraffic : public TwoControls {
 protected:
  void SetUp() override {
    AllocCount::made = 0;
    AllocCount::live = 0;
    TarnVex::overrideMemoryHandlers(AllocCount::alloc, AllocCount::release);
  }
  void TearDown() override {
    TwoControls::TearDown();
    TarnVex::overrideMemoryHandlers(nullptr, nullptr);
  }
};

TEST_P(PooledTraffic, EverythingGoesBackWithTheLibrary) {
  start(kSecondRangeSlot + 150);
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_NE(0u, id);
  ASSERT_TRUE(pumpUntil([&] { return m_client->count("result") > 0 && m_server->count("spawned") > 0; }));
  int dropped = 0;
  dropIncoming(m_server.get(), [&](TVex_Packet*) { return ++dropped % 5 == 0; });
  for (int i = 0; i < 60; ++i) {
    TVex_BitStream* bs = new TVex_BitStream(8);
    bs->addInt(std::uint32_t(i), 32);
    ASSERT_TRUE(m_client->TVex_sendData(id, bs, i % 3 ? eTVex_Unreliable : eTVex_ReliableOrdered));
    step();
  }
  // Every reliable one arrives, some after resends; then the window drains.
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("data") >= 20; }, 5000));
  pump(300);
  ASSERT_TRUE(m_client->TVex_Disconnect(id, nullptr));
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("closed") > 0 && m_client->count("closed") > 0; }));
  EXPECT_GT(tvexPooledBlocks() + tvexPooledStreams(), 0u);
  TwoControls::TearDown();
  EXPECT_EQ(0u, tvexPooledBlocks());
  EXPECT_EQ(0u, tvexPooledStreams());
  EXPECT_EQ(0, AllocCount::live.load());
}

INSTANTIATE_TEST_SUITE_P(Transports, PooledTraffic, ::testing::Values(Transport::Local, Transport::Udp),
                         transportName);

}  // namespace
