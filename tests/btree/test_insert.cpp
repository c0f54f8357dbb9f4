// SPDX-License-Identifier: MIT
// Insertion: the first leaf, duplicate rules, the key-length limit, root growth, read-only
// handles, a failed final write-back, and randomized insertion and cursor runs against a model.
#include <gtest/gtest.h>

#include <random>

#include "tests/btree/tree_walk.h"
#include "tests/support/testsupport.h"

using treewalk::Join;
using treewalk::Pair;
using treewalk::PairLess;
using treewalk::PairSet;
using treewalk::WalkTree;

namespace {

// Tests call Start first and work on t.bt in their own temporary directory. Handles left open are
// closed by cbexit in TearDown, while dir_ still exists, since a fixture's members are destroyed
// only afterwards.
class Insert : public ::testing::Test {
 protected:
  void Start(int nbufs, int bufsize) {
    ASSERT_EQ(cbinit(nbufs, static_cast<unsigned>(bufsize)), 1);
    started_ = true;
  }
  void TearDown() override {
    if (started_) cbexit();
  }
  cbtree *Create(int blk_size, int shared = 0) {
    return cbscreate(dir_.file("t.bt").c_str(), nullptr, blk_size, shared);
  }
  // The length is passed explicitly, so a key may be empty or contain zero bytes.
  static int Put(cbtree *t, const std::string &k, int32_t item, int dups = 1) {
    return cbinsert(t, k.data(), static_cast<int>(k.size()), item, dups);
  }
  testsupport::TempDir dir_;
  bool started_ = false;
};

TEST_F(Insert, FirstPairMakesBlockOneTheRootLeaf) {
  Start(16, 512);
  cbtree *t = Create(512);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Put(t, "first", 7), 1);
  cbctl *c = t->ctl;
  EXPECT_EQ(H_root(c), 1);
  EXPECT_EQ(H_first_leaf(c), 1);
  EXPECT_EQ(H_last_leaf(c), 1);
  EXPECT_EQ(H_levels(c), 1);
  EXPECT_EQ(H_last_blk(c), 1);
  EXPECT_EQ(H_key_tally(c), 1);
  int32_t item = 0;
  // Stored as "first" and looked up as "FIRST": the default comparison ignores case, so the answer
  // is 2, an equal key, and not 3, the next greater pair.
  EXPECT_EQ(cbfind(t, "FIRST", 5, &item), 2);
  EXPECT_EQ(item, 7);
}

TEST_F(Insert, DuplicateRules) {
  Start(16, 512);
  cbtree *t = Create(512);
  ASSERT_EQ(Put(t, "k", 1, 0), 1);
  // The rows run in order on one tree that already holds (k, 1). In the last row item 0 sorts
  // ahead of both stored pairs, so the equal key lies after the insertion point and must still be
  // noticed.
  struct Case {
    const char *key;
    int32_t item;
    int dups;
    int rc;
    int err;
  } cases[] = {
      {"k", 1, 1, -1, CBE_DUP_PAIR},  // the same pair, whatever dups_ok says
      {"k", 1, 0, -1, CBE_DUP_PAIR},
      {"K", 2, 0, -1, CBE_DUP_KEY},  // an equal key with another item, dups refused
      {"K", 2, 1, 1, 0},             // allowed: stored beside the first, sharing its bytes
      {"k", 0, 0, -1, CBE_DUP_KEY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + std::to_string(c.item));
    cberrcode = 0;
    EXPECT_EQ(Put(t, c.key, c.item, c.dups), c.rc);
    EXPECT_EQ(cberrcode, c.err);
    if (c.rc == -1) {
      EXPECT_EQ(cbconcode, CBC_INSERT);
      EXPECT_EQ(cbfcncode, CBF_INSERT);
    }
  }
  PinnedBlock leaf(t, H_root(t->ctl));
  ASSERT_EQ(N_key_cnt(leaf.data()), 2);
  EXPECT_EQ(E_key_off(leaf.data(), 0), E_key_off(leaf.data(), 1));
  // Keys fill the block from its end: one byte, shared by both entries, puts the key base at 511.
  EXPECT_EQ(N_key_base(leaf.data()), 512 - 1);
  EXPECT_EQ(E_item(leaf.data(), 1), 2);
}

