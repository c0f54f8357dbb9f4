// SPDX-License-Identifier: MIT
// Overflow, first resort: a full block hands entries one at a time to its right sibling, then
// to its left sibling (only siblings under the same parent), until the pair fits; only if it
// still does not fit is the block split (split.cpp).
//
// A sibling whose low key changed loses its entry in the parent (adj_r_parent / adj_l_parent);
// the result 5 or 6 makes the level above re-enter it with its new low key (add_children).
#include "btree/btree_int.h"

namespace {

// 1 when k fits into `node` at pos (pos -1 of an interior block measures the low key of the
// low path, which is what would be stored), 0 when not, -1 on failure.
int fits(cbtree *tree, const key_info *k, char *node, int pos) {
  int r = B_ins_complications(tree, k, node, pos);
  return r == -1 ? -1 : r == 0;
}

// right_sibling: the block has a parent and is not its last child. -1 on failure.
int right_sibling(cbtree *tree, int32_t parent, int parent_pos) {
  if (parent == 0) return 0;
  int cnt;
  if (B_get_key_cnt(tree, parent, &cnt) != 1) return -1;
  return parent_pos < cnt - 1;
}

// A sibling that takes entries is a block in use of the block's own kind; anything else is a
// damaged level (a released block is on the free list; entry sizes differ between kinds).
bool same_kind_in_use(const char *node, const char *sibling) {
  return N_low_path(sibling) != 0 && N_is_leaf(sibling) == N_is_leaf(node);
}

// left_sibling: the block has a parent and is not its low path.
int left_sibling(int32_t parent, int parent_pos) {
  return parent != 0 && parent_pos >= 0;
}

// 1 when the parent still holds block `blk` at `at` and its neighbour `next` at `next_at`
// (-1 = the low path), 0 when not, -1 on failure. Within one pass of add_children a block can
// have lost its parent entry to a left offload, or gained by a split a right neighbour that has
// no entry yet; an offload trusting parent_pos would then remove an unrelated child's entry, so
// the block splits instead and the level above re-enters what lacks an entry.
int parent_holds(cbtree *tree, int32_t parent, int at, int32_t blk, int next_at, int32_t next) {
  PinnedBlock p = PinnedBlock::to_read(tree, parent);
  if (!p.ok()) return B_fail_fetch(CBC_INSERT);
  int cnt = N_key_cnt(p.data());
  if (at < -1 || at >= cnt || next_at < -1 || next_at >= cnt) return 0;
  return N_child(p.data(), at) == blk && N_child(p.data(), next_at) == next;
}

// The sibling at `at` in the parent lies inside the parent's separators around it, so that
// entries moved into it, or out of it into the block, stay in key order along the level:
// 1, or -1 (25 when it does not; context ctx).
int sibling_in_order(cbtree *tree, int32_t parent, int at, const char *sibling, int ctx) {
  int w = B_child_within(tree, parent, at, sibling);
  return w == 1 ? 1 : B_fail(w == 0 ? CBE_DAMAGED : cberrcode, ctx);
}

// Removes entry `entry` of the parent (a child whose low key changed) and hands it back.
int adjust_parent(cbtree *tree, int32_t parent, int entry, int ctx) {
  PinnedBlock p(tree, parent);
  if (!p.ok()) return B_fail_fetch(ctx);
  B_rmvkey_here(p.data(), entry);
  if (p.put(0) != 1) return B_fail(CBE_WRITE, ctx);
  return 1;
}

// Places k at pos of `node` when it fits there: kMovedPlaced; 0 when it does not fit; -1.
int place_if_fits(cbtree *tree, const key_info *k, char *node, int pos) {
  int f = fits(tree, k, node, pos);
  if (f != 1) return f;
  return B_addkey_here(tree, k, node, pos) == 1 ? kMovedPlaced : -1;
}

// One offload step: pair e (entry `from` of the block) goes to `other` at `to` if it fits
// there and leaves the block; then k is placed at pos if it now fits. 0 when e did not fit
// (nothing moved), kMovedNotPlaced, kMovedPlaced, or -1.
int offload_one(cbtree *tree, const key_info *k, char *node, int from, int pos, const key_info *e,
                char *other, int to) {
  int f = fits(tree, e, other, to);
  if (f != 1) return f;
  if (B_addkey_here(tree, e, other, to) != 1) return -1;
  B_rmvkey_here(node, from);
  int r = place_if_fits(tree, k, node, pos);
  return r == 0 ? kMovedNotPlaced : r;
}

// Moves entries pos.. of the block, last first, to the front of its right neighbour R while
// they fit there, until k fits at pos; k itself goes to R when every later entry has gone.
// Interior entries enter R at its low path (R's old low path becomes its entry 0).
int shift_right(cbtree *tree, key_info *k, char *node, int pos, char *r) {
  int to = N_is_leaf(node) ? 0 : -1;
  int result = kDone;
  for (int i = N_key_cnt(node) - 1; i >= pos && i >= 0; --i) {
    key_info e = B_entry_key_info(node, i, k->dups_ok);
    int step = offload_one(tree, k, node, i, pos, &e, r, to);
    if (step == 0) break;
    if (step != kMovedNotPlaced) return step;
    result = kMovedNotPlaced;
  }
  if (pos == N_key_cnt(node)) {
    int placed = place_if_fits(tree, k, r, to);
    if (placed != 0) return placed;
  }
  return result;
}

// Moves the block's first entries (an interior block's low path, keyed by its low key) to the
// end of its left neighbour L while they fit there, until k fits; k itself goes to L when it
// sorts before everything left in the block.
int shift_left(cbtree *tree, key_info *k, char *node, int pos, char *l) {
  bool leaf = N_is_leaf(node);
  int first = leaf ? 0 : -1;  // the position of the block's first pair
  int result = kDone;
  for (; pos > first; --pos) {
    PinnedBlock low_leaf;
    key_info e;
    if (leaf) {
      e = B_entry_key_info(node, 0, 1);
    } else {
      if (B_pin_low_leaf(tree, N_low_path(node), &low_leaf, CBC_LEFT_OFFLOAD) != 1) return -1;
      e = B_entry_key_info(low_leaf.data(), 0, k->dups_ok);
      e.child = N_low_path(node);
    }
    int step = offload_one(tree, k, node, first, pos - 1, &e, l, N_key_cnt(l));
    if (step == 0) break;
    if (step != kMovedNotPlaced) return step;
    result = kMovedNotPlaced;
  }
  if (pos == first) {
    int placed = place_if_fits(tree, k, l, N_key_cnt(l));
    if (placed != 0) return placed;
  }
  return result;
}

// Whether an offload from the block to its right (left) sibling `other` moves anything: the
// first pair shift_right (shift_left) would hand over, fitting where it would go. 1, 0 when
// nothing would move, -1 on failure.
int first_moves(cbtree *tree, const key_info *k, const char *node, int pos, char *other,
                bool right) {
  bool leaf = N_is_leaf(node);
  int cnt = N_key_cnt(node);
  int to = right ? (leaf ? 0 : -1) : N_key_cnt(other);
  if (right) {
    if (pos >= 0 && pos == cnt) return fits(tree, k, other, to);  // the pair itself goes first
    if (cnt <= 0 || cnt - 1 < pos) return 0;
    key_info e = B_entry_key_info(node, cnt - 1, k->dups_ok);
    return fits(tree, &e, other, to);
  }
  int first = leaf ? 0 : -1;
  if (pos <= first) return pos == first ? fits(tree, k, other, to) : 0;
  if (leaf) {
    key_info e = B_entry_key_info(node, 0, 1);
    return fits(tree, &e, other, to);
  }
  PinnedBlock low_leaf;
  if (B_pin_low_leaf(tree, N_low_path(node), &low_leaf, CBC_LEFT_OFFLOAD) != 1) return -1;
  key_info e = B_entry_key_info(low_leaf.data(), 0, k->dups_ok);
  e.child = N_low_path(node);
  return fits(tree, &e, other, to);
}

}  // namespace

