// SPDX-License-Identifier: MIT
// Key comparison, pair order, the in-block search, the choice of child, the low-path compare
// and the duplicate rule across leaves.
#include <gtest/gtest.h>

#include "tests/btree/tree_walk.h"
#include "tests/support/testsupport.h"

using treewalk::BuildTree;
using treewalk::KeyInfo;
using treewalk::MemTree;
using treewalk::Pair;

namespace {

// Each result is exactly -1, 0 or 1. The "\x80" rows need bytes compared as unsigned, since a
// signed char would put 0x80 below 'Z'. Lengths are passed, so a zero byte inside a key does not
// end the comparison.
TEST(Compare, DefaultCompareFoldsLettersAndOrdersByLength) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"abc", "ABC", 0},
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {"", "a", -1},
      {"a", "", 1},
      {"", "", 0},
      {"\x80", "Z", 1},
      {"z", "\x80", -1},
      {"abd", "ABC", 1},
      {"[", "a", 1},  // '[' (0x5B) sorts after 'A' once 'a' folds
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(cbkeycmp(c.a.data(), static_cast<int>(c.a.size()), c.b.data(),
                       static_cast<int>(c.b.size())),
              c.want);
  }
}

// Unlike cbkeycmp, these return a difference, not just its sign: "z" against "A" gives 'Z' - 'A' =
// 25. Where one string ends first, the other's character counts unfolded, so "ab" against "abc" is
// 0 - 'c' = -99.
TEST(Compare, MemicmpAndStricmpReturnTheFoldedDifference) {
  EXPECT_EQ(memicmp("aBc", "AbC", 3), 0);
  EXPECT_EQ(memicmp("a", "B", 1), 'A' - 'B');
  EXPECT_EQ(memicmp("z", "A", 1), 'Z' - 'A');
  EXPECT_EQ(memicmp("x", "y", 0), 0);
  EXPECT_EQ(stricmp("abc", "ABD"), 'C' - 'D');
  EXPECT_EQ(stricmp("ab", "abc"), -'c');
  EXPECT_EQ(stricmp("abc", "ab"), 'c');
  EXPECT_EQ(stricmp("", ""), 0);
  EXPECT_EQ(stricmp("Hello", "hELLO"), 0);
}

// The item breaks ties only between keys that fold equal. Read as unsigned, -5 would sort above 3;
// the last case shows the key deciding although its items point the other way.
TEST(Compare, EqualKeysOrderByItemAsSignedNumbers) {
  MemTree mt(512);
  EXPECT_EQ(B_key_item_cmp(&mt.tree, "k", 1, -5, "K", 1, 3), -1);
  EXPECT_EQ(B_key_item_cmp(&mt.tree, "k", 1, 3, "K", 1, -5), 1);
  EXPECT_EQ(B_key_item_cmp(&mt.tree, "k", 1, 3, "K", 1, 3), 0);
  EXPECT_EQ(B_key_item_cmp(&mt.tree, "a", 1, 9, "b", 1, -9), -1);
}

TEST(BlockSearch, LocatesExactPairsAndInsertionPoints) {
  MemTree mt(512);
  std::vector<char> buf(512);
  char *n = buf.data();
  B_init_leaf(n, 0, 0, 512);
  // A value no search yields, so the 0 expected below must have been stored by the call.
  int pos = -7;
  EXPECT_EQ(B_loc_key(&mt.tree, "m", 1, 0, n, &pos), 1);  // empty block
  EXPECT_EQ(pos, 0);
  std::vector<Pair> entries{{"b", 1}, {"d", -2}, {"d", 4}, {"f", 0}, {"h", 1}};
  // Each pair is added at the current count, that is at the end, so the list must already be in
  // pair order.
  for (auto &p : entries) {
    key_info k = KeyInfo(p.first, p.second);
    B_addkey_here(&mt.tree, &k, n, N_key_cnt(n));
  }
  // rc is 0 on an exact pair, -1 when pos is the entry to insert before, and 1 when the pair
  // belongs after them all. For d/0, (d,-2) at 1 is lower and (d,4) at 2 is higher, giving -1 and
  // 2.
  struct Case {
    std::string key;
    int32_t item;
    int rc, pos;
  } cases[] = {
      {"a", 0, -1, 0}, {"b", 1, 0, 0},  {"b", 2, -1, 1}, {"d", -3, -1, 1}, {"d", 0, -1, 2},
      {"D", 4, 0, 2},  {"e", 0, -1, 3}, {"h", 1, 0, 4},  {"h", 2, 1, 5},   {"z", 0, 1, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key + "/" + std::to_string(c.item));
    EXPECT_EQ(B_loc_key(&mt.tree, c.key.data(), static_cast<int>(c.key.size()), c.item, n, &pos),
              c.rc);
    EXPECT_EQ(pos, c.pos);
  }
}

