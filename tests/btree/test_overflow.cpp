// Overflow: offloading to a sibling under the same parent, and splitting, on trees of exact
// shapes with 92-byte blocks (76 bytes of room: four leaf entries of 11-byte keys fill one).
#include <gtest/gtest.h>

#include "tests/btree/tree_walk.h"
#include "tests/support/testsupport.h"

using treewalk::BuildTree;
using treewalk::Entries;
using treewalk::Join;
using treewalk::K;
using treewalk::Pair;
using treewalk::WalkTree;

namespace {

using Leaves = std::vector<std::vector<Pair>>;

// Four 11-byte keys with the given first letter: a full leaf.
std::vector<Pair> Full(char c) {
  std::vector<Pair> v;
  for (int i = 0; i < 4; ++i) v.emplace_back(K(std::string(1, c) + char('0' + i), 11), 1);
  return v;
}

class Overflow : public treewalk::OneTree {
 protected:
  Overflow() { blk_size_ = 92; }
  std::vector<std::vector<int32_t>> Build(const Leaves &leaves,
                                          const std::vector<std::vector<int>> &groups) {
    auto levels = BuildTree(t_, leaves, groups);
    EXPECT_EQ(Join(WalkTree(t_).problems), "");
    return levels;
  }
  int Put(const std::string &k) { return cbinsert(t_, k.data(), static_cast<int>(k.size()), 1, 1); }
};

TEST_F(Overflow, PairAppendedToAFullLeafGoesToTheFrontOfItsRightSibling) {
  auto lv = Build({Full('b'), {{K("d", 11), 1}}}, {{2}});
  int32_t last = H_last_blk(t_->ctl);
  ASSERT_EQ(Put(K("c", 11)), 1);
  EXPECT_EQ(H_last_blk(t_->ctl), last);  // no split
  EXPECT_EQ(Of(lv[0][0]), Full('b'));
  EXPECT_EQ(Of(lv[0][1]).front().first, K("c", 11));
  // The parent re-entered the sibling under its new low key.
  auto root = Of(H_root(t_->ctl));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].first, K("c", 11));
  EXPECT_EQ(Join(WalkTree(t_).problems), "");
}

TEST_F(Overflow, FullLeafMovesItsFirstEntriesToItsLeftSibling) {
  auto lv = Build({{{K("a", 11), 1}}, Full('c')}, {{2}});
  ASSERT_EQ(Put(K("c1x", 11)), 1);
  EXPECT_EQ(Of(lv[0][0]).size(), 2u);  // c0 moved left, then the pair fitted
  EXPECT_EQ(Of(lv[0][0]).back().first, K("c0", 11));
  EXPECT_EQ(Of(lv[0][1]).front().first, K("c1", 11));
  EXPECT_EQ(Of(H_root(t_->ctl))[0].first, K("c1", 11));
  EXPECT_EQ(Join(WalkTree(t_).problems), "");
}

// A leaf that is its parent's low path has no left sibling under that parent, even when the
// block to its left (under another parent) has room: it splits.
TEST_F(Overflow, LowPathLeafNeverOffloadsLeft) {
  auto lv = Build({{{K("a", 11), 1}}, {{K("b", 11), 1}}, Full('c'), Full('d')}, {{2, 2}, {2}});
  int32_t last = H_last_blk(t_->ctl);
  ASSERT_EQ(Put(K("c1x", 11)), 1);
  EXPECT_EQ(Of(lv[0][1]), (std::vector<Pair>{{K("b", 11), 1}}));
  EXPECT_EQ(Of(lv[0][3]), Full('d'));
  EXPECT_EQ(H_last_blk(t_->ctl), last + 1);
  EXPECT_EQ(Join(WalkTree(t_).problems), "");
}

TEST_F(Overflow, FullBlockWithFullSiblingsSplits) {
  struct Case {
    Leaves leaves;
    std::string key;
  } cases[] = {
      {{Full('b'), Full('d')}, K("c", 11)},               // low path, full right sibling
      {{Full('b'), Full('d'), Full('f')}, K("d1x", 11)},  // both siblings full
      {{Full('b'), Full('d')}, K("e", 11)},               // last child, full left sibling
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    cbclose(t_);
    t_ = cbcreate(dir_.file("t.bt").c_str(), nullptr, 92);
    auto lv = Build(c.leaves, {{static_cast<int>(c.leaves.size())}});
    int32_t last = H_last_blk(t_->ctl);
    ASSERT_EQ(Put(c.key), 1);
    EXPECT_EQ(H_last_blk(t_->ctl), last + 1);
    auto w = WalkTree(t_);
    EXPECT_EQ(Join(w.problems), "");
    EXPECT_EQ(w.pairs.size(), 4 * c.leaves.size() + 1);
  }
}

TEST_F(Overflow, RootLeafSplitAtItsEndBalancesTheHalves) {
  Build({Full('b')}, {});
  ASSERT_EQ(Put(K("c", 11)), 1);
  PinnedBlock root(t_, H_root(t_->ctl));
  ASSERT_EQ(N_key_cnt(root.data()), 1);
  EXPECT_EQ(Of(N_low_path(root.data())).size(), 2u);
  auto right = Of(E_child(root.data(), 0));
  ASSERT_EQ(right.size(), 3u);  // b2, b3 and the pair
  EXPECT_EQ(right.back().first, K("c", 11));
}

TEST_F(Overflow, SplitStaysAtTheInsertionPointWhenMovingWouldNotImprove) {
  Build({{{K("a", 12), 1}, {K("b", 12), 1}, {K("c", 12), 1}}}, {});
  ASSERT_EQ(Put(K("d", 42)), 1);
  PinnedBlock root(t_, H_root(t_->ctl));
  EXPECT_EQ(Of(N_low_path(root.data())).size(), 3u);
  EXPECT_EQ(Of(E_child(root.data(), 0)), (std::vector<Pair>{{K("d", 42), 1}}));
}

// Interior root with four 7-byte entries (full); a split of its last leaf re-enters a fifth
// child, the root splits, and a new root is made above it.
TEST_F(Overflow, InteriorSplitSendsTheFirstMovedEntryUp) {
  Leaves leaves;
  for (char c = 'a'; c <= 'e'; ++c) {
    std::vector<Pair> l{{K(std::string(1, c), 7), 1}};
    if (c >= 'd') l.emplace_back(K(std::string(1, c) + "1", 53), 1);  // full
    leaves.push_back(l);
  }
  auto lv = Build(leaves, {{5}});
  int32_t old_root = lv[1][0];
  PinnedBlock before(t_, old_root);
  int32_t moved_child = E_child(before.data(), 2);
  Pair moved_pair(treewalk::EntryKey(before.data(), 2), E_item(before.data(), 2));
  before.release();
  ASSERT_EQ(Put(K("f", 20)), 1);
  EXPECT_EQ(H_levels(t_->ctl), 3);
  PinnedBlock top(t_, H_root(t_->ctl));
  ASSERT_EQ(N_key_cnt(top.data()), 1);
  EXPECT_EQ(N_low_path(top.data()), old_root);
  EXPECT_EQ(Pair(treewalk::EntryKey(top.data(), 0), E_item(top.data(), 0)), moved_pair);
  PinnedBlock right(t_, E_child(top.data(), 0));
  EXPECT_EQ(N_low_path(right.data()), moved_child);
  EXPECT_EQ(Of(old_root).size(), 2u);
  EXPECT_EQ(Join(WalkTree(t_).problems), "");
}

}  // namespace
