// The address as an application sees it: through the shared library only.
#include <gtest/gtest.h>

#include <string>

#include "tarnvex/tarnvex.h"

TEST(SharedAddress, BuiltCopiedComparedAndPrinted) {
  TarnVex lib;
  TVex_Address* a = new TVex_Address();  // the class's own allocation operators
  a->setAddress(eTVex_AddressUDP, 2, "10.20.30.40:5000");
  TVex_Address b(*a);
  EXPECT_TRUE(b == *a);
  EXPECT_EQ(std::string(b.toString()), "[udp]:10.20.30.40:5000");
  EXPECT_EQ(b.computeHashKey(1u << 31), (0x0A141E28u + 5000u) % (1u << 31));
  b.setPort(5001);
  EXPECT_FALSE(b == *a);
  delete a;
}
