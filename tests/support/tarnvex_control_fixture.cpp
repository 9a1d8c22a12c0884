/*
 * Lets tests run a server and clients in one process, stepping them by hand on a held clock and
 * keeping what they did as text. start() resets the log and clock, then creates the library, the
 * server and the first client. Each step() runs input, then output, then moves the time offset on.
 * Callbacks append one line per event, with stream contents spelled as '0' and '1' characters, so
 * tests compare strings. Packet helpers decode copies, leaving the packet's own read position
 * alone.
 */
#include "tarnvex_control_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tarnvex_connection_wire.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"
#include "tarnvex_packet.h"

namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;


// Each slot owns two adjacent UDP ports, so tests on different slots don't collide: slot 7 gives
// its server 26014 and its fixed-port client 26015.
constexpr std::uint16_t kFirstUdpPort = 26000;
constexpr int kMaxSlot = 499;
// Slots from here give 28000 and up; the second range follows them.
constexpr int kReplicationSlot = 1000;
constexpr int kMaxSecondRangeSlot = TwoControls::kSecondRangeSlot + 249;

// Slots 500 to 999 are refused; they would map to UDP ports 27000 to 27999.
bool slotAllowed(int slot) {
  return (slot >= 0 && slot <= kMaxSlot) || (slot >= kReplicationSlot && slot <= kMaxSecondRangeSlot);
}

}  // namespace

void testLogCapture(const char* line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.emplace_back(line);
}

void testLogClear() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.clear();
}

// Counts lines, not occurrences: a line holding the text twice adds one.
int testLogCount(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  int n = 0;
  for (const std::string& l : g_log) n += l.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> testLogLines() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_log;
}

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Local ? "Local" : "Udp";
}

// Consumes the stream: reading starts at the current position and ends at the last bit. With pos 2
// and bit 3, 19 bits are already read, so a 24-bit stream yields 5 characters.
std::string remainingBits(TVex_BitStream* bs) {
  std::string out;
  BitStreamState at = bs->getReadState();
  std::uint32_t done = std::uint32_t(at.pos) * 8u + at.bit;
  for (std::uint32_t i = done; i < bs->getBitCount(); ++i) out += bs->getBool() ? '1' : '0';
  return out;
}

// Works on a rewound copy, so it shows the whole stream whatever was read before and leaves the
// caller's position alone.
std::string bitsOf(const TVex_BitStream& bs) {
  TVex_BitStream copy(bs);
  copy.setReadState(BitStreamState{0, 0});
  return remainingBits(&copy);
}

// The caller owns the returned stream. Any character other than '1' becomes a 0 bit.
TVex_BitStream* streamOf(const std::string& bits) {
  TVex_BitStream* bs = new TVex_BitStream(64);
  for (char c : bits) bs->addBool(c == '1');
  return bs;
}

// Matches by prefix, so "data 1" also counts "data 12"; has() compares the whole line.
int RecordingControl::count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& e : events) n += e.compare(0, prefix.size(), prefix) == 0;
  return n;
}

bool RecordingControl::has(const std::string& line) const {
  for (const std::string& e : events) {
    if (e == line) return true;
  }
  return false;
}

void RecordingControl::onConnectResult(std::uint32_t id, int result, TVex_BitStream* data) {
  events.push_back("result " + std::to_string(id) + " " + std::to_string(result) + " [" + remainingBits(data) + "]");
}

bool RecordingControl::onConnectionRequest(std::uint32_t id, TVex_BitStream* request, TVex_BitStream* reply) {
  // Recording reads the request to its end, so a handler that wants its contents must first reset
  // the read state.
  events.push_back("request " + std::to_string(id) + " [" + remainingBits(request) + "]");
  return requestHandler ? requestHandler(id, request, reply) : true;
}

void RecordingControl::onConnectionSpawned(std::uint32_t id) { events.push_back("spawned " + std::to_string(id)); }

void RecordingControl::onConnectionClosed(std::uint32_t id, int reason, TVex_BitStream* data) {
  events.push_back("closed " + std::to_string(id) + " " + std::to_string(reason) + " [" + remainingBits(data) + "]");
}

bool RecordingControl::onTarnRequest(std::uint32_t id, std::uint8_t level, TVex_BitStream*) {
  events.push_back("tarnrequest " + std::to_string(id) + " " + std::to_string(level));
  return false;
}