class TreeSearch : public treewalk::OneTree {
 protected:
  void SetUp() override {
    OneTree::SetUp();
    lv_ = BuildTree(t_, {{{"a", 1}, {"b", 1}}, {{"c", 1}, {"d", 1}}, {{"f", 1}}}, {{3}});
  }
  // lv_[0] holds the leaf block numbers from left to right.
  std::vector<std::vector<int32_t>> lv_;
};

// The root's entries are (c,1) and (f,1); pos is the last one not above the pair, or -1 for the
// low path. So e/0 stops at entry 0 and goes to leaf 1.
TEST_F(TreeSearch, DescentChoosesTheChildThatHoldsThePair) {
  struct Case {
    std::string key;
    int32_t item;
    int leaf, pos;
  } cases[] = {
      {"c", 1, 1, 0},   // equal to an entry's pair: that entry's child
      {"c", 0, 0, -1},  // just below it: the low path
      {"e", 0, 1, 0},  {"f", 1, 2, 1}, {"zz", 0, 2, 1}, {"", 0, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    key_info k = KeyInfo(c.key, c.item);
    int pos;
    EXPECT_EQ(B_loc_subtree(t_, &k, H_root(t_->ctl), &pos), lv_[0][c.leaf]);
    EXPECT_EQ(pos, c.pos);
  }
}

TEST_F(TreeSearch, LowPathCompareUsesTheLeftmostLeaf) {
  PinnedBlock root(t_, H_root(t_->ctl));
  struct Case {
    std::string key;
    int32_t item;
    int want;
  } cases[] = {{"a", 0, -1}, {"a", 1, 0}, {"A", 2, 1}, {"", 5, -1}};
  for (const Case &c : cases) {
    key_info k = KeyInfo(c.key, c.item);
    // The return value only reports success; the order arrives in r, which starts outside -1 to 1.
    int r = 9;
    EXPECT_EQ(B_cmp_low_path(t_, &k, root.data(), &r), 1);
    EXPECT_EQ(r, c.want) << c.key;
  }
}

// pos is the insertion point in the leaf holding c and d, so 0 and 2 have a neighbour in another
// leaf.
TEST_F(TreeSearch, DuplicateRuleLooksIntoTheNeighbouringLeaves) {
  PinnedBlock mid(t_, lv_[0][1]);
  struct Case {
    std::string key;
    int pos;
    int dups;
    int want;
  } cases[] = {
      {"B", 0, 0, 1},  // the left neighbour's last key
      {"b", 0, 1, 0},  // allowed
      {"F", 2, 0, 1},  // the right neighbour's first key
      {"e", 2, 0, 0}, {"C", 1, 0, 1}, {"D", 1, 0, 1}, {"cc", 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // Item 99 is stored nowhere, so a refusal rests on the key alone.
    key_info k = KeyInfo(c.key, 99, 0, c.dups);
    EXPECT_EQ(B_is_dup_error(t_, &k, mid.data(), c.pos), c.want);
  }
}

TEST_F(TreeSearch, CursorKeyMatch) {
  int32_t item;
  // The find puts the cursor on (d,1), which the matches below compare against.
  ASSERT_EQ(cbfind(t_, "d", 1, &item), 2);
  EXPECT_EQ(B_cur_key_match(t_, "D", 1), 1);
  EXPECT_EQ(B_cur_key_match(t_, "c", 1), 0);
  // The leaf has two entries, so index 5 is past its end: an error, not a mismatch.
  t_->cursor.index = 5;
  EXPECT_EQ(B_cur_key_match(t_, "d", 1), -1);
  EXPECT_EQ(cberrcode, CBE_BAD_CURSOR);
  EXPECT_EQ(cbconcode, CBC_KEY_MATCH);
}

}  // namespace