int B_ins_complications(cbtree *tree, const key_info *k, char *node, int pos) {
  int cnt = N_key_cnt(node);
  bool leaf = N_is_leaf(node);
  if ((leaf && cnt == 0) || (!leaf && cnt == -1)) return 0;
  if (!leaf && pos == -1) {
    PinnedBlock low_leaf;
    if (B_pin_low_leaf(tree, N_low_path(node), &low_leaf, CBC_INSERT) != 1) return -1;
    key_info low = B_entry_key_info(low_leaf.data(), 0, k->dups_ok);
    return B_key_fit(tree, &low, node, 0, 0, cnt - 1) ? 0 : 1;
  }
  return B_key_fit(tree, k, node, pos, 0, cnt - 1) ? 0 : 1;
}

int B_make_key_fit(cbtree *tree, key_info *k, int32_t blk_no, char *node, int pos, int32_t parent,
                   int parent_pos) {
  int r = B_right_offload(tree, k, node, pos, parent, parent_pos);
  if (r == -1 || r == kMovedPlaced) return r;
  int l = B_left_offload(tree, k, node, pos, parent, parent_pos);
  if (l == -1 || l == kMovedPlaced) return l;
  // Entries have left the block: find the pair's place again, in an interior block the way
  // insertion does (below the low path's low key it is the new low path).
  B_key_info_loc(tree, k, node, &pos);
  if (!N_is_leaf(node) && pos == 0) {
    int below;
    if (B_cmp_low_path(tree, k, node, &below) != 1) return -1;
    if (below == 0) return B_fail(CBE_DUP_PAIR, CBC_INSERT);
    if (below < 0) pos = -1;
  }
  int c = B_ins_complications(tree, k, node, pos);
  if (c == -1) return -1;
  if (c == 1) return split_node(tree, k, blk_no, node, pos, parent, parent_pos);
  if (B_addkey_here(tree, k, node, pos) != 1) return -1;
  return (r == kMovedNotPlaced || l == kMovedNotPlaced) ? kMovedNotPlaced : kDone;
}