void RecordingControl::onTarnResult(std::uint32_t id, int result, std::uint8_t level, TVex_BitStream*) {
  events.push_back("tarnresult " + std::to_string(id) + " " + std::to_string(result) + " " + std::to_string(level));
}

void RecordingControl::onDataReceived(std::uint32_t id, TVex_BitStream* bs) {
  // The payload is stored before the handler runs, because the handler receives only the id and
  // can find the bits in data.back().
  data.push_back(remainingBits(bs));
  events.push_back("data " + std::to_string(id));
  if (dataHandler) dataHandler(id);
}

void TwoControls::start(int slot) {
  ASSERT_TRUE(slotAllowed(slot)) << slot;
  m_slot = slot;
  testLogClear();
  tvexSetTimeOffsetForTesting(0);
  // Only the steps move the library clock: a loaded machine's stalls must
  // not show up as time the peers spent.
  tvexHoldTimeForTesting(true);
  m_timeOffset = 0;
  m_lib.reset(new TarnVex(testLogCapture));
  m_lib->setLogLevel(2);
  ASSERT_TRUE(m_lib->Init());
  m_serverPort = std::uint16_t(transport() == Transport::Udp ? kFirstUdpPort + 2 * slot : 100 + slot);
  m_nextLocalPort = 1000;
  m_server.reset(makeControl("server"));
  ASSERT_TRUE(openSockets(m_server.get(), m_serverPort, m_serverPort));
  addClient("client", false);
  // addClient() files every client under the extras. Moving this one out gives it a single owner
  // and keeps step() from running it twice.
  m_client.reset(m_extraClients.back().release());
  m_extraClients.pop_back();
}

bool TwoControls::openSockets(RecordingControl* c, std::uint16_t udpPort, std::uint16_t localPort) {
  if (transport() == Transport::Udp) return c->TVex_initSockets(true, udpPort, 0, 0);
  return c->TVex_initSockets(false, 0, localPort, 0);
}

// The fixture keeps ownership; the returned pointer is valid until TearDown() clears the extras. A
// fixed port is derived from the slot, for slot 3 UDP 26007 or local 503, so only one such client
// can be open at a time.
RecordingControl* TwoControls::addClient(const std::string& name, bool fixedPort) {
  RecordingControl* c = makeControl(name);
  std::uint16_t udpPort = fixedPort ? std::uint16_t(kFirstUdpPort + 2 * m_slot + 1) : 0;
  std::uint16_t localPort = fixedPort ? std::uint16_t(500 + m_slot) : m_nextLocalPort++;
  EXPECT_TRUE(openSockets(c, udpPort, localPort));
  m_extraClients.emplace_back(c);
  return c;
}

// Controls go first: each may still hold a raw pointer into m_filters, and they must not outlive
// the library.
void TwoControls::TearDown() {
  m_extraClients.clear();
  m_client.reset();
  m_server.reset();
  m_filters.clear();
  // Process-wide: the next test starts from the defaults.
  if (m_lib) {
    m_lib->setConnectionTimeout(20000);
    m_lib->setResendTimeout(4000);
  }
  m_lib.reset();
  tvexSetTimeOffsetForTesting(0);
  tvexHoldTimeForTesting(false);
}

TVex_Address TwoControls::serverAddress() const {
  TVex_Address a;
  if (transport() == Transport::Udp) {
    a.setAddress(eTVex_AddressUDP, 0, ("127.0.0.1:" + std::to_string(m_serverPort)).c_str());
  } else {
    a.setAddress(eTVex_AddressLocal, 0, (":" + std::to_string(m_serverPort)).c_str());
  }
  return a;
}

TVex_Address TwoControls::silentAddress() const {
  TVex_Address a;
  // The fixed client port of this slot: nobody binds it unless the test does.
  if (transport() == Transport::Udp) {
    a.setAddress(eTVex_AddressUDP, 0, ("127.0.0.1:" + std::to_string(kFirstUdpPort + 2 * m_slot + 1)).c_str());
  } else {
    a.setAddress(eTVex_AddressLocal, 0, ":9999");
  }
  return a;
}

