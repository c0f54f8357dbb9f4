// SPDX-License-Identifier: MIT
// Joining shrunken blocks into their left neighbours, and the push side of the free-block list.
//
// A block is worth joining when its used space is below T = (3 * blk_size - 48) / 4 (three
// quarters of the block less its 16-byte header; 3060 for 4096-byte blocks), and two neighbours
// under one parent are joined when the block they would make is below T as well. Joining moves
// the whole right block onto the end of the left one and releases the right one; the parent's
// entry for it is removed afterwards by the deletion's upward pass, told by the result 4.
//
// A released block on the free list:
//    0  int32  low_path  0 (what marks a block as released)
//    4  int32  left      next free block, 0 = end of the list
//    8  int32  right     last value, meaningless
//   12  int16  key_cnt   0
//   14  int16  key_base  last value, meaningless
//   16 ..      zero bytes to the block end
// The header's free_list names the first one; B_get_empty_block pops from it.
#include <cstring>

#include "btree/btree_int.h"

namespace {

// child(i) of block `node`: the low path for i = -1, entry i's child otherwise.
int32_t child_at(const char *node, int i) {
  return N_child(node, i);
}

// Key space of all entries of a block: entries plus key bytes, shared bytes counted once;
// 0 for a block without entries.
int calc_node_space(cbtree *tree, int32_t blk_no) {
  PinnedBlock b = PinnedBlock::to_read(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(CBC_NODE_SPACE);
  int cnt = N_key_cnt(b.data());
  return cnt > 0 ? B_calc_key_space(b.data(), 0, cnt - 1) : 0;
}

// 1 when entry i of block a and entry j of block b have keys the tree calls equal.
bool keys_equal(cbtree *tree, const char *a, int i, const char *b, int j) {
  return tree->cmp(E_key(a, i), E_key_len(a, i), E_key(b, j), E_key_len(b, j)) == 0;
}

// The bytes that joining `right` into `left` saves or adds on top of the two key spaces.
// Leaves: right's first key is stored once when it equals left's last key. Interior blocks:
// right's low path becomes an entry keyed by its low key K, which costs an entry plus K's bytes
// unless K equals left's last key; right's first key then shares K's bytes when it equals K.
int calc_adjust_space(cbtree *tree, int32_t left, int32_t right, int *adjust) {
  PinnedBlock a = PinnedBlock::to_read(tree, left), b = PinnedBlock::to_read(tree, right);
  if (!a.ok() || !b.ok()) return B_fail_fetch(CBC_NODE_SPACE);
  const char *an = a.data(), *bn = b.data();
  int acnt = N_key_cnt(an), bcnt = N_key_cnt(bn);
  if (N_is_leaf(an)) {
    *adjust =
        (acnt > 0 && bcnt > 0 && keys_equal(tree, bn, 0, an, acnt - 1)) ? -E_key_len(bn, 0) : 0;
    return 1;
  }
  PinnedBlock leaf;
  if (B_pin_low_leaf(tree, N_low_path(bn), &leaf, CBC_NODE_SPACE) != 1) return -1;
  const char *ln = leaf.data();
  bool eq_left = acnt > 0 && keys_equal(tree, ln, 0, an, acnt - 1);
  bool eq_right = bcnt > 0 && keys_equal(tree, bn, 0, ln, 0);
  *adjust = kNodeEntry + (eq_left ? 0 : E_key_len(ln, 0)) - (eq_right ? E_key_len(bn, 0) : 0);
  return 1;
}

// Children l and r of the parent `pn` (block `parent`) may be joined: they are neighbours on
// their level by their links (child l's right is child r and back; a child between them has
// been released), since the join moves a block into its left neighbour by link; the child
// `other` (l or r: the sibling the deletion did not come through) lies inside the parent's
// separators around it, so that the joined block stays in key order; and a walk reaches the
// left one. 1, or -1 (25 when not).
int join_in_order(cbtree *tree, int32_t parent, const char *pn, int l, int r, int other) {
  PinnedBlock a = PinnedBlock::to_read(tree, child_at(pn, l));
  PinnedBlock b = PinnedBlock::to_read(tree, child_at(pn, r));
  if (!a.ok() || !b.ok()) return B_fail_fetch(CBC_COMPRESS);
  if (N_right(a.data()) != child_at(pn, r) || N_left(b.data()) != child_at(pn, l))
    return B_fail(CBE_DAMAGED, CBC_COMPRESS);
  int w = B_child_within(tree, parent, other, other == l ? a.data() : b.data());
  if (w != 1) return B_fail(w == 0 ? CBE_DAMAGED : cberrcode, CBC_COMPRESS);
  // The pairs of the right block move into the left one: a walk must reach it as it reached them.
  w = B_reached_from_left(tree, child_at(pn, l), a.data());
  return w == 1 ? 1 : B_fail(w == 0 ? CBE_DAMAGED : B_fetch_err, CBC_COMPRESS);
}

}  // namespace

int B_is_released(cbtree *tree, int32_t blk_no) {
  int32_t low_path = 0;
  if (B_get_low_path(tree, blk_no, &low_path) != 1) return -1;
  return low_path == 0 ? 1 : 0;
}

int B_combined_space(cbtree *tree, int32_t left, int32_t right) {
  int a = calc_node_space(tree, left);
  if (a < 0) return -1;
  int b = calc_node_space(tree, right);
  if (b < 0) return -1;
  int adjust = 0;
  if (calc_adjust_space(tree, left, right, &adjust) != 1) return -1;
  return a + b + adjust + kNodeHdr;
}

// Unlinks block `blk_no` (held by the caller as `node`) from its level and pushes it on the
// free list. The caller hands the block back changed. A leaf whose links disagree with the
// header's chain ends is refused (25) before anything changes.
int B_release_node(cbtree *tree, int32_t blk_no, char *node) {
  cbctl *ctl = tree->ctl;
  int32_t left = N_left(node), right = N_right(node);
  if (N_is_leaf(node)) {
    if (!B_leaf_ends_agree(ctl, blk_no, node)) return B_fail(CBE_DAMAGED, CBC_DEL_NODE);
    if (left == 0) H_set_first_leaf(ctl, right);
    if (right == 0) H_set_last_leaf(ctl, left);
  }
  // The neighbours must name this block: relinking one that names another block would cut that
  // block off from the walks that reach it.
  if (left != 0 && B_fix_right(tree, left, right, blk_no) != 1) return -1;
  if (right != 0 && B_fix_left(tree, right, left, blk_no) != 1) return -1;
  N_set_left(node, H_free_list(ctl));
  N_set_low_path(node, 0);
  N_set_key_cnt(node, 0);
  H_set_free_list(ctl, blk_no);
  std::memset(node + kNodeHdr, 0, static_cast<size_t>(T_blk_size(tree) - kNodeHdr));
  return 1;
}

// Moves the whole contents of block `blk_no` onto the end of its left neighbour and releases it.
int B_join_node(cbtree *tree, int32_t blk_no) {
  PinnedBlock b(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(CBC_JOIN);
  char *node = b.data();
  int n = N_is_leaf(node) ? N_key_cnt(node) : N_key_cnt(node) + 1;
  if (B_move_left(tree, blk_no, n) != 1) return -1;
  if (B_release_node(tree, blk_no, node) != 1) {
    b.put();
    return -1;
  }
  if (b.put() != 1) return B_fail(CBE_WRITE, CBC_JOIN);
  return 1;
}

namespace {

// Block `right` and its left neighbour `left` qualify to be joined: 1, 0 when not, -1.
int join_wanted(cbtree *tree, int32_t left, int32_t right) {
  int32_t low_path = 0;
  int left_cnt = 0, right_cnt = 0;
  if (B_get_low_path(tree, left, &low_path) != 1 || B_get_key_cnt(tree, left, &left_cnt) != 1)
    return -1;
  if (low_path != kLeafMark && left_cnt == 0) {
    if (B_get_key_cnt(tree, right, &right_cnt) != 1) return -1;
    if (right_cnt == 0) return 1;  // two interior blocks of one child each
  }
  int size = B_combined_space(tree, left, right);
  if (size < 0) return -1;
  return size < B_join_threshold(tree) ? 1 : 0;
}

// try_join for children l and r of the parent `pn` (block `parent`), whose order is checked
// (join_in_order) once they qualify: 4 joined, 1 not, -1.
int join_children(cbtree *tree, int32_t parent, const char *pn, int l, int r, int other) {
  int w = join_wanted(tree, child_at(pn, l), child_at(pn, r));
  if (w != 1) return w == 0 ? kDone : -1;
  if (join_in_order(tree, parent, pn, l, r, other) != 1) return -1;
  return B_join_node(tree, child_at(pn, r)) == 1 ? kReleased : -1;
}

}  // namespace

// Joins block `right` into its left neighbour `left` when they qualify: 4 joined, 1 not.
int try_join(cbtree *tree, int32_t left, int32_t right) {
  int w = join_wanted(tree, left, right);
  if (w != 1) return w == 0 ? kDone : -1;
  return B_join_node(tree, right) == 1 ? kReleased : -1;
}

// After child `pos` (-1 = low path) of block `parent` shrank: offers it to its left neighbour
// under the same parent, and offers the block after it to whichever block now stands on its
// left. A low-path child has no left neighbour here and takes in its right neighbour instead.
int B_compress_tree(cbtree *tree, int32_t parent, int pos) {
  if (parent == 0) return kDone;
  PinnedBlock p = PinnedBlock::to_read(tree, parent);
  if (!p.ok()) return B_fail_fetch(CBC_COMPRESS);
  const char *pn = p.data();
  bool joined = false;
  int32_t a = child_at(pn, pos >= 0 ? pos - 1 : -1);
  if (pos >= 0) {
    int32_t c = child_at(pn, pos);
    int released = B_is_released(tree, c);
    if (released < 0) return -1;
    if (!released) {
      int r = join_children(tree, parent, pn, pos - 1, pos, pos - 1);
      if (r < 0) return -1;
      if (r == kDone) return kDone;
      joined = true;
    }
  }
  if (pos < N_key_cnt(pn) - 1) {
    int released = B_is_released(tree, a);
    if (released < 0) return -1;
    if (!released) {
      // Block a (the shrunken low path, or the left neighbour that took the shrunken block in)
      // and the child after the shrunken one.
      int r = join_children(tree, parent, pn, pos >= 0 ? pos - 1 : -1, pos + 1, pos + 1);
      if (r < 0) return -1;
      joined = joined || r == kReleased;
    }
  }
  return joined ? kReleased : kDone;
}
