#include <gtest/gtest.h>

#include "tarnvex/tarnvex.h"

// Links the shared library only: proves the exported interface is usable.
TEST(SharedLibrary, LibraryObjectStartsAndStops) {
  TarnVex lib;
  EXPECT_TRUE(lib.Init());
  std::uint32_t t0 = TarnVex::getTime();
  TarnVex::Sleep(2);
  EXPECT_GE(static_cast<std::uint32_t>(TarnVex::getTime() - t0), 1u);
}
