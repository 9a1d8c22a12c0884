// Addresses: parsing, comparison, hashing, text forms and the host-name
// resolver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex_test_helpers.h"
#include "tarnvex_transport_helpers.h"

namespace {

// Makes null comparable: building a std::string from a null pointer is undefined, and the tables
// use nullptr to say that no host name is expected.
std::string text(const char* s) { return s ? s : "(null)"; }

// One input with the state it must leave behind. A pending row holds a name still to be resolved,
// so its ip is 0 and its hostname is set.
struct ParseCase {
  const char* input;
  std::uint32_t ip;
  std::uint16_t port;  // with the address's port 1234 before the call
  bool pending;
  const char* toString;
  const char* hostname;  // getAddressHostname
};

const ParseCase kParse[] = {
    {"10.0.0.1:2000", 0x0A000001, 2000, false, "[udp]:10.0.0.1:2000", nullptr},
    {"example:", 0, 1234, true, "[udp]:example:1234", "example:1234"},
    {"example", 0, 1234, true, "[udp]:example:1234", "example:1234"},
    {"a:b:c", 0, 0, true, "[udp]:a:0", "a:0"},
    {"255.255.255.255", 0, 1234, true, "[udp]:255.255.255.255:1234", "255.255.255.255:1234"},
    {"", 0, 1234, true, "[udp]::1234", ":1234"},
    {"10.1", 0x0A000001, 1234, false, "[udp]:10.0.0.1:1234", nullptr},
    {"0x7f.1", 0x7F000001, 1234, false, "[udp]:127.0.0.1:1234", nullptr},
    {"h:70000", 0, 4464, true, "[udp]:h:4464", "h:4464"},
    {"h:-1", 0, 65535, true, "[udp]:h:65535", "h:65535"},
    {"h:99999999999999999999", 0, 65535, true, "[udp]:h:65535", "h:65535"},
};

TEST(AddressParse, Table) {
  for (const ParseCase& c : kParse) {
    SCOPED_TRACE(c.input);
    TVex_Address a;
    a.setPort(1234);
    // The address starts with an IP that no row expects, so a row with ip 0 shows that parsing a
    // name also clears the old IP.
    a.setIP(9, 9, 9, 9);
    a.setAddress(eTVex_AddressUDP, 7, c.input);
    EXPECT_EQ(a.getIP(), c.ip);
    EXPECT_EQ(a.getPort(), c.port);
    EXPECT_EQ(a.getControlID(), 7);
    EXPECT_EQ(a.getType(), eTVex_AddressUDP);
    EXPECT_EQ(a.checkHostname(), TVex_Address::kResolveNotTried);
    EXPECT_EQ(a.getAddressHostname() != nullptr, c.pending);
    EXPECT_EQ(text(a.toString()), c.toString);
    EXPECT_EQ(text(a.getAddressHostname()), text(c.hostname));
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(a.getIP(i), (c.ip >> (24 - 8 * i)) & 0xFF);
    EXPECT_EQ(a.getIP(4), 0);
  }
}

TEST(AddressParse, LongHostNameIsCutToTheBuffer) {
  std::string host(600, 'h');
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 0, (host + ":80").c_str());
  // Host name and port share the limit of 255 characters, so the ":80" no longer fits into the
  // text. In toString the "[udp]:" prefix counts towards the limit as well.
  EXPECT_EQ(std::strlen(a.getAddressHostname()), 255u);
  EXPECT_EQ(std::strlen(a.toString()), 255u);
  // A null string empties the host name but leaves the port. The 80 seen here also shows that the
  // port was parsed from the long input, although the cut text did not show it.
  a.setAddress(eTVex_AddressUDP, 0, nullptr);
  EXPECT_EQ(text(a.getAddressHostname()), ":80");
}

