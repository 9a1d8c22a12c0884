// The connection table's three indexes, the connection log line and the
// socket set-up rules of a control.
#include <gtest/gtest.h>

#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex_connection.h"
#include "tarnvex_conntable.h"
#include "tarnvex_control_private.h"

namespace {

bool logged(const std::string& text) { return testLogCount(text) > 0; }

TVex_Address udp(const char* text) {
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 0, text);
  return a;
}

class ControlUnit : public ::testing::Test {
 protected:
  // The library comes first and the control second, and TearDown() goes the other way round, so
  // the control never outlives the library it was created under.
  void SetUp() override {
    testLogClear();
    m_lib.reset(new TarnVex(testLogCapture));
    m_lib->setLogLevel(2);
    ASSERT_TRUE(m_lib->Init());
    m_control.reset(new RecordingControl("unit"));
    m_private = TVex_Control_Private::of(m_control.get());
  }
  void TearDown() override {
    m_control.reset();
    m_lib.reset();
  }
  std::unique_ptr<TarnVex> m_lib;
  std::unique_ptr<RecordingControl> m_control;
  // Borrowed from m_control and not deleted here; it must not be used after m_control is reset.
  TVex_Control_Private* m_private = nullptr;
};

// Removes the one entry of key that holds value from a model.
template <class Key>
bool eraseOne(std::multimap<Key, TVex_Connection*>* model, const Key& key, TVex_Connection* value) {
  // Several connections may share one key, so erasing by key would drop them all. The entry is
  // picked by its pointer instead.
  auto range = model->equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == value) {
      model->erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

TEST_F(ControlUnit, TableFindsByAddressIdAndLevel) {
  ConnectionTable table(53);
  TVex_Connection a(m_private), b(m_private);
  a.setPeer(udp("127.0.0.1:5000"));
  a.setId(1);
  b.setPeer(udp("127.0.0.2:6000"));
  b.setId(54);  // same id bucket as 1
  table.add(&a);
  table.add(&b);
  // find() looks up by id when the address is null, and by address when one is given with id 0.
  EXPECT_EQ(table.find(nullptr, 1), &a);
  EXPECT_EQ(table.find(nullptr, 54), &b);
  TVex_Address key = udp("127.0.0.2:6000");
  EXPECT_EQ(table.find(&key, 0), &b);
  // The same IP with another port must not match, since the port is part of the key.
  TVex_Address other = udp("127.0.0.2:6001");
  EXPECT_EQ(table.find(&other, 0), nullptr);
  // New connections are in level 0.
  auto* first = table.firstInLevel(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->data, &a);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->data, &b);

  // Changes the level stored in the connection and moves its entry from one level list to the
  // other, so the two cannot disagree.
  table.setLevel(&b, 3, false, false);
  EXPECT_EQ(b.getTarnLevel(), 3);
  EXPECT_EQ(table.firstInLevel(0)->next, nullptr);
  EXPECT_EQ(table.firstInLevel(3)->data, &b);

  // One call has to clear all three indexes; an entry left in one of them would still point to a
  // connection its owner is free to delete.
  table.remove(&b);
  EXPECT_EQ(table.find(nullptr, 54), nullptr);
  EXPECT_EQ(table.find(&key, 0), nullptr);
  EXPECT_EQ(table.firstInLevel(3), nullptr);
  EXPECT_EQ(table.find(nullptr, 1), &a);
  // The table was declared first and is destroyed last, so a connection still filed at the end of
  // the test would be a dangling pointer in it.
  table.remove(&a);
}

TEST_F(ControlUnit, RekeyFindsTheConnectionUnderItsResolvedAddress) {
  ConnectionTable table(53);
  TVex_Connection c(m_private);
  TVex_Address unresolved = udp("0.0.0.0:7000");
  c.setPeer(unresolved);
  c.setId(2);
  table.add(&c);
  // The peer changes first and rekey() comes after it with the old address, because the entry is
  // still filed under that one.
  c.setPeer(udp("127.0.0.9:7000"));
  table.rekey(&c, unresolved);
  TVex_Address resolved = udp("127.0.0.9:7000");
  EXPECT_EQ(table.find(&resolved, 0), &c);
  EXPECT_EQ(table.find(&unresolved, 0), nullptr);
  table.remove(&c);
}

