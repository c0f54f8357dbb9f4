// SPDX-License-Identifier: MIT
// The cursor: finding, stepping across leaves, reading the current pair, and surviving changes
// made behind it: a removed pair (warning 31) and another process's insertions.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/btree/tree_walk.h"
#include "tests/support/testsupport.h"

using treewalk::Pair;

namespace {

class Cursor : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cbinit(16, 512), 1); }
  void TearDown() override { cbexit(); }
  cbtree *Make(int blk_size, const std::vector<Pair> &pairs, int shared = 0) {
    cbtree *t = cbscreate(path().c_str(), nullptr, blk_size, shared);
    EXPECT_NE(t, nullptr);
    for (auto &p : pairs)
      EXPECT_EQ(cbinsert(t, p.first.data(), static_cast<int>(p.first.size()), p.second, 1), 1);
    return t;
  }
  std::string path() const { return dir_.file("t.bt"); }
  static std::string Key(cbtree *t) {
    char buf[64];
    int32_t len = 0;
    EXPECT_EQ(cbkeylen(t, &len), 1);
    EXPECT_EQ(cbkey(t, buf, sizeof buf), 1);
    return std::string(buf, static_cast<size_t>(std::min<int32_t>(len, sizeof buf)));
  }
  // Removes a pair straight from its leaf and counts the change, which is how a removal by
  // another writer looks to this process's cursors: the block changed, the counter moved.
  static void RemoveBehindTheCursor(cbtree *t, const std::string &key, int32_t item) {
    int32_t blk;
    int pos;
    tree_pos probe;
    ASSERT_EQ(B_loc_leaf_find(t, key.data(), static_cast<int>(key.size()), item, &probe, 0), 2);
    blk = probe.blk;
    pos = probe.index;
    PinnedBlock b(t, blk);
    B_rmvkey_here(b.data(), pos);
    ASSERT_EQ(b.put(0), 1);
    B_ctl_resync(t->ctl, 1, 0);
  }
  testsupport::TempDir dir_;
};

TEST_F(Cursor, EmptyTree) {
  cbtree *t = Make(512, {});
  int32_t item = 0, len = 0;
  char buf[4];
  EXPECT_EQ(cbcurr(t, &item), -2);
  EXPECT_EQ(cbkey(t, buf, 4), -2);
  EXPECT_EQ(cbkeylen(t, &len), -2);
  EXPECT_EQ(cbnext(t, &item), -3);
  EXPECT_EQ(cbprev(t, &item), -2);
  EXPECT_EQ(cbtail(t, &item), -2);
  EXPECT_EQ(cbfind(t, "a", 1, &item), -3);
  EXPECT_EQ(cbcurr(t, &item), -3);
  EXPECT_EQ(cbfcncode, CBF_CURR);
}

TEST_F(Cursor, FindResultsAndItems) {
  cbtree *t = Make(512, {{"A", 1}, {"A", 2}, {"B", 5}, {"D", -4}, {"E", -1}, {"E", 3}});
  struct Case {
    std::string key;
    bool with_item;
    int32_t item;
    int rc;
    int32_t got;
    std::string at;
  } cases[] = {
      {"a", false, 0, 2, 1, "A"},
      {"AA", false, 0, 3, 5, "B"},
      {"A", true, 2, 2, 2, "A"},
      {"A", true, 3, 3, 5, "B"},
      {"D", false, 0, 3, -1, "E"},  // (D, -4) sorts below (D, 0): the
                                    // next key is found
      {"E", false, 0, 2, 3, "E"},   // lands after (E, -1), still the key looked for
      {"F", false, 0, -3, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key + (c.with_item ? " with item" : ""));
    int32_t item = c.item;
    int rc = c.with_item ? cbfinditem(t, c.key.data(), static_cast<int>(c.key.size()), &item)
                         : cbfind(t, c.key.data(), static_cast<int>(c.key.size()), &item);
    EXPECT_EQ(rc, c.rc);
    if (rc < 0) continue;
    EXPECT_EQ(item, c.got);
    EXPECT_EQ(Key(t), c.at);
  }
}