TEST(AddressText, FormsByKind) {
  TVex_Address a;
  EXPECT_EQ(a.getType(), eTVex_AddressIPNoTransport);
  EXPECT_EQ(text(a.toString()), "invalid address");
  a.setIP(192, 168, 1, 20);
  a.setPort(7);
  a.setType(eTVex_AddressLocal);
  // A local address prints its port alone, while getAddressIP gives IP and port whatever the type
  // is.
  EXPECT_EQ(text(a.toString()), "[local]::7");
  EXPECT_EQ(text(a.getAddressIP()), "192.168.1.20:7");
  a.setType(eTVex_AddressAny);
  EXPECT_EQ(text(a.toString()), "invalid address");
  EXPECT_EQ(text(a.getAddressIP()), "192.168.1.20:7");
  // A value outside the enumerators used here must print as invalid, just as the any type does.
  a.setType(static_cast<eTVex_AddressType>(7));
  EXPECT_EQ(text(a.toString()), "invalid address");
}

TEST(AddressText, SetIPClearsTheHostNameButNotTheState) {
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 0, "somewhere:5");
  // The port from the string stays at 5; setIP replaces the host name alone.
  a.setIP(1, 2, 3, 4);
  EXPECT_EQ(a.getAddressHostname(), nullptr);
  EXPECT_EQ(text(a.toString()), "[udp]:1.2.3.4:5");
}

// Takes the type as a number so that the tables can use values with no enumerator, such as 7. The
// IP is split from the top byte down: 0x01020304 becomes 1.2.3.4.
TVex_Address make(int type, std::uint8_t id, std::uint32_t ip, std::uint16_t port) {
  TVex_Address a;
  a.setType(static_cast<eTVex_AddressType>(type));
  a.setControlID(id);
  a.setIP(ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  a.setPort(port);
  return a;
}

struct EqualCase {
  int typeA, idA;
  std::uint32_t ipA;
  int portA;
  int typeB, idB;
  std::uint32_t ipB;
  int portB;
  bool equal;
};

// The id has to match for every kind, even for the any type, which ignores IP and port. An unknown
// kind equals nothing, not even an address with the same fields.
const EqualCase kEqual[] = {
    {0, 1, 0x01020304, 5, 0, 1, 0x05060708, 5, true},    // local: ports only
    {0, 1, 0x01020304, 5, 0, 1, 0x01020304, 6, false},
    {2, 1, 0x01020304, 5, 2, 1, 0x01020304, 5, true},
    {2, 1, 0x01020304, 5, 2, 1, 0x01020305, 5, false},
    {2, 1, 0x01020304, 5, 2, 1, 0x01020304, 6, false},
    {1, 0, 0x01020304, 5, 1, 0, 0x01020304, 5, true},
    {1, 0, 0x01020304, 5, 1, 0, 0x01020399, 5, false},
    {3, 4, 0x01020304, 5, 3, 4, 0x09090909, 9, true},    // any: always
    {3, 4, 0x01020304, 5, 3, 5, 0x01020304, 5, false},   // but ids count
    {2, 1, 0x01020304, 5, 2, 2, 0x01020304, 5, false},
    {0, 1, 0x01020304, 5, 2, 1, 0x01020304, 5, false},   // kinds differ
    {7, 0, 0x01020304, 5, 7, 0, 0x01020304, 5, false},   // unknown kind
};

TEST(AddressCompare, EqualityTable) {
  for (const EqualCase& c : kEqual) {
    TVex_Address a = make(c.typeA, c.idA, c.ipA, c.portA);
    TVex_Address b = make(c.typeB, c.idB, c.ipB, c.portB);
    EXPECT_EQ(a == b, c.equal) << c.typeA << "/" << c.idA << " vs " << c.typeB << "/" << c.idB;
    // Comparison must give the same answer with the sides swapped.
    EXPECT_EQ(b == a, c.equal);
  }
}

TEST(AddressCompare, HashTable) {
  // A local address hashes its port alone: 1001 % 100 = 1, and the IP plays no part.
  EXPECT_EQ(make(0, 0, 0x01020304, 1001).computeHashKey(100), 1u);
  EXPECT_EQ(make(2, 0, 0x00000010, 5).computeHashKey(7), (0x10u + 5u) % 7u);
  EXPECT_EQ(make(1, 0, 0x00000010, 5).computeHashKey(7), (0x10u + 5u) % 7u);
  // The sum wraps in 32 bits: 0xFFFFFFF0 + 0x20 = 0x10.
  EXPECT_EQ(make(2, 0, 0xFFFFFFF0u, 0x20).computeHashKey(1000), 0x10u % 1000u);
  // Addresses of the any type with one id are equal whatever their IP and port, so the hash may
  // not depend on those; it is 0. An unknown kind gives 0 too.
  EXPECT_EQ(make(3, 0, 0x01020304, 5).computeHashKey(7), 0u);
  EXPECT_EQ(make(7, 0, 0x01020304, 5).computeHashKey(7), 0u);
  // Equal addresses hash alike.
  EXPECT_EQ(make(0, 1, 1, 9).computeHashKey(13), make(0, 1, 2, 9).computeHashKey(13));
}

TEST(AddressCopy, CopiesEverythingButTheResolveState) {
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 3, "somewhere:77");
  TVex_Address b(a);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(text(b.toString()), "[udp]:somewhere:77");
  EXPECT_EQ(text(b.getAddressHostname()), "somewhere:77");
  b.setAddress(eTVex_AddressLocal, 1, "1.2.3.4:5");
  TVex_Address& same = b;
  // Assigning an address to itself must keep its fields, including the kind and port printed
  // below.
  b = same;  // self-assignment
  EXPECT_EQ(text(b.toString()), "[local]::5");
}

