// SPDX-License-Identifier: MIT
// Test helpers for the deletion, joining and modification tests: builds a B-tree of an exact
// shape block by block (so a test states only the shape it is about), reads blocks and header
// fields back, and runs the structural checker.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "support/testsupport.h"

namespace treebuild {

struct Pair {
  std::string key;
  int32_t item = 0;
};

// The default order, except that trailing blanks do not count: keys of different lengths (and
// bytes) compare equal, so an entry may share the bytes of an equal neighbour of another length.
inline int trailing_blanks_cmp(const char *k1, int l1, const char *k2, int l2) {
  while (l1 > 0 && k1[l1 - 1] == ' ') --l1;
  while (l2 > 0 && k2[l2 - 1] == ' ') --l2;
  return cbkeycmp(k1, l1, k2, l2);
}

// A node of the shape: a leaf when `kids` is empty, else an interior block over its kids.
struct Node {
  std::vector<Pair> pairs;  // leaves only
  std::vector<Node> kids;   // interior only
};

inline Node leaf(std::vector<Pair> pairs) {
  return Node{std::move(pairs), {}};
}
inline Node inner(std::vector<Node> kids) {
  return Node{{}, std::move(kids)};
}

// n pairs whose keys are `prefix` followed by a 3-digit number and padded with '#' to `len`
// bytes, items 1..n: every key distinct and the pairs ascending.
inline std::vector<Pair> run(const std::string &prefix, int n, int len) {
  std::vector<Pair> v;
  for (int i = 0; i < n; ++i) {
    char num[16];
    snprintf(num, sizeof num, "%03d", i);
    std::string k = prefix + num;
    k.resize(static_cast<size_t>(len), '#');
    v.push_back(Pair{k, i + 1});
  }
  return v;
}

// Block numbers of every node, per level, left to right; filled by build().
using Levels = std::vector<std::vector<int32_t>>;

namespace detail {

inline void collect(const Node &n, size_t depth, std::vector<std::vector<const Node *>> *lv) {
  if (lv->size() <= depth) lv->resize(depth + 1);
  (*lv)[depth].push_back(&n);
  for (const Node &k : n.kids) collect(k, depth + 1, lv);
}

inline const Pair &low_pair(const Node &n) {
  return n.kids.empty() ? n.pairs[0] : low_pair(n.kids[0]);
}

inline void add(cbtree *t, char *node, const Pair &p, int pos, int32_t child) {
  key_info k;
  k.key = p.key.data();
  k.len = static_cast<int16_t>(p.key.size());
  k.item = p.item;
  k.dups_ok = 1;
  k.child = child;
  ASSERT_EQ(B_addkey_here(t, &k, node, pos), 1);
}

}  // namespace detail

// Writes the shape into the empty tree `t` (blocks 1, 2, ... in breadth-first order) and sets the
// header's root, levels and leaf ends. Returns the block numbers per level.
inline Levels build(cbtree *t, const Node &root) {
  std::vector<std::vector<const Node *>> lv;
  detail::collect(root, 0, &lv);
  Levels blocks(lv.size());
  std::map<const Node *, int32_t> no;
  for (size_t d = 0; d < lv.size(); ++d) {
    for (const Node *n : lv[d]) {
      int32_t b = 0;
      char *data = B_get_empty_block(t, &b);
      EXPECT_NE(data, nullptr);
      if (!data) return blocks;
      put_blk(t->ctl->bfile, data, 0);
      no[n] = b;
      blocks[d].push_back(b);
    }
  }
  int bs = T_blk_size(t);
  for (size_t d = 0; d < lv.size(); ++d) {
    for (size_t j = 0; j < lv[d].size(); ++j) {
      const Node *n = lv[d][j];
      int32_t left = j > 0 ? blocks[d][j - 1] : 0;
      int32_t right = j + 1 < lv[d].size() ? blocks[d][j + 1] : 0;
      PinnedBlock b(t, no[n]);
      EXPECT_TRUE(b.ok());
      if (n->kids.empty()) {
        B_init_leaf(b.data(), left, right, bs);
        for (size_t i = 0; i < n->pairs.size(); ++i)
          detail::add(t, b.data(), n->pairs[i], static_cast<int>(i), 0);
      } else {
        B_init_node(b.data(), no[&n->kids[0]], left, right, bs);
        N_set_key_cnt(b.data(), 0);
        for (size_t i = 1; i < n->kids.size(); ++i)
          detail::add(t, b.data(), detail::low_pair(n->kids[i]), static_cast<int>(i - 1),
                      no[&n->kids[i]]);
      }
      b.put();
    }
  }
  cbctl *c = t->ctl;
  H_set_root(c, blocks[0][0]);
  H_set_levels(c, static_cast<int>(lv.size()));
  H_set_first_leaf(c, blocks.back().front());
  H_set_last_leaf(c, blocks.back().back());
  return blocks;
}

// A copy of block `blk` as the pool holds it.
inline std::vector<char> block(cbtree *t, int32_t blk) {
  PinnedBlock b(t, blk);
  EXPECT_TRUE(b.ok());
  if (!b.ok()) return {};
  return std::vector<char>(b.data(), b.data() + T_blk_size(t));
}

// Every message of the structural checker, one per line; empty when the tree is sound.
inline std::string problems(cbtree *t) {
  bool ok = false;
  std::string all;
  for (const std::string &m : B_check_tree(t, &ok)) all += m + "\n";
  if (!ok) all += "(the check could not read the whole file)\n";
  return all;
}

// Every pair of the tree in leaf-chain order.
inline std::vector<Pair> pairs(cbtree *t) {
  std::vector<Pair> v;
  for (int32_t blk = H_first_leaf(t->ctl); blk != 0;) {
    std::vector<char> b = block(t, blk);
    if (b.empty()) break;
    for (int i = 0; i < N_key_cnt(b.data()); ++i)
      v.push_back(Pair{std::string(E_key(b.data(), i), static_cast<size_t>(E_key_len(b.data(), i))),
                       E_item(b.data(), i)});
    blk = N_right(b.data());
  }
  return v;
}

// Blocks on the free list, head first.
inline std::vector<int32_t> free_blocks(cbtree *t) {
  std::vector<int32_t> v;
  for (int32_t blk = H_free_list(t->ctl); blk != 0 && v.size() <= 1000;) {
    v.push_back(blk);
    std::vector<char> b = block(t, blk);
    if (b.empty()) break;
    blk = N_left(b.data());
  }
  return v;
}

inline bool operator==(const Pair &a, const Pair &b) {
  return a.key == b.key && a.item == b.item;
}

// While it lives, every block write through the file-access table fails.
class FailingWrites {
 public:
  FailingWrites() : saved_(_cb_writeblk) { _cb_writeblk = fail; }
  ~FailingWrites() { _cb_writeblk = saved_; }
  FailingWrites(const FailingWrites &) = delete;
  FailingWrites &operator=(const FailingWrites &) = delete;

 private:
  static int fail(int, int32_t, int, const void *) { return -1; }
  cb_writeblk_fn saved_;
};

// A library with 16 buffers of 4096 bytes and one new, non-shared tree file.
class TreeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cbinit(16, 4096), 1);
    t_ = cbcreate(path().c_str(), nullptr, 4096);
    ASSERT_NE(t_, nullptr);
  }
  void TearDown() override {
    if (t_) cbclose(t_);
    cbexit();
  }
  std::string path(const char *name = "tree.cb") const { return dir_.file(name); }
  // Replaces the tree by a new one of `blk_size` bytes opened for shared access.
  void recreate_shared(int blk_size) {
    cbclose(t_);
    t_ = cbscreate(path().c_str(), nullptr, blk_size, 1);
    ASSERT_NE(t_, nullptr);
  }
  // Deletes a pair that the test expects to be stored.
  void del(const Pair &p) {
    ASSERT_EQ(cbdelete(t_, p.key.data(), static_cast<int>(p.key.size()), p.item), 1)
        << "deleting " << p.key << "/" << p.item << ": error " << cberrcode << " context "
        << cbconcode;
  }

  testsupport::TempDir dir_;
  cbtree *t_ = nullptr;
};

}  // namespace treebuild
