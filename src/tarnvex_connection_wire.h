// Bit layouts of connection packets, as pure writers and readers over a bit
// stream. They know nothing of connections: the connection decides what goes
// into each field and what a field it read means.
//
// Every reader leaves the stream's sticky read-failure flag set when the
// datagram ran short; callers check it before acting on what was read.
#ifndef TARNVEX_CONNECTION_WIRE_H
#define TARNVEX_CONNECTION_WIRE_H

#include <cstdint>

class TVex_BitStream;

// Connection packet types. 0 is never sent; 11 exists only unsequenced.
enum {
  TVEX_PKT_NONE = 0,
  TVEX_PKT_DATA = 1,
  TVEX_PKT_REQUEST = 2,
  TVEX_PKT_DISCONNECT = 3,
  TVEX_PKT_WRONGVERSION = 4,
  TVEX_PKT_LEVELREQUEST = 5,
  TVEX_PKT_LEVELRESULT = 6,
  TVEX_PKT_RATEREQUEST = 7,
  TVEX_PKT_ACCEPT = 8,
  TVEX_PKT_DENY = 9,
  TVEX_PKT_APPDATA = 10,
  TVEX_PKT_ACK = 11
};

// Packet kinds (the first bit after the socket header: 1 sequenced, 0 not).
enum { TVEX_KIND_SEQUENCED = 1, TVEX_KIND_UNSEQUENCED = 2 };

namespace tvex_wire {

constexpr int kSeqBits = 4;
constexpr int kSeqCount = 16;
// Unresolved sequenced packets at most; also the reach of an ack field.
constexpr int kWindow = 8;
// The one sequence number whose header carries the hold time.
constexpr int kHoldTimeSeq = 8;
constexpr int kHoldTimeBits = 16;
constexpr int kAckFieldBits = kSeqBits + kWindow;
constexpr int kOrderedBits = 4;
constexpr std::uint16_t kProtocolVersion = 2;
constexpr int kClassIdWidthBits = 5;

// Bounds on the rates a peer asks for. Below one packet per second the
// interval is undefined; above kMaxPacketsPerSecond a peer could make us send
// on every tick. kMaxBytesPerPacket keeps a packet's body plus its headers
// (and the node section's overshoot past its budget) under the 1024-byte
// datagram limit; kMinBytesPerPacket keeps small application messages
// packable.
constexpr std::uint16_t kMinPacketsPerSecond = 1;
constexpr std::uint16_t kMaxPacketsPerSecond = 1000;
constexpr std::uint16_t kMinBytesPerPacket = 32;
constexpr std::uint16_t kMaxBytesPerPacket = 900;

std::uint16_t clampPacketsPerSecond(std::uint32_t pps);
std::uint16_t clampBytesPerPacket(std::uint32_t bpp);

// Largest datagram a socket sends, serialised.
constexpr std::uint32_t kMaxDatagramBytes = 1024;
// Whether an application message of dataBits fits in one datagram behind a
// socket header of headerBits: sequenced (reliable, with the longest
// sequence header and its ordered number) or unsequenced.
bool appDataFits(std::uint32_t dataBits, std::uint32_t headerBits, bool sequenced);

// Unary type prefix of a sequenced packet. Writing refuses types 0, 11 and
// unknown ones (false, nothing written).
bool writeTypePrefix(TVex_BitStream* bs, int type);
// The decoded type, or TVEX_PKT_NONE on a short read.
int readTypePrefix(TVex_BitStream* bs);

// Distance from older to newer in the 16-number space; an older of -1 (no
// number yet) counts as -1, so the first number n has distance n + 1.
int seqDistance(int older, int newer);

// An acknowledgement field: bit i of bits reports number (base + i) mod 16.
struct AckField {
  std::uint8_t base;
  std::uint8_t bits;
  int newest() const { return (base + kWindow - 1) % kSeqCount; }
  bool received(int i) const { return ((bits >> i) & 1) != 0; }
};

// The field for a receiver whose newest number is lastReceived (-1: none),
// from its 16 received flags.
AckField makeAckField(int lastReceived, const std::uint8_t received[kSeqCount]);
void writeAckField(TVex_BitStream* bs, const AckField& field);
// False on a short read.
bool readAckField(TVex_BitStream* bs, AckField* field);
// A genuine field names as its newest number one in [windowBase - 1,
// nextSeq - 1]; anything else is stale, duplicated or forged and must not
// resolve packets. A window base of -1 (nothing sent) accepts any field,
// since no number is in flight to be resolved.
bool ackFieldPlausible(const AckField& field, int windowBase, int nextSeq);

// Sequence header: number, ack field, and the 16-bit hold time only when the
// number is kHoldTimeSeq.
void writeSequenceHeader(TVex_BitStream* bs, int seq, const AckField& acks, std::uint16_t holdTime);

// Body of a connection request (after the sequence header), without the
// application's data that follows it.
struct ConnectRequest {
  std::uint16_t version;
  bool reserved;
  std::uint16_t packetsPerSecond;  // what the sender wants to receive
  std::uint16_t bytesPerPacket;
  std::uint8_t classIdWidth;
  std::uint8_t controlId;  // the sender's, over the socket's control-id size
};

// kRequestWrongVersion: magic right, but another version or the reserved
// bit set; the rest is not read, since its layout may differ.
enum RequestReadResult { kRequestOk, kRequestBadMagic, kRequestWrongVersion, kRequestShort };

void writeConnectRequest(TVex_BitStream* bs, const ConnectRequest& req, int controlIdBits);
// Checks the magic, then version and reserved bit, then reads the rest.
RequestReadResult readConnectRequest(TVex_BitStream* bs, ConnectRequest* req, int controlIdBits);

// Rate request body: bytes per packet first, then packets per second (the
// reverse of the connection request).
void writeRateRequest(TVex_BitStream* bs, std::uint16_t bytesPerPacket, std::uint16_t packetsPerSecond);
bool readRateRequest(TVex_BitStream* bs, std::uint16_t* bytesPerPacket, std::uint16_t* packetsPerSecond);

// Level request body: the level. Level result: level, result, reason flag,
// then the reason's bits when reason holds any.
void writeLevelRequest(TVex_BitStream* bs, std::uint8_t level);
void writeLevelResult(TVex_BitStream* bs, std::uint8_t level, std::uint8_t result, const TVex_BitStream* reason);

// The node section of a data packet with nothing in it: id width 0, no
// removal notices, no entries.
void writeEmptyNodeSection(TVex_BitStream* bs);

}  // namespace tvex_wire

#endif
