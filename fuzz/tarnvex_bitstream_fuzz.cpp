// Received datagram -> Deserialize, then a read script taken from the bytes
// after the datagram drives every read operation over the untrusted stream.
//
// Input: [serialised stream as its header announces it][script]. The whole
// input is also offered to Deserialize once, for the mismatch path.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_script.h"
#include "tarnvex/tarnvex.h"

namespace {

std::uint32_t bitsOf(BitStreamState s) { return std::uint32_t(s.pos) * 8u + s.bit; }

// Length of the serialised form whose header starts the input; 0 when unknown.
std::size_t announcedLength(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x08) return 1u + (data[0] >> 4) + ((data[0] & 7) ? 1u : 0u);
  if (size < 2) return 0;
  std::uint32_t h = data[0] | (std::uint32_t(data[1]) << 8);
  return 2u + (h >> 4) + ((h & 7) ? 1u : 0u);
}

void runScript(TVex_BitStream& s, Script& sc, int depth);

// One operation of the script, with the invariants every read must keep.
void step(TVex_BitStream& s, Script& sc, int depth) {
  std::uint32_t before = bitsOf(s.getReadState());
  std::uint32_t write = s.getBitCount();
  bool wasWithin = before <= write;
  std::uint32_t op = sc.byte() % 24;
  switch (op) {
    case 0: s.getBool(); break;
    case 1: s.skipBool(); break;
    case 2: {
      std::uint32_t w = sc.byte();
      std::uint32_t v = s.getInt(static_cast<std::uint8_t>(w));
      if (w > 0 && w < 32) FUZZ_CHECK((v >> w) == 0);
      break;
    }
    case 3: s.skipInt(static_cast<std::uint8_t>(sc.byte())); break;
    case 4: s.getSignedInt(static_cast<std::uint8_t>(sc.byte())); break;
    case 5: s.skipSignedInt(static_cast<std::uint8_t>(sc.byte())); break;
    case 6: s.getFloat(static_cast<std::uint8_t>(sc.byte())); break;
    case 7: s.skipFloat(static_cast<std::uint8_t>(sc.byte())); break;
    case 8: {
      std::uint16_t announced = s.getStringSize();
      char* t = s.getString();
      if (t) {
        FUZZ_CHECK(std::strlen(t) <= announced);
        tvexFree(t);
      }
      break;
    }
    case 9: {
      // Exactly sized so any write past max is an ASan report.
      std::uint32_t max = sc.u16() % 600;
      char* buf = max ? new char[max] : nullptr;
      s.getString(buf, static_cast<std::uint16_t>(max));
      if (buf) FUZZ_CHECK(std::memchr(buf, 0, max) != nullptr);
      delete[] buf;
      break;
    }
    case 10: FUZZ_CHECK(std::strlen(s.getStringStatic()) <= 511); break;
    case 11: FUZZ_CHECK(s.getStringSize() <= 511); FUZZ_CHECK(bitsOf(s.getReadState()) == before); break;
    case 12: s.skipString(); break;
    case 13: {
      std::uint32_t nbits = sc.u32();
      if (sc.byte() & 1) nbits &= 0x1FFF;  // mostly counts that can fit
      bool align = sc.byte() & 1;
      TVex_BitStream* nested = s.getBitStream(nbits, align);
      if (nested) {
        FUZZ_CHECK(nested->getBitCount() == nbits);
        if (depth < 3) runScript(*nested, sc, depth + 1);
        delete nested;
      }
      break;
    }
    case 14: {
      std::uint32_t n = sc.u16() % 5000;
      char* buf = n ? new char[n] : nullptr;
      std::uint16_t max = s.getBufferMax();
      std::uint16_t got = s.getBuffer(buf, static_cast<std::uint16_t>(n));
      FUZZ_CHECK(got <= n);
      FUZZ_CHECK(got <= max);
      delete[] buf;
      break;
    }
    case 15: s.skipBuffer(static_cast<std::uint16_t>(sc.u16())); break;
    case 16: s.skipBits(sc.u32()); break;
    case 17: {
      BitStreamState r;
      r.bit = static_cast<std::uint16_t>(sc.byte() & 7);
      r.pos = static_cast<std::uint16_t>(sc.u16());
      s.setReadState(r);  // may lie beyond the data: every read must then be short
      return;
    }
    case 18: s.getBufferMax(); break;
    case 19: {
      TVex_BitStream* d = s.Duplicate();
      FUZZ_CHECK(d->getBitCount() == s.getBitCount());
      if (depth < 3) runScript(*d, sc, depth + 1);
      delete d;
      break;
    }
    case 20: {
      TVex_BitStream copy(s);
      TVex_BitStream other(static_cast<std::uint16_t>(sc.byte()));
      other = copy;
      FUZZ_CHECK(other.getBitCount() == s.getBitCount());
      break;
    }
    case 21: {
      // Serialised again, the stream reads back the same bits.
      char out[4100];
      std::uint16_t len = 0;
      if (s.Serialize(out, &len, sizeof(out))) {
        FUZZ_CHECK(len == s.getSizeHint());
        TVex_BitStream back(0);
        FUZZ_CHECK(back.Deserialize(out, len));
        FUZZ_CHECK(back.getBitCount() == s.getBitCount());
      }
      break;
    }
    case 22: {
      // Writes on a received stream grow it from its exact-size buffer.
      switch (sc.byte() % 5) {
        case 0: s.addInt(sc.u32(), static_cast<std::uint8_t>(sc.byte())); break;
        case 1: s.addSignedInt(static_cast<std::int32_t>(sc.u32()), static_cast<std::uint8_t>(sc.byte())); break;
        case 2: {
          std::uint32_t bits = sc.u32();
          float f;
          std::memcpy(&f, &bits, 4);
          s.addFloat(f, static_cast<std::uint8_t>(sc.byte()));
          break;
        }
        case 3: {
          char text[16];
          std::uint32_t n = sc.byte() % sizeof(text);
          for (std::uint32_t k = 0; k < n; ++k) text[k] = static_cast<char>(sc.byte() | 1);
          text[n] = 0;
          if (n < sizeof(text)) s.addString(text);
          break;
        }
        default: s.addBitStream(&s, sc.byte() & 1); break;
      }
      FUZZ_CHECK(s.getBitCount() >= write);
      return;
    }
    default: s.getReadState(); break;
  }
  // Reads never carry the position past the data (skipBits stops there too);
  // buffer reads round up to whole bytes, so the partly written last byte counts.
  if (wasWithin) FUZZ_CHECK(bitsOf(s.getReadState()) <= ((s.getBitCount() + 7u) & ~7u));
}

void runScript(TVex_BitStream& s, Script& sc, int depth) {
  // Bounded: each step consumes at least one script byte.
  int steps = 0;
  while (!sc.done() && steps++ < 64) {
    if (sc.p[0] == 0xFF && depth > 0) {  // ends a nested script
      sc.byte();
      return;
    }
    step(s, sc, depth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65535) size = 65535;
  {
    TVex_BitStream whole(0);
    bool ok = whole.Deserialize(reinterpret_cast<const char*>(data), static_cast<std::uint16_t>(size));
    FUZZ_CHECK(ok == (size > 0 && announcedLength(data, size) == size));
  }
  std::size_t datagram = announcedLength(data, size);
  if (datagram == 0 || datagram > size) return 0;
  // A copy of exactly the datagram's size, as the socket would hand it over.
  char* in = new char[datagram];
  std::memcpy(in, data, datagram);
  TVex_BitStream s(static_cast<std::uint16_t>(datagram));
  bool ok = s.Deserialize(in, static_cast<std::uint16_t>(datagram));
  delete[] in;
  FUZZ_CHECK(ok);
  s.setReadState(BitStreamState{0, 0});
  Script sc{data + datagram, size - datagram};
  runScript(s, sc, 0);
  return 0;
}