void TwoControls::step() {
  std::vector<RecordingControl*> all;
  if (m_server) all.push_back(m_server.get());
  if (m_client) all.push_back(m_client.get());
  for (auto& c : m_extraClients) all.push_back(c.get());
  // All inputs run before any output, so what one control sends here reaches another's input in
  // the next step at the earliest, whatever their order. The pointers are raw, so a callback must
  // not destroy a control during a step.
  for (RecordingControl* c : all) c->TVex_processInput(eTVex_NoBlock);
  for (RecordingControl* c : all) c->TVex_processOutput();
  // Datagrams on the loopback need the reader thread to move them.
  if (transport() == Transport::Udp) TarnVex::Sleep(1);
  advance(m_stepMs);
}

// The condition is tested before each step and once more after the last, so maxSteps of 0 still
// checks it once.
bool TwoControls::pumpUntil(const std::function<bool()>& done, int maxSteps) {
  for (int i = 0; i < maxSteps; ++i) {
    if (done()) return true;
    step();
  }
  return done();
}

void TwoControls::pump(int steps) {
  for (int i = 0; i < steps; ++i) step();
}

void TwoControls::advance(std::uint32_t ms) {
  // The hook takes a total offset, not an increment: two calls with 10 set 10, then 20.
  m_timeOffset += ms;
  tvexSetTimeOffsetForTesting(m_timeOffset);
}

bool TwoControls::runFilter(TVex_Packet* packet, void* context) {
  Filter* f = static_cast<Filter*>(context);
  // The predicate answers "drop this", the hook "keep this", hence the negation.
  return !f->predicate(packet);
}

void TwoControls::dropIncoming(TVex_Control* control, std::function<bool(TVex_Packet*)> predicate) {
  TVex_Control_Private* p = TVex_Control_Private::of(control);
  if (!predicate) {
    p->m_incomingFilterForTesting = nullptr;
    p->m_incomingFilterContext = nullptr;
    return;
  }
  // A control has one filter, and a new call replaces it. The old Filter stays allocated until
  // TearDown(), and each is allocated separately, so growing the vector leaves installed context
  // pointers valid.
  m_filters.emplace_back(new Filter{this, std::move(predicate)});
  p->m_incomingFilterForTesting = runFilter;
  p->m_incomingFilterContext = m_filters.back().get();
}

int connectionPacketType(TVex_Packet* packet) {
  TVex_BitStream copy(*packet->getData());
  // A leading 0 bit marks an unsequenced packet whose second bit picks the kind: "01" is an ack,
  // "00" application data.
  if (!copy.getBool()) return copy.getBool() ? TVEX_PKT_ACK : TVEX_PKT_APPDATA;
  return tvex_wire::readTypePrefix(&copy);
}

WirePacket parseWire(TVex_Packet* packet) {
  WirePacket w;
  TVex_BitStream copy(*packet->getData());
  w.bits = remainingBits(&copy);
  TVex_BitStream bs(*packet->getData());
  // Takes 12 bits: a 4-bit base, 0 to 15, then eight flags kept in wire order. Unsequenced
  // application data has no such field.
  auto ackField = [&] {
    w.ackBase = int(bs.getInt(4));
    for (int i = 0; i < 8; ++i) w.ackBits += bs.getBool() ? '1' : '0';
  };
  w.sequenced = bs.getBool();
  if (!w.sequenced) {
    bool ackOnly = bs.getBool();
    w.type = ackOnly ? TVEX_PKT_ACK : TVEX_PKT_APPDATA;
    if (ackOnly) ackField();
  } else {
    w.type = tvex_wire::readTypePrefix(&bs);
    w.seq = int(bs.getInt(4));
    ackField();
    // This sequence value is followed by 16 extra bits, skipped here so that body starts after
    // them.
    if (w.seq == tvex_wire::kHoldTimeSeq) bs.getInt(16);
  }
  // Check valid before trusting the other fields: a packet cut short still fills them from failed
  // reads.
  w.valid = !bs.hasReadFailed();
  w.body = remainingBits(&bs);
  return w;
}

// Seeds the process-wide std::rand, and reports the seed so that a failing run can be repeated
// with it.
void seedSimulation(unsigned seed) {
  std::srand(seed);
  std::printf("simulated loss seed: %u\n", seed);
  ::testing::Test::RecordProperty("seed", int(seed));
}

bool TwoControls::logHas(const std::string& text) const { return logCount(text) > 0; }

int TwoControls::logCount(const std::string& text) const { return testLogCount(text); }