TEST_F(Insert, KeyLengthIsLimitedByTheSmallerOfBlockAndBuffer) {
  Start(8, 1024);
  struct Case {
    int blk_size;
    int longest;
  } cases[] = {{1024, 1024 - 28}, {512, 512 - 28}, {92, 92 - 28}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.blk_size);
    cbtree *t = Create(c.blk_size);
    ASSERT_NE(t, nullptr);
    cberrcode = 0;
    EXPECT_EQ(Put(t, std::string(c.longest + 1, 'x'), 1), -1);
    EXPECT_EQ(cberrcode, 0);  // refused without an error code of its own
    EXPECT_EQ(cbfcncode, CBF_INSERT);
    EXPECT_EQ(H_root(t->ctl), 0);
    // A leaf needs a 16-byte header, 8 bytes an entry and the key bytes: 16 + 8 + 64 = 88 of 92.
    // No second key of this length fits, so the three insertions also split leaves.
    ASSERT_EQ(Put(t, std::string(c.longest, 'x'), 1), 1);
    ASSERT_EQ(Put(t, std::string(c.longest, 'y'), 1), 1);
    ASSERT_EQ(Put(t, std::string(c.longest, 'z'), 1), 1);
    auto w = WalkTree(t);
    EXPECT_EQ(Join(w.problems), "");
    EXPECT_EQ(w.pairs.size(), 3u);
    EXPECT_EQ(Put(t, "", -1), 1);  // the empty key is a key like any other
    ASSERT_EQ(cbclose(t), 1);
  }
}

// The low path carries no key: an interior block still refuses the pair that is its low path's
// low key, as it refuses the pair of any entry, and stays as it was.
TEST_F(Insert, InteriorBlockRefusesThePairOfItsLowPathsLowKey) {
  Start(16, 512);
  cbtree *t = Create(512);
  // lv[1][0] is the interior block and lv[0] holds its two leaves. The interior block stores only
  // (c, 1); the pair (a, 1) stands in the first leaf alone.
  auto lv = treewalk::BuildTree(t, {{{"a", 1}}, {{"c", 1}}}, {{2}});
  std::string a = "A";
  key_info k = treewalk::KeyInfo(a, 1, 99);
  cberrcode = cbconcode = 0;
  // "A" equals "a" by the default comparison. No entry of the block itself matches, so the refusal
  // has to come from looking below the low path.
  EXPECT_EQ(B_ins_node(t, &k, lv[1][0], 0, 0), -1);
  EXPECT_EQ(cberrcode, CBE_DUP_PAIR);
  EXPECT_EQ(cbconcode, CBC_INSERT);
  PinnedBlock root(t, lv[1][0]);
  EXPECT_EQ(N_low_path(root.data()), lv[0][0]);
  EXPECT_EQ(treewalk::Entries(root.data()), (std::vector<Pair>{{"c", 1}}));
}

TEST_F(Insert, FullRootLeafSplitsUnderANewRoot) {
  Start(16, 512);
  cbtree *t = Create(92);
  int n = 0;
  // Each pair takes 8 + 10 bytes, so four bring the leaf to 16 + 4 x 18 = 88 of 92 bytes and the
  // fifth forces the split.
  for (; H_levels(t->ctl) < 2; ++n)
    ASSERT_EQ(Put(t, std::string(10, static_cast<char>('a' + n)), n), 1);
  cbctl *c = t->ctl;
  PinnedBlock root(t, H_root(c));
  ASSERT_FALSE(N_is_leaf(root.data()));
  EXPECT_EQ(N_low_path(root.data()), 1);  // the old root
  ASSERT_EQ(N_key_cnt(root.data()), 1);
  int32_t right = E_child(root.data(), 0);
  PinnedBlock leaf(t, right);
  // The separator in the root repeats the whole first pair of the right leaf, key and item,
  // because equal keys are told apart by item alone.
  EXPECT_EQ(treewalk::EntryKey(root.data(), 0), treewalk::EntryKey(leaf.data(), 0));
  EXPECT_EQ(E_item(root.data(), 0), E_item(leaf.data(), 0));
  EXPECT_EQ(H_first_leaf(c), 1);
  EXPECT_EQ(H_last_leaf(c), right);
  EXPECT_EQ(Join(WalkTree(t).problems), "");
}