TEST_F(Cursor, SteppingPastTheEndsAndBack) {
  cbtree *t = Make(512, {{"A", 1}, {"A", 2}, {"B", 5}});
  int32_t item = 0;
  ASSERT_EQ(cbfinditem(t, "A", 1, &(item = 2)), 2);
  EXPECT_EQ(cbnext(t, &item), 1);
  EXPECT_EQ(item, 5);
  EXPECT_EQ(cbnext(t, &item), -3);
  EXPECT_EQ(cbnext(t, &item), -3);
  EXPECT_EQ(cbprev(t, &item), 1);  // from after the last: the last
  EXPECT_EQ(item, 5);
  EXPECT_EQ(cbtail(t, &item), 1);
  EXPECT_EQ(cbprev(t, &item), 1);
  EXPECT_EQ(item, 2);
  EXPECT_EQ(cbprev(t, &item), 1);
  EXPECT_EQ(cbprev(t, &item), -2);
  EXPECT_EQ(cbprev(t, &item), -2);
  EXPECT_EQ(cbnext(t, &item), 1);  // from before the first: the first
  EXPECT_EQ(item, 1);
}

TEST_F(Cursor, StepsVisitEveryPairOnceAcrossLeavesBothWays) {
  std::vector<Pair> pairs;
  for (int i = 0; i < 300; ++i)
    pairs.emplace_back(treewalk::K(std::to_string(i * 7919 % 300), 9), i % 3);
  cbtree *t = Make(92, pairs);
  ASSERT_GE(H_levels(t->ctl), 3);
  treewalk::PairSet want(pairs.begin(), pairs.end());
  std::vector<Pair> fwd, back;
  int32_t item;
  while (cbnext(t, &item) == 1) fwd.emplace_back(Key(t), item);
  while (cbprev(t, &item) == 1) back.emplace_back(Key(t), item);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(fwd, std::vector<Pair>(want.begin(), want.end()));
  EXPECT_EQ(back, fwd);
}

TEST_F(Cursor, KeyCopiesAtMostTheBuffer) {
  cbtree *t = Make(512, {{"abcdef", 1}});
  int32_t item;
  ASSERT_EQ(cbfind(t, "abcdef", 6, &item), 2);
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(cbkey(t, buf, 3), 1);
  EXPECT_EQ(std::string(buf, 7), "abcxxxx");
  EXPECT_EQ(cbkey(t, buf, 0), 1);
  EXPECT_EQ(cbkey(t, buf, -1), 1);
  EXPECT_EQ(std::string(buf, 7), "abcxxxx");
}

// cbkey in the shape of the other calls: the first byte of the key it copies.
int FirstKeyByte(cbtree *t, int32_t *out) {
  char c = 0;
  int r = cbkey(t, &c, 1);
  *out = static_cast<unsigned char>(c);
  return r;
}

