// SPDX-License-Identifier: MIT
// Modification: refusals and their codes, changes inside one leaf, changes across leaves as one
// locked operation, and the cursors standing on the old pair.
#include "tree_builder.h"

using namespace treebuild;

namespace {

class Modify : public TreeFile {
 protected:
  int modify(const Pair &o, const Pair &n, int dups_ok) {
    return cbmodify(t_, o.key.data(), static_cast<int>(o.key.size()), o.item, n.key.data(),
                    static_cast<int>(n.key.size()), n.item, dups_ok);
  }
  void insert(const std::vector<Pair> &ps, int dups_ok = 1) {
    for (const Pair &p : ps)
      ASSERT_EQ(cbinsert(t_, p.key.data(), static_cast<int>(p.key.size()), p.item, dups_ok), 1);
  }
};

std::vector<Pair> sorted(std::vector<Pair> v) {
  std::sort(v.begin(), v.end(), [](const Pair &a, const Pair &b) {
    int c = cbkeycmp(a.key.data(), static_cast<int>(a.key.size()), b.key.data(),
                     static_cast<int>(b.key.size()));
    return c != 0 ? c < 0 : a.item < b.item;
  });
  return v;
}

TEST_F(Modify, RefusalsKeepBothPairsAndReportWhy) {
  insert({{"A", 1}, {"B", 2}, {"C", 3}});
  struct Case {
    const char *name;
    Pair o, n;
    int dups_ok, err, ctx;
  } cases[] = {
      {"new pair already stored", {"A", 1}, {"B", 2}, 1, CBE_DUP_PAIR, CBC_INSERT},
      {"new key stored, duplicates refused", {"A", 1}, {"B", 7}, 0, CBE_DUP_KEY, CBC_INSERT},
      {"old pair not stored", {"A", 9}, {"D", 4}, 1, CBE_NOT_FOUND, CBC_LOC_LEAF},
      {"old key too long to be stored",
       {std::string(5000, 'A'), 1},
       {"D", 4},
       1,
       CBE_NOT_FOUND,
       CBC_LOC_LEAF},
      // Cut to 16 bits this length would be 1 and name the stored pair (A, 1).
      {"old key of 65537 bytes",
       {std::string(65537, 'A'), 1},
       {"D", 4},
       1,
       CBE_NOT_FOUND,
       CBC_LOC_LEAF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t changes = H_change_cnt(t_->ctl);
    EXPECT_EQ(modify(c.o, c.n, c.dups_ok), -1);
    EXPECT_EQ(cberrcode, c.err);
    EXPECT_EQ(cbconcode, c.ctx);
    EXPECT_EQ(cbfcncode, CBF_MODIFY);
    EXPECT_EQ(pairs(t_), (std::vector<Pair>{{"A", 1}, {"B", 2}, {"C", 3}}));
    EXPECT_LE(H_change_cnt(t_->ctl) - changes, 1);
  }
  cberrcode = 0;
  EXPECT_EQ(modify({"A", 1}, {std::string(5000, 'X'), 1}, 1), -1);  // new key too long
  EXPECT_EQ(cberrcode, 0);
  cbtree *ro = cbopen_shared(path().c_str(), nullptr, 0, 1);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(cbmodify(ro, "A", 1, 1, "D", 1, 4, 1), -1);
  EXPECT_EQ(cberrcode, CBE_READ_ONLY);
  cbclose(ro);
}

TEST_F(Modify, APairChangedIntoItselfOnlyMovesTheCursorsOnIt) {
  insert({{"A", 1}, {"B", 2}, {"C", 3}});
  int32_t item = 0, changes = H_change_cnt(t_->ctl);
  ASSERT_EQ(cbfind(t_, "B", 1, &item), 2);
  EXPECT_EQ(modify({"B", 2}, {"b", 2}, 0), 1);  // equal under the default comparison
  EXPECT_EQ(H_change_cnt(t_->ctl), changes);
  EXPECT_EQ(pairs(t_), (std::vector<Pair>{{"A", 1}, {"B", 2}, {"C", 3}}));
  EXPECT_EQ(cbcurr(t_, &item), 1);
  EXPECT_EQ(item, 3);
}

TEST_F(Modify, WithinOneLeafTheChangeIsMadeInPlace) {
  insert({{"A", 1}, {"B", 2}, {"C", 3}});
  int32_t root = H_root(t_->ctl);
  struct Case {
    const char *name;
    Pair o, n;
    int dups_ok;
  } cases[] = {
      {"same key, another item, duplicates refused", {"B", 2}, {"B", 5}, 0},
      {"same key, another item", {"B", 5}, {"B", -1}, 1},
      {"another key", {"B", -1}, {"BB", 4}, 0},
      {"to the front", {"C", 3}, {"", 3}, 0},
  };
  std::vector<Pair> model = {{"A", 1}, {"B", 2}, {"C", 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t changes = H_change_cnt(t_->ctl);
    EXPECT_EQ(modify(c.o, c.n, c.dups_ok), 1);
    std::replace(model.begin(), model.end(), c.o, c.n);
    EXPECT_EQ(pairs(t_), sorted(model));
    EXPECT_EQ(H_change_cnt(t_->ctl), changes + 1);
    EXPECT_EQ(H_root(t_->ctl), root);
    EXPECT_EQ(problems(t_), "");
  }
}

TEST_F(Modify, AcrossLeavesItIsOneChangeUnderOneLock) {
  std::vector<Pair> a = run("A", 20, 150), z = run("Z", 20, 150);
  Levels lv = build(t_, inner({leaf(a), leaf(z)}));
  int32_t changes = H_change_cnt(t_->ctl), tally = H_key_tally(t_->ctl);
  int32_t item = 0;
  ASSERT_EQ(cbfind(t_, a[3].key.data(), 150, &item), 2);
  Pair moved{"ZZ", 7};
  EXPECT_EQ(modify(a[3], moved, 0), 1);
  EXPECT_EQ(H_change_cnt(t_->ctl), changes + 1);  // one resynchronisation, not three
  EXPECT_EQ(H_key_tally(t_->ctl), tally);
  std::vector<Pair> want = a;
  want.erase(want.begin() + 3);
  want.insert(want.end(), z.begin(), z.end());
  want.push_back(moved);
  EXPECT_EQ(pairs(t_), want);
  EXPECT_EQ(problems(t_), "");
  EXPECT_EQ(cbcurr(t_, &item), 1);  // the cursor moved on from the old pair
  EXPECT_EQ(item, a[4].item);
  EXPECT_EQ(N_key_cnt(block(t_, lv[1][1]).data()), 21);
}

TEST_F(Modify, AnItemChangeIntoTheNextLeafIsNotRefusedAsADuplicate) {
  // (K, 1) ends the first leaf and (K, 5) begins the second, stored with duplicates allowed.
  std::vector<Pair> a = run("A", 20, 150), z = run("Z", 20, 150);
  a.push_back({"K", 1});
  z.insert(z.begin(), Pair{"K", 5});
  build(t_, inner({leaf(a), leaf(z)}));
  EXPECT_EQ(modify({"K", 1}, {"K", 7}, 0), 1);
  std::vector<Pair> all = pairs(t_);
  EXPECT_EQ(std::count(all.begin(), all.end(), Pair{"K", 1}), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), Pair{"K", 5}), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), Pair{"K", 7}), 1);
  EXPECT_EQ(problems(t_), "");
}

