// SPDX-License-Identifier: MIT
// Joining after deletion: when two neighbours under one parent are joined, how boundary keys
// are stored, which neighbour a low-path block takes in, and interior blocks with one child.
#include "tree_builder.h"

using namespace treebuild;

namespace {

class Merge : public TreeFile {};

std::vector<Pair> concat(std::vector<Pair> a, const std::vector<Pair> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Leaf A (the root's low path) loses its extra pair and shrinks to 1500 used bytes
// (16 + 14 x (8 + 98)); its right neighbour B holds `b`. 4096-byte blocks join below 3060.
struct JoinCase {
  const char *name;
  std::vector<Pair> b;
  bool joined;
};

TEST_F(Merge, TwoLeavesJoinOnlyWhenTheirCombinedSizeIsBelowThreeQuarters) {
  const JoinCase cases[] = {
      {"1500 + 1500 bytes: 2984 combined", run("B", 14, 98), true},    // 16 + 14 x 106
      {"1500 + 1600 bytes: 3084 combined", run("B", 12, 124), false},  // 16 + 12 x 132
  };
  for (const JoinCase &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Pair extra{std::string(98, 'A'), 99};  // sorts after A000... and before B000...
    extra.key[1] = 'Z';
    std::vector<Pair> a = run("A", 14, 98);
    Levels lv = build(t_, inner({leaf(concat(a, {extra})), leaf(c.b)}));
    ASSERT_EQ(problems(t_), "");
    del(extra);
    EXPECT_EQ(problems(t_), "");
    EXPECT_EQ(pairs(t_).size(), a.size() + c.b.size());
    if (c.joined) {
      EXPECT_EQ(H_levels(t_->ctl), 1);
      EXPECT_EQ(H_root(t_->ctl), lv[1][0]);
      // B went first, then the root it left with a single child.
      EXPECT_EQ(free_blocks(t_), (std::vector<int32_t>{lv[0][0], lv[1][1]}));
    } else {
      EXPECT_EQ(H_levels(t_->ctl), 2);
      EXPECT_EQ(H_root(t_->ctl), lv[0][0]);
      EXPECT_TRUE(free_blocks(t_).empty());
    }
  }
}

TEST_F(Merge, EqualBoundaryKeysAreStoredOnceInTheJoinedLeaf) {
  std::vector<Pair> a = run("A", 3, 40);
  a.push_back(Pair{"KEY", 1});
  std::vector<Pair> b = {{"KEY", 2}, {"ZED", 1}};
  Levels lv = build(t_, inner({leaf(a), leaf(b)}));
  del(a[0]);
  ASSERT_EQ(problems(t_), "");
  ASSERT_EQ(H_levels(t_->ctl), 1);
  std::vector<char> joined = block(t_, lv[1][0]);
  const char *n = joined.data();
  ASSERT_EQ(N_key_cnt(n), 5);
  EXPECT_EQ(E_key_off(n, 2), E_key_off(n, 3));  // (KEY, 1) and (KEY, 2) share one copy
  // 40 + 40 bytes of A keys, KEY once, ZED: nothing else in the key area.
  EXPECT_EQ(4096 - N_key_base(n), 40 + 40 + 3 + 3);
}

TEST_F(Merge, ALowPathLeafTakesInItsRightNeighbourNotTheBlockUnderTheOtherParent) {
  std::vector<Pair> l1 = run("A", 3, 8), l2 = run("B", 3, 8), l3 = run("C", 3, 8),
                    l4 = run("D", 3, 8);
  Levels lv = build(t_, inner({inner({leaf(l1), leaf(l2)}), inner({leaf(l3), leaf(l4)})}));
  int32_t b2 = lv[2][1], b3 = lv[2][2], b4 = lv[2][3];
  std::vector<char> before = block(t_, b2);
  del(l3[1]);
  ASSERT_EQ(problems(t_), "");
  EXPECT_EQ(block(t_, b2), before);  // the left neighbour under the other parent is untouched
  std::vector<char> low = block(t_, b3);
  EXPECT_EQ(N_key_cnt(low.data()), 5);             // C000, C002 and the three D pairs
  EXPECT_EQ(N_low_path(block(t_, b4).data()), 0);  // released
}

TEST_F(Merge, TwoInteriorBlocksWithOneChildEachAreJoinedWhateverTheirSize) {
  // The single key under the second interior block is so long that a size test would refuse.
  Pair big{"K" + std::string(3499, '#'), 1};
  Levels lv = build(t_, inner({inner({leaf({{"A", 1}})}), inner({leaf({big}), leaf({{"L", 1}})})}));
  ASSERT_EQ(problems(t_), "");
  del(Pair{"L", 1});  // empties the last leaf; the second interior block is left with one child
  ASSERT_EQ(problems(t_), "");
  EXPECT_EQ(H_levels(t_->ctl), 2);
  EXPECT_EQ(H_root(t_->ctl), lv[1][0]);
  std::vector<char> root = block(t_, lv[1][0]);
  ASSERT_EQ(N_key_cnt(root.data()), 1);
  EXPECT_EQ(E_child(root.data(), 0), lv[2][1]);
  EXPECT_EQ(E_key_len(root.data(), 0), 3500);
}

// Joining interior blocks measures the low key K of the right block's low path, which becomes an
// entry of the joined block, and the right block's first key, which then shares K's bytes and
// length. Under a compare function that calls keys of different lengths equal, K (300 bytes here)
// and that first key (1 byte) differ in length: the joined block would need 552 bytes of 512, so
// the blocks must not be joined (counting the shared key as free would overfill the left block).
TEST_F(Merge, AnInteriorJoinCountsTheRealLengthOfASharedLowKey) {
  cbclose(t_);
  t_ = cbcreate(path().c_str(), trailing_blanks_cmp, 512);
  ASSERT_NE(t_, nullptr);
  Pair low{"K" + std::string(299, ' '), 1}, first{"K", 2}, big{"L" + std::string(199, '#'), 1};
  Levels lv = build(t_, inner({inner({leaf({{"A", 1}}), leaf({{"B", 1}})}),
                               inner({leaf({low}), leaf({first}), leaf({big})})}));
  ASSERT_EQ(problems(t_), "");
  del(Pair{"B", 1});  // the left interior block keeps one child and is offered its neighbour
  EXPECT_EQ(problems(t_), "");
  EXPECT_EQ(pairs(t_), (std::vector<Pair>{{"A", 1}, low, first, big}));
  EXPECT_EQ(H_levels(t_->ctl), 3);
  EXPECT_EQ(N_low_path(block(t_, lv[1][1]).data()), lv[2][2]);  // not joined
}

TEST_F(Merge, ReleasedBlocksAreZeroedAndChainedThroughTheFreeList) {
  std::vector<Pair> a = run("A", 2, 8), b = run("B", 1, 8);
  Levels lv = build(t_, inner({leaf(a), leaf(b)}));
  del(b[0]);  // releases leaf B (the last leaf)
  EXPECT_EQ(H_last_leaf(t_->ctl), lv[1][0]);
  std::vector<char> freed = block(t_, lv[1][1]);
  EXPECT_EQ(N_low_path(freed.data()), 0);
  EXPECT_EQ(N_key_cnt(freed.data()), 0);
  EXPECT_EQ(N_left(freed.data()), 0);  // the end of the free list
  EXPECT_EQ(std::count(freed.begin() + 16, freed.end(), 0), 4096 - 16);
  EXPECT_EQ(N_right(block(t_, lv[1][0]).data()), 0);
  // The root was left with one child and went to the free list on top of B.
  EXPECT_EQ(free_blocks(t_), (std::vector<int32_t>{lv[0][0], lv[1][1]}));
  // New blocks come from the free list, head first.
  int32_t got = 0;
  char *data = B_get_empty_block(t_, &got);
  ASSERT_NE(data, nullptr);
  rlse_blk(t_->ctl->bfile, data);
  EXPECT_EQ(got, lv[0][0]);
  EXPECT_EQ(H_free_list(t_->ctl), lv[1][1]);
}

}  // namespace