// Few distinct hashes make long chains: order within a hash, unlinking from
// the middle of a chain and the dense array's fill-in all get exercised,
// through growth and shrinking.
TEST(ConnectionHashIndex, MatchesAMultimapModel) {
  const std::uint32_t seed = 90210;
  std::cout << "hash index model seed: " << seed << std::endl;
  RecordProperty("seed", static_cast<int>(seed));
  // The generator's sequence is fixed by the C++ standard and the draws use plain %, so the seed
  // and step in a failure message lead back to the same state.
  std::mt19937 rng(seed);
  ConnectionHashIndex index(4);
  std::multimap<std::uint32_t, TVex_Connection*> model;
  // Fake pointers: the index never looks through them.
  auto fake = [](std::uintptr_t i) { return reinterpret_cast<TVex_Connection*>((i + 1) * 16); };
  const std::uint32_t kPointers = 3000;
  // The hash each pointer was filed under, since remove() needs the hash as well as the pointer.
  std::vector<std::uint32_t> filedUnder(kPointers, 0);
  std::vector<bool> present(kPointers, false);
  std::uint32_t maxBuckets = 0;
  for (int step = 0; step < 60000; ++step) {
    // Grows for the first half, then empties.
    bool growing = step < 30000;
    std::uint32_t who = rng() % kPointers;
    int op = int(rng() % 10);
    // The smallest fake pointer is 16, so none of them is null and none can be mistaken for "not
    // found".
    TVex_Connection* c = fake(who);
    if (op < 5) {
      // While growing, ops 0 to 3 insert and op 4 removes; afterwards only op 0 inserts and ops 1
      // to 4 remove. Both kinds of change thus happen in both halves.
      bool wantInsert = growing ? op < 4 : op < 1;
      if (wantInsert && !present[who]) {
        // The factor repeats the number in the upper and lower half: 5 becomes 0x00050005. With 97
        // hashes for 3000 pointers, a chain can hold about thirty entries of one hash.
        std::uint32_t hash = (rng() % 97) * 0x10001u;  // colliding low bits too
        ASSERT_TRUE(index.insert(hash, c));
        model.emplace(hash, c);
        filedUnder[who] = hash;
        present[who] = true;
      } else if (!wantInsert && present[who]) {
        ASSERT_TRUE(index.remove(filedUnder[who], c)) << "step " << step;
        ASSERT_TRUE(eraseOne(&model, filedUnder[who], c));
        present[who] = false;
      }
    } else if (op < 6 && present[who]) {
      // Filed under a hash nobody remembers any more.
      ASSERT_FALSE(index.remove(filedUnder[who] + 1, c));
      ASSERT_TRUE(index.removeAnywhere(c));
      ASSERT_TRUE(eraseOne(&model, filedUnder[who], c));
      present[who] = false;
    } else {
      // First match of a hash, skipping one entry so the match decides.
      std::uint32_t hash = (rng() % 98) * 0x10001u;
      TVex_Connection* skip = fake(rng() % kPointers);
      TVex_Connection* expected = nullptr;
      auto range = model.equal_range(hash);
      // A multimap keeps equal keys in the order of insertion, so the expected result is the
      // earliest entry still filed that is not skipped. Unlinking from the middle of a chain must
      // not disturb that order.
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second != skip) {
          expected = it->second;
          break;
        }
      }
      ASSERT_EQ(index.find(hash, [skip](TVex_Connection* x) { return x != skip; }), expected)
          << "step " << step << " seed " << seed;
    }
    ASSERT_EQ(index.getCount(), model.size()) << "step " << step;
    // There are at least as many buckets as entries after each step, while growing as well as
    // while shrinking.
    ASSERT_GE(index.getBucketCount(), index.getCount());
    if (index.getBucketCount() > maxBuckets) maxBuckets = index.getBucketCount();
  }
  EXPECT_GE(maxBuckets, 2048u);  // it grew with its contents
  for (std::uint32_t who = 0; who < kPointers; ++who) {
    if (!present[who]) continue;
    ASSERT_TRUE(index.remove(filedUnder[who], fake(who)));
  }
  EXPECT_EQ(index.getCount(), 0u);
  // An emptied index ends at 8 buckets, even though this one was created with 4.
  EXPECT_EQ(index.getBucketCount(), 8u);  // and gave the room back
}

