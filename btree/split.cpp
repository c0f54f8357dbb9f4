// SPDX-License-Identifier: MIT
// Overflow, last resort: the block is split in two. The split point starts at the insertion
// point and moves, entry by entry, toward the better balance of the two halves; the entries
// from the split point on move with one bulk move into a new right neighbour, and the pair is
// inserted into the half it belongs to. The new block has no entry in the parent yet: the
// result 3 makes the level above re-enter it (add_children).
//
// Sizes are key space (entries plus key bytes, shared bytes once) against the capacity
// blk_size - 16. In an interior block the first entry that moves becomes the new block's low
// path and its key leaves the level (it comes back as the new block's entry in the parent).
#include <cstdlib>

#include "btree/btree_int.h"

namespace {

// The block being split, and the pair as it will be stored there. A pair that becomes an
// interior block's new low path (place -1) is stored as an entry for the old low path at
// place 0, keyed by that subtree's low key; the sizes are measured for that entry.
struct Split {
  cbtree *tree;
  const char *node;
  const key_info *k;  // the entry that will be stored
  int pos;            // its place, 0..c
  int c;              // entries in the block
  bool leaf;
  int esz;  // entry size
  int cap;  // blk_size - 16
  PinnedBlock low_leaf;
  key_info low;

  int ks(int first, int last) const { return B_calc_key_space(node, first, last); }
  // The part moving right, entries from `first` on (an interior block's first one loses its key).
  int right_part(int first) const { return ks(leaf ? first : first + 1, c - 1); }
  bool equals(int i) const { return B_node_keycmp(tree, k, node, i) != 0; }
  bool shared(int i, int j) const {
    return E_key_off(node, i) == E_key_off(node, j) && E_key_len(node, i) == E_key_len(node, j);
  }
  // The pair's own cost where it is placed: an entry, plus its bytes unless entry pos - 1 lends
  // them.
  int pair_cost() const { return esz + ((pos > 0 && equals(pos - 1)) ? 0 : k->len); }
  int beside_pair(int i, int other) const;
  int rh_shift_key(int n) const;
  int lh_shift_key(int i) const;
  int split_right_point() const;
  int split_left_point() const;
};

// Growth of a part when entry i joins it next to the pair, which it equals. The pair then shares
// entry i's bytes, and takes their length, which under some compare functions differs from its
// own: the part gains entry i's bytes and loses the pair's, unless the pair already shared the
// bytes of its other neighbour `other` (which then are entry i's too).
int Split::beside_pair(int i, int other) const {
  bool had_lender = other >= 0 && other < c && equals(other);
  return had_lender ? esz : esz + E_key_len(node, i) - k->len;
}

// Growth of the right part when the split point moves from n to n - 1.
int Split::rh_shift_key(int n) const {
  if (leaf) {
    if (n == pos) return equals(n - 1) ? beside_pair(n - 1, n) : esz + E_key_len(node, n - 1);
    return shared(n - 1, n) ? esz : esz + E_key_len(node, n - 1);
  }
  // Entry n - 1 becomes the new block's low path; entry n (or the pair) regains its key.
  if (n == pos) return (n < c && equals(n)) ? esz : esz + k->len;
  if (n + 1 == pos) return equals(n) ? beside_pair(n, pos) : esz + E_key_len(node, n);
  return shared(n, n + 1) ? esz : esz + E_key_len(node, n);
}

// Growth of the left part when entry i joins it.
int Split::lh_shift_key(int i) const {
  if (i == pos) return equals(i) ? beside_pair(i, pos - 1) : esz + E_key_len(node, i);
  return shared(i - 1, i) ? esz : esz + E_key_len(node, i);
}

// split_right: the pair goes into the new block; the first entry to move.
int Split::split_right_point() const {
  int n = pos;
  int l = ks(0, n - 1);
  int r = ks(n, c - 1);
  if (leaf) r += (n < c && equals(n)) ? esz : esz + k->len;
  while (l > r && n > 1) {
    int r2 = r + rh_shift_key(n);
    if (r2 >= cap || std::abs(l - r) <= std::abs(l - r2)) break;
    --n;
    r = r2;
    l = ks(0, n - 1);
  }
  return n;
}

// split_left: the pair stays in the old block; the first entry to move.
int Split::split_left_point() const {
  int i = pos;
  int l = ks(0, pos - 1) + pair_cost();
  int r = right_part(i);
  while (l < r && i < c) {
    int l2 = l + lh_shift_key(i);
    if (l2 >= cap || std::abs(r - l) <= std::abs(r - l2)) break;
    ++i;
    l = l2;
    r = right_part(i);
  }
  return i;
}

// splice_in_node: a new, empty right neighbour of block blk_no on the same level.
int32_t splice_in_node(cbtree *tree, int32_t blk_no, char *node) {
  cbctl *ctl = tree->ctl;
  if (N_is_leaf(node) && !B_leaf_ends_agree(ctl, blk_no, node))
    return B_fail(CBE_DAMAGED, CBC_INSERT);
  int32_t fresh;
  char *data = B_get_empty_block(tree, &fresh);
  if (!data) return -1;
  PinnedBlock b = PinnedBlock::adopt(ctl->bfile, data);
  int32_t old_right = N_right(node);
  if (N_is_leaf(node))
    B_init_leaf(b.data(), blk_no, old_right, T_blk_size(tree));
  else
    B_init_node(b.data(), 0, blk_no, old_right, T_blk_size(tree));
  if (b.put(0) != 1) return B_fail(CBE_WRITE, CBC_INSERT);
  if (old_right != 0) {
    if (B_fix_left(tree, old_right, fresh, blk_no) != 1) return -1;
  } else if (N_is_leaf(node)) {
    H_set_last_leaf(ctl, fresh);
  }
  N_set_right(node, fresh);
  return fresh;
}

}  // namespace

int split_node(cbtree *tree, key_info *k, int32_t blk_no, char *node, int pos, int32_t parent,
               int parent_pos) {
  Split s{tree,
          node,
          k,
          pos,
          N_key_cnt(node),
          N_is_leaf(node),
          N_entry_size(node),
          T_blk_size(tree) - kNodeHdr,
          PinnedBlock(),
          key_info()};
  if (!s.leaf && pos == -1) {
    if (B_pin_low_leaf(tree, N_low_path(node), &s.low_leaf, CBC_INSERT) != 1) return -1;
    s.low = B_entry_key_info(s.low_leaf.data(), 0, k->dups_ok);
    s.k = &s.low;
    s.pos = 0;
  }
  // The pair stays in the old block when it is an interior block's first pair (place -1 or 0),
  // so that the old block never gives away the children below it.
  bool left;
  if (!s.leaf && pos <= 0) {
    left = true;
  } else {
    int l = s.ks(0, s.pos - 1);
    left = !(l > s.right_part(s.pos)) && l + s.pair_cost() < s.cap;
  }
  int first_moved = left ? s.split_left_point() : s.split_right_point();
  s.low_leaf.release();
  int32_t fresh = splice_in_node(tree, blk_no, node);
  if (fresh == -1) return -1;
  if (B_move_right(tree, blk_no, s.c - first_moved) != 1) return -1;
  if (B_ins_node(tree, k, left ? blk_no : fresh, parent, parent_pos) == -1) return -1;
  return kSplit;
}
