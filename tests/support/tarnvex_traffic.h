// Traffic for the reliability and pacing tests: numbered, checksummed
// messages of mixed sizes, a checker for exactly-once ordered delivery, and
// running totals of a connection's statistics across its per-second rolls.
#ifndef TARNVEX_TRAFFIC_H
#define TARNVEX_TRAFFIC_H

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex/tarnvex.h"

class TVex_Connection;

// A message: reliable flag, 16-bit index, 8-bit length, that many random
// bytes, then a 32-bit checksum over all of it. Most are short; one in eight
// is up to longBytes long.
TVex_BitStream* makeMessage(bool reliable, std::uint32_t index, std::mt19937& rng, unsigned longBytes = 150);

struct Decoded {
  bool intact = false;  // complete, checksum right, nothing after it
  bool reliable = false;
  std::uint32_t index = 0;
};
// From the bits a RecordingControl kept for one onDataReceived.
Decoded decodeMessage(const std::string& bits);

// What one side received, checked against what the other side sent.
struct DeliveryReport {
  std::uint32_t reliable = 0;    // reliable messages received
  std::uint32_t unreliable = 0;  // unreliable messages received
  std::vector<std::string> faults;
};
// Reliable messages must arrive as 0, 1, 2, ... each once; unreliable ones
// at most once each; all of them intact.
DeliveryReport checkDelivery(const std::vector<std::string>& received);
std::uint32_t reliableCount(const std::vector<std::string>& received);

// Sums of one connection's statistics since the first sample. Call sample
// once per main-loop step (a roll happens at most once per tick).
struct StatTotals {
  void sample(const TVex_ConnStats& s);
  std::uint64_t packetsSent() const { return m_packetsSent + m_last.packetsSentThisSecond; }
  std::uint64_t packetsReceived() const { return m_packetsReceived + m_last.packetsReceivedThisSecond; }
  std::uint64_t bytesSent() const { return m_bytesSent + m_last.bytesSentThisSecond; }
  std::uint64_t bytesReceived() const { return m_bytesReceived + m_last.bytesReceivedThisSecond; }
  int rolls() const { return m_rolls; }

 private:
  bool m_started = false;
  TVex_ConnStats m_last{};
  std::uint64_t m_packetsSent = 0, m_packetsReceived = 0, m_bytesSent = 0, m_bytesReceived = 0;
  int m_rolls = 0;
};

// Bits of v, least significant first, and back.
std::string lsb(std::uint32_t v, int n);
int fromLsb(const std::string& bits, int n);

TVex_Connection* connectionOf(TVex_Control* control, std::uint32_t id);
// True once the library clock has reached t, across the wrap.
bool reached(std::uint32_t t);

// Two controls with helpers for links under simulated loss and lag.
class LinkTest : public TwoControls {
 protected:
  // Connects the client and waits until both sides are established; the
  // client's id is returned, the server's is 1.
  std::uint32_t connectPair();
  // count more clients (named c0, c1, ...), each connected to the server;
  // waits until the server has spawned them all.
  std::vector<RecordingControl*> connectClients(int count);
  void timeouts(std::uint32_t resend, std::uint32_t connection);
  // No upstream limits, and both sides ask for 100 packets of up to 900
  // bytes a second.
  void fastRates(std::uint32_t id);
  // Control-wide loss and lag.
  static void simulate(TVex_Control* c, float loss, std::uint32_t lag);
};

#endif