TEST_F(Insert, ReadOnlyHandleIsRefused) {
  Start(16, 512);
  cbtree *t = Create(512);
  ASSERT_EQ(cbclose(t), 1);
  cbtree *ro = cbopen_shared(dir_.file("t.bt").c_str(), nullptr, 0, 1);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(Put(ro, "x", 1), -1);
  EXPECT_EQ(cberrcode, CBE_READ_ONLY);
}

TEST_F(Insert, InvalidHandleIsRefused) {
  Start(16, 512);
  cbtree *t = Create(512);
  ASSERT_EQ(cbclose(t), 1);
  EXPECT_EQ(Put(t, "x", 1), -1);
  EXPECT_EQ(cberrcode, CBE_BAD_TREE);
  EXPECT_EQ(cbconcode, CBC_VALIDATE);
}

// Write-back of a shared file's blocks at the end of an insertion fails: the insertion reports
// failure although the pair went into the tree in memory.
int failing_writeblk(int, int32_t, int, const void *) {
  return -1;
}

TEST_F(Insert, FailedFinalWriteBackFailsTheInsertion) {
  Start(16, 512);
  cbtree *t = Create(512, 1);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Put(t, "a", 1), 1);
  // _cb_writeblk is a global pointer, so it is put back straight after the call; otherwise cbexit
  // in TearDown would write through the failing function too.
  cb_writeblk_fn saved = _cb_writeblk;
  _cb_writeblk = failing_writeblk;
  EXPECT_EQ(Put(t, "b", 2), -1);
  _cb_writeblk = saved;
}

int failing_readblk(int, int32_t, int, void *) {
  return -1;
}

// A block that cannot be read on the way down fails the insertion with error 6; the change is
// still ended, so the write range is free for another process afterwards.
TEST_F(Insert, UnreadableBlockFailsTheInsertionAndReleasesTheLock) {
  Start(16, 512);
  cbtree *t = Create(92, 1);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Put(t, treewalk::K(std::to_string(i), 10), i), 1);
  // Without this the descent could find its blocks in the pool and the failing read would not be
  // reached.
  purge_blks(t->ctl->bfile);
  cb_readblk_fn saved = _cb_readblk;
  _cb_readblk = failing_readblk;
  EXPECT_EQ(Put(t, "x", 1), -1);
  _cb_readblk = saved;
  EXPECT_EQ(cberrcode, CBE_READ);
  EXPECT_EQ(t->ctl->lock_state, 0);
  std::string file = dir_.file("t.bt");
  // The child starts with the parent's library still up, and cbinit refuses a second start, hence
  // the cbexit. The result names the step that failed: 1 start, 2 open or insertion, 3 close.
  testsupport::Child other([&] {
    cbexit();
    if (cbinit(6, 512) != 1) return 1;
    cbtree *c = cbopen_shared(file.c_str(), nullptr, 1, 0);
    if (!c || cbinsert(c, "y", 1, 2, 1) != 1) return 2;
    return cbclose(c) == 1 ? 0 : 3;
  });
  ASSERT_EQ(other.wait(), 0);
  ASSERT_EQ(Put(t, "x", 1), 1);
  auto w = WalkTree(t);
  EXPECT_EQ(Join(w.problems), "");
  // 40 pairs from the loop, y from the child and x from the retry; a missing y would mean that
  // this process still used stale blocks.
  EXPECT_EQ(w.pairs.size(), 42u);
}

