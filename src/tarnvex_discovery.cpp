#include "tarnvex_discovery.h"

#include "tarnvex/tarnvex_bitstream.h"

namespace {

constexpr std::uint32_t kLoopbackNet = 0x7F000000u;   // 127.0.0.0/8
constexpr std::uint32_t kLoopbackMask = 0xFF000000u;
constexpr std::uint32_t kMulticastAndAbove = 0xE0000000u;  // 224.0.0.0: multicast, reserved, broadcast
constexpr std::uint32_t kThisNetMask = 0xFF000000u;        // 0.0.0.0/8 names no host
constexpr std::uint32_t kOneSecondMs = 1000;
// Budget bytes around the application's data: the socket header with the
// widest control ids, and the body's own fields.
constexpr std::uint32_t kRequestOverhead = 4;
constexpr std::uint32_t kRequestDataOverhead = 2;
constexpr std::uint32_t kReplyOverhead = 8;

std::uint16_t budget(std::uint32_t n) { return n > 0xFFFFu ? std::uint16_t(0xFFFFu) : std::uint16_t(n); }

}  // namespace

void writeDiscoverRequestBody(TVex_BitStream* bs, const TVex_BitStream* data) {
  bs->addBool(data != nullptr);
  if (data) bs->addBitStream(data, false);
}

bool readDiscoverRequestBody(TVex_BitStream* bs, bool* hasData) {
  // A short read consumes nothing: that is how a missing bit shows.
  BitStreamState start = bs->getReadState();
  *hasData = bs->getBool();
  BitStreamState after = bs->getReadState();
  return after.pos != start.pos || after.bit != start.bit;
}

void writeDiscoverReplyBody(TVex_BitStream* bs, std::uint16_t port, const TVex_BitStream* reply) {
  bs->addInt(port, 16);
  if (reply && reply->getBitCount() > 0) bs->addBitStream(reply, false);
}

std::uint16_t discoverRequestSize(const TVex_BitStream* data) {
  std::uint32_t n = kRequestOverhead;
  if (data) n += std::uint32_t(data->getSizeHint()) + kRequestDataOverhead;
  return budget(n);
}

std::uint16_t discoverReplySize(const TVex_BitStream* reply) {
  return budget(std::uint32_t(reply ? reply->getSizeHint() : 0) + kReplyOverhead);
}

bool isOnLinkSource(std::uint32_t ip, const std::uint32_t* interfaceIps, const std::uint32_t* netmasks,
                    std::int32_t count) {
  if ((ip & kThisNetMask) == 0 || ip >= kMulticastAndAbove) return false;
  if ((ip & kLoopbackMask) == kLoopbackNet) return true;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint32_t mask = netmasks[i];
    // A mask of 0 would put the whole internet on this link.
    if (mask == 0 || (ip & mask) != (interfaceIps[i] & mask)) continue;
    // The subnet's broadcast address is no host: an answer would fan out.
    // Subnets of one or two addresses have none.
    const std::uint32_t hostBits = ~mask;
    if (hostBits >= 3 && (ip & hostBits) == hostBits) continue;
    return true;
  }
  return false;
}

DiscoverReplyGuard::DiscoverReplyGuard(DiscoverInterfaceQuery query)
    : m_query(query),
      m_ips(),
      m_netmasks(),
      m_interfaceCount(0),
      m_interfacesRead(false),
      m_interfacesTime(0),
      m_windowStart(0),
      m_repliesInWindow(0),
      m_dropLogsInWindow(0),
      m_dropped(0) {}

void DiscoverReplyGuard::roll(std::uint32_t now) {
  if (std::uint32_t(now - m_windowStart) >= kOneSecondMs) {
    m_windowStart = now;
    m_repliesInWindow = 0;
    m_dropLogsInWindow = 0;
  }
}

void DiscoverReplyGuard::refreshInterfaces(std::uint32_t now) {
  if (m_interfacesRead && std::uint32_t(now - m_interfacesTime) < kDiscoverInterfaceRefreshMs) return;
  m_interfacesRead = true;
  m_interfacesTime = now;
  std::int32_t n = m_query ? m_query(m_ips, m_netmasks, kMaxDiscoverInterfaces) : 0;
  m_interfaceCount = n < 0 ? 0 : n > kMaxDiscoverInterfaces ? kMaxDiscoverInterfaces : n;
}

DiscoverReplyGuard::Verdict DiscoverReplyGuard::check(std::uint32_t ip, std::uint16_t port, std::uint32_t now,
                                                      bool* logIt) {
  roll(now);
  Verdict v = kAnswer;
  if (ip == 0 || port == 0) {
    v = kUnsetAddress;
  } else {
    refreshInterfaces(now);
    if (!isOnLinkSource(ip, m_ips, m_netmasks, m_interfaceCount)) {
      v = kNotOnLink;
    } else if (m_repliesInWindow >= kMaxDiscoverRepliesPerSecond) {
      v = kOverLimit;
    }
  }
  *logIt = false;
  if (v != kAnswer) {
    ++m_dropped;
    if (m_dropLogsInWindow < kMaxDiscoverDropLogsPerSecond) {
      ++m_dropLogsInWindow;
      *logIt = true;
    }
  }
  return v;
}

void DiscoverReplyGuard::noteReply(std::uint32_t now) {
  roll(now);
  ++m_repliesInWindow;
}

const char* DiscoverReplyGuard::verdictText(Verdict v) {
  switch (v) {
    case kAnswer:
      return "answered";
    case kUnsetAddress:
      return "no address or port to answer";
    case kNotOnLink:
      return "source is not on a local subnet";
    case kOverLimit:
      return "reply limit reached";
  }
  return "refused";
}
