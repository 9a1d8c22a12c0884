// Shared by the fuzz targets: a failed invariant, and a reader that takes
// operation arguments from the input, giving zeros once it runs out.
#ifndef TARNVEX_FUZZ_SCRIPT_H
#define TARNVEX_FUZZ_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Names the broken invariant's line, so a crash report says which one.
inline void checkAt(bool ok, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "invariant failed at %s:%d\n", file, line);
  std::abort();
}
#define FUZZ_CHECK(ok) checkAt((ok), __FILE__, __LINE__)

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