// Ordered runs grow the tree along one edge, or make one run of equal keys span many leaves.
TEST_F(Insert, OrderedInsertionsBuildSoundTrees) {
  Start(6, 512);
  enum Order { kAscending, kDescending, kOneKey };
  for (int blk : {92, 512}) {
    for (Order order : {kAscending, kDescending, kOneKey}) {
      SCOPED_TRACE("blk " + std::to_string(blk) + " order " + std::to_string(order));
      cbtree *t = Create(blk);
      const int n = 1500;
      for (int i = 0; i < n; ++i) {
        int v = order == kDescending ? n - i : i;
        // 100000 + v keeps six digits for v up to 1500, so the text order of the keys is the
        // numeric order of v.
        std::string k =
            order == kOneKey ? std::string(20, 'q') : treewalk::K(std::to_string(100000 + v), 12);
        // With one key only the item tells the pairs apart: v - 750 runs from -750 to 749, so no
        // pair repeats.
        ASSERT_EQ(Put(t, k, order == kOneKey ? v - n / 2 : 0), 1) << i;
      }
      auto w = WalkTree(t);
      EXPECT_EQ(Join(w.problems), "");
      EXPECT_EQ(Join(B_check_tree(t)), "");
      EXPECT_EQ(w.pairs.size(), static_cast<size_t>(n));
      ASSERT_EQ(cbclose(t), 1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Randomized insertion against a std::set, with two handles whose cursors are modelled too.

struct CursorModel {
  // The pair in at has a meaning only while state is kPosOnKey.
  int state = kPosBeforeFirst;
  Pair at;
};

struct Config {
  int blk_size;
  int nbufs;
  int bufsize;
  int steps;
};

// Applies each random operation to the library and to a std::set and asserts that they agree.
// Insertions go through trees_[0] alone, so the second handle must see changes made through the
// first. They leave the cursor models as they are: a cursor stays on its pair and meets new
// neighbours at its next step.
class RandomRun {
 public:
  RandomRun(cbtree *a, cbtree *b, uint32_t seed, int blk_size)
      : rng_(seed), max_len_(blk_size - 28), set_(PairLess{}) {
    trees_[0] = a;
    trees_[1] = b;
    for (int i = 0; i < 40; ++i) pool_.push_back(RandomKey());
  }

  // Weights out of 100: 55 insert, 10 find, 7 find with item, 12 next, 8 previous, 3 tail, 5
  // current.
  void Step() {
    int op = static_cast<int>(rng_() % 100);
    int h = static_cast<int>(rng_() % 2);
    if (op < 55)
      Insert();
    else if (op < 65)
      Find(h, false);
    else if (op < 72)
      Find(h, true);
    else if (op < 84)
      Next(h);
    else if (op < 92)
      Prev(h);
    else if (op < 95)
      Tail(h);
    else
      Current(h);
  }

  const PairSet &model() const { return set_; }

 private:
  std::string RandomKey() {
    // Of ten keys about one is empty, six have 1 to 12 bytes, and three have any length from 0 to
    // the limit, which brings blocks with very few entries.
    int kind = static_cast<int>(rng_() % 10);
    int len = kind == 0  ? 0
              : kind < 7 ? 1 + static_cast<int>(rng_() % 12)
                         : static_cast<int>(rng_() % (max_len_ + 1));
    std::string k(static_cast<size_t>(len), 'a');
    // The eight bytes include two letters in both cases, a control byte and one above 127, so case
    // folding and signed characters both matter to the order.
    for (char &ch : k) ch = "aAbBcz\x01\x80"[rng_() % 8];
    return k;
  }
  // Keys repeat often (many equal keys, shared bytes) and sometimes differ only in case.
  std::string PickKey() {
    if (rng_() % 4 == 0) return RandomKey();
    std::string k = pool_[rng_() % pool_.size()];
    // Flipping 0x20 turns 'a' into 'A', an equal key in other bytes; for \x01 it gives '!', a
    // different key.
    if (!k.empty() && rng_() % 3 == 0) k[0] ^= 0x20;
    return k;
  }

  void Insert() {
    std::string k = PickKey();
    int32_t item = static_cast<int32_t>(rng_() % 7) - 3;
    int dups = rng_() % 4 != 0;
    Pair p(k, item);
    int want = 1, err = 0;
    // INT32_MIN sorts before the items used here, so this finds the first pair with the key. If
    // there is none, lb is a greater key or the end, hence the two tests below.
    auto lb = set_.lower_bound(Pair(k, INT32_MIN));
    bool key_there = lb != set_.end() && Cmp(lb->first, k) == 0;
    if (set_.count(p)) {
      want = -1;
      err = CBE_DUP_PAIR;
    } else if (!dups && key_there) {
      want = -1;
      err = CBE_DUP_KEY;
    }
    cberrcode = 0;
    int rc = cbinsert(trees_[0], k.data(), static_cast<int>(k.size()), item, dups);
    ASSERT_EQ(rc, want) << "insert len " << k.size() << " item " << item;
    if (want == -1) {
      ASSERT_EQ(cberrcode, err);
    }
    if (rc == 1) set_.insert(p);
  }

  static int Cmp(const std::string &a, const std::string &b) {
    return cbkeycmp(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
  }

  // Callers that moved the cursor update the model with Land first. The key is compared with
  // cbkeycmp, not byte for byte, because an equal key stored earlier may lend its bytes in another
  // case.
  void ExpectOn(int h, int32_t item) {
    CursorModel &m = cur_[h];
    ASSERT_EQ(m.state, kPosOnKey);
    ASSERT_EQ(item, m.at.second);
    std::vector<char> buf(m.at.first.size() + 1);
    ASSERT_EQ(cbkey(trees_[h], buf.data(), static_cast<int>(buf.size())), 1);
    int32_t len = -1;
    ASSERT_EQ(cbkeylen(trees_[h], &len), 1);
    ASSERT_EQ(len, static_cast<int32_t>(m.at.first.size()));
    ASSERT_EQ(cbkeycmp(buf.data(), len, m.at.first.data(), len), 0);
  }

  void Land(int h, PairSet::const_iterator it, int rc_if_end) {
    if (it == set_.end()) {
      cur_[h].state = rc_if_end;
    } else {
      cur_[h].state = kPosOnKey;
      cur_[h].at = *it;
    }
  }

  void Find(int h, bool with_item) {
    std::string k = PickKey();
    int32_t item = with_item ? static_cast<int32_t>(rng_() % 7) - 3 : 0;
    // Without an item the search starts at (k, 0), not at the key's first pair: with (k, -2) and
    // (k, 1) stored it lands on (k, 1) and gives 2; with only (k, -2) it passes on to a greater
    // key.
    auto it = set_.lower_bound(Pair(k, item));
    int want = it == set_.end() ? -3
               : with_item      ? (it->second == item && Cmp(it->first, k) == 0 ? 2 : 3)
                                : (Cmp(it->first, k) == 0 ? 2 : 3);
    int32_t got = item;
    int rc = with_item ? cbfinditem(trees_[h], k.data(), static_cast<int>(k.size()), &got)
                       : cbfind(trees_[h], k.data(), static_cast<int>(k.size()), &got);
    ASSERT_EQ(rc, want) << (with_item ? "finditem" : "find");
    Land(h, it, kPosAfterLast);
    if (rc > 0) ExpectOn(h, got);
  }

  // upper_bound looks at the set as it is now, so a pair inserted right after the cursor's pair is
  // expected next. Past the last pair the cursor stays put, even if a greater pair has come since.
  void Next(int h) {
    CursorModel &m = cur_[h];
    PairSet::const_iterator it;
    if (m.state == kPosAfterLast)
      it = set_.end();
    else if (m.state == kPosBeforeFirst)
      it = set_.begin();
    else
      it = set_.upper_bound(m.at);
    int32_t item = 0;
    int rc = cbnext(trees_[h], &item);
    ASSERT_EQ(rc, it == set_.end() ? -3 : 1) << "next";
    Land(h, it, kPosAfterLast);
    if (rc == 1) ExpectOn(h, item);
  }

  void Prev(int h) {
    CursorModel &m = cur_[h];
    int32_t item = 0;
    int rc = cbprev(trees_[h], &item);
    PairSet::const_iterator it = set_.end();
    bool none;
    if (m.state == kPosBeforeFirst) {
      none = true;
    } else {
      // From past the last pair the step lands on whatever pair is last now. With an empty set
      // begin equals end, so there is none.
      it = m.state == kPosAfterLast ? set_.end() : set_.lower_bound(m.at);
      none = it == set_.begin();
      if (!none) --it;
    }
    ASSERT_EQ(rc, none ? -2 : 1) << "prev";
    if (none)
      cur_[h].state = kPosBeforeFirst;
    else
      Land(h, it, kPosBeforeFirst);
    if (rc == 1) ExpectOn(h, item);
  }

  void Tail(int h) {
    int32_t item = 0;
    int rc = cbtail(trees_[h], &item);
    ASSERT_EQ(rc, set_.empty() ? -2 : 1) << "tail";
    if (set_.empty()) {
      cur_[h].state = kPosBeforeFirst;
      return;
    }
    Land(h, std::prev(set_.end()), kPosBeforeFirst);
    ExpectOn(h, item);
  }

  void Current(int h) {
    int32_t item = 0;
    int rc = cbcurr(trees_[h], &item);
    // The position states have the same values as cbcurr's results, so they can be compared
    // directly.
    ASSERT_EQ(rc, cur_[h].state) << "curr";
    if (rc == 1) ExpectOn(h, item);
  }

  std::mt19937 rng_;
  int max_len_;
  PairSet set_;
  std::vector<std::string> pool_;
  cbtree *trees_[2];
  CursorModel cur_[2];
};

class RandomInsert : public Insert, public ::testing::WithParamInterface<Config> {};

TEST_P(RandomInsert, TreeAndCursorsFollowTheModel) {
  const Config &cfg = GetParam();
  Start(cfg.nbufs, cfg.bufsize);
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    cbtree *a = Create(cfg.blk_size);
    ASSERT_NE(a, nullptr);
    cbtree *b = cbopen(dir_.file("t.bt").c_str(), nullptr);
    ASSERT_NE(b, nullptr);
    RandomRun run(a, b, seed, cfg.blk_size);
    for (int i = 0; i < cfg.steps; ++i) {
      // An ASSERT inside Step only leaves the helper it stands in; this wrapper ends the test as
      // well, before model and tree drift further apart.
      ASSERT_NO_FATAL_FAILURE(run.Step()) << "step " << i;
      if (i % 500 == 499 || i + 1 == cfg.steps) {
        auto w = WalkTree(a);
        ASSERT_EQ(Join(w.problems), "") << "step " << i;
        bool ok = false;
        ASSERT_EQ(Join(B_check_tree(a, &ok)), "") << "step " << i;
        ASSERT_TRUE(ok);
        ASSERT_EQ(w.pairs.size(), run.model().size());
        // The sizes were found equal above, so the iterator cannot run past the model's end.
        auto it = run.model().begin();
        for (auto &p : w.pairs) {
          ASSERT_EQ(cbkeycmp(p.first.data(), static_cast<int>(p.first.size()), it->first.data(),
                             static_cast<int>(it->first.size())),
                    0);
          ASSERT_EQ(p.second, it->second);
          ++it;
        }
      }
    }
    ASSERT_EQ(cbclose(b), 1);
    ASSERT_EQ(cbclose(a), 1);
  }
}

// Each block size runs with 6 buffers, the smallest pool cbinit sets up, where blocks must keep
// giving way to others, and with 16. Block size and buffer count together make the instance names
// unique.
INSTANTIATE_TEST_SUITE_P(Sizes, RandomInsert,
                         ::testing::Values(Config{92, 6, 512, 3000}, Config{92, 16, 4096, 3000},
                                           Config{512, 6, 512, 3000}, Config{512, 16, 4096, 3000},
                                           Config{4096, 6, 4096, 2000},
                                           Config{4096, 16, 4096, 2000}),
                         [](const auto &info) {
                           return "blk" + std::to_string(info.param.blk_size) + "_bufs" +
                                  std::to_string(info.param.nbufs);
                         });

}  // namespace
