/*
 * Builds numbered messages that carry their own checksum, reads them back from recorded bit
 * strings and compares a received sequence with the sender's numbering. makeMessage and
 * decodeMessage fold the same values in the same order into one hash, so a change to the field
 * layout must be made in both. The LinkTest helpers prepare the links such traffic runs over: they
 * connect by pumping the main loops, then set timeouts, rates, loss and lag.
 */
#include "support/tarnvex_traffic.h"

#include "tarnvex_control_private.h"

namespace {

constexpr std::uint32_t kFnvBasis = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

// One FNV-1a step, but over a whole 32-bit value instead of a byte. The product wraps modulo 2^32,
// and the order of the calls changes the result.
std::uint32_t mix(std::uint32_t h, std::uint32_t v) { return (h ^ v) * kFnvPrime; }

// Reads n bits, least significant first, from a string of '0'/'1'.
struct BitReader {
  // A reference, so the string must outlive the reader.
  const std::string& bits;
  std::size_t at = 0;
  bool failed = false;
  std::uint32_t get(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      // Running out of bits sets failed for good and yields 0, so a caller may read several fields
      // and check once at the end.
      if (at >= bits.size()) {
        failed = true;
        return 0;
      }
      if (bits[at++] == '1') v |= 1u << i;
    }
    return v;
  }
};

}  // namespace

TVex_BitStream* makeMessage(bool reliable, std::uint32_t index, std::mt19937& rng, unsigned longBytes) {
  unsigned length = rng() % 8 == 0 ? rng() % (longBytes + 1) : rng() % 24;
  // The length travels in 8 bits; without the clamp a length of 300 would be written as 44.
  if (length > 255) length = 255;
  auto* bs = new TVex_BitStream(64);
  // The index is hashed as its low 16 bits because that is what the receiver gets back: 65537
  // arrives as 1.
  std::uint32_t h = mix(mix(mix(kFnvBasis, reliable), index & 0xFFFF), length);
  bs->addBool(reliable);
  bs->addInt(index, 16);
  bs->addInt(length, 8);
  for (unsigned i = 0; i < length; ++i) {
    std::uint32_t byte = rng() & 0xFF;
    bs->addInt(byte, 8);
    h = mix(h, byte);
  }
  bs->addInt(h, 32);
  return bs;
}

Decoded decodeMessage(const std::string& bits) {
  Decoded d;
  BitReader r{bits};
  d.reliable = r.get(1) != 0;
  d.index = r.get(16);
  std::uint32_t length = r.get(8);
  std::uint32_t h = mix(mix(mix(kFnvBasis, d.reliable), d.index), length);
  for (std::uint32_t i = 0; i < length && !r.failed; ++i) h = mix(h, r.get(8));
  std::uint32_t sum = r.get(32);
  // An intact message has exactly 57 + 8 * length bits, so leftover bits fail it even when the
  // checksum matches.
  d.intact = !r.failed && sum == h && r.at == bits.size();
  return d;
}

DeliveryReport checkDelivery(const std::vector<std::string>& received) {
  DeliveryReport report;
  std::set<std::uint32_t> unreliableSeen;
  for (const std::string& bits : received) {
    Decoded d = decodeMessage(bits);
    if (!d.intact) {
      report.faults.push_back("corrupted message: " + bits.substr(0, 40));
      continue;
    }
    if (d.reliable) {
      // The number due is the count of reliable messages so far. After one loss the later ones are
      // reported too: 0, 2, 3 gives faults for 2 and for 3. The count is not cut to 16 bits, so
      // one run can hold at most 65536 reliable messages.
      if (d.index != report.reliable) {
        report.faults.push_back("reliable " + std::to_string(d.index) + " where " + std::to_string(report.reliable) +
                                " was due");
      }
      ++report.reliable;
    } else {
      if (!unreliableSeen.insert(d.index).second) report.faults.push_back("unreliable " + std::to_string(d.index) + " twice");
      ++report.unreliable;
    }
  }
  return report;
}

std::uint32_t reliableCount(const std::vector<std::string>& received) {
  std::uint32_t n = 0;
  // The first bit is the reliable flag; the checksum is not looked at here.
  for (const std::string& bits : received) n += !bits.empty() && bits[0] == '1';
  return n;
}

void StatTotals::sample(const TVex_ConnStats& s) {
  // A new rollTime means a second was closed, and its figures are added once. With 40 packets in
  // the closed second and 5 since, packetsSent gives 45. Two rolls between samples would lose the
  // first one's figures.
  if (m_started && s.rollTime != m_last.rollTime) {
    // The roll moved the running counts into the per-second fields.
    m_packetsSent += s.packetsSentPerSecond;
    m_packetsReceived += s.packetsReceivedPerSecond;
    m_bytesSent += s.bytesSentPerSecond;
    m_bytesReceived += s.bytesReceivedPerSecond;
    ++m_rolls;
  }
  m_started = true;
  m_last = s;
}

std::string lsb(std::uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += ((v >> i) & 1) ? '1' : '0';
  return out;
}

int fromLsb(const std::string& bits, int n) {
  int v = 0;
  for (int i = 0; i < n && i < int(bits.size()); ++i) v |= (bits[std::size_t(i)] == '1') << i;
  return v;
}

TVex_Connection* connectionOf(TVex_Control* control, std::uint32_t id) {
  return TVex_Control_Private::of(control)->findConnection(id);
}

// The signed difference handles the wrap: for t = 0xFFFFFFF0 and a clock of 0x10 it is 32, so t is
// reached. It holds for times less than 2^31 apart.
bool reached(std::uint32_t t) { return std::int32_t(TarnVex::getTime() - t) >= 0; }

std::uint32_t LinkTest::connectPair() {
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  EXPECT_NE(id, 0u);
  // The counts must be exactly 1, so this has to be the first connection of the test, before
  // connectClients.
  EXPECT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1 && m_client->count("result") == 1; }));
  return id;
}

std::vector<RecordingControl*> LinkTest::connectClients(int count) {
  std::vector<RecordingControl*> clients;
  // Connections spawned earlier are in the count already, so the wait is for count more than this.
  int spawned = m_server->count("spawned");
  for (int k = 0; k < count; ++k) {
    clients.push_back(addClient("c" + std::to_string(k), false));
    EXPECT_EQ(clients.back()->TVex_Connect(serverAddress(), nullptr), 1u);
  }
  EXPECT_TRUE(pumpUntil([&] { return m_server->count("spawned") == spawned + count; }));
  return clients;
}

void LinkTest::timeouts(std::uint32_t resend, std::uint32_t connection) {
  m_lib->setResendTimeout(resend);
  m_lib->setConnectionTimeout(connection);
}

void LinkTest::fastRates(std::uint32_t id) {
  m_client->TVex_setUpstreamLimit(0, 0);
  m_server->TVex_setUpstreamLimit(0, 0);
  m_client->TVex_requestDownstreamLimit(id, 100, 900);
  // The server's side is addressed as 1, which fits the pair made by connectPair.
  m_server->TVex_requestDownstreamLimit(1, 100, 900);
  pump(30);
}

void LinkTest::simulate(TVex_Control* c, float loss, std::uint32_t lag) {
  c->TVex_simulateLoss(0, loss);
  c->TVex_simulateLag(0, lag);
}
