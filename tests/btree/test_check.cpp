// SPDX-License-Identifier: MIT
// The structural checker: silent on a sound file, and one finding for each kind of damage.
#include <climits>

#include "tree_builder.h"

using namespace treebuild;

namespace {

// root -> I1 [L1, L2], I2 [L3, L4], three pairs per leaf, and one block on the free list.
class Check : public TreeFile {
 public:
  using TreeFile::t_;
  // The damage test calls this again for every case, so lv_ and free_ are both overwritten with
  // the block numbers of the new tree.
  void SetUp() override {
    TreeFile::SetUp();
    // Root, two interior blocks and four leaves take seven blocks, so the block allocated next is
    // 8, the number the case of the lost block expects.
    lv_ = build(t_, inner({inner({leaf(run("A", 3, 4)), leaf(run("B", 3, 4))}),
                           inner({leaf(run("C", 3, 4)), leaf(run("D", 3, 4))})}));
    char *data = B_get_empty_block(t_, &free_);
    ASSERT_NE(data, nullptr);
    B_init_node(data, leaf_no(0), 0, 0, 4096);
    ASSERT_EQ(B_release_node(t_, free_, data), 1);
    // The release still works on this buffer, so it goes back to the pool last; the 0 leaves it
    // dirty there instead of writing it at once.
    put_blk(t_->ctl->bfile, data, 0);
  }
  // Levels are indexed by depth, then left to right: leaf_no(0) is L1 and inner_no(1) is I2.
  int32_t leaf_no(int i) const { return lv_[2][static_cast<size_t>(i)]; }
  int32_t inner_no(int i) const { return lv_[1][static_cast<size_t>(i)]; }

