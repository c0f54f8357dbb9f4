// SPDX-License-Identifier: MIT
// Starting and stopping the layer, and the error code.
#include <gtest/gtest.h>

#include "isam_fixture.h"

using testsupport::TempDir;

TEST(State, StartStopAndRestart) {
  ASSERT_EQ(cbbufsize(), 0);
  EXPECT_EQ(isaminit(0, 4096), 1);
  EXPECT_EQ(I_msb_first, 0);  // the target is little-endian
  EXPECT_EQ(isaminit(0, 4096), -1);
  EXPECT_EQ(isam_errno, IE_STARTED);

  TempDir dir;
  const char *fields[] = {"name,S", nullptr};
  db_obj *a = icreate_db(dir.file("a").c_str(), 512, fields);  // fits the default buffers
  db_obj *b = icreate_db(dir.file("b").c_str(), 1024, fields);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(I_db_key.buf.empty());
  EXPECT_EQ(isamexit(), 1);
  EXPECT_EQ(I_db_objs, nullptr);
  EXPECT_TRUE(I_db_key.buf.empty());
  EXPECT_EQ(cbbufsize(), 0);
  EXPECT_EQ(isamexit(), 1);

  // An open before any start starts the layer with 16 buffers of 512 bytes.
  db_obj *again = iopen_db(dir.file("a").c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(cbbufsize(), 512);
  EXPECT_EQ(iclose_db(again), 1);
  EXPECT_EQ(isamexit(), 1);
}

TEST(State, ErrorCodeAccessors) {
  iset_errno(17);
  EXPECT_EQ(iget_errno(), 17);
  EXPECT_EQ(isam_errno, 17);
}
