// SPDX-License-Identifier: MIT
// Overflow: offloading to a sibling under the same parent, and splitting, on trees of exact
// shapes with 92-byte blocks (76 bytes of room: four leaf entries of 11-byte keys fill one).
#include <gtest/gtest.h>

#include "tests/btree/tree_builder.h"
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

// Where a full root leaf splits, case by case: each row makes one cost rule decide (92-byte
// blocks, 76 bytes of room; the pair does not fit, the root cannot offload).
TEST_F(Overflow, SplitPointFollowsTheCostOfEachMove) {
  struct Case {
    const char *name;
    std::vector<Pair> leaf;
    Pair pair;
    std::vector<Pair> left, right;  // the two halves afterwards
  } cases[] = {
      // The pair equals the first entry that moves: the right part counts only its 8 bytes,
      // and moving one more entry right balances better.
      {"pair shares with the first moved entry",
       {{K("a", 5), 1}, {K("b", 5), 1}, {K("c", 5), 1}, {K("d", 5), 1}, {K("e", 16), 5}},
       {K("e", 16), 2},
       {{K("a", 5), 1}, {K("b", 5), 1}, {K("c", 5), 1}},
       {{K("d", 5), 1}, {K("e", 16), 2}, {K("e", 16), 5}}},
      // Moving the entry the pair shares with costs 8: worth it.
      {"moved entry shares with the pair",
       {{K("a", 18), 1}, {K("b", 20), 1}, {K("c", 8), 1}},
       {K("b", 20), 2},
       {{K("a", 18), 1}},
       {{K("b", 20), 1}, {K("b", 20), 2}, {K("c", 8), 1}}},
      // Moving an entry whose bytes the next moved entry shares costs 8 as well.
      {"moved entry shares with the next one",
       {{K("a", 18), 1}, {K("m", 20), 1}, {K("m", 20), 2}},
       {K("z", 8), 1},
       {{K("a", 18), 1}},
       {{K("m", 20), 1}, {K("m", 20), 2}, {K("z", 8), 1}}},
      // The left part is smaller but the pair and everything before it fit: the pair stays.
      {"pair stays left when the left part has room",
       {{K("a", 12), 1}, {K("b", 12), 1}, {K("d", 22), 1}},
       {K("c", 2), 1},
       {{K("a", 12), 1}, {K("b", 12), 1}},
       {{K("c", 2), 1}, {K("d", 22), 1}}},
      // Pair staying left, whose first neighbour shares its bytes: taking it in costs 8.
      {"entry sharing with the pair joins it on the left",
       {{K("m", 40), 5}, {K("z", 16), 1}},
       {K("m", 40), 1},
       {{K("m", 40), 1}, {K("m", 40), 5}},
       {{K("z", 16), 1}}},
      // A tie in balance does not move the split point.
      {"tie keeps the split at the pair",
       {{K("b", 2), 1}, {K("c", 24), 1}},
       {K("a", 29), 1},
       {{K("a", 29), 1}},
       {{K("b", 2), 1}, {K("c", 24), 1}}},
      // A zero-length key carries the next key's offset without sharing its bytes: the key
      // after it still costs its bytes on the left.
      {"zero-length key lends nothing to the next",
       {{"", 5}, {K("b", 20), 1}, {K("c", 12), 1}, {K("d", 10), 1}},
       {"", 1},
       {{"", 1}, {"", 5}, {K("b", 20), 1}},
       {{K("c", 12), 1}, {K("d", 10), 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cbclose(t_);
    t_ = cbcreate(dir_.file("t.bt").c_str(), nullptr, 92);
    Build({c.leaf}, {});
    const std::string &k = c.pair.first;
    ASSERT_EQ(cbinsert(t_, k.data(), static_cast<int>(k.size()), c.pair.second, 1), 1);
    PinnedBlock root(t_, H_root(t_->ctl));
    ASSERT_FALSE(N_is_leaf(root.data()));
    ASSERT_EQ(N_key_cnt(root.data()), 1);
    EXPECT_EQ(Of(N_low_path(root.data())), c.left);
    EXPECT_EQ(Of(E_child(root.data(), 0)), c.right);
  }
}

// Interior splits whose point moves more than once, through the cost rules of an interior block
// (an entry that becomes the new block's low path loses its key, the next one regains it). The
// pair is the low key of a leaf outside the tree; only the two halves are looked at.
TEST_F(Overflow, InteriorSplitPointCountsSharedKeysOnce) {
  struct Case {
    const char *name;
    Leaves leaves;  // one pair each, under one root: its entries are their low keys
    Pair pair;
    int pos;
    std::vector<Pair> left, right;
    int right_low;  // the leaf that becomes the new block's low path
  } cases[] = {
      // The second move takes in the entry the pair shares its bytes with: 12 bytes.
      {"entry sharing with the pair",
       {{{"0", 1}}, {{K("a", 2), 1}}, {{K("b", 2), 1}}, {{K("c", 2), 1}}, {{K("d", 20), 1}}},
       {K("d", 20), 2},
       4,
       {{K("a", 2), 1}, {K("b", 2), 1}},
       {{K("d", 20), 1}, {K("d", 20), 2}},
       3},
      // The pair shares its bytes with the entry after it, which moves first: the pair adds
      // only its 12-byte entry to the right part.
      {"pair sharing with the first moved entry",
       {{{"0", 1}}, {{K("a", 8), 1}}, {{K("b", 8), 1}}, {{K("c", 20), 5}}},
       {K("c", 20), 2},
       2,
       {{K("a", 8), 1}},
       {{K("c", 20), 2}, {K("c", 20), 5}},
       2},
      // The third move takes in an entry whose bytes the next one shares: 12 bytes.
      {"entries sharing with each other",
       {{{"0", 1}}, {{K("a", 6), 1}}, {{K("b", 7), 1}}, {{K("c", 4), 1}}, {{K("c", 4), 2}}},
       {K("d", 2), 1},
       4,
       {{K("a", 6), 1}},
       {{K("c", 4), 1}, {K("c", 4), 2}, {K("d", 2), 1}},
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cbclose(t_);
    t_ = cbcreate(dir_.file("t.bt").c_str(), nullptr, 92);
    auto lv = Build(c.leaves, {{static_cast<int>(c.leaves.size())}});
    int32_t root_no = lv[1][0];
    int32_t child;
    char *d = B_get_empty_block(t_, &child);
    ASSERT_NE(d, nullptr);
    B_init_leaf(d, 0, 0, 92);
    key_info k = treewalk::KeyInfo(c.pair.first, c.pair.second, child);
    ASSERT_EQ(B_addkey_here(t_, &k, d, 0), 1);
    put_blk(t_->ctl->bfile, d, 0);
    PinnedBlock root(t_, root_no);
    ASSERT_EQ(split_node(t_, &k, root_no, root.data(), c.pos, 0, 0), 3);
    int32_t fresh = N_right(root.data());
    ASSERT_EQ(root.put(), 1);
    EXPECT_EQ(Of(root_no), c.left);
    EXPECT_EQ(Of(fresh), c.right);
    PinnedBlock f(t_, fresh);
    EXPECT_EQ(N_low_path(f.data()), lv[0][static_cast<size_t>(c.right_low)]);
  }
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

// Reads of one block fail; every other block reads normally.
int32_t g_unreadable = 0;
cb_readblk_fn g_real_readblk = nullptr;
int readblk_but_one(int fd, int32_t blk, int size, void *buf) {
  return blk == g_unreadable ? -1 : g_real_readblk(fd, blk, size, buf);
}

// An interior offload fails after its first move: the next fit test cannot read the leftmost
// leaf below the entry that moved. The sibling that took that entry is still handed back
// changed, so the subtree it took stays in the file instead of vanishing from both blocks.
TEST_F(Overflow, OffloadFailingAfterAMoveKeepsTheMovedSubtree) {
  struct Case {
    const char *name;
    Leaves leaves;
    std::vector<int> groups;  // children of the two interior blocks under the root
    int block;                // the full interior block (index among the two)
    int parent_pos;           // its place in the root
    int unreadable;           // the leaf whose read fails
  } cases[] = {
      // P's last entry goes to its right sibling's low path; the next fit test reads it.
      {"right",
       {{{"a", 1}}, {{"b", 1}}, {{"c", 1}}, {{K("d", 30), 1}}, {{"p", 1}}},
       {4, 1},
       0,
       -1,
       3},
      // P's low path goes to its left sibling; the next step reads P's new low path.
      {"left",
       {{{"a", 1}}, {{"c", 1}}, {{"d", 1}}, {{"e", 1}}, {{K("f", 30), 1}}},
       {1, 4},
       1,
       0,
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cbclose(t_);
    t_ = cbcreate(dir_.file("t.bt").c_str(), nullptr, 92);
    auto lv = Build(c.leaves, {c.groups, {2}});
    ASSERT_EQ(cbflush(t_), 1);
    ASSERT_EQ(purge_blks(t_->ctl->bfile), 1);
    // A pair for the full block that fits nowhere, not even after one entry has moved.
    std::string key = K(std::string(1, c.leaves[2][0].first[0]) + "x", 40);
    key_info k = treewalk::KeyInfo(key, 1, 9999);
    g_unreadable = lv[0][static_cast<size_t>(c.unreadable)];
    g_real_readblk = _cb_readblk;
    _cb_readblk = readblk_but_one;
    int r = B_ins_node(t_, &k, lv[1][static_cast<size_t>(c.block)], lv[2][0], c.parent_pos);
    _cb_readblk = g_real_readblk;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(cberrcode, CBE_READ);
    // What the file holds afterwards: every leaf is still below the root.
    ASSERT_EQ(cbflush(t_), 1);
    ASSERT_EQ(purge_blks(t_->ctl->bfile), 1);
    EXPECT_EQ(WalkTree(t_, false).pairs.size(), c.leaves.size());
  }
}

// After a left offload the pair can sort below the block's new low path. The parent's entry for
// C0 keeps the short key "m" that a deletion left behind, while C0's low key is now 64 bytes
// (the longest key). Inserting "ff" splits LP; its new neighbour (low key "e") goes into the
// full P, which hands its low path LP to P'; "e" is then below P's new low path C0, and stored
// in P's room it must go there as the low path (C0 keyed by its 64-byte low key), which does not
// fit; the split that follows keeps it in P, so the order of the level is kept.
TEST_F(Overflow, PairBelowTheLowPathAfterAnOffloadStaysInItsBlock) {
  std::string c0_low = K("m", 64);
  auto lv =
      Build({{{"a", 1}}, {{"b", 1}}, {{K("d", 50), 1}, {"e", 1}}, {{"m", 1}}, {{K("p", 39), 1}}},
            {{2, 3}, {2}});
  {
    PinnedBlock c0(t_, lv[0][3]);
    B_rmvkey_here(c0.data(), 0);
    key_info k = treewalk::KeyInfo(c0_low, 1);
    ASSERT_EQ(B_addkey_here(t_, &k, c0.data(), 0), 1);
    ASSERT_EQ(c0.put(), 1);
  }
  ASSERT_EQ(Join(WalkTree(t_, false).problems), "");
  ASSERT_EQ(Put("ff"), 1);
  auto w = WalkTree(t_);
  EXPECT_EQ(Join(w.problems), "");
  std::vector<Pair> want{{"a", 1},  {"b", 1},    {K("d", 50), 1}, {"e", 1},
                         {"ff", 1}, {c0_low, 1}, {K("p", 39), 1}};
  EXPECT_EQ(w.pairs, want);
  for (const Pair &p : want) {
    int32_t item = p.second;
    EXPECT_EQ(cbfinditem(t_, p.first.data(), static_cast<int>(p.first.size()), &item), 2)
        << p.first;
  }
}

}  // namespace

// Within one pass of add_children a block can have lost its parent entry (a left offload) or be
// a split's new right half that has none yet, so the parent_pos it is given no longer names it.
// An offload must then leave the parent alone and the block split: trusting parent_pos, it would
// remove the entry of an unrelated block, whose pairs the descent then no longer finds.
TEST_F(Overflow, OffloadWithAStaleParentPositionLeavesTheParentAlone) {
  struct Case {
    const char *name;
    Leaves leaves;
    int entry_gone;   // the parent entry removed before the insertion
    int full;         // the full leaf, given parent_pos 0
    std::string key;  // the pair inserted into it
    std::vector<std::string> entries_after;
  } cases[] = {
      // The full leaf's own entry is gone; parent_pos 0 names the third leaf, and a right
      // offload would remove the fourth leaf's entry.
      {"a block whose entry a left offload removed",
       {{{K("a", 11), 1}}, Full('c'), {{K("e", 11), 1}}, {{K("g", 11), 1}}},
       0,
       1,
       K("c1x", 11),
       {K("e", 11), K("g", 11)}},
      // The full leaf is the right half of the second leaf, without an entry yet; parent_pos 0
      // names the second leaf, whose entry a left offload would remove.
      {"the new right half of a split",
       {{{K("a", 11), 1}}, {{K("c", 11), 1}}, Full('e'), Full('g')},
       1,
       2,
       K("e1x", 11),
       {K("c", 11), K("g0", 11)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cbclose(t_);
    t_ = cbcreate(dir_.file("t.bt").c_str(), nullptr, 92);
    auto lv = Build(c.leaves, {{4}});
    int32_t root = H_root(t_->ctl);
    {
      PinnedBlock p(t_, root);
      B_rmvkey_here(p.data(), c.entry_gone);
      ASSERT_EQ(p.put(), 1);
    }
    key_info k = treewalk::KeyInfo(c.key, 1);
    EXPECT_EQ(B_ins_node(t_, &k, lv[0][c.full], root, 0), kSplit);
    std::vector<std::string> entries;
    for (const Pair &p : Of(root)) entries.push_back(p.first);
    EXPECT_EQ(entries, c.entries_after);
  }
}

// The pair shares the bytes of an equal entry, and takes their length, which under a compare
// function that ignores trailing blanks differs from its own. A split that counted the pair's own
// 1 byte for the 40-byte key it shares would think the left part had room for that entry, move
// the split point past the last entry, move nothing out, and split again without end.
TEST_F(Overflow, SplitCountsTheBytesOfAnEqualEntryThePairSharesWith) {
  cbclose(t_);
  t_ = cbcreate(dir_.file("t.bt").c_str(), treebuild::trailing_blanks_cmp, 92);
  ASSERT_NE(t_, nullptr);
  std::string a = K("a", 20), b40 = "b" + std::string(39, ' ');
  ASSERT_EQ(cbinsert(t_, a.data(), 20, 1, 1), 1);
  ASSERT_EQ(cbinsert(t_, b40.data(), 40, 5, 1), 1);  // the root leaf is full: 92 bytes
  ASSERT_EQ(cbinsert(t_, "b", 1, 1, 1), 1);          // goes before (b..., 5), sharing its bytes
  auto w = WalkTree(t_);
  EXPECT_EQ(Join(w.problems), "");
  EXPECT_EQ(w.pairs.size(), 3u);
  EXPECT_EQ(H_levels(t_->ctl), 2);
}
