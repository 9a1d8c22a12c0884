// Differential twin of the receive target: the input is a script of writes
// of every kind; the stream goes through Serialize and Deserialize and must
// read back exactly what the writes put in, at whatever offsets they landed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_script.h"
#include "tarnvex/tarnvex.h"

namespace {

// Turns the input into a list of ops, writes them all into one stream, carries that stream over
// the wire form and reads the ops back in the same order. write and readBack are a matched pair:
// both switch on the same kind and pass the same raw width, so a change to one needs the same
// change in the other. The expected value is recomputed from the op and never taken from the
// stream.
constexpr int kMaxOps = 200;

struct Op {
  std::uint32_t kind, width, value;
  bool align;
  char text[64];
  std::uint32_t length;
};

// The test for 32 is needed because shifting a 32-bit value by 32 is undefined. mask(3) is 7 and
// mask(0) is 0.
std::uint32_t mask(std::uint32_t n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u; }

// Contents of a nested stream: nbits bits derived from value.
void fillNested(TVex_BitStream& n, std::uint32_t nbits, std::uint32_t value) {
  // Depends only on its arguments, so readBack can rebuild the same bits for comparison. The
  // pattern repeats every 29 bits.
  for (std::uint32_t k = 0; k < nbits; ++k) n.addBool(((value * 2654435761u) >> (k % 29)) & 1u);
}

void write(TVex_BitStream& s, const Op& op) {
  switch (op.kind) {
    case 0: s.addBool(op.value & 1); break;
    case 1: s.addInt(op.value, static_cast<std::uint8_t>(op.width)); break;
    case 2: s.addSignedInt(static_cast<std::int32_t>(op.value), static_cast<std::uint8_t>(op.width)); break;
    case 3: {
      float f;
      std::memcpy(&f, &op.value, 4);
      s.addFloat(f, static_cast<std::uint8_t>(op.width));
      break;
    }
    case 4: s.addString(op.text); break;
    case 5: s.addBuffer(op.text, static_cast<std::uint16_t>(op.length)); break;
    default: {
      TVex_BitStream n(0);
      fillNested(n, op.width, op.value);
      s.addBitStream(&n, op.align);
    }
  }
}

void readBack(TVex_BitStream& s, const Op& op) {
  switch (op.kind) {
    case 0: FUZZ_CHECK(s.getBool() == ((op.value & 1) != 0)); break;
    case 1: {
      // Widths come from a whole byte, so 200 is possible; it must behave as 32 on both sides.
      std::uint32_t w = op.width > 32 ? 32 : op.width;
      FUZZ_CHECK(s.getInt(static_cast<std::uint8_t>(op.width)) == (op.value & mask(w)));
      break;
    }
    case 2: {
      std::uint32_t w = op.width > 31 ? 31 : op.width;
      std::int32_t v = static_cast<std::int32_t>(op.value);
      // Sign and magnitude are cut separately: -5 at width 2 keeps magnitude 5 & 3 = 1 and must
      // read as -1. Negating as unsigned avoids overflow for the smallest integer.
      std::uint32_t magnitude = (v < 0 ? 0u - op.value : op.value) & mask(w);
      std::int32_t want = w == 0 ? 0 : (v < 0 ? -static_cast<std::int32_t>(magnitude) : static_cast<std::int32_t>(magnitude));
      FUZZ_CHECK(s.getSignedInt(static_cast<std::uint8_t>(op.width)) == want);
      break;
    }
    case 3: {
      std::uint32_t m = op.width > 23 ? 23 : op.width;
      float f = s.getFloat(static_cast<std::uint8_t>(op.width));
      std::uint32_t got;
      std::memcpy(&got, &f, 4);
      // Compares bit patterns, since a NaN never equals itself as a float. The mantissa is
      // truncated, not rounded: width 20 clears the low 3 bits, and 23 or more keeps them all.
      FUZZ_CHECK(got == (op.value & ~mask(23 - m)));
      break;
    }
    case 4: {
      char buf[64];
      s.getString(buf, sizeof(buf));
      FUZZ_CHECK(std::strcmp(buf, op.text) == 0);
      break;
    }
    case 5: {
      char buf[64];
      FUZZ_CHECK(s.getBuffer(buf, static_cast<std::uint16_t>(op.length)) == op.length);
      FUZZ_CHECK(std::memcmp(buf, op.text, op.length) == 0);
      break;
    }
    default: {
      TVex_BitStream* got = s.getBitStream(op.width, op.align);
      FUZZ_CHECK(got != nullptr);
      TVex_BitStream want(0);
      fillNested(want, op.width, op.value);
      FUZZ_CHECK(got->getBitCount() == op.width);
      for (std::uint32_t k = 0; k < op.width; ++k) FUZZ_CHECK(got->getBool() == want.getBool());
      delete got;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Op ops[kMaxOps];
  Script sc{data, size};
  int count = 0;
  while (sc.n > 0 && count < kMaxOps) {
    Op& op = ops[count++];
    op.kind = sc.byte() % 7;
    op.width = sc.byte();
    op.value = sc.u32();
    // Taken from the first width byte, before kind 6 widens and reduces the width below.
    op.align = op.width & 0x80;
    op.length = 0;
    if (op.kind == 4 || op.kind == 5) {
      // Texts get 0 to 62 characters and buffers 1 to 63 bytes, so the terminator still fits in
      // text[64].
      op.length = (op.kind == 5 ? 1 : 0) + sc.byte() % 63;
      for (std::uint32_t k = 0; k < op.length; ++k) {
        std::uint32_t c = sc.byte();
        op.text[k] = static_cast<char>(op.kind == 4 && c == 0 ? 1 : c);  // texts end at their length
      }
      op.text[op.length] = 0;
    }
    if (op.kind == 6) op.width = (op.width | (sc.byte() << 8)) % 1500;
  }
  TVex_BitStream s(64);
  for (int k = 0; k < count; ++k) write(s, ops[k]);

  TVex_BitStream received(0);
  TVex_BitStream* r = &s;
  char wire[4100];
  std::uint16_t len = 0;
  if (s.Serialize(wire, &len, sizeof(wire))) {
    FUZZ_CHECK(len == s.getSizeHint());
    FUZZ_CHECK(received.Deserialize(wire, len));
    FUZZ_CHECK(received.getBitCount() == s.getBitCount());
    r = &received;
  } else {
    // A failed Serialize is accepted only when the stream has no usable size; the ops are then
    // read back from s itself.
    FUZZ_CHECK(s.getSizeHint() == 0xFFFF);
  }
  r->setReadState(BitStreamState{0, 0});
  for (int k = 0; k < count; ++k) readBack(*r, ops[k]);
  FUZZ_CHECK(!r->hasReadFailed());
  return 0;
}
