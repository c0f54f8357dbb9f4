// SPDX-License-Identifier: MIT
// In-block entry operations: the node format, shared key bytes, zero-length keys, low paths,
// space measures, and a randomized run of additions and removals against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "tests/btree/tree_walk.h"
#include "tests/support/testsupport.h"

using treewalk::CheckBlock;
using treewalk::Entries;
using treewalk::EntryKey;
using treewalk::Join;
using treewalk::KeyInfo;
using treewalk::MemTree;
using treewalk::Pair;

namespace {

constexpr int kBlk = 512;

// A leaf in memory with the given pairs added one by one at their sorted place.
struct Leaf {
  MemTree mt{kBlk};
  std::vector<char> buf = std::vector<char>(kBlk, 0);
  Leaf() { B_init_leaf(buf.data(), 0, 0, kBlk); }
  char *n() { return buf.data(); }
  void Add(const std::string &key, int32_t item) {
    key_info k = KeyInfo(key, item);
    int pos;
    ASSERT_NE(B_key_info_loc(&mt.tree, &k, n(), &pos), 0);
    ASSERT_TRUE(B_key_fit(&mt.tree, &k, n(), pos, 0, N_key_cnt(n()) - 1));
    ASSERT_EQ(B_addkey_here(&mt.tree, &k, n(), pos), 1);
  }
  std::string Problems() { return Join(CheckBlock(&mt.tree, n(), kBlk)); }
};

TEST(NodeLayout, NewLeafIsEmptyWithTheWholeBlockFree) {
  Leaf l;
  EXPECT_EQ(N_low_path(l.n()), -1);
  EXPECT_EQ(N_key_cnt(l.n()), 0);
  EXPECT_EQ(N_key_base(l.n()), kBlk);
  EXPECT_EQ(B_calc_free_space(&l.mt.tree, l.n()), kBlk - 16);
  std::vector<char> interior(kBlk);
  B_init_node(interior.data(), 7, 3, 9, kBlk);
  EXPECT_EQ(N_low_path(interior.data()), 7);
  EXPECT_EQ(N_left(interior.data()), 3);
  EXPECT_EQ(N_right(interior.data()), 9);
  EXPECT_EQ(N_key_cnt(interior.data()), -1);
}

TEST(NodeLayout, FirstKeyGoesToTheBlockEndInLittleEndianEntries) {
  Leaf l;
  l.Add("abc", 0x01020304);
  EXPECT_EQ(N_key_base(l.n()), kBlk - 3);
  EXPECT_EQ(std::string(l.n() + kBlk - 3, 3), "abc");
  const unsigned char *e = reinterpret_cast<const unsigned char *>(l.n() + 16);
  EXPECT_EQ(e[0] | (e[1] << 8), kBlk - 3);  // key_off
  EXPECT_EQ(e[2] | (e[3] << 8), 3);         // key_len
  EXPECT_EQ(e[4], 0x04);                    // item, low byte first
  EXPECT_EQ(e[7], 0x01);
  EXPECT_EQ(B_calc_used_space(&l.mt.tree, l.n()), 16 + 8 + 3);
}

TEST(NodeLayout, KeysAreStoredInEntryOrderFromKeyBaseToTheEnd) {
  Leaf l;
  for (const char *k : {"m", "c", "x", "a", "q"}) l.Add(k, 1);
  EXPECT_EQ(l.Problems(), "");
  EXPECT_EQ(std::string(l.n() + N_key_base(l.n()), 5), "acmqx");
}

TEST(NodeLayout, EqualKeysShareOneCopyUntilTheLastGoes) {
  Leaf l;
  l.Add("key", 1);
  int used = B_calc_used_space(&l.mt.tree, l.n());
  l.Add("KEY", 2);  // equal under the default compare: stores no bytes of its own
  EXPECT_EQ(B_calc_used_space(&l.mt.tree, l.n()), used + 8);
  EXPECT_EQ(EntryKey(l.n(), 1), "key");
  EXPECT_EQ(B_calc_key_space(l.n(), 0, 1), 16 + 3);
  B_rmvkey_here(l.n(), 0);
  EXPECT_EQ(N_key_base(l.n()), kBlk - 3);
  EXPECT_EQ(EntryKey(l.n(), 0), "key");
  EXPECT_EQ(E_item(l.n(), 0), 2);
  B_rmvkey_here(l.n(), 0);
  EXPECT_EQ(N_key_cnt(l.n()), 0);
  EXPECT_EQ(N_key_base(l.n()), kBlk);
  EXPECT_EQ(std::count(l.buf.begin() + 16, l.buf.end(), 0), kBlk - 16);
}

TEST(NodeLayout, ZeroLengthKeyStoresNothingAndPointsAtTheFollowingBytes) {
  Leaf l;
  l.Add("abc", 1);
  l.Add("", 1);
  EXPECT_EQ(E_key_len(l.n(), 0), 0);
  EXPECT_EQ(E_key_off(l.n(), 0), E_key_off(l.n(), 1));
  EXPECT_EQ(N_key_base(l.n()), kBlk - 3);
  // The key after a zero-length key has its bytes of its own: removing it frees them.
  B_rmvkey_here(l.n(), 1);
  EXPECT_EQ(N_key_base(l.n()), kBlk);
  EXPECT_EQ(E_key_off(l.n(), 0), kBlk);
  EXPECT_EQ(l.Problems(), "");
}

// Keys equal by their first byte only: a shared entry must take its neighbour's length too,
// or reading it would run past the stored bytes.
int FirstByteCmp(const char *a, int la, const char *b, int lb) {
  int x = la > 0 ? static_cast<unsigned char>(a[0]) : -1;
  int y = lb > 0 ? static_cast<unsigned char>(b[0]) : -1;
  return x < y ? -1 : x > y ? 1 : 0;
}

TEST(NodeLayout, SharingEntryTakesTheNeighboursLength) {
  MemTree mt(kBlk, FirstByteCmp);
  std::vector<char> buf(kBlk);
  B_init_leaf(buf.data(), 0, 0, kBlk);
  std::string ab = "ab", abcdef = "abcdef";
  key_info a = KeyInfo(ab, 1), b = KeyInfo(abcdef, 2);
  ASSERT_EQ(B_addkey_here(&mt.tree, &a, buf.data(), 0), 1);
  ASSERT_EQ(B_addkey_here(&mt.tree, &b, buf.data(), 1), 1);
  EXPECT_EQ(E_key_len(buf.data(), 1), 2);
  EXPECT_EQ(E_key_off(buf.data(), 1), E_key_off(buf.data(), 0));
  EXPECT_EQ(N_key_base(buf.data()), kBlk - 2);
}

TEST(NodeLayout, InteriorLowPathRemovalAndAddition) {
  MemTree mt(kBlk);
  std::vector<char> buf(kBlk);
  char *n = buf.data();
  B_init_node(n, 0, 0, 0, kBlk);
  std::string empty, m = "m";
  key_info lp = KeyInfo(empty, 0, 40);
  ASSERT_EQ(B_addkey_here(&mt.tree, &lp, n, -1), 1);  // no child yet: only the low path is set
  EXPECT_EQ(N_low_path(n), 40);
  EXPECT_EQ(N_key_cnt(n), 0);
  EXPECT_EQ(N_key_base(n), kBlk);
  key_info e = KeyInfo(m, 5, 41);
  ASSERT_EQ(B_addkey_here(&mt.tree, &e, n, 0), 1);
  EXPECT_EQ(E_child(n, 0), 41);
  B_rmvkey_here(n, -1);  // entry 0's child becomes the low path, its pair leaves the block
  EXPECT_EQ(N_low_path(n), 41);
  EXPECT_EQ(N_key_cnt(n), 0);
  EXPECT_EQ(N_key_base(n), kBlk);
  B_rmvkey_here(n, -1);
  EXPECT_EQ(N_key_cnt(n), -1);
  EXPECT_EQ(N_low_path(n), 41);
}

TEST(NodeLayout, KeyFitCountsSharedBytesOnlyWhenEqualToANeighbour) {
  Leaf l;
  std::string big(kBlk - 16 - 8 - 8 - 10, 'x');
  l.Add(big, 1);
  l.Add("zzzzzzzzzz", 1);  // the block is now exactly full
  ASSERT_EQ(B_calc_free_space(&l.mt.tree, l.n()), 0);
  MemTree &m = l.mt;
  std::string y = "y";
  key_info same = KeyInfo(big, 2), other = KeyInfo(y, 1);
  EXPECT_FALSE(B_key_fit(&m.tree, &same, l.n(), 1, 0, 1));
  // Measured over entry 0 only, the equal key needs just its 8-byte entry.
  EXPECT_TRUE(B_key_fit(&m.tree, &same, l.n(), 1, 0, 0));
  EXPECT_TRUE(B_key_fit(&m.tree, &other, l.n(), 1, 0, 0));
  EXPECT_TRUE(B_key_fit(&m.tree, &same, l.n(), 0, 1, 0));  // an empty range has all the room
}

TEST(NodeLayout, KeySpaceOfARange) {
  Leaf l;
  for (auto [k, i] : std::vector<Pair>{{"aa", 1}, {"bbb", 1}, {"bbb", 2}, {"c", 1}}) l.Add(k, i);
  EXPECT_EQ(B_calc_key_space(l.n(), 0, 3), 4 * 8 + 2 + 3 + 1);
  EXPECT_EQ(B_calc_key_space(l.n(), 1, 2), 2 * 8 + 3);
  EXPECT_EQ(B_calc_key_space(l.n(), -5, 0), 8 + 2);
  EXPECT_EQ(B_calc_key_space(l.n(), 2, 1), 0);
}

// Random additions and removals in one leaf against a sorted model; every step keeps the
// block well formed and its pairs equal to the model's.
TEST(NodeLayout, RandomAddRemoveKeepsTheBlockPackedAndOrdered) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Leaf l;
    std::vector<Pair> model;
    treewalk::PairLess less;
    const std::string letters = "aAbB";
    for (int step = 0; step < 3000; ++step) {
      bool add = model.empty() || rng() % 3 != 0;
      if (add) {
        std::string key;
        for (int n = static_cast<int>(rng() % 5); n > 0; --n)
          key += letters[rng() % letters.size()];
        Pair p(key, static_cast<int32_t>(rng() % 5) - 2);
        auto it = std::lower_bound(model.begin(), model.end(), p, less);
        if (it != model.end() && !less(p, *it)) continue;
        key_info k = KeyInfo(key, p.second);
        int pos;
        B_key_info_loc(&l.mt.tree, &k, l.n(), &pos);
        ASSERT_EQ(pos, it - model.begin());
        if (!B_key_fit(&l.mt.tree, &k, l.n(), pos, 0, N_key_cnt(l.n()) - 1)) continue;
        B_addkey_here(&l.mt.tree, &k, l.n(), pos);
        model.insert(it, p);
      } else {
        int pos = static_cast<int>(rng() % model.size());
        B_rmvkey_here(l.n(), pos);
        model.erase(model.begin() + pos);
      }
      ASSERT_EQ(l.Problems(), "") << "step " << step;
      auto got = Entries(l.n());
      ASSERT_EQ(got.size(), model.size());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(!less(got[i], model[i]) && !less(model[i], got[i])) << "step " << step;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Blocks of a real file: allocation, links, and the error codes of the block accessors.

class NodeFile : public treewalk::OneTree {};

TEST_F(NodeFile, AllocationExtendsTheFileThenReusesTheFreeList) {
  cbctl *c = t_->ctl;
  int32_t last = H_last_blk(c), a, b;
  char *da = B_get_empty_block(t_, &a);
  ASSERT_NE(da, nullptr);
  put_blk(c->bfile, da, 0);
  char *db = B_get_empty_block(t_, &b);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(a, last + 1);
  EXPECT_EQ(b, last + 2);
  EXPECT_EQ(H_last_blk(c), last + 2);
  EXPECT_EQ(cbconcode, CBC_EMPTY_BLOCK);  // set on entry, success included
  // A free block b whose `left` names the next free block a.
  std::memset(db, 0, 512);
  N_set_left(db, a);
  put_blk(c->bfile, db, 0);
  H_set_free_list(c, b);
  int32_t got;
  char *d = B_get_empty_block(t_, &got);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(got, b);
  EXPECT_EQ(H_free_list(c), a);
  EXPECT_EQ(H_last_blk(c), last + 2);
  put_blk(c->bfile, d, 0);
}

TEST_F(NodeFile, LinkWritersAndLeftmostLeaf) {
  auto lv = treewalk::BuildTree(t_, {{{"a", 1}}, {{"b", 1}}, {{"c", 1}}}, {{2, 1}, {2}});
  int32_t out = 0, leaf = 0;
  ASSERT_EQ(B_fix_right(t_, lv[0][0], 77), 1);
  ASSERT_EQ(B_get_right(t_, lv[0][0], &out), 1);
  EXPECT_EQ(out, 77);
  ASSERT_EQ(B_fix_left(t_, lv[0][2], 78), 1);
  ASSERT_EQ(B_get_left(t_, lv[0][2], &out), 1);
  EXPECT_EQ(out, 78);
  int cnt = 0;
  ASSERT_EQ(B_get_key_cnt(t_, lv[1][0], &cnt), 1);
  EXPECT_EQ(cnt, 1);
  ASSERT_EQ(B_loc_low_blk(t_, H_root(t_->ctl), &leaf), 1);
  EXPECT_EQ(leaf, lv[0][0]);
  ASSERT_EQ(B_loc_low_blk(t_, lv[1][1], &leaf), 1);
  EXPECT_EQ(leaf, lv[0][2]);
  ASSERT_EQ(B_loc_low_blk(t_, lv[0][1], &leaf), 1);  // a leaf is its own leftmost leaf
  EXPECT_EQ(leaf, lv[0][1]);
}

int no_read(int, int32_t, int, void *) {
  return -1;
}

TEST_F(NodeFile, AccessorsReportAnUnreadableBlock) {
  treewalk::BuildTree(t_, {{{"a", 1}}}, {});
  int32_t blk = H_root(t_->ctl), out;
  int cnt;
  struct Case {
    const char *name;
    std::function<int()> call;
    int ctx;
  } cases[] = {
      {"get_left", [&] { return B_get_left(t_, blk, &out); }, CBC_GET_LEFT},
      {"get_right", [&] { return B_get_right(t_, blk, &out); }, CBC_GET_RIGHT},
      {"get_key_cnt", [&] { return B_get_key_cnt(t_, blk, &cnt); }, CBC_GET_KEY_CNT},
      {"get_low_path", [&] { return B_get_low_path(t_, blk, &out); }, CBC_LOW_PATH},
      {"fix_left", [&] { return B_fix_left(t_, blk, 1); }, CBC_FIX_LEFT},
      {"fix_right", [&] { return B_fix_right(t_, blk, 1); }, CBC_FIX_RIGHT},
      {"loc_low_blk", [&] { return B_loc_low_blk(t_, blk, &out); }, CBC_LOW_BLK},
  };
  ASSERT_EQ(cbflush(t_), 1);
  purge_blks(t_->ctl->bfile);  // nothing cached: every access reads the file
  cb_readblk_fn saved = _cb_readblk;
  _cb_readblk = no_read;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cberrcode = cbconcode = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(cberrcode, CBE_READ);
    EXPECT_EQ(cbconcode, c.ctx);
  }
  _cb_readblk = saved;
}