// Connections over a small space of addresses (so that peers repeat) and
// unique ids, added, removed, moved to another peer with and without telling
// the table, against ordered models of both indexes.
TEST_F(ControlUnit, TableMatchesMapModelsThroughAddRemoveRekeyLevelFind) {
  const std::uint32_t seed = 4242;
  std::cout << "connection table model seed: " << seed << std::endl;
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 rng(seed);
  ConnectionTable table(53);
  typedef std::pair<std::uint32_t, std::uint16_t> Key;
  std::multimap<Key, TVex_Connection*> byAddress;
  std::map<std::uint32_t, TVex_Connection*> byId;
  // Each level's connections in the order they entered it.
  std::map<int, std::list<TVex_Connection*>> byLevel;
  const int kLevels = 4;
  // A failed ASSERT inside the lambda leaves only the lambda; the test goes on with its next step.
  auto checkLevels = [&table, &byLevel, seed](int step) {
    for (int l = 0; l < kLevels; ++l) {
      std::vector<TVex_Connection*> got, want(byLevel[l].begin(), byLevel[l].end());
      for (auto* n = table.firstInLevel(std::uint8_t(l)); n; n = n->next) got.push_back(n->data);
      ASSERT_EQ(got, want) << "level " << l << " step " << step << " seed " << seed;
    }
  };
  const int kConnections = 1500;
  // Declared after the table and so destroyed before it, which is why the end of the test removes
  // each connection that is still filed.
  std::vector<std::unique_ptr<TVex_Connection>> pool;
  std::vector<bool> in(kConnections, false);
  for (int i = 0; i < kConnections; ++i) pool.emplace_back(new TVex_Connection(m_private));
  // Ids start at 1 and are never reused within the test, so byId holds at most one connection for
  // each.
  std::uint32_t nextId = 1;
  auto randomAddress = [&rng]() {
    TVex_Address a;
    a.setType(eTVex_AddressUDP);
    // Four IPs and 400 ports give 1600 addresses for up to 1500 connections, enough for peers to
    // share one now and then.
    a.setIP(127, 0, 0, std::uint8_t(1 + rng() % 4));
    a.setPort(std::uint16_t(20000 + rng() % 400));
    return a;
  };
  auto keyOf = [](const TVex_Address& a) { return Key(a.getIP(), a.getPort()); };
  auto forget = [&byAddress](const Key& k, TVex_Connection* c) {
    EXPECT_TRUE(eraseOne(&byAddress, k, c)) << "model lost a connection";
  };
  for (int step = 0; step < 40000; ++step) {
    int who = int(rng() % kConnections);
    TVex_Connection* c = pool[std::size_t(who)].get();
    int op = int(rng() % 8);
    // Steps 0 to 9999 fill, the next 10000 empty, and then both phases repeat. While filling, ops
    // 0 to 2 add and only op 0 removes; while emptying it is the other way round.
    bool fill = (step / 10000) % 2 == 0;  // filling and emptying phases
    if (op < 3) {
      if (!in[std::size_t(who)] && (fill || op == 0)) {
        c->setPeer(randomAddress());
        c->setId(nextId++);
        table.add(c);
        byLevel[c->getTarnLevel()].push_back(c);  // it keeps the level it had
        byAddress.emplace(keyOf(c->getPeer()), c);
        byId[c->getId()] = c;
        in[std::size_t(who)] = true;
      } else if (in[std::size_t(who)] && (!fill || op == 0)) {
        // Sometimes the peer moved in place without a rekey before it goes.
        Key filed = keyOf(c->getPeer());
        // The table is not told of this move, so remove() finds nothing under the current address
        // and has to find the entry in another way. The key was taken before the move because the
        // model still files the connection under it.
        if (rng() % 4 == 0) c->setPeer(randomAddress());
        byLevel[c->getTarnLevel()].remove(c);
        table.remove(c);
        forget(filed, c);
        // The id did not change with the peer, so this index needs no remembered key.
        byId.erase(c->getId());
        in[std::size_t(who)] = false;
      }
    } else if (op < 4 && in[std::size_t(who)]) {
      TVex_Address old = c->getPeer();
      c->setPeer(randomAddress());
      table.rekey(c, old);
      // Erasing and adding again puts the connection behind those already filed under the new
      // address, and the table must give the same order when it is asked for that address.
      forget(keyOf(old), c);
      byAddress.emplace(keyOf(c->getPeer()), c);
    } else if (op < 6) {
      // Op 3 also ends up here when the connection it drew is not in the table.
      TVex_Address a = randomAddress();
      auto range = byAddress.equal_range(keyOf(a));  // the earliest filed first
      TVex_Connection* expected = range.first == range.second ? nullptr : range.first->second;
      ASSERT_EQ(table.find(&a, 0), expected) << "step " << step << " seed " << seed;
    } else if (op < 7 || !in[std::size_t(who)]) {
      // Reaches past the last id given out and also hits ids whose connections were removed; for
      // both the table must return null.
      std::uint32_t id = 1 + rng() % (nextId + 10);
      auto it = byId.find(id);
      ASSERT_EQ(table.find(nullptr, id), it == byId.end() ? nullptr : it->second)
          << "step " << step << " seed " << seed;
    } else {
      int level = int(rng() % kLevels);
      byLevel[c->getTarnLevel()].remove(c);
      table.setLevel(c, std::uint8_t(level), false, false);
      // Setting the level a connection already has still moves it to the back of that level's
      // list.
      byLevel[level].push_back(c);
    }
    if (step % 500 == 0) checkLevels(step);
  }
  // The loop compares the lists at every 500th step only; this check, marked as step -1, covers
  // the final state.
  checkLevels(-1);
  std::size_t inLevels = 0;
  for (int l = 0; l < kLevels; ++l) inLevels += byLevel[l].size();
  // Each connection in the table is in exactly one level, so the lists together hold as many
  // entries as there are ids.
  EXPECT_EQ(inLevels, byId.size());
  for (int i = 0; i < kConnections; ++i) {
    if (in[std::size_t(i)]) table.remove(pool[std::size_t(i)].get());
  }
  for (int l = 0; l < kLevels; ++l) EXPECT_EQ(table.firstInLevel(std::uint8_t(l)), nullptr);
}

