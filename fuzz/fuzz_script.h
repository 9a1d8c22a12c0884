// Shared by the fuzz targets: a failed invariant, and a reader that takes
// operation arguments from the input, giving zeros once it runs out.
#ifndef TARNVEX_FUZZ_SCRIPT_H
#define TARNVEX_FUZZ_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline void check(bool ok) {
  if (!ok) std::abort();
}

struct Script {
  const std::uint8_t* p;
  std::size_t n;
  bool done() const { return n == 0; }
  std::uint32_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u16() { return byte() | (byte() << 8); }
  std::uint32_t u32() { return u16() | (u16() << 16); }
};

#endif
