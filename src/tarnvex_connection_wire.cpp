/*
 * Writes and reads the bit-level pieces of the protocol's packets: type prefix, acknowledgement
 * field, connection request, rate and level messages, node announcements and class entries.
 * Nothing is kept between calls, so each function works at the current position of the stream it
 * is given, and the caller must call them in wire order with the same bit widths on both ends.
 * Readers fetch their fields first and then ask the stream whether a read failed, so output values
 * count only after a successful return.
 */
#include "tarnvex_connection_wire.h"

#include "tarnvex/tarnvex_bitstream.h"

namespace tvex_wire {

namespace {

// Protocol marker of a connection request, in the order its bits travel.
constexpr char kMagic[] = "1100101";
// Counts the characters of kMagic without its terminating zero, so the two have to change
// together.
constexpr int kMagicBits = 7;

// The unary prefix: after "0 1", type n of this table is reached by n - 1
// further zeros and ends with a 1; the ninth bit ends it either way.
constexpr int kLongPrefixTypes[] = {TVEX_PKT_REQUEST,      TVEX_PKT_ACCEPT,      TVEX_PKT_DENY,
                                    TVEX_PKT_DISCONNECT,   TVEX_PKT_WRONGVERSION, TVEX_PKT_LEVELREQUEST,
                                    TVEX_PKT_LEVELRESULT};
// This count also sets the length of the rate request prefix, so adding, removing or reordering
// table entries changes what goes over the wire.
constexpr int kLongPrefixCount = sizeof(kLongPrefixTypes) / sizeof(kLongPrefixTypes[0]);

}  // namespace

// Takes 32 bits so that the limits apply before narrowing: 70000 cast straight to 16 bits would
// turn into 4464 instead of the maximum.
std::uint16_t clampPacketsPerSecond(std::uint32_t pps) {
  if (pps < kMinPacketsPerSecond) return kMinPacketsPerSecond;
  if (pps > kMaxPacketsPerSecond) return kMaxPacketsPerSecond;
  return std::uint16_t(pps);
}

std::uint16_t clampBytesPerPacket(std::uint32_t bpp) {
  if (bpp < kMinBytesPerPacket) return kMinBytesPerPacket;
  if (bpp > kMaxBytesPerPacket) return kMaxBytesPerPacket;
  return std::uint16_t(bpp);
}

bool appDataFits(std::uint32_t dataBits, std::uint32_t headerBits, bool sequenced) {
  // Kind bit and the two-bit prefix, or the kind bit and the ack-only bit.
  std::uint32_t leading = sequenced ? 1u + 2u + kSeqBits + kAckFieldBits + kHoldTimeBits + kOrderedBits : 2u;
  // Adding 7 rounds up to whole bytes: 9 data bits with no header and no sequence give (0 + 2 + 9
  // + 7) / 8 = 2 bytes.
  std::uint32_t bytes = (headerBits + leading + dataBits + 7u) / 8u;
  // The serialised form adds at most two bytes of length.
  return bytes + 2u <= kMaxDatagramBytes;
}

// Returns false for a type without a prefix, with nothing added to the stream.
bool writeTypePrefix(TVex_BitStream* bs, int type) {
  switch (type) {
    case TVEX_PKT_DATA:
      bs->addBool(true);
      return true;
    case TVEX_PKT_APPDATA:
      bs->addBool(false);
      bs->addBool(false);
      return true;
    case TVEX_PKT_RATEREQUEST:
      bs->addBool(false);
      bs->addBool(true);
      // Seven zeros and no closing 1: the reader stops after nine bits anyway, which is how this
      // differs from the last table entry, 0 1 000000 1.
      for (int i = 0; i < kLongPrefixCount; ++i) bs->addBool(false);
      return true;
    default:
      break;
  }
  for (int i = 0; i < kLongPrefixCount; ++i) {
    if (kLongPrefixTypes[i] != type) continue;
    bs->addBool(false);
    bs->addBool(true);
    // The table index is the number of zeros, so TVEX_PKT_DENY at index 2 travels as 0 1 0 0 1.
    for (int z = 0; z < i; ++z) bs->addBool(false);
    bs->addBool(true);
    return true;
  }
  return false;
}

int readTypePrefix(TVex_BitStream* bs) {
  int type = TVEX_PKT_NONE;
  if (bs->getBool()) {
    type = TVEX_PKT_DATA;
  } else if (!bs->getBool()) {
    type = TVEX_PKT_APPDATA;
  } else {
    // Stays the answer when the loop below meets no 1 bit.
    type = TVEX_PKT_RATEREQUEST;
    for (int i = 0; i < kLongPrefixCount; ++i) {
      if (bs->getBool()) {
        type = kLongPrefixTypes[i];
        break;
      }
    }
  }
  // Bits missing from a short stream could still have selected a type above, so a failed read
  // overrides it.
  return bs->hasReadFailed() ? TVEX_PKT_NONE : type;
}

// Steps forward from older to newer around the sequence circle, never negative for numbers in 0 to
// kSeqCount - 1. With 16 numbers, 14 to 2 is 16 - 14 + 2 = 4.
int seqDistance(int older, int newer) {
  if (older == newer) return 0;
  if (older < newer) return newer - older;
  return kSeqCount - older + newer;
}

// Describes the kWindow numbers ending at lastReceived, with bit i standing for base + i modulo
// kSeqCount. For lastReceived 3 the base is (3 - 7 + 16) % 16 = 12, so the field covers 12 to 15
// and 0 to 3. A negative lastReceived means nothing has arrived yet.
AckField makeAckField(int lastReceived, const std::uint8_t received[kSeqCount]) {
  int last = lastReceived < 0 ? kSeqCount - 1 : lastReceived;
  AckField f;
  f.base = std::uint8_t((last - (kWindow - 1) + kSeqCount) % kSeqCount);
  f.bits = 0;
  // With nothing received every flag is still 0, so the field is base 8 and
  // eight 0 bits.
  for (int i = 0; i < kWindow; ++i) {
    if (received[(f.base + i) % kSeqCount]) f.bits = std::uint8_t(f.bits | (1u << i));
  }
  return f;
}

void writeAckField(TVex_BitStream* bs, const AckField& field) {
  bs->addInt(field.base, kSeqBits);
  for (int i = 0; i < kWindow; ++i) bs->addBool(field.received(i));
}

bool readAckField(TVex_BitStream* bs, AckField* field) {
  field->base = std::uint8_t(bs->getInt(kSeqBits));
  field->bits = 0;
  for (int i = 0; i < kWindow; ++i) {
    if (bs->getBool()) field->bits = std::uint8_t(field->bits | (1u << i));
  }
  return !bs->hasReadFailed();
}

// Accepts a field whose newest number lies between the one just before windowBase and the last one
// sent, nextSeq - 1. With windowBase 5 and nextSeq 8, low is 4 and span is 3, so 4 to 7 pass and 8
// fails. A negative windowBase accepts every field.
bool ackFieldPlausible(const AckField& field, int windowBase, int nextSeq) {
  if (windowBase < 0) return true;
  int low = (windowBase - 1 + kSeqCount) % kSeqCount;
  // Multiples of kSeqCount are added before the remainder because % keeps the sign of a negative
  // operand in C++.
  int span = (nextSeq - 1 - low + 2 * kSeqCount) % kSeqCount;
  int offset = (field.newest() - low + kSeqCount) % kSeqCount;
  return offset <= span;
}

void writeSequenceHeader(TVex_BitStream* bs, int seq, const AckField& acks, std::uint16_t holdTime) {
  bs->addInt(std::uint32_t(seq), kSeqBits);
  writeAckField(bs, acks);
  // The hold time is present for this one sequence number only, so a reader has to decide from seq
  // whether to consume it.
  if (seq == kHoldTimeSeq) bs->addInt(holdTime, kHoldTimeBits);
}

void writeConnectRequest(TVex_BitStream* bs, const ConnectRequest& req, int controlIdBits) {
  for (int i = 0; i < kMagicBits; ++i) bs->addBool(kMagic[i] == '1');
  bs->addInt(req.version, 16);
  bs->addBool(req.reserved);
  bs->addInt(req.packetsPerSecond, 16);
  bs->addInt(req.bytesPerPacket, 16);
  bs->addInt(req.classIdWidth, kClassIdWidthBits);
  // With a width of 0 the id is left out entirely, and the reader then reports control id 0.
  if (controlIdBits > 0) bs->addInt(req.controlId, std::uint8_t(controlIdBits));
}

// Tells a short request from a bad marker and a wrong version. The rates are returned as sent,
// without a range check, and the fields after the version are left untouched on the earlier
// returns.
RequestReadResult readConnectRequest(TVex_BitStream* bs, ConnectRequest* req, int controlIdBits) {
  bool magicOk = true;
  // Runs through all marker bits even after a mismatch, so that a truncated stream is reported as
  // short rather than as a bad marker.
  for (int i = 0; i < kMagicBits; ++i) {
    if (bs->getBool() != (kMagic[i] == '1')) magicOk = false;
  }
  if (bs->hasReadFailed()) return kRequestShort;
  if (!magicOk) return kRequestBadMagic;
  req->version = std::uint16_t(bs->getInt(16));
  req->reserved = bs->getBool();
  if (bs->hasReadFailed()) return kRequestShort;
  // Checked before the remaining fields are read, since another version may lay them out
  // differently.
  if (req->version != kProtocolVersion || req->reserved) return kRequestWrongVersion;
  req->packetsPerSecond = std::uint16_t(bs->getInt(16));
  req->bytesPerPacket = std::uint16_t(bs->getInt(16));
  req->classIdWidth = std::uint8_t(bs->getInt(kClassIdWidthBits));
  req->controlId = controlIdBits > 0 ? std::uint8_t(bs->getInt(std::uint8_t(controlIdBits))) : 0;
  return bs->hasReadFailed() ? kRequestShort : kRequestOk;
}

// Bytes come before packets here, the reverse of the connection request.
void writeRateRequest(TVex_BitStream* bs, std::uint16_t bytesPerPacket, std::uint16_t packetsPerSecond) {
  bs->addInt(bytesPerPacket, 16);
  bs->addInt(packetsPerSecond, 16);
}

bool readRateRequest(TVex_BitStream* bs, std::uint16_t* bytesPerPacket, std::uint16_t* packetsPerSecond) {
  *bytesPerPacket = std::uint16_t(bs->getInt(16));
  *packetsPerSecond = std::uint16_t(bs->getInt(16));
  return !bs->hasReadFailed();
}

void writeLevelRequest(TVex_BitStream* bs, std::uint8_t level) { bs->addInt(level, 8); }

void writeLevelResult(TVex_BitStream* bs, std::uint8_t level, std::uint8_t result, const TVex_BitStream* reason) {
  bs->addInt(level, 8);
  bs->addInt(result, 8);
  // An empty reason is sent just like a null one, as a single 0 bit.
  bool hasReason = reason && reason->getBitCount() > 0;
  bs->addBool(hasReason);
  if (hasReason) bs->addBitStream(reason, false);
}

void writeEmptyNodeSection(TVex_BitStream* bs) {
  bs->addInt(0, kNodeIdWidthBits);
  bs->addBool(false);
  bs->addBool(false);
}

// Number of bits needed to hold n: 5 gives 3 and 8 gives 4. Zero is handled apart because
// __builtin_clz is undefined for it.
std::uint8_t bitLength(std::uint32_t n) { return n ? std::uint8_t(32 - __builtin_clz(n)) : 0; }

void writeAnnouncement(TVex_BitStream* bs, const NodeAnnouncement& a, std::uint8_t classBits, std::uint8_t idBits) {
  // Says that an announcement follows. readAnnouncement does not consume this bit, so its caller
  // must have read it already.
  bs->addBool(true);
  if (a.kind == kAnnounceDynamic) {
    bs->addBool(true);
  } else {
    // After the leading bit, dynamic is 1, a tag is 0 1 followed by 32 bits, and any other kind is
    // 0 0, which reads back as unique.
    bs->addBool(false);
    bs->addBool(a.kind == kAnnounceTag);
    if (a.kind == kAnnounceTag) bs->addInt(a.tag, 32);
  }
  bs->addInt(a.classId, classBits);
  bs->addInt(a.id, idBits);
  bs->addBool(a.owner);
}

bool readAnnouncement(TVex_BitStream* bs, NodeAnnouncement* a, std::uint8_t classBits, std::uint8_t idBits) {
  // Only the tag kind carries a tag, so the others report 0 instead of an old value.
  a->tag = 0;
  if (bs->getBool()) {
    a->kind = kAnnounceDynamic;
  } else if (bs->getBool()) {
    a->kind = kAnnounceTag;
    a->tag = bs->getInt(32);
  } else {
    a->kind = kAnnounceUnique;
  }
  a->classId = bs->getInt(classBits);
  a->id = bs->getInt(idBits);
  a->owner = bs->getBool();
  return !bs->hasReadFailed();
}

// Null data is sent as length 0. Data over the limit returns false before anything is written,
// leaving the stream usable as it was.
bool writeAnnounceData(TVex_BitStream* bs, const TVex_BitStream* data) {
  std::uint32_t bits = data ? data->getBitCount() : 0;
  if (bits > kMaxAnnounceDataBits) return false;
  bs->addInt(bits, kAnnounceDataLengthBits);
  if (bits) bs->addBitStream(data, false);
  return true;
}

TVex_BitStream* readAnnounceData(TVex_BitStream* bs) {
  std::uint32_t bits = bs->getInt(kAnnounceDataLengthBits);
  // Without this check a length from a failed read would be used to take the data.
  if (bs->hasReadFailed()) return nullptr;
  return bs->getBitStream(bits, false);
}

void writeClassEntry(TVex_BitStream* bs, const char* name, std::uint32_t id, std::uint8_t idBits, bool last) {
  bs->addString(name);
  bs->addInt(id, idBits);
  bs->addBool(last);
}

// The name is the pointer getStringStatic returned, not copied here, and last marks the final
// entry of the list.
bool readClassEntry(TVex_BitStream* bs, const char** name, std::uint32_t* id, std::uint8_t idBits, bool* last) {
  *name = bs->getStringStatic();
  *id = bs->getInt(idBits);
  *last = bs->getBool();
  return !bs->hasReadFailed();
}

void writeClassAnswer(TVex_BitStream* bs, std::uint32_t id, std::uint8_t idBits) { bs->addInt(id, idBits); }

bool readClassAnswer(TVex_BitStream* bs, std::uint32_t* id, std::uint8_t idBits) {
  *id = bs->getInt(idBits);
  return !bs->hasReadFailed();
}

}  // namespace tvex_wire
