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

// Node section layout (see TVex_Connection::writeNodeSection):
//   W:4 | {1 id:W}* 0 | {1 entry}* 0
// W is the bit length of the largest node id the packet names. An entry
// of the accepting side starts with an announcement flag; an announcement
// then carries kind (1 dynamic, 0 1 tag, 0 0 unique), tag:32 for the tag
// kind, class:C, id:W, owner:1 and, for the tag and dynamic kinds of a
// class with announce data, that data as length:16 (in bits) and the bits.
// Otherwise the entry carries id:W owner:1. Entries of the initiating side
// carry id:W only. Then every entry: replicator flag:1, the replicator
// data when it is 1, and the node's event list.
constexpr std::uint8_t kNodeIdWidthBits = 4;
constexpr std::uint32_t kMaxNodeIdOnWire = 32767;
constexpr std::uint8_t kAnnounceDataLengthBits = 16;
constexpr std::uint32_t kMaxAnnounceDataBits = 65535;

// Bits needed to write n (0 for 0).
std::uint8_t bitLength(std::uint32_t n);

// Kinds of announcements; the values are the node's registration kind.
enum { kAnnounceUnique = 0, kAnnounceTag = 1, kAnnounceDynamic = 2 };

struct NodeAnnouncement {
  std::uint32_t kind;
  std::uint32_t tag;  // tag kind only
  std::uint32_t classId;
  std::uint32_t id;
  bool owner;
};

// The announcement flag (1) and the announcement up to its owner flag.
void writeAnnouncement(TVex_BitStream* bs, const NodeAnnouncement& a, std::uint8_t classBits, std::uint8_t idBits);
// What follows an announcement flag of 1; false on a short read.
bool readAnnouncement(TVex_BitStream* bs, NodeAnnouncement* a, std::uint8_t classBits, std::uint8_t idBits);
// Announce data: its length in bits, then the bits (none for null). False,
// nothing written, when it is longer than kMaxAnnounceDataBits.
bool writeAnnounceData(TVex_BitStream* bs, const TVex_BitStream* data);
// The announce data in a stream of its own (the caller deletes it), the
// read position after it; null on a short read.
TVex_BitStream* readAnnounceData(TVex_BitStream* bs);

// Class dictionary exchange, carried in events of the connection's control
// node. The server sends one entry per class: name, id:W, last:1; the
// client answers with id:W, 0 meaning that it knows every class.
void writeClassEntry(TVex_BitStream* bs, const char* name, std::uint32_t id, std::uint8_t idBits, bool last);
// name points into the calling thread's string buffer, valid until its next
// string read. False on a short read.
bool readClassEntry(TVex_BitStream* bs, const char** name, std::uint32_t* id, std::uint8_t idBits, bool* last);
void writeClassAnswer(TVex_BitStream* bs, std::uint32_t id, std::uint8_t idBits);
bool readClassAnswer(TVex_BitStream* bs, std::uint32_t* id, std::uint8_t idBits);

}  // namespace tvex_wire

#endif
