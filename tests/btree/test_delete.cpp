// SPDX-License-Identifier: MIT
// Deletion: results and error codes, the shapes a deletion leaves behind (released leaves, a new
// low path, a shrinking root, an emptied tree), and the cursors it moves before a pair goes.
#include <fcntl.h>

#include <climits>
#include <functional>

#include "tree_builder.h"

using namespace treebuild;

namespace {

class Delete : public TreeFile {
 protected:
  int del_rc(const std::string &key, int32_t item) {
    return cbdelete(t_, key.data(), static_cast<int>(key.size()), item);
  }
  void insert(const std::vector<Pair> &ps) {
    for (const Pair &p : ps)
      ASSERT_EQ(cbinsert(t_, p.key.data(), static_cast<int>(p.key.size()), p.item, 1), 1);
  }
};

std::vector<Pair> abcd() {
  return {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}};
}

TEST_F(Delete, RefusalsLeaveEveryBlockAsItWas) {
  insert(abcd());
  struct Case {
    const char *name;
    std::string key;
    int32_t item;
    int err, ctx;
  } cases[] = {
      {"pair not stored", "B", 3, CBE_NOT_FOUND, CBC_DEL_NODE},
      {"key not stored", "BB", 2, CBE_NOT_FOUND, CBC_DEL_NODE},
      {"key too long to be stored", std::string(5000, 'B'), 2, CBE_NOT_FOUND, CBC_DEL_NODE},
      // Cut to 16 bits this length would be 1 and name the stored pair (A, 1).
      {"key of 65537 bytes", std::string(65537, 'A'), 1, CBE_NOT_FOUND, CBC_DEL_NODE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> before = block(t_, H_root(t_->ctl));
    int32_t tally = H_key_tally(t_->ctl);
    EXPECT_EQ(del_rc(c.key, c.item), -1);
    EXPECT_EQ(cberrcode, c.err);
    EXPECT_EQ(cbconcode, c.ctx);
    EXPECT_EQ(cbfcncode, CBF_DELETE);
    EXPECT_EQ(block(t_, H_root(t_->ctl)), before);
    EXPECT_EQ(H_key_tally(t_->ctl), tally - 1);  // counted whatever the outcome
  }
}

TEST_F(Delete, ANegativeKeyLengthIsNotFound) {
  insert(abcd());
  EXPECT_EQ(cbdelete(t_, "A", -1, 1), -1);
  EXPECT_EQ(cberrcode, CBE_NOT_FOUND);
  EXPECT_EQ(pairs(t_), abcd());
}

TEST_F(Delete, FromAnEmptyTreeFailsWith24) {
  EXPECT_EQ(del_rc("A", 1), -1);
  EXPECT_EQ(cberrcode, CBE_EMPTY);
  EXPECT_EQ(cbconcode, CBC_DELETE);
}

TEST_F(Delete, AReadOnlyHandleMayNotDelete) {
  insert(abcd());
  cbtree *ro = cbopen_shared(path().c_str(), nullptr, 0, 1);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(cbdelete(ro, "A", 1, 1), -1);
  EXPECT_EQ(cberrcode, CBE_READ_ONLY);
  cbclose(ro);
  EXPECT_EQ(pairs(t_).size(), 4u);
}

TEST_F(Delete, TheOnlyPairTakesItsLeafAndTheTreeIsEmptyAgain) {
  insert({{"A", 1}});
  int32_t leaf = H_root(t_->ctl);
  del(Pair{"A", 1});
  EXPECT_EQ(H_root(t_->ctl), 0);
  EXPECT_EQ(H_levels(t_->ctl), 0);
  EXPECT_EQ(H_first_leaf(t_->ctl), 0);
  EXPECT_EQ(H_last_leaf(t_->ctl), 0);
  EXPECT_EQ(free_blocks(t_), std::vector<int32_t>{leaf});
  EXPECT_EQ(problems(t_), "");
  insert({{"B", 2}});  // the next insertion starts the tree anew, in the released block
  EXPECT_EQ(H_root(t_->ctl), leaf);
  EXPECT_EQ(problems(t_), "");
}

TEST_F(Delete, EmptyingTheLowPathLeafMakesEntryZerosChildTheLowPath) {
  std::vector<Pair> big = run("B", 20, 150), big2 = run("C", 20, 150);  // too full to join
  Levels lv = build(t_, inner({leaf({{"A", 1}}), leaf(big), leaf(big2)}));
  del(Pair{"A", 1});
  ASSERT_EQ(problems(t_), "");
  std::vector<char> root = block(t_, lv[0][0]);
  EXPECT_EQ(N_low_path(root.data()), lv[1][1]);
  ASSERT_EQ(N_key_cnt(root.data()), 1);
  EXPECT_EQ(E_child(root.data(), 0), lv[1][2]);
  EXPECT_EQ(H_first_leaf(t_->ctl), lv[1][1]);
}

TEST_F(Delete, ARootLeftWithoutAnyChildIsReleasedAndTheTreeIsEmpty) {
  // An interior root over a single leaf, as earlier joins and root removals can leave it.
  Levels lv = build(t_, inner({leaf({{"A", 1}})}));
  ASSERT_EQ(problems(t_), "");
  del(Pair{"A", 1});
  EXPECT_EQ(H_root(t_->ctl), 0);
  EXPECT_EQ(H_levels(t_->ctl), 0);
  EXPECT_EQ(free_blocks(t_), (std::vector<int32_t>{lv[0][0], lv[1][0]}));
  EXPECT_EQ(problems(t_), "");
  insert({{"B", 1}});
  EXPECT_EQ(H_levels(t_->ctl), 1);
  EXPECT_EQ(problems(t_), "");
}

TEST_F(Delete, AnInteriorBlockLeftWithoutChildGoesAndTheRootWithOneChildIsReplaced) {
  std::vector<Pair> a = run("A", 3, 8), b = run("B", 3, 8);
  Levels lv = build(t_, inner({inner({leaf(a), leaf(b)}), inner({leaf({{"C", 1}})})}));
  ASSERT_EQ(H_levels(t_->ctl), 3);
  del(Pair{"C", 1});  // its leaf, then its parent, then the root's second child are gone
  EXPECT_EQ(problems(t_), "");
  EXPECT_EQ(H_levels(t_->ctl), 2);
  EXPECT_EQ(H_root(t_->ctl), lv[1][0]);
  EXPECT_EQ(free_blocks(t_), (std::vector<int32_t>{lv[0][0], lv[1][1], lv[2][2]}));
  EXPECT_EQ(pairs(t_).size(), 6u);
}

// key_tally counts +1 per insertion and -1 per deletion, also the halves of a modification made
// through the tree, and wraps at the ends of int32 as the change counter does (a signed overflow
// there is undefined behaviour, which the sanitizer build stops at).
TEST_F(Delete, KeyTallyWrapsAtTheEndsOfItsRange) {
  std::vector<Pair> a = run("A", 20, 150), z = run("Z", 20, 150);  // two leaves of 3176 bytes
  build(t_, inner({leaf(a), leaf(z)}));
  std::string longer = a[0].key + std::string(2000, '#');  // between a[0] and a[1], too long
  struct Case {
    const char *name;
    int32_t before;
    std::function<int()> change;
    int32_t after;
  } cases[] = {
      {"insertion", INT32_MAX, [&] { return cbinsert(t_, "M", 1, 1, 0); }, INT32_MIN},
      {"deletion", INT32_MIN, [&] { return cbdelete(t_, "M", 1, 1); }, INT32_MAX},
      {"modification across leaves (-1, then +1)", INT32_MIN,
       [&] { return cbmodify(t_, a[5].key.data(), 150, a[5].item, "ZZ", 2, 7, 0); }, INT32_MIN},
      {"modification inside a leaf too full for the new key (+1)", INT32_MAX,
       [&] {
         return cbmodify(t_, a[0].key.data(), 150, a[0].item, longer.data(),
                         static_cast<int>(longer.size()), a[0].item, 0);
       },
       INT32_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    H_set_key_tally(t_->ctl, c.before);
    EXPECT_EQ(c.change(), 1);
    EXPECT_EQ(H_key_tally(t_->ctl), c.after);
  }
  EXPECT_EQ(problems(t_), "");
  EXPECT_EQ(pairs(t_).size(), a.size() + z.size());
}

// Cursors of this process move off a pair before it goes; handles on other files stay.
TEST_F(Delete, CursorsOnTheDeletedPairMoveToItsSuccessor) {
  insert(abcd());
  cbtree *h2 = cbopen(path().c_str(), nullptr);
  ASSERT_NE(h2, nullptr);
  cbtree *other = cbcreate(path("other.cb").c_str(), nullptr, 512);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(cbinsert(other, "B", 1, 2, 0), 1);
  ASSERT_EQ(cbinsert(other, "C", 1, 3, 0), 1);
  int32_t item = 0;
  ASSERT_EQ(cbfind(t_, "B", 1, &item), 2);
  ASSERT_EQ(cbfind(h2, "B", 1, &item), 2);
  ASSERT_EQ(cbfind(other, "B", 1, &item), 2);
  del(Pair{"B", 2});
  cberrcode = 0;
  EXPECT_EQ(cbcurr(t_, &item), 1);
  EXPECT_EQ(item, 3);
  EXPECT_EQ(cbcurr(h2, &item), 1);
  EXPECT_EQ(item, 3);
  EXPECT_EQ(cberrcode, 0);  // moved here, not found gone
  EXPECT_EQ(cbnext(h2, &item), 1);
  EXPECT_EQ(item, 4);
  EXPECT_EQ(cbcurr(other, &item), 1);  // a pair of the same name in another file stays put
  EXPECT_EQ(item, 2);
  // The last pair: the cursor ends after the last entry.
  EXPECT_EQ(cbtail(t_, &item), 1);
  del(Pair{"D", 4});
  EXPECT_EQ(cbcurr(t_, &item), -3);
  cbclose(other);
  cbclose(h2);
}

// Nothing in the library places the mark, but deletion moves a placed one as it moves the cursor,
// and moves only the mark when only the mark stands on the pair.
TEST_F(Delete, APlacedMarkMovesToTheSuccessorLikeTheCursor) {
  insert(abcd());
  int32_t item = 0;
  ASSERT_EQ(cbfind(t_, "A", 1, &item), 2);
  ASSERT_EQ(B_loc_leaf_find(t_, "B", 1, 2, &t_->mark, 1), 2);
  del(Pair{"B", 2});
  EXPECT_EQ(t_->mark.state, kPosOnKey);
  EXPECT_EQ(t_->mark.item, 3);
  EXPECT_EQ(std::string(t_->mark.key.data(), static_cast<size_t>(t_->mark.key_len)), "C");
  EXPECT_EQ(cbcurr(t_, &item), 1);
  EXPECT_EQ(item, 1);
}

TEST_F(Delete, AnUnsetMarkIsLeftAlone) {
  // The mark starts unset with an empty saved key and item 0, which is the pair deleted here.
  insert({{"", 0}, {"A", 1}});
  del(Pair{"", 0});
  EXPECT_EQ(t_->mark.state, kPosUnset);
  EXPECT_EQ(problems(t_), "");
}

// The write-back at the end of a deletion on a shared file fails: the deletion is reported as
// failed and dropped, so this process, like any other, reads the file as it still is.
TEST_F(Delete, AFailedWriteBackAtTheEndIsReported) {
  recreate_shared(512);
  insert(abcd());
  {
    FailingWrites failing;
    EXPECT_EQ(del_rc("B", 2), -1);
    EXPECT_EQ(cberrcode, CBE_WRITE);
  }
  EXPECT_EQ(cbflush(t_), 1);
  EXPECT_EQ(pairs(t_).size(), 4u);
}

}  // namespace
