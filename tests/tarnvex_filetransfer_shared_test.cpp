// File transfer calls through the shared library's exported interface only.
#include <gtest/gtest.h>

#include "tarnvex/tarnvex.h"

namespace {

TEST(FileTransferShared, CallsWithoutALinkFailSoftly) {
  TVex_Node node;
  TVex_BitStream* data = new TVex_BitStream(4);
  data->addInt(7, 8);
  // The data is taken even when nothing is sent.
  EXPECT_EQ(node.sendFile("missing.bin", nullptr, 3, data, 1.0f), 0u);
  node.acceptFile(3, 1, nullptr, true);
  const TVex_FileTransferInfo* info = node.getFileInfo(3, 1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->id, 0u);
  EXPECT_EQ(info->size, 0u);
  EXPECT_EQ(info->transferred, 0u);
  EXPECT_EQ(info->path, nullptr);
  EXPECT_EQ(info->bps, 0u);
  EXPECT_EQ(node.getFileInfo(4, 2), info);
}

}  // namespace
