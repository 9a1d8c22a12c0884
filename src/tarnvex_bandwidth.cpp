/*
 * Turns the upstream limits of a control into the bytes per packet each connection may send.
 * Setting a limit only stores it and marks the split as due; the control's own distributeBandwidth
 * later snapshots its connections into an array, runs the free function of the same name on it and
 * writes the rates back by index. The free function reckons in bytes per second: an equal share
 * first, then rounds that pass on what was not needed, then a lift to the minimum packet size, and
 * last the log line.
 */
#include "tarnvex_bandwidth.h"

#include <cstdio>
#include <cstring>

#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_control.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex_connection.h"
#include "tarnvex_connection_wire.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"

namespace {

// Rounds down, so a connection stays within its allotment: 1000 bytes/s at 30 packets gives 33
// bytes, 990 bytes/s in all. pps must not be 0. Callers never pass more than the connection's
// demand, so the quotient stays within what the peer asked for and fits 16 bits.
std::int16_t toBpp(std::int32_t bytesPerSecond, std::int16_t pps) {
  return static_cast<std::int16_t>(bytesPerSecond / pps);
}

// Bytes per second the peer asked for; fits: 32767 * 32767 < 2^31.
std::int32_t demandOf(const BandwidthShare& c) {
  return std::int32_t(c.bppAskedByPeer > 0 ? c.bppAskedByPeer : 0) * c.ppsInUse;
}

// One line for the whole split: with thousands of connections a line each
// was most of the log. It names the connections whose rates changed, as many
// as fit.
void logSplit(const BandwidthLimits& limits, const BandwidthShare* shares, std::int32_t count, const char* debugName) {
  if (!tvexLogWanted(TVEX_LOG_INFO)) return;
  constexpr std::size_t kRoomForMore = 32;  // ", and 2147483647 more"
  char changed[2048];
  std::size_t used = 0;
  std::int32_t listed = 0;
  std::int32_t unlisted = 0;
  std::int64_t inUse = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const BandwidthShare& c = shares[i];
    if (!c.isLocal) inUse += std::int64_t(c.bppInUse) * c.ppsInUse;
    if (c.bppInUse == c.bppBefore && c.ppsInUse == c.ppsBefore) continue;
    char one[64];
    int n = std::snprintf(one, sizeof(one), "%s%u: %d bpp / %d pps", listed ? ", " : "", unsigned(c.id),
                          int(c.bppInUse), int(c.ppsInUse));
    // Once one entry does not fit, the later ones are only counted, even if shorter, so the
    // closing "and N more" follows an unbroken run. The reserve keeps room for that text and the
    // terminator.
    if (unlisted == 0 && n > 0 && used + std::size_t(n) + kRoomForMore < sizeof(changed)) {
      std::memcpy(changed + used, one, std::size_t(n));
      used += std::size_t(n);
      ++listed;
    } else {
      ++unlisted;
    }
  }
  // The first changed entry always fits the empty buffer, so an empty list cannot hide unlisted
  // changes.
  if (listed == 0) return;  // nothing changed
  if (unlisted > 0) {
    used += std::size_t(std::snprintf(changed + used, sizeof(changed) - used, ", and %d more", int(unlisted)));
  }
  changed[used] = 0;
  char limit[48];
  if (limits.total > 0 && limits.perConnection > 0) {
    std::snprintf(limit, sizeof(limit), "limit %d, %d each", int(limits.total), int(limits.perConnection));
  } else if (limits.total > 0) {
    std::snprintf(limit, sizeof(limit), "limit %d", int(limits.total));
  } else if (limits.perConnection > 0) {
    std::snprintf(limit, sizeof(limit), "%d each", int(limits.perConnection));
  } else {
    std::snprintf(limit, sizeof(limit), "no limit");
  }
  logMessage("[%s]: new outgoing bandwidth for %d connections, %lld bytes/s (%s): %s", debugName, int(count),
             static_cast<long long>(inUse), limit, changed);
}

}  // namespace