// The old pair is removed inside its leaf, then the new one, too long for that leaf, fails to go
// in through the tree (the split cannot write its new block). The failed change is undone: the
// file, and what this process sees, are as before the change.
TEST_F(Modify, AFailedInsertionHalfLeavesTheTreeAsItWas) {
  std::vector<Pair> a = run("A", 20, 150);  // one root leaf of 3176 bytes
  insert(a);
  ASSERT_EQ(cbflush(t_), 1);  // nothing dirty in the pool from here on
  Pair longer{a[0].key + std::string(2000, '#'), a[0].item};  // between a[0] and a[1]
  {
    FailingWrites failing;
    EXPECT_EQ(modify(a[0], longer, 0), -1);
    EXPECT_EQ(cberrcode, CBE_WRITE);
  }
  // The failed change is undone: the old pair is still there, and nothing else changed.
  std::vector<Pair> seen = pairs(t_);
  EXPECT_EQ(seen, a);
  EXPECT_EQ(problems(t_), "");
  ASSERT_EQ(cbclose(t_), 1);
  t_ = cbopen(path().c_str(), nullptr);
  ASSERT_NE(t_, nullptr);
  EXPECT_EQ(pairs(t_), seen);
}

// A damaged tree (an interior entry naming a released block) met while locating the old pair is
// reported as such (25), not as a pair that is not stored.
TEST_F(Modify, ADamagedPathToTheOldPairGives25) {
  std::vector<Pair> a = run("A", 3, 8), b = run("B", 3, 8);
  Levels lv = build(t_, inner({leaf(a), leaf(b)}));
  {
    PinnedBlock leaf_b(t_, lv[1][1]);
    ASSERT_TRUE(leaf_b.ok());
    N_set_low_path(leaf_b.data(), 0);  // as a released block: no entries, zeros from 16 on
    N_set_key_cnt(leaf_b.data(), 0);
    memset(leaf_b.data() + 16, 0, 4096 - 16);
    leaf_b.put();
  }
  EXPECT_EQ(modify(b[1], {"A5", 1}, 0), -1);
  EXPECT_EQ(cberrcode, CBE_NO_LOW_PATH);
  EXPECT_EQ(cbconcode, CBC_LOC_LEAF);
}

// A change whose write-back fails on a shared file is dropped: the file, read again, is as before.
TEST_F(Modify, AFailedWriteBackAtTheEndIsReported) {
  recreate_shared(512);
  insert({{"A", 1}, {"B", 2}});
  {
    FailingWrites failing;
    EXPECT_EQ(modify({"A", 1}, {"C", 3}, 0), -1);
    EXPECT_EQ(cberrcode, CBE_WRITE);
  }
  EXPECT_EQ(pairs(t_), (std::vector<Pair>{{"A", 1}, {"B", 2}}));
}

}  // namespace