class Resolver : public testing::Test {
 protected:
  // The library member is constructed before SetUp runs, so lines logged during its construction
  // are cleared as well.
  void SetUp() override { LogCapture::clear(); }
  TarnVex m_lib{&LogCapture::callback};
};

// Only a host name needs the resolver's part: an address that holds an IP,
// however it got it, allocates nothing; a name is carried by copies and
// dropped by an IP copied over it.
TEST_F(CountedMemory, AddressAllocatesOnlyForAHostName) {
  {
    // The inner block ends the life of every address before the last check, which therefore sees
    // blocks that were not given back.
    TVex_Address a;
    a.setAddress(eTVex_AddressUDP, 3, "10.0.0.1:2000");
    TVex_Address b(a);
    TVex_Address c;
    c = b;
    // The setters change c after it was assigned from b; the checks below show that b kept its own
    // values.
    c.setIP(1, 2, 3, 4);
    c.setPort(5);
    c.setType(eTVex_AddressLocal);
    c.setControlID(7);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(0x0A000001u, b.getIP());
    EXPECT_EQ(2000, b.getPort());
    EXPECT_EQ(3, b.getControlID());
    EXPECT_EQ(TVex_Address::kResolveNotTried, a.checkHostname());
    EXPECT_EQ(0, TestMemory::liveBlocks);

    TVex_Address named;
    named.setAddress(eTVex_AddressUDP, 0, "example:1");
    EXPECT_GT(TestMemory::liveBlocks, 0);
    TVex_Address copy(named);
    const char* host = copy.getAddressHostname();
    EXPECT_EQ("example:1", text(host));
    // An address that holds an IP replaces the name, so copy must report no host name afterwards
    // and compare equal to a.
    copy = a;
    EXPECT_EQ(nullptr, copy.getAddressHostname());
    EXPECT_TRUE(copy == a);
    copy = named;
    EXPECT_EQ("example:1", text(copy.getAddressHostname()));
  }
  EXPECT_EQ(0, TestMemory::liveBlocks);
}

TEST_F(Resolver, RefusesWhatNeedsNoResolving) {
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 0, "10.0.0.1:2000");
  // A refused call returns false and leaves the state at kResolveNotTried, so it cannot be
  // mistaken for a failed lookup.
  EXPECT_FALSE(a.resolveHostname(true, 0));
  EXPECT_TRUE(LogCapture::has("! ERROR: TVex_Address::resolveHostname(): nothing to resolve: 10.0.0.1"));
  EXPECT_EQ(a.checkHostname(), TVex_Address::kResolveNotTried);
}

