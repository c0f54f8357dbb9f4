// SPDX-License-Identifier: MIT
// Bulk moves between neighbours: the last entries of a block into its empty right neighbour,
// and a whole block onto the end of its left neighbour, for leaves and interior blocks.
#include <gtest/gtest.h>

#include "tests/btree/tree_walk.h"
#include "tests/support/testsupport.h"

using treewalk::BuildTree;
using treewalk::CheckBlock;
using treewalk::Entries;
using treewalk::Join;
using treewalk::K;
using treewalk::Pair;

namespace {

class Move : public treewalk::OneTree {
 protected:
  std::string Problems(int32_t blk) {
    PinnedBlock b(t_, blk);
    return Join(CheckBlock(t_, b.data(), 512));
  }
  // An empty interior block linked in as the right neighbour of interior block `left`.
  int32_t EmptyInteriorRightOf(int32_t left) {
    int32_t blk;
    char *d = B_get_empty_block(t_, &blk);
    B_init_node(d, 0, left, 0, 512);
    put_blk(t_->ctl->bfile, d, 0);
    B_fix_right(t_, left, blk);
    return blk;
  }
};

TEST_F(Move, RightMoveOfALeafCarriesSharedBytesOnce) {
  std::vector<Pair> six{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"eee", 1}, {"EEE", 2}};
  auto lv = BuildTree(t_, {six, {}}, {{2}});
  int32_t s = lv[0][0], d = lv[0][1];
  ASSERT_EQ(B_move_right(t_, s, 3), 1);
  EXPECT_EQ(Of(s), (std::vector<Pair>{{"a", 1}, {"b", 1}, {"c", 1}}));
  auto moved = Of(d);
  ASSERT_EQ(moved.size(), 3u);
  PinnedBlock db(t_, d);
  EXPECT_EQ(E_key_off(db.data(), 1), E_key_off(db.data(), 2));
  EXPECT_EQ(N_key_base(db.data()), 512 - 4);  // "d" and one copy of "eee"
  EXPECT_EQ(Problems(s), "");
  EXPECT_EQ(Problems(d), "");
  PinnedBlock sb(t_, s);
  EXPECT_EQ(N_key_base(sb.data()), 512 - 3);
}

TEST_F(Move, RightMoveOfOneInteriorEntryLeavesOnlyALowPath) {
  auto lv = BuildTree(t_, {{{"a", 1}}, {{"b", 1}}, {{"c", 1}}}, {{3}});
  int32_t s = lv[1][0];
  int32_t d = EmptyInteriorRightOf(s);
  ASSERT_EQ(B_move_right(t_, s, 1), 1);
  PinnedBlock db(t_, d);
  EXPECT_EQ(N_key_cnt(db.data()), 0);
  EXPECT_EQ(N_key_base(db.data()), 512);
  EXPECT_EQ(N_low_path(db.data()), lv[0][2]);  // the moved entry's child
  EXPECT_EQ(Of(s), (std::vector<Pair>{{"b", 1}}));
  EXPECT_EQ(Problems(s), "");
}

TEST_F(Move, RightMoveOfSeveralInteriorEntries) {
  auto lv = BuildTree(t_, {{{"a", 1}}, {{"b", 1}}, {{"c", 1}}, {{"d", 1}}}, {{4}});
  int32_t s = lv[1][0];
  int32_t d = EmptyInteriorRightOf(s);
  ASSERT_EQ(B_move_right(t_, s, 2), 1);
  EXPECT_EQ(Of(s), (std::vector<Pair>{{"b", 1}}));
  EXPECT_EQ(Of(d), (std::vector<Pair>{{"d", 1}}));  // "c" leaves the level with its child
  PinnedBlock db(t_, d);
  EXPECT_EQ(N_low_path(db.data()), lv[0][2]);
  EXPECT_EQ(E_child(db.data(), 0), lv[0][3]);
  EXPECT_EQ(Problems(d), "");
}