TEST_F(ControlUnit, ConnectionLogLine) {
  struct Case {
    const char* name;
    std::uint32_t id;
    const char* expected;
  } cases[] = {
      {"srv", 12, "[srv/12]: hello 7"},
      {"", 3, "[/3]: hello 7"},
  };
  for (const Case& c : cases) {
    m_control->TVex_setDebugName(c.name);
    TVex_Connection conn(m_private);
    conn.setId(c.id);
    conn.log(TVEX_LOG_INFO, "hello %d", 7);
    EXPECT_TRUE(logged(c.expected)) << c.expected;
  }
  // Without a control there is no name to print, so the line looks like that of a control with an
  // empty name.
  TVex_Connection orphan(nullptr);
  orphan.setId(4);
  orphan.log(TVEX_LOG_INFO, "alone");
  EXPECT_TRUE(logged("[/4]: alone"));
}

TEST_F(ControlUnit, SocketSetUpAndControlIdWidth) {
  // 26900-26909 belong to this test.
  EXPECT_TRUE(m_control->TVex_initSockets(true, 26900, 0, 2));
  RecordingControl same("same"), other("other");
  // Several controls may share the socket on port 26900, but only with the same control id width.
  // With different widths the packets could not be assigned, because the id's bits are read before
  // the control is known.
  EXPECT_TRUE(same.TVex_initSockets(true, 26900, 0, 2));
  EXPECT_FALSE(other.TVex_initSockets(true, 26900, 0, 3));
  EXPECT_TRUE(logged("SocketUDP already initialized with a different controlIDsize"));
  // A width of 9 bits is refused as well, on a port of its own so that the mismatch above cannot
  // be the cause.
  EXPECT_FALSE(other.TVex_initSockets(true, 26901, 0, 9));

  m_control->TVex_setControlID(3);
  EXPECT_EQ(m_private->m_controlId, 3);
  // Two bits hold the ids 0 to 3. The 4 is refused with a log line and the earlier 3 stays in
  // place instead of being cut to fit; with three bits, below, 4 is accepted.
  m_control->TVex_setControlID(4);
  EXPECT_EQ(m_private->m_controlId, 3);
  EXPECT_TRUE(logged("[unit]: setControlIDSize(): id does not fit into control_id_size: 4"));

  RecordingControl wide("wide");
  EXPECT_TRUE(wide.TVex_initSockets(true, 26902, 0, 3));
  wide.TVex_setControlID(4);
  EXPECT_EQ(TVex_Control_Private::of(&wide)->m_controlId, 4);

  // Without UDP the width of 2 does not limit the id, and 200 is stored as given.
  RecordingControl noUdp("noudp");
  EXPECT_TRUE(noUdp.TVex_initSockets(false, 0, 4190, 2));
  noUdp.TVex_setControlID(200);
  EXPECT_EQ(TVex_Control_Private::of(&noUdp)->m_controlId, 200);
}