TEST_F(Resolver, LocalhostSynchronously) {
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 0, "localhost:40001");
  ASSERT_TRUE(a.resolveHostname(false, 5000));
  EXPECT_EQ(a.checkHostname(), TVex_Address::kResolveDone);
  EXPECT_EQ(a.getIP(), 0x7F000001u);
  EXPECT_EQ(text(a.toString()), "[udp]:127.0.0.1:40001");
  // Resolving does not erase the name: toString switches to the IP, while getAddressHostname still
  // gives the original text.
  EXPECT_EQ(text(a.getAddressHostname()), "localhost:40001");
  // The log line is waited for, since it need not be there yet when the call returns.
  EXPECT_TRUE(waitFor([] { return LogCapture::has("TVex_Address: resolved hostname 'localhost' to 127.0.0.1"); }));

  // A copy keeps the IP but starts unresolved, so it prints the host name.
  TVex_Address copy;
  copy = a;
  EXPECT_EQ(copy.getIP(), 0x7F000001u);
  EXPECT_EQ(copy.checkHostname(), TVex_Address::kResolveNotTried);
  EXPECT_EQ(text(copy.toString()), "[udp]:localhost:40001");
}

TEST_F(Resolver, LocalhostAsynchronouslyAndASecondCallMeanwhile) {
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 0, "localhost:40002");
  ASSERT_TRUE(a.resolveHostname(true, 0));
  int state = a.checkHostname();
  // The lookup may already be over by now, so a second call is tested only if the state still says
  // in progress.
  if (state == TVex_Address::kResolveInProgress) {
    EXPECT_FALSE(a.resolveHostname(true, 0));
    EXPECT_TRUE(LogCapture::has("TVex_Address::resolveHostname(): already in progress"));
  }
  ASSERT_TRUE(waitFor([&] { return a.checkHostname() != TVex_Address::kResolveInProgress; }, 10000));
  EXPECT_EQ(a.checkHostname(), TVex_Address::kResolveDone);
  EXPECT_EQ(a.getIP(), 0x7F000001u);
  // Resolved once, it can be resolved again.
  EXPECT_TRUE(a.resolveHostname(false, 5000));
}

TEST_F(Resolver, TimeoutZeroReturnsAtOnce) {
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 0, "localhost:40003");
  auto t0 = std::chrono::steady_clock::now();
  bool done = a.resolveHostname(false, 0);
  // The limit is generous because it only has to tell an immediate return from a wait for the
  // lookup. Both results are accepted, but an unfinished one must show as in progress.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  if (!done) {
    EXPECT_EQ(a.checkHostname(), TVex_Address::kResolveInProgress);
  }
}

TEST_F(Resolver, NameThatCannotResolve) {
  TVex_Address a;
  // The top-level name "invalid" is reserved and never resolves. How fast the failure arrives
  // depends on the machine's name service, so a lookup of more than 20 seconds skips the test
  // instead of failing it.
  a.setAddress(eTVex_AddressUDP, 0, "no-such-host.invalid:40004");
  a.resolveHostname(true, 0);
  if (!waitFor([&] { return a.checkHostname() != TVex_Address::kResolveInProgress; }, 20000)) {
    GTEST_SKIP() << "name lookups are too slow here";
  }
  EXPECT_EQ(a.checkHostname(), TVex_Address::kResolveFailed);
  EXPECT_EQ(a.getIP(), 0u);
  EXPECT_EQ(text(a.toString()), "[udp]:no-such-host.invalid:40004");
  EXPECT_TRUE(waitFor([] {
    return LogCapture::has("! ERROR: TVex_Address: failed to resolve hostname: 'no-such-host.invalid'");
  }));
}

// Destroying, re-aiming or copying an address while its lookup runs must
// neither wait for the lookup nor let its result land in freed memory.
TEST_F(Resolver, AbandonedLookupsTouchNothing) {
  for (int i = 0; i < 20; ++i) {
    TVex_Address* a = new TVex_Address();
    a->setAddress(eTVex_AddressUDP, 0, "localhost:40005");
    a->resolveHostname(true, 0);
    TVex_Address copy(*a);
    // Odd rounds give the address a new target before it is destroyed; even rounds destroy it with
    // the lookup possibly still running. The copy taken just before goes out of scope at the end
    // of the round.
    if (i % 2) a->setAddress(eTVex_AddressUDP, 0, "10.0.0.2:1");
    delete a;
  }
  TVex_Address b;
  b.setAddress(eTVex_AddressUDP, 0, "localhost:40005");
  b.resolveHostname(true, 0);
  b.setAddress(eTVex_AddressUDP, 0, "10.0.0.3:2");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b.getIP(), 0x0A000003u);
  EXPECT_EQ(b.checkHostname(), TVex_Address::kResolveNotTried);
}

}  // namespace