TEST_F(Move, LeftMoveSharesTheBoundaryKeyWithTheNeighbour) {
  auto lv = BuildTree(t_, {{{"a", 1}, {"key", 1}}, {{"KEY", 2}, {"z", 1}}}, {{2}});
  int32_t l = lv[0][0], s = lv[0][1];
  ASSERT_EQ(B_move_left(t_, s, 2), 1);
  EXPECT_EQ(Of(l).size(), 4u);
  PinnedBlock lb(t_, l);
  EXPECT_EQ(E_key_off(lb.data(), 2), E_key_off(lb.data(), 1));
  EXPECT_EQ(N_key_base(lb.data()), E_key_off(lb.data(), 0));
  EXPECT_EQ(N_key_base(lb.data()), 512 - 5);  // a, key (once), z
  EXPECT_EQ(Problems(l), "");
  PinnedBlock sb(t_, s);
  EXPECT_EQ(N_key_cnt(sb.data()), 0);
  EXPECT_EQ(N_key_base(sb.data()), 512);
  for (int i = 16; i < 512; ++i) ASSERT_EQ(sb.data()[i], 0) << i;
}

// Keys equal by their first byte only, so equal keys can differ in length.
int FirstByteCmp(const char *a, int la, const char *b, int lb) {
  int x = la > 0 ? static_cast<unsigned char>(a[0]) : -1;
  int y = lb > 0 ? static_cast<unsigned char>(b[0]) : -1;
  return x < y ? -1 : x > y ? 1 : 0;
}

// The source's first key equals the neighbour's last one but is longer: the moved entry reads the
// neighbour's copy, so it takes that copy's length too (never reading past the stored bytes).
TEST_F(Move, LeftMoveOfAnEqualLongerKeyTakesTheNeighboursLength) {
  t_->cmp = FirstByteCmp;
  auto lv = BuildTree(t_, {{{"a", 1}, {"kx", 1}}, {{"kyyy", 2}, {"z", 1}}}, {{2}});
  int32_t l = lv[0][0], s = lv[0][1];
  ASSERT_EQ(B_move_left(t_, s, 2), 1);
  PinnedBlock lb(t_, l);
  ASSERT_EQ(N_key_cnt(lb.data()), 4);
  EXPECT_EQ(E_key_off(lb.data(), 2), E_key_off(lb.data(), 1));
  EXPECT_EQ(E_key_len(lb.data(), 2), 2);
  EXPECT_EQ(N_key_base(lb.data()), 512 - 4);  // a, kx, z
  EXPECT_EQ(Problems(l), "");
}

TEST_F(Move, LeftMoveOfAnInteriorBlockKeysItsLowPathByItsLowKey) {
  auto lv = BuildTree(t_, {{{"a", 1}}, {{"b", 1}}, {{"c", 1}}, {{"d", 1}}}, {{2, 2}, {2}});
  int32_t l = lv[1][0], s = lv[1][1];
  ASSERT_EQ(B_move_left(t_, s, 2), 1);
  EXPECT_EQ(Of(l), (std::vector<Pair>{{"b", 1}, {"c", 1}, {"d", 1}}));
  PinnedBlock lb(t_, l);
  EXPECT_EQ(E_child(lb.data(), 1), lv[0][2]);
  EXPECT_EQ(E_child(lb.data(), 2), lv[0][3]);
  EXPECT_EQ(Problems(l), "");
}

TEST_F(Move, MovesTheEngineNeverAsksForAreRefusedUnchanged) {
  auto lv = BuildTree(t_, {{{"a", 1}, {"b", 1}}, {{"c", 1}}}, {{2}});
  EXPECT_EQ(B_move_right(t_, lv[0][0], 1), -1);  // the neighbour holds entries
  EXPECT_EQ(B_move_left(t_, lv[0][1], 0), 1);    // nothing to do
  EXPECT_EQ(B_move_left(t_, lv[0][0], 1), -1);   // not the whole block (and no neighbour)
  EXPECT_EQ(Of(lv[0][0]).size(), 2u);
  EXPECT_EQ(Of(lv[0][1]).size(), 1u);
}

}  // namespace