TEST_F(ControlUnit, StreamsOfFailedCallsAreDeleted) {
  // Leaks show under the sanitizer build.
  EXPECT_FALSE(m_control->TVex_Disconnect(5, streamOf("1")));
  EXPECT_FALSE(m_control->TVex_sendData(5, streamOf("1"), eTVex_ReliableOrdered));
  EXPECT_FALSE(m_control->TVex_sendData(5, nullptr, eTVex_ReliableOrdered));
  // With no connections there is nothing to send the stream to, yet it still has to be deleted.
  m_control->TVex_disconnectAll(streamOf("1"));
  EXPECT_TRUE(m_control->TVex_initSockets(true, 26903, 0, 0));
  // UDP without IP and without host name.
  TVex_Address none;
  none.setType(eTVex_AddressUDP);
  none.setPort(26904);
  EXPECT_EQ(m_control->TVex_Connect(none, streamOf("1")), 0u);
  // Local address without a local socket.
  TVex_Address local;
  local.setAddress(eTVex_AddressLocal, 0, ":77");
  EXPECT_EQ(m_control->TVex_Connect(local, streamOf("1")), 0u);
  // A connect that fails must not leave a half-made connection in the table.
  EXPECT_EQ(m_private->m_connections.getCount(), 0);
  // Unknown ids read as zeros.
  EXPECT_EQ(m_control->TVex_getConnectionStats(0).totalBytesReceived, 0u);
  EXPECT_EQ(m_control->TVex_getPeer(9), nullptr);
  EXPECT_EQ(m_control->TVex_getUserData(9), nullptr);
}

TEST_F(ControlUnit, BlockingInputReturnsAfterThePacketsThatArrived) {
  // 26905: the server of this test.
  RecordingControl server("bserver");
  ASSERT_TRUE(server.TVex_initSockets(true, 26905, 0, 0));
  ASSERT_TRUE(m_control->TVex_initSockets(true, 0, 0, 0));
  TVex_Address to = udp("127.0.0.1:26905");
  ASSERT_NE(m_control->TVex_Connect(to, nullptr), 0u);
  // The request must be sent before the server blocks. Both controls run on this one thread, so
  // nothing could send it while the server waits.
  m_control->TVex_processOutput();
  server.TVex_processInput(eTVex_Block);
  EXPECT_EQ(server.count("request"), 1);
}