int B_right_offload(cbtree *tree, key_info *k, char *node, int pos, int32_t parent,
                    int parent_pos) {
  int sib = right_sibling(tree, parent, parent_pos);
  if (sib != 1) return sib == 0 ? kDone : B_fail(cberrcode, CBC_RIGHT_OFFLOAD);
  if (N_right(node) == 0) return kDone;  // a damaged level: never read block 0 as a sibling
  PinnedBlock r = PinnedBlock::to_read(tree, N_right(node));
  if (!r.ok()) return B_fail_fetch(CBC_RIGHT_OFFLOAD);
  if (!same_kind_in_use(node, r.data())) return B_fail(CBE_DAMAGED, CBC_RIGHT_OFFLOAD);
  int held =
      parent_holds(tree, parent, parent_pos, N_left(r.data()), parent_pos + 1, N_right(node));
  if (held != 1) return held == 0 ? kDone : B_fail(cberrcode, CBC_RIGHT_OFFLOAD);
  if (sibling_in_order(tree, parent, parent_pos + 1, r.data(), CBC_RIGHT_OFFLOAD) != 1) return -1;
  // R is taken to be changed only when something will move into it.
  int f = first_moves(tree, k, node, pos, r.data(), true);
  if (f != 1) return f == 0 ? kDone : B_fail(cberrcode, CBC_RIGHT_OFFLOAD);
  r = PinnedBlock(tree, N_right(node));
  if (!r.ok()) return B_fail_fetch(CBC_RIGHT_OFFLOAD);
  int result = shift_right(tree, k, node, pos, r.data());
  if (result == -1)
    B_fail(cberrcode, CBC_RIGHT_OFFLOAD);
  else if (result != kDone && adjust_parent(tree, parent, parent_pos + 1, CBC_RIGHT_OFFLOAD) != 1)
    result = -1;
  // R goes back changed on every path: entries it took before a failure have left the block.
  if (r.put(0) != 1) return B_fail(CBE_WRITE, CBC_RIGHT_OFFLOAD);
  return result;
}

int B_left_offload(cbtree *tree, key_info *k, char *node, int pos, int32_t parent, int parent_pos) {
  if (!left_sibling(parent, parent_pos) || N_left(node) == 0) return kDone;
  PinnedBlock l = PinnedBlock::to_read(tree, N_left(node));
  if (!l.ok()) return B_fail_fetch(CBC_LEFT_OFFLOAD);
  if (!same_kind_in_use(node, l.data())) return B_fail(CBE_DAMAGED, CBC_LEFT_OFFLOAD);
  int held =
      parent_holds(tree, parent, parent_pos, N_right(l.data()), parent_pos - 1, N_left(node));
  if (held != 1) return held == 0 ? kDone : B_fail(cberrcode, CBC_LEFT_OFFLOAD);
  if (sibling_in_order(tree, parent, parent_pos - 1, l.data(), CBC_LEFT_OFFLOAD) != 1) return -1;
  // Entries that leave the block for L must stay where a walk reaches them.
  int reached = B_reached_from_left(tree, N_left(node), l.data());
  if (reached != 1) return B_fail(reached == 0 ? CBE_DAMAGED : B_fetch_err, CBC_LEFT_OFFLOAD);
  // L is taken to be changed only when something will move into it.
  int f = first_moves(tree, k, node, pos, l.data(), false);
  if (f != 1) return f == 0 ? kDone : B_fail(cberrcode, CBC_LEFT_OFFLOAD);
  l = PinnedBlock(tree, N_left(node));
  if (!l.ok()) return B_fail_fetch(CBC_LEFT_OFFLOAD);
  int result = shift_left(tree, k, node, pos, l.data());
  if (result == -1)
    B_fail(cberrcode, CBC_LEFT_OFFLOAD);
  else if (result != kDone && adjust_parent(tree, parent, parent_pos, CBC_LEFT_OFFLOAD) != 1)
    result = -1;
  // L goes back changed on every path, as R does above.
  if (l.put(0) != 1) return B_fail(CBE_WRITE, CBC_LEFT_OFFLOAD);
  return result;
}
