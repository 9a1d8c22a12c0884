// The control through the shared library alone: what an application links
// against is exported (the class, its allocation operators, its vtable).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnvex/tarnvex.h"

namespace {

// Writes the callbacks the tests look at into events as short lines of text, made of a word, the
// connection id and a number. The numbers are read with fixed widths, 5 bits for a request and 8
// for data, which the senders have to match.
class App : public TVex_Control {
 public:
  std::vector<std::string> events;
  void onConnectResult(std::uint32_t id, int result, TVex_BitStream*) override {
    events.push_back("result " + std::to_string(id) + " " + std::to_string(result));
  }
  bool onConnectionRequest(std::uint32_t id, TVex_BitStream* request, TVex_BitStream*) override {
    events.push_back("request " + std::to_string(id) + " " + std::to_string(request->getInt(5)));
    // Accepts every request, so a connection can fail here only through the transport or the
    // handshake.
    return true;
  }
  void onConnectionSpawned(std::uint32_t id) override { events.push_back("spawned " + std::to_string(id)); }
  void onConnectionClosed(std::uint32_t id, int reason, TVex_BitStream*) override {
    events.push_back("closed " + std::to_string(id) + " " + std::to_string(reason));
  }
  void onDataReceived(std::uint32_t id, TVex_BitStream* data) override {
    events.push_back("data " + std::to_string(id) + " " + std::to_string(data->getInt(8)));
  }
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return false; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

// Compares whole lines, so "data 1 7" does not match "data 1 70".
bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& e : v) {
    if (e == s) return true;
  }
  return false;
}

}  // namespace

TEST(ControlShared, LocalHandshakeDataAndDisconnect) {
  TarnVex library;
  ASSERT_TRUE(library.Init());
  // Created with new and deleted below, so that the exported allocation operators are used; the
  // other test keeps its controls on the stack.
  App* server = new App;
  App* client = new App;
  ASSERT_TRUE(server->TVex_initSockets(false, 0, 7, 0));
  ASSERT_TRUE(client->TVex_initSockets(false, 0, 8, 0));
  TVex_Address address;
  address.setAddress(eTVex_AddressLocal, 0, ":7");
  TVex_BitStream* hello = new TVex_BitStream(8);
  // 21 fits into 5 bits, whose largest value is 31, and the server's callback reads the same width
  // to get "request 1 21".
  hello->addInt(21, 5);
  std::uint32_t id = client->TVex_Connect(address, hello);
  ASSERT_EQ(id, 1u);
  // Local peers are not paced: a handful of steps carries each exchange.
  auto steps = [&](int n) {
    // Both sides read before either writes, so what one sends in a round is read by the other in
    // the next. An exchange with an answer therefore takes several rounds.
    for (int i = 0; i < n; ++i) {
      server->TVex_processInput(eTVex_NoBlock);
      client->TVex_processInput(eTVex_NoBlock);
      server->TVex_processOutput();
      client->TVex_processOutput();
    }
  };
  steps(10);
  EXPECT_TRUE(contains(server->events, "request 1 21"));
  EXPECT_TRUE(contains(server->events, "spawned 1"));
  EXPECT_TRUE(contains(client->events, "result 1 0"));
  TVex_BitStream* data = new TVex_BitStream(8);
  data->addInt(200, 8);
  ASSERT_TRUE(client->TVex_sendData(id, data, eTVex_ReliableOrdered));
  steps(10);
  EXPECT_TRUE(contains(server->events, "data 1 200"));
  ASSERT_TRUE(client->TVex_Disconnect(id, nullptr));
  steps(20);
  EXPECT_TRUE(contains(server->events, "closed 1 0"));
  EXPECT_TRUE(contains(client->events, "closed 1 0"));
  // Once the close has been reported, the client no longer knows the id.
  EXPECT_EQ(client->TVex_getPeer(id), nullptr);
  // The controls go before library, which leaves scope after them. In the other test the order of
  // declaration has the same effect.
  delete client;
  delete server;
}

TEST(ControlShared, SimulatedLossAndLagAreExported) {
  TarnVex library;
  ASSERT_TRUE(library.Init());
  App server, client;
  ASSERT_TRUE(server.TVex_initSockets(false, 0, 17, 0));
  ASSERT_TRUE(client.TVex_initSockets(false, 0, 18, 0));
  TVex_Address address;
  address.setAddress(eTVex_AddressLocal, 0, ":17");
  std::uint32_t id = client.TVex_Connect(address, nullptr);
  auto steps = [&](int n) {
    for (int i = 0; i < n; ++i) {
      server.TVex_processInput(eTVex_NoBlock);
      client.TVex_processInput(eTVex_NoBlock);
      server.TVex_processOutput();
      client.TVex_processOutput();
    }
  };
  steps(10);
  ASSERT_TRUE(contains(server.events, "spawned 1"));
  // Builds a new stream for each message. The test hands it to TVex_sendData and does not delete
  // it.
  auto byte = [](std::uint32_t v) {
    TVex_BitStream* bs = new TVex_BitStream(8);
    bs->addInt(v, 8);
    return bs;
  };
  // Everything dropped, and still counted as sent.
  client.TVex_simulateLoss(0, 1.0f);
  ASSERT_TRUE(client.TVex_sendData(id, byte(7), eTVex_Unreliable));
  steps(5);
  EXPECT_FALSE(contains(server.events, "data 1 7"));
  // The two counters are added because the packets may stand in either of them by the time they
  // are read.
  EXPECT_GT(client.TVex_getConnectionStats(id).packetsSentThisSecond + client.TVex_getConnectionStats(id).packetsSentPerSecond, 0u);
  client.TVex_simulateLoss(0, 0.0f);
  // Held back by the connection's lag (real time here), then delivered.
  client.TVex_simulateLag(id, 30);
  ASSERT_TRUE(client.TVex_sendData(id, byte(9), eTVex_Unreliable));
  // A single round directly after sending comes well before the lag is over, so the data must not
  // be there yet.
  steps(1);
  EXPECT_FALSE(contains(server.events, "data 1 9"));
  // Leaves as soon as the data arrives. The 200 sleeps of 2 add up to 400 against a lag of 30,
  // which leaves room for a slow machine.
  for (int i = 0; i < 200 && !contains(server.events, "data 1 9"); ++i) {
    TarnVex::Sleep(2);
    steps(1);
  }
  EXPECT_TRUE(contains(server.events, "data 1 9"));
}