void distributeBandwidth(const BandwidthLimits& limits, BandwidthShare* shares, std::int32_t count,
                         const char* debugName) {
  if (count <= 0) return;
  const bool totalLimited = limits.total > 0;
  const std::int32_t perCap = limits.perConnection > 0 ? limits.perConnection : 0;

  // With a total limit, at least one byte per second each: a share that
  // truncated to 0 would otherwise read as "no limit".
  std::int32_t share = 0;
  if (totalLimited) {
    share = limits.total / count;
    if (share < 1) share = 1;
    if (perCap > 0 && share > perCap) share = perCap;
  }

  std::int32_t leftover = 0;
  std::int32_t limitedCount = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    BandwidthShare& c = shares[i];
    c.bppBefore = c.bppInUse;
    c.ppsBefore = c.ppsInUse;
    // Every later division by the packet rate relies on this. The old rates are saved first, so
    // the correction itself shows up as a change in the log.
    if (c.ppsInUse <= 0) c.ppsInUse = 1;
    c.limited = false;
    c.allotment = 0;
    const std::int32_t demand = demandOf(c);
    if (c.isLocal) {
      c.bppInUse = c.bppAskedByPeer;
    } else if (!totalLimited) {
      // Without a total limit nothing is marked limited and nothing is left over, so the rounds
      // below are skipped.
      c.bppInUse = perCap > 0 ? toBpp(demand < perCap ? demand : perCap, c.ppsInUse) : c.bppAskedByPeer;
    } else if (demand > share) {
      c.limited = true;
      c.allotment = share;
      c.bppInUse = toBpp(share, c.ppsInUse);
      ++limitedCount;
    } else {
      c.bppInUse = toBpp(demand, c.ppsInUse);
      leftover += share - demand;
    }
  }

  // Hand what the satisfied connections left to the limited ones. Each round
  // satisfies or caps at least one of them, or spends the leftover.
  while (limitedCount > 0 && leftover > 1) {
    // Total 3000 for demands of 400, 1200 and 5000: the share is 1000, which leaves 600 and two
    // limited. Round one adds 300 each; the second needs only 200 and returns 100. Round two gives
    // that to the third, ending at 400, 1200 and 1400. A remainder of the division is dropped.
    const std::int32_t portion = leftover / limitedCount;
    leftover = 0;
    for (std::int32_t i = 0; i < count; ++i) {
      BandwidthShare& c = shares[i];
      if (!c.limited) continue;
      const std::int32_t demand = demandOf(c);
      c.allotment += portion;
      if (perCap > 0 && c.allotment > perCap) {
        leftover += c.allotment - perCap;
        c.allotment = perCap;
      }
      if (demand <= c.allotment) {
        leftover += c.allotment - demand;
        c.allotment = demand;
        c.limited = false;
      } else if (perCap > 0 && c.allotment == perCap) {
        // A capped connection must leave the limited set though its demand is unmet: it would hand
        // back its whole portion each round, and the loop might never end.
        c.limited = false;
      }
      if (!c.limited) --limitedCount;
      c.bppInUse = toBpp(c.allotment, c.ppsInUse);
    }
  }

  std::int32_t raised = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    BandwidthShare& c = shares[i];
    if (c.isLocal) continue;
    // Smaller packets could not carry a small application message at all.
    const std::int16_t minimum =
        c.bppAskedByPeer < limits.minBytesPerPacket ? c.bppAskedByPeer : limits.minBytesPerPacket;
    if (c.bppInUse < minimum) {
      // This lift may take the sum past the total limit, or one connection past its own.
      c.bppInUse = minimum;
      ++raised;
    }
  }
  if (raised > 0) {
    logLevelMessage(TVEX_LOG_WARNING,
                    "[%s]: upstream limit too low: %d of %d connections send at the minimum of %d bytes per packet",
                    debugName, static_cast<int>(raised), static_cast<int>(count),
                    static_cast<int>(limits.minBytesPerPacket));
  }
  logSplit(limits, shares, count, debugName);
}

// ---------------------------------------------------------------------------
// The control's side

void TVex_Control::TVex_setUpstreamLimit(std::uint32_t total, std::uint32_t perConnection) {
  TVex_Control_Private* p = m_private;
  if (!p) return;
  // Two's complement: 2^31 and above read as negative, that is no limit.
  p->m_upstreamLimit = static_cast<std::int32_t>(total);
  p->m_perConnectionLimit = static_cast<std::int32_t>(perConnection);
  // The new limits take effect at the next split, not here.
  p->m_bandwidthDirty = true;
}

void TVex_Control_Private::distributeBandwidth() {
  const std::uint32_t now = TarnVex::getTime();
  const std::int32_t count = m_connections.getCount();
  if (count > 0) {
    BandwidthShare* shares = static_cast<BandwidthShare*>(tvexAlloc(std::size_t(count) * sizeof(BandwidthShare)));
    if (!shares) {
      // Stays dirty: the next slot tries again.
      log(TVEX_LOG_ERROR, "distributeBandwidth", "out of memory");
      // Given this time, bandwidthSplitDue holds the retry back until more than a second has
      // passed.
      m_lastSplitTime = now;
      return;
    }
    for (std::int32_t i = 0; i < count; ++i) {
      const TVex_Connection* c = m_connections.at(std::uint32_t(i));
      // Positional, in the field order of BandwidthShare: three neighbours are 16-bit rates, so a
      // swap would compile unnoticed.
      shares[i] = BandwidthShare{c->getId(), c->getPeer().getType() == eTVex_AddressLocal, c->packetsPerSecondInUse(),
                                 c->bytesPerPacketAskedByPeer(), c->bytesPerPacketInUse(), 0, false, 0, 0};
    }
    const BandwidthLimits limits{m_upstreamLimit, m_perConnectionLimit,
                                 static_cast<std::int16_t>(tvex_wire::kMinBytesPerPacket)};
    ::distributeBandwidth(limits, shares, count, getDebugName());
    for (std::int32_t i = 0; i < count; ++i) {
      // Relies on the connection list keeping its order since the copy above, as results are
      // matched by index alone.
      m_connections.at(std::uint32_t(i))->setRatesInUse(shares[i].ppsInUse, shares[i].bppInUse);
    }
    tvexFree(shares);
  }
  m_bandwidthDirty = false;
  m_lastSplitTime = now;
}
