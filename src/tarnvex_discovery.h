// Discovery of servers on the local network: the bodies of the discover
// request and reply (after the socket header), and the checks a listener
// makes before it answers.
//
// A request names the port to answer in its header and its source address
// can be forged, so a listener that answered everyone would reflect (and
// amplify) traffic to any address. It answers only requests from loopback or
// from a subnet the host is directly attached to, never to an unset address
// or port 0, and at most kMaxDiscoverRepliesPerSecond times a second.
#ifndef TARNVEX_DISCOVERY_H
#define TARNVEX_DISCOVERY_H

#include <cstdint>

class TVex_BitStream;

// Request body: a has-data bit, then the application's bits.
void writeDiscoverRequestBody(TVex_BitStream* bs, const TVex_BitStream* data);
// Reads the has-data bit; the stream is then at the application's data.
// False for a body too short to hold the bit.
bool readDiscoverRequestBody(TVex_BitStream* bs, bool* hasData);
// Reply body: the port the responder is reached on (16 bits), then the
// application's reply when it holds at least one bit. The receiving socket
// reads the port as part of the header.
void writeDiscoverReplyBody(TVex_BitStream* bs, std::uint16_t port, const TVex_BitStream* reply);

// Stream budgets (bytes) of the two packets: room for the socket header and
// the body around the application's data (null: none).
std::uint16_t discoverRequestSize(const TVex_BitStream* data);
std::uint16_t discoverReplySize(const TVex_BitStream* reply);

// Whether ip (host order) is loopback, or a host on the subnet of one of the
// count interfaces given by address and netmask (host order). Broadcast,
// multicast and unset addresses are never a source to answer.
bool isOnLinkSource(std::uint32_t ip, const std::uint32_t* interfaceIps, const std::uint32_t* netmasks,
                    std::int32_t count);

// Replies a listener sends in one second at the most: a burst of clients on
// a LAN fits, a flood of forged requests does not.
constexpr std::int32_t kMaxDiscoverRepliesPerSecond = 32;
// Interfaces a listener takes into account.
constexpr std::int32_t kMaxDiscoverInterfaces = 32;
// How long the interface list is kept before it is read again.
constexpr std::uint32_t kDiscoverInterfaceRefreshMs = 2000;
// Dropped requests logged per second at the most (the rest are only counted).
constexpr std::int32_t kMaxDiscoverDropLogsPerSecond = 4;

// The IPv4 interfaces that are up: address and netmask, host order; returns
// the count, at most max.
typedef std::int32_t (*DiscoverInterfaceQuery)(std::uint32_t* ips, std::uint32_t* netmasks, std::int32_t max);

// The checks of one listener, on the application's thread.
class DiscoverReplyGuard {
 public:
  enum Verdict { kAnswer = 0, kUnsetAddress, kNotOnLink, kOverLimit };

  explicit DiscoverReplyGuard(DiscoverInterfaceQuery query);

  // Whether a request from ip whose answer would go to ip:port may be
  // answered now. A refusal is counted; *logIt tells whether to log it (at
  // most kMaxDiscoverDropLogsPerSecond a second).
  Verdict check(std::uint32_t ip, std::uint16_t port, std::uint32_t now, bool* logIt);
  // Counts a reply sent against the limit.
  void noteReply(std::uint32_t now);

  static const char* verdictText(Verdict v);
  std::uint32_t droppedRequests() const { return m_dropped; }

 private:
  void roll(std::uint32_t now);
  void refreshInterfaces(std::uint32_t now);

  DiscoverInterfaceQuery m_query;
  std::uint32_t m_ips[kMaxDiscoverInterfaces];
  std::uint32_t m_netmasks[kMaxDiscoverInterfaces];
  std::int32_t m_interfaceCount;
  bool m_interfacesRead;
  std::uint32_t m_interfacesTime;
  std::uint32_t m_windowStart;
  std::int32_t m_repliesInWindow;
  std::int32_t m_dropLogsInWindow;
  std::uint32_t m_dropped;
};

#endif