  Levels lv_;
  int32_t free_ = 0;
};

// Changes one block in the pool.
void edit(cbtree *t, int32_t blk, const std::function<void(char *)> &f) {
  PinnedBlock b(t, blk);
  // A failed assertion returns from this helper only; the case then goes on with an undamaged
  // block and fails where it looks for its finding.
  ASSERT_TRUE(b.ok());
  f(b.data());
  b.put();
}

TEST_F(Check, ASoundFileGivesNoFinding) {
  EXPECT_EQ(problems(t_), "");
  std::vector<std::string> seen;
  // Without captures the lambda converts to a plain function pointer, so the vector has to travel
  // through ctx.
  auto collect = [](const char *m, void *ctx) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(m);
  };
  EXPECT_EQ(cbcheck(t_, collect, &seen), 0);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Check, EachKindOfDamageIsFound) {
  struct Case {
    const char *name;
    std::function<void(Check *)> damage;
    const char *finding;
  } cases[] = {
      {"pairs out of order in a leaf",
       [](Check *c) {
         // The leaf now reads A000, A999, A002: entry 1 still follows entry 0, and only the step
         // from 1 to 2 is wrong.
         edit(c->t_, c->leaf_no(0), [](char *n) { memcpy(n + E_key_off(n, 1), "A999", 4); });
       },
       "entries 1 and 2 out of order"},
      {"a pair below its parent's entry",
       [](Check *c) {
         edit(c->t_, c->leaf_no(1), [](char *n) { memcpy(n + E_key_off(n, 0), "A500", 4); });
       },
       "sorts below the parent entry"},
      {"key bytes not starting at key_base",
       [](Check *c) {
         // One byte lower, key_base claims a byte that no entry uses, while every key still lies
         // above it.
         edit(c->t_, c->leaf_no(2), [](char *n) { N_set_key_base(n, N_key_base(n) - 1); });
       },
       "but key bytes start at"},
      {"equal neighbours with two copies of the key",
       [](Check *c) {
         // Entries 0 and 1 both become D000. Their items still ascend, so the order holds, but
         // equal keys must point at one stored copy and here each has its own.
         edit(c->t_, c->leaf_no(3), [](char *n) { memcpy(n + E_key_off(n, 1), "D000", 4); });
       },
       "do not share one copy"},
      {"key bytes overlapping the entries",
       [](Check *c) { edit(c->t_, c->leaf_no(3), [](char *n) { E_set_key_off(n, 0, 20); }); },
       "outside [key_base"},
      {"a broken left link",
       [](Check *c) { edit(c->t_, c->leaf_no(2), [](char *n) { N_set_left(n, 0); }); },
       "left link 0, expected"},
      {"a wrong first_leaf", [](Check *c) { H_set_first_leaf(c->t_->ctl, c->leaf_no(1)); },
       "first_leaf"},
      {"a wrong levels", [](Check *c) { H_set_levels(c->t_->ctl, 4); }, "leaf at depth 3"},
      {"the free list running into the tree",
       [](Check *c) { edit(c->t_, c->free_, [c](char *n) { N_set_left(n, c->leaf_no(0)); }); },
       "is also part of the tree"},
      {"a free block with data",
       [](Check *c) { edit(c->t_, c->free_, [](char *n) { n[100] = 1; }); }, "nonzero byte at 100"},
      {"a block lost to both tree and free list", [](Check *c) { H_set_free_list(c->t_->ctl, 0); },
       "neither in the tree nor on the free list, the first is 8"},
      {"an interior block without children",
       [](Check *c) { edit(c->t_, c->inner_no(1), [](char *n) { N_set_key_cnt(n, -1); }); },
       "interior block without any child"},
      {"an empty leaf",
       [](Check *c) {
         edit(c->t_, c->leaf_no(3), [](char *n) {
           N_set_key_cnt(n, 0);
           // Three keys of 4 bytes had put key_base at 4084; moving it to the block end makes it
           // agree with a count of 0.
           N_set_key_base(n, 4096);
         });
       },
       "empty leaf"},
      {"a block reached twice",
       [](Check *c) {
         // I1 already leads to L2, so I2 naming it as well makes the walk arrive twice; L3 loses
         // its only parent at the same time.
         edit(c->t_, c->inner_no(1), [c](char *n) { N_set_low_path(n, c->leaf_no(1)); });
       },
       "reached twice"},
      {"last_blk below the blocks in use", [](Check *c) { H_set_last_blk(c->t_->ctl, 3); },
       "outside blocks 1..3"},
      {"a pair at or above the parent entry after its subtree",
       [](Check *c) {
         // A000, A001, B500 is still in order inside L1, so only the bound set by the parent's
         // entry for L2 is broken.
         edit(c->t_, c->leaf_no(0), [](char *n) { memcpy(n + E_key_off(n, 2), "B500", 4); });
       },
       "sorts at or above the parent entry after its subtree"},
      {"an interior entry above its child's pairs",
       [](Check *c) {
         // Entry 0 of the root leads to I2, whose own entry separates the C and D leaves and sorts
         // below D500. The finding names I2, block 3, not the root that was edited.
         edit(c->t_, H_root(c->t_->ctl), [](char *n) { memcpy(n + E_key_off(n, 0), "D500", 4); });
       },
       "block 3: entry 0 sorts below the parent entry"},
      {"a gap after the last key",
       [](Check *c) {
         // The last key sits at 4092 to 4095; starting it at 4091 makes its 4 bytes end at 4095,
         // one short of the block end.
         edit(c->t_, c->leaf_no(1), [](char *n) { E_set_key_off(n, 2, E_key_off(n, 2) - 1); });
       },
       "end at 4095, expected 4096 (not packed)"},
      {"key_base inside the entries",
       [](Check *c) { edit(c->t_, c->leaf_no(1), [](char *n) { N_set_key_base(n, 20); }); },
       "key_base 20 overlaps the entries"},
      {"a broken right link",
       [](Check *c) { edit(c->t_, c->inner_no(0), [](char *n) { N_set_right(n, 0); }); },
       "right link 0, expected"},
      {"a wrong last_leaf", [](Check *c) { H_set_last_leaf(c->t_->ctl, c->leaf_no(2)); },
       "last_leaf"},
      {"too few levels", [](Check *c) { H_set_levels(c->t_->ctl, 2); },
       "interior block at depth 2 of a tree of 2 levels"},
      {"a root outside the file", [](Check *c) { H_set_root(c->t_->ctl, 50); },
       "root 50 lies outside"},
      {"a free list that loops",
       [](Check *c) { edit(c->t_, c->free_, [c](char *n) { N_set_left(n, c->free_); }); },
       "appears twice (the list loops)"},
      {"a free block with entries",
       [](Check *c) { edit(c->t_, c->free_, [](char *n) { N_set_key_cnt(n, 1); }); },
       "expected 0 and 0"},
      {"last_blk past the end of the file", [](Check *c) { H_set_last_blk(c->t_->ctl, 9); },
       "does not hold block last_blk 9"},
      // The walks cover the blocks the file holds: this check ends at once.
      {"last_blk 2^31-1", [](Check *c) { H_set_last_blk(c->t_->ctl, INT32_MAX); },
       "does not hold block last_blk 2147483647"},
      {"an empty tree naming leaves",
       [](Check *c) {
         // Root and levels go to 0 together, so they agree on an empty tree and the leaf numbers
         // left in the header are the contradiction.
         H_set_root(c->t_->ctl, 0);
         H_set_levels(c->t_->ctl, 0);
       },
       "empty tree names first_leaf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each round first tears down the previous tree,
    // then builds a sound one. Damage never adds up, and the last tree is left to the framework's
    // own TearDown.
    TearDown();
    SetUp();
    c.damage(this);
    // Searched as a substring because one damage can give several findings, as when a block
    // reached twice leaves another unreached.
    EXPECT_NE(problems(t_).find(c.finding), std::string::npos) << problems(t_);
  }
}

int failing_readblk(int, int32_t, int, void *) {
  return -1;
}

TEST_F(Check, AnUnreadableBlockEndsTheCheckWithMinusOne) {
  // Flushing comes first so that the purge drops blocks already on disk. With the pool empty the
  // checker has to read, and so meets the failing hook.
  ASSERT_EQ(cbflush(t_), 1);
  ASSERT_EQ(purge_blks(t_->ctl->bfile), 1);
  // The hook is global to the process. Only EXPECT is used until it is restored, since an ASSERT
  // would return early and leave later tests with failing reads.
  cb_readblk_fn saved = _cb_readblk;
  _cb_readblk = failing_readblk;
  EXPECT_EQ(cbcheck(t_, nullptr, nullptr), -1);
  EXPECT_EQ(cberrcode, CBE_READ);
  _cb_readblk = saved;
  // The same handle checks sound again, so the failed read left nothing behind in it or in the
  // pool.
  EXPECT_EQ(cbcheck(t_, nullptr, nullptr), 0);
}

}  // namespace
