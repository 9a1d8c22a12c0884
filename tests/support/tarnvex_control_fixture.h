// Two controls in one process, one library object, and a pump that runs
// their main loops until a predicate holds or a bounded number of steps
// passed. Every network test uses it, over the local socket and over UDP on
// 127.0.0.1. Each step also moves the library's clock forward through the
// test seam, so pacing and timeouts run without waiting.
#ifndef TARNVEX_CONTROL_FIXTURE_H
#define TARNVEX_CONTROL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnvex/tarnvex.h"

class TVex_Packet;

enum class Transport { Local, Udp };

std::string transportName(const ::testing::TestParamInfo<Transport>& info);

// The bits from a stream's read position to its end, one character each.
std::string remainingBits(TVex_BitStream* bs);
// A new stream holding these bits ('1' and '0').
TVex_BitStream* streamOf(const std::string& bits);
// Every written bit of a stream, from its start.
std::string bitsOf(const TVex_BitStream& bs);

// Log capture shared by the tests of this directory: every line the library
// logs, in order.
void testLogCapture(const char* line);
void testLogClear();
int testLogCount(const std::string& text);
// Every line captured since the last clear (for a failing test's report).
std::vector<std::string> testLogLines();

// The connection packet type of a received packet (its stream positioned
// after the socket header), without moving its read position.
int connectionPacketType(TVex_Packet* packet);

// A received connection packet taken apart, from after the socket header.
struct WirePacket {
  bool valid = false;  // the fixed fields were all there
  bool sequenced = false;
  int type = 0;        // TVEX_PKT_*; TVEX_PKT_ACK for ack-only, TVEX_PKT_APPDATA for unreliable data
  int seq = -1;        // sequenced only
  int ackBase = -1;    // sequenced and ack-only
  std::string ackBits; // the eight acknowledgement bits, oldest number first
  std::string body;    // what follows the fixed fields (after the hold time at seq 8)
  std::string bits;    // everything from after the socket header
};
WirePacket parseWire(TVex_Packet* packet);
// The newest number an acknowledgement field names.
inline int ackNewest(const WirePacket& w) { return (w.ackBase + 7) % 16; }

// Seeds the C library's generator that simulated loss draws on, and prints
// the seed so that a failing run can be repeated.
void seedSimulation(unsigned seed);

// A control that records every callback as a line of text, in order.
class RecordingControl : public TVex_Control {
 public:
  explicit RecordingControl(std::string name) : m_name(std::move(name)) { TVex_setDebugName(m_name.c_str()); }

  // Decides a request; default: accept and reply nothing.
  std::function<bool(std::uint32_t id, TVex_BitStream* request, TVex_BitStream* reply)> requestHandler;
  // Called after a data callback was recorded.
  std::function<void(std::uint32_t id)> dataHandler;

  std::vector<std::string> events;
  std::vector<std::string> data;  // payload bits of onDataReceived, in order
  int count(const std::string& prefix) const;
  bool has(const std::string& line) const;

  void onConnectResult(std::uint32_t id, int result, TVex_BitStream* data) override;
  bool onConnectionRequest(std::uint32_t id, TVex_BitStream* request, TVex_BitStream* reply) override;
  void onConnectionSpawned(std::uint32_t id) override;
  void onConnectionClosed(std::uint32_t id, int reason, TVex_BitStream* data) override;
  bool onTarnRequest(std::uint32_t id, std::uint8_t level, TVex_BitStream* reply) override;
  void onTarnResult(std::uint32_t id, int result, std::uint8_t level, TVex_BitStream* reason) override;
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t id, TVex_BitStream* data) override;
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}

 private:
  std::string m_name;
};

class TwoControls : public ::testing::TestWithParam<Transport> {
 public:
  // Slots 0-499 give UDP ports 26000-26999, slots 1000-1499 (replication)
  // give 28000-28999, and slots from kSecondRangeSlot (up to
  // kSecondRangeSlot + 249) give 29000-29499.
  static constexpr int kSecondRangeSlot = 1500;

 protected:
  // Every test passes its own slot so that UDP tests running in parallel
  // never share a port (26000 + 2 * slot for the server, + 1 for a client
  // that needs a fixed port).
  void start(int slot);
  void TearDown() override;
  // Makes every control of the fixture; a test may build its own kind.
  virtual RecordingControl* makeControl(const std::string& name) { return new RecordingControl(name); }

  // A client control with its sockets open (the fixture keeps it).
  RecordingControl* addClient(const std::string& name, bool fixedPort);
  // The server's address as a client connects to it.
  TVex_Address serverAddress() const;
  // An address nobody listens on, of the fixture's transport.
  TVex_Address silentAddress() const;

  // One step: every control's input, then every control's output, then the
  // clock moves on by stepMs.
  void step();
  bool pumpUntil(const std::function<bool()>& done, int maxSteps = 3000);
  void pump(int steps);
  // Moves the library clock forward at once.
  void advance(std::uint32_t ms);

  // Drops received packets of a control for which the predicate returns true.
  void dropIncoming(TVex_Control* control, std::function<bool(TVex_Packet*)> predicate);

  // Log lines written since start.
  bool logHas(const std::string& text) const;
  int logCount(const std::string& text) const;

  Transport transport() const { return GetParam(); }
  std::uint16_t serverPort() const { return m_serverPort; }

  std::unique_ptr<TarnVex> m_lib;
  std::unique_ptr<RecordingControl> m_server;
  std::unique_ptr<RecordingControl> m_client;
  std::vector<std::unique_ptr<RecordingControl>> m_extraClients;
  std::uint32_t m_stepMs = 10;

 private:
  struct Filter {
    TwoControls* fixture;
    std::function<bool(TVex_Packet*)> predicate;
  };
  static bool runFilter(TVex_Packet* packet, void* context);
  bool openSockets(RecordingControl* c, std::uint16_t udpPort, std::uint16_t localPort);

  int m_slot = 0;
  std::uint16_t m_serverPort = 0;
  std::uint16_t m_nextLocalPort = 0;
  std::uint16_t m_nextUdpPort = 0;
  std::vector<std::unique_ptr<Filter>> m_filters;
  std::uint32_t m_timeOffset = 0;
};

#endif
