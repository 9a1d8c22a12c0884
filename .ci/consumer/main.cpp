// Built by .ci/run against the installed library, once through the CMake
// package and once through pkg-config.
#include <tarnvex/tarnvex.h>

#include <cstdio>

static_assert(__cplusplus >= 201703L, "the package asks for C++17");

int main() {
  TarnVex library;
  if (!library.Init()) return 1;
  float position[3] = {1.5f, -2.0f, 8.0f};
  float copy[3] = {0, 0, 0};
  TVex_Replicate_Numeric<float*, 3> sender(position, 23, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  TVex_Replicate_Numeric<float*, 3> receiver(copy, 23, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  TVex_BitStream wire(16);
  sender.packData(&wire);
  receiver.unpackData(&wire, true, 0);
  ReplicatorValue<std::int32_t, 2> held;  // defined in the header
  if (copy[2] != 8.0f || !held.takeChanged()) return 1;
  std::puts("installed library: ok");
  return 0;
}
