// The control's split of its upstream limit among its connections: each
// connection sends at the packets per second its peer asked for, and this
// decides the bytes per packet. Pure: the control copies its connections in,
// runs the split and copies the results back.
#ifndef TARNVEX_BANDWIDTH_H
#define TARNVEX_BANDWIDTH_H

#include <cstdint>

// The split runs at most this often, and only after something changed.
constexpr std::uint32_t kBandwidthSplitIntervalMs = 1000;

// True when a change is waiting and more than kBandwidthSplitIntervalMs have
// passed since the last split (wrap-safe).
inline bool bandwidthSplitDue(bool dirty, std::uint32_t now, std::uint32_t lastSplit) {
  return dirty && std::uint32_t(now - lastSplit) > kBandwidthSplitIntervalMs;
}

// Both limits are bytes per second (bytes per packet times packets per
// second); 0 or below means no limit of that kind.
struct BandwidthLimits {
  std::int32_t total;
  std::int32_t perConnection;
  // No connection is told to send smaller packets than this (unless its
  // peer asked for smaller ones), even when the total limit is too low for
  // the number of connections.
  std::int16_t minBytesPerPacket;
};

// One connection, in the control's creation order.
struct BandwidthShare {
  std::uint32_t id;             // for the log line
  bool isLocal;                 // over the local socket: never limited
  std::int16_t ppsInUse;        // in and out: 0 or below becomes 1
  std::int16_t bppAskedByPeer;  // in
  std::int16_t bppInUse;        // in: the rate used so far; out
  // Working state of the split.
  std::int32_t allotment;  // bytes per second
  bool limited;
  // The rates before the split, for the log line of what changed.
  std::int16_t bppBefore;
  std::int16_t ppsBefore;
};

// Splits limits.total among the connections: each gets an equal share, at
// most limits.perConnection; what a connection does not need goes to the
// limited ones, never past limits.perConnection. Local connections get what
// their peer asked for but still count. Logs one line for the split, naming
// the connections whose rates changed.
void distributeBandwidth(const BandwidthLimits& limits, BandwidthShare* shares, std::int32_t count,
                         const char* debugName);

#endif