// The pair under the cursor disappears behind it: confirming moves the cursor to the next
// greater pair and the calls say so with warning 31 (cbprev does not need to). The keys have
// different lengths, so cbkeylen shows which pair it measured.
TEST_F(Cursor, RemovedPairUnderTheCursor) {
  struct Case {
    const char *name;
    std::string on;
    int (*call)(cbtree *, int32_t *);
    int rc;
    int32_t item;
    int err;
  } cases[] = {
      {"next", "bb", cbnext, 1, 3, CBE_KEY_GONE},
      {"curr", "bb", cbcurr, 1, 3, CBE_KEY_GONE},
      {"keylen", "bb", cbkeylen, 1, 3, CBE_KEY_GONE},
      {"key", "bb", FirstKeyByte, 1, 'c', CBE_KEY_GONE},
      {"prev", "bb", cbprev, 1, 1, 0},
      {"next at the end", "d", cbnext, -3, 0, 0},
      {"keylen at the end", "d", cbkeylen, -3, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cbtree *t = Make(512, {{"a", 1}, {"bb", 2}, {"ccc", 3}, {"d", 4}});
    int32_t item = 0;
    ASSERT_EQ(cbfind(t, c.on.data(), static_cast<int>(c.on.size()), &item), 2);
    ASSERT_NO_FATAL_FAILURE(RemoveBehindTheCursor(t, c.on, item));
    cberrcode = 0;
    item = 0;
    EXPECT_EQ(c.call(t, &item), c.rc);
    EXPECT_EQ(item, c.item);
    EXPECT_EQ(cberrcode, c.err);
    ASSERT_EQ(cbclose(t), 1);
  }
}

// The same seen from a real second process deleting the pair through its own handle.
TEST_F(Cursor, AnotherProcessDeletesThePairUnderTheCursor) {
  cbtree *t = Make(512, {{"a", 1}, {"b", 2}, {"c", 3}}, 1);
  int32_t item;
  ASSERT_EQ(cbfind(t, "b", 1, &item), 2);
  std::string file = path();
  testsupport::Child child([&] {
    cbexit();
    if (cbinit(6, 512) != 1) return 1;
    cbtree *c = cbopen_shared(file.c_str(), nullptr, 1, 0);
    if (!c || cbdelete(c, "b", 1, 2) != 1) return 2;
    return cbclose(c) == 1 ? 0 : 3;
  });
  ASSERT_EQ(child.wait(), 0);
  cberrcode = 0;
  EXPECT_EQ(cbnext(t, &item), 1);
  EXPECT_EQ(item, 3);
  EXPECT_EQ(cberrcode, CBE_KEY_GONE);
  EXPECT_EQ(cbprev(t, &item), 1);
  EXPECT_EQ(item, 1);
}

TEST_F(Cursor, KeyOfARemovedLastPairWarnsAndReportsTheEnd) {
  cbtree *t = Make(512, {{"a", 1}, {"b", 2}});
  int32_t item;
  ASSERT_EQ(cbtail(t, &item), 1);
  ASSERT_NO_FATAL_FAILURE(RemoveBehindTheCursor(t, "b", 2));
  char buf[4];
  cberrcode = 0;
  EXPECT_EQ(cbkey(t, buf, 4), -3);
  EXPECT_EQ(cberrcode, CBE_KEY_GONE);
}

TEST_F(Cursor, UnsetMarkIsNeverRead) {
  cbtree *t = Make(512, {{"a", 1}});
  ASSERT_EQ(t->mark.state, kPosUnset);
  t->mark.seen_cnt = t->ctl->seen_cnt - 1;
  cberrcode = 0;
  EXPECT_EQ(B_key_sync(t, &t->mark), 1);
  EXPECT_EQ(B_pos_nextmark(t), -1);
  EXPECT_EQ(cberrcode, 0);
  EXPECT_EQ(t->mark.state, kPosUnset);
}

// Another process inserts around the cursor's pair and splits its leaf; the cursor goes on
// from its saved pair in the new tree.
TEST_F(Cursor, ContinuesFromItsSavedPairAfterAnotherProcessInserts) {
  std::vector<Pair> evens;
  for (int i = 0; i < 40; i += 2)
    evens.emplace_back(treewalk::K("k" + std::to_string(100 + i), 20), 0);
  cbtree *t = Make(92, evens, 1);
  int32_t item;
  ASSERT_EQ(cbfind(t, evens[5].first.data(), 20, &item), 2);
  std::string file = path();
  testsupport::Child child([&] {
    cbexit();  // the parent's pool and handles stay the parent's
    if (cbinit(6, 512) != 1) return 1;
    cbtree *c = cbopen_shared(file.c_str(), nullptr, 1, 0);
    if (!c) return 2;
    for (int i = 1; i < 40; i += 2) {
      std::string k = treewalk::K("k" + std::to_string(100 + i), 20);
      if (cbinsert(c, k.data(), 20, 0, 1) != 1) return 3;
    }
    return cbclose(c) == 1 && cbexit() == 1 ? 0 : 4;
  });
  ASSERT_EQ(child.wait(), 0);
  std::vector<std::string> seen;
  while (cbnext(t, &item) == 1) seen.push_back(Key(t));
  ASSERT_EQ(seen.size(), 40u - 11u);
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], treewalk::K("k" + std::to_string(111 + i), 20));
}

}  // namespace
