// SPDX-License-Identifier: MIT
// File statistics: blocks counted by kind, bytes in use, and a walk bounded by the file.
#include "tree_builder.h"

using namespace treebuild;

namespace {

class Stat : public TreeFile {};

TEST_F(Stat, CountsEveryBlockByKindAndTheBytesInUse) {
  build(t_, inner({inner({leaf(run("A", 3, 4)), leaf(run("B", 3, 4))}),
                   inner({leaf(run("C", 3, 4)), leaf(run("D", 3, 4))})}));
  int32_t spare = 0;
  char *data = B_get_empty_block(t_, &spare);
  ASSERT_NE(data, nullptr);
  // An interior block on no level: a leaf would have to agree with the chain ends to be released.
  B_init_node(data, 0, 0, 0, 4096);
  ASSERT_EQ(B_release_node(t_, spare, data), 1);
  put_blk(t_->ctl->bfile, data, 0);
  ASSERT_EQ(cbflush(t_), 1);

  cbstats st;
  ASSERT_EQ(cbstat(t_, &st), 1);
  EXPECT_EQ(st.blk_size, 4096);
  EXPECT_EQ(st.levels, 3);
  EXPECT_EQ(st.last_blk, 8);
  EXPECT_EQ(st.leaf_blocks, 4);
  EXPECT_EQ(st.interior_blocks, 3);
  EXPECT_EQ(st.free_blocks, 1);
  EXPECT_EQ(st.damaged_blocks, 0);
  EXPECT_EQ(st.first_leaf_damaged, 0);
  EXPECT_EQ(st.entries, 12);
  // Each leaf: header, three 8-byte entries, three 4-byte keys.
  EXPECT_EQ(st.leaf_bytes_used, 4 * (16 + 3 * 8 + 3 * 4));

  // A header that names far more blocks than the file holds walks only the blocks there are.
  H_set_last_blk(t_->ctl, 1 << 30);
  ASSERT_EQ(cbstat(t_, &st), 1);
  EXPECT_EQ(st.leaf_blocks + st.interior_blocks + st.free_blocks, 8);
  H_set_last_blk(t_->ctl, 8);
}

TEST_F(Stat, ABlockWhoseCountsDoNotFitIsCountedAsDamaged) {
  build(t_, leaf(run("A", 3, 4)));
  {
    PinnedBlock b(t_, H_root(t_->ctl));
    ASSERT_TRUE(b.ok());
    N_set_key_cnt(b.data(), 32000);
    b.put(1);
  }
  cbstats st;
  ASSERT_EQ(cbstat(t_, &st), 1);
  EXPECT_EQ(st.damaged_blocks, 1);
  EXPECT_EQ(st.first_leaf_damaged, 1);
  EXPECT_EQ(st.leaf_blocks, 0);
  EXPECT_EQ(cbstat(nullptr, &st), -1);
  EXPECT_STREQ(cbstrerror(CBE_LOCK), "the file is locked by another process");
  EXPECT_STREQ(cbstrerror(-7), "unknown error");
}

}  // namespace
