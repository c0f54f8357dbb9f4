// SPDX-License-Identifier: MIT
// The layout check of a block read from the file (B_node_sound) against a plain entry-by-entry
// walk of the same rule: sound leaves and interior blocks, with and without shared key copies,
// and the same blocks with one key_off or key_len changed to values that a check of the low
// 16 bits alone, or of the sums alone, would let through; and interior blocks whose children
// name no other block of the file.
#include <gtest/gtest.h>

#include <random>

#include "tests/btree/tree_walk.h"

using treewalk::KeyInfo;
using treewalk::MemTree;

namespace {

constexpr int kBlk = 1024;
constexpr int32_t kLastBlk = 50;

// The rule, walked from the last entry down: a distinct key ends where the next one starts (the
// last at the block end), an entry sharing its successor's copy has its key_off and key_len, and
// the first key starts at key_base; key_len is never negative.
bool reference_layout(const char *n, int bs) {
  const int cnt = N_key_cnt(n) < 0 ? 0 : N_key_cnt(n);
  const int esz = N_entry_size(n);
  int end = bs, next_off = -1, next_len = -1;
  for (int i = cnt - 1; i >= 0; --i) {
    const char *e = n + kNodeHdr + i * esz;
    const int off = ld16(e), len = ld16(e + 2);
    if (off + len == end && len >= 0) {
      end = next_off = off;
      next_len = len;
    } else if (off != next_off || len != next_len) {
      return false;
    }
  }
  return end == N_key_base(n);
}

struct Block {
  MemTree mt{kBlk};
  std::vector<char> buf = std::vector<char>(kBlk, 0);
  std::vector<std::string> keys;  // outlive the key_info of each addition
  explicit Block(bool leaf) {
    st32(mt.ctl.hdr + kHdrLastBlk, kLastBlk);
    if (leaf) {
      B_init_leaf(n(), 0, 0, kBlk);
    } else {
      B_init_node(n(), 2, 0, 0, kBlk);
      N_set_key_cnt(n(), 0);
    }
  }
  char *n() { return buf.data(); }
  // Adds keys at their sorted place until the block is nearly full; `dups` in 4 are repeats of
  // the key before, which share its copy.
  void fill(std::mt19937 &rng, int dups) {
    const bool leaf = N_is_leaf(n());
    keys.reserve(200);
    for (int32_t item = 0; B_calc_free_space(&mt.tree, n()) > 40; ++item) {
      if (!keys.empty() && static_cast<int>(rng() % 4) < dups)
        keys.push_back(keys.back());
      else
        keys.push_back(std::string(1 + rng() % 12, static_cast<char>('a' + rng() % 26)) +
                       std::to_string(item));
      key_info k = KeyInfo(keys.back(), item, leaf ? 0 : 3 + item % 40);
      int pos;
      ASSERT_NE(B_key_info_loc(&mt.tree, &k, n(), &pos), 0);
      ASSERT_EQ(B_addkey_here(&mt.tree, &k, n(), pos), 1);
    }
  }
  bool sound() { return B_node_sound(&mt.ctl, n(), 1); }
};

TEST(LayoutCheck, AgreesWithTheEntryWalkOnSoundAndChangedBlocks) {
  std::mt19937 rng(7);
  int refused = 0, accepted = 0;
  for (int round = 0; round < 400; ++round) {
    Block b(round % 3 != 0);
    b.fill(rng, round % 4);
    ASSERT_TRUE(b.sound()) << "round " << round;
    ASSERT_TRUE(reference_layout(b.n(), kBlk));
    const int cnt = N_key_cnt(b.n());
    ASSERT_GT(cnt, 2);
    // One field of one entry changed: by a small step, to a negative value, by 65536 in the
    // sum (key_len + 65536 - x with key_off - ... keeps the low 16 bits of off + len), or to
    // a neighbour's value (a copy it does not share).
    const int i = static_cast<int>(rng() % cnt);
    char *e = N_entry(b.n(), i) + (rng() % 2 ? 2 : 0);
    const int old = ld16(e);
    const int other = ld16(N_entry(b.n(), (i + 1) % cnt) + (e - N_entry(b.n(), i)));
    const int choices[] = {old + 1, old - 1, -old - 1, old - 32768, old + 32768, other, -1, 0};
    st16(e, choices[rng() % 8]);
    const bool expect = reference_layout(b.n(), kBlk);
    EXPECT_EQ(b.sound(), expect) << "round " << round << " entry " << i << " of " << cnt << ": "
                                 << old << " -> " << ld16(e);
    (expect ? accepted : refused) += 1;
  }
  EXPECT_GT(refused, 100);  // the changes mostly break the layout ...
  EXPECT_GT(accepted, 5);   // ... and some leave it sound (a value stored again, a copy shared)
}

// Hand-made leaves of 1024 bytes whose entries chain from key_base to the block end in the low
// 16 bits of every sum, or even exactly, but with a negative key_off or key_len on the way: keys
// that would lie outside the key area. The last one is sound.
TEST(LayoutCheck, ChainsThroughNegativeFieldsAreRefused) {
  struct Case {
    const char *what;
    int off[3], len[3];
    bool sound;
  } cases[] = {
      {"sums wrap through a negative key_off", {600, -32169, 598}, {32767, 32767, 426}, false},
      {"a negative key_len, sums exact", {600, 500, 700}, {-100, 200, 324}, false},
      {"negative key_len and key_off", {600, -200, 300}, {-800, 500, 724}, false},
      {"sound", {600, 700, 800}, {100, 100, 224}, true},
  };
  for (const Case &c : cases) {
    Block b(true);
    N_set_key_cnt(b.n(), 3);
    N_set_key_base(b.n(), c.off[0]);
    for (int i = 0; i < 3; ++i) {
      E_set_key_off(b.n(), i, c.off[i]);
      E_set_key_len(b.n(), i, c.len[i]);
      E_set_item(b.n(), i, i);
    }
    EXPECT_EQ(reference_layout(b.n(), kBlk), c.sound) << c.what;
    EXPECT_EQ(b.sound(), c.sound) << c.what;
  }
}

// An interior block (block 1 of a file whose last block is 50) whose layout is sound but one of
// whose children names no other block of the file: 0, negative, the block itself, past
// last_blk. A descent or a change would follow it, so the block is refused as a whole, with
// only its low path (key_cnt 0) as with entries; children naming blocks 2 and 50 are accepted.
TEST(LayoutCheck, AnInteriorBlockWhoseChildNamesNoOtherBlockIsRefused) {
  enum Where { kLowPathAlone, kLowPath, kFirstEntry, kLastEntry };
  const struct {
    Where where;
    int32_t child;
    bool sound;
  } cases[] = {
      {kLowPathAlone, 2, true},
      {kLowPathAlone, kLastBlk, true},
      {kLowPathAlone, 1, false},
      {kLowPathAlone, kLastBlk + 1, false},
      {kLowPathAlone, -2, false},
      {kLowPathAlone, INT32_MIN, false},
      {kLowPath, kLastBlk, true},
      {kLowPath, 1, false},
      {kLowPath, kLastBlk + 1, false},
      {kLowPath, -2, false},
      {kFirstEntry, 2, true},
      {kFirstEntry, kLastBlk, true},
      {kFirstEntry, 0, false},
      {kFirstEntry, -1, false},
      {kFirstEntry, 1, false},
      {kFirstEntry, kLastBlk + 1, false},
      {kLastEntry, 0, false},
      {kLastEntry, 1, false},
      {kLastEntry, kLastBlk + 1, false},
      {kLastEntry, INT32_MAX, false},
  };
  std::mt19937 rng(11);
  for (const auto &c : cases) {
    SCOPED_TRACE("where " + std::to_string(c.where) + ", child " + std::to_string(c.child));
    Block b(false);
    if (c.where != kLowPathAlone) b.fill(rng, 1);
    ASSERT_TRUE(b.sound());
    const int cnt = N_key_cnt(b.n());
    ASSERT_EQ(cnt > 0, c.where != kLowPathAlone);
    if (c.where == kLowPathAlone || c.where == kLowPath)
      N_set_low_path(b.n(), c.child);
    else
      E_set_child(b.n(), c.where == kFirstEntry ? 0 : cnt - 1, c.child);
    EXPECT_EQ(b.sound(), c.sound);
  }
}

}  // namespace
