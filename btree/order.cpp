// SPDX-License-Identifier: MIT
// Order checks of a change's path. A file can be damaged so that every block passes its layout
// check (validate.cpp) while the order of the tree does not hold: entries out of order inside a
// block, or separators of an interior block that do not bound the pairs of their children. A
// walk stops at such a place (a step must move to a greater pair), but a change made there goes
// wrong quietly: a join or an offload carries entries into a block where a walk in key order
// never comes, and a descent that follows the bad separators puts a new pair in the middle of the
// leaf chain, where the walk stops before the pairs behind it. So a change checks, before it
// relies on them, the few pairs its work depends on, a handful of compares per level:
//   - its descent records the bounds each block of the path lies in, lo <= pair < hi (the
//     root's are open): the two separators it goes between, which must lie inside the block's
//     own bounds; and it checks the first and last pair of each block it goes to against them;
//   - a sibling that an offload or a join fills or empties is checked against the separators of
//     the parent it hangs under, and a child that is entered again into its parent against the
//     parent's bounds;
//   - a block that takes in pairs from its right neighbour (a left offload, a join) is reached
//     by a walk along its level as that neighbour was: its left neighbour's right link names it
//     (or, at the start of the leaves, first_leaf does);
//   - a pair that goes first or last into a leaf sorts after the last pair of the leaf before it
//     on the chain, or before the first pair of the one after it: separators that do not bound
//     the subtrees beside the path could otherwise lead a pair where a walk stops before it.
//   - a block the change is to change holds its pairs in strictly ascending order: in a block
//     out of order, every entry added or removed would move what a binary search there finds
//     for other pairs. A block is checked once: this process's changes keep it in order, and
//     the file keeps it so until another process changes the file (which drops every cached
//     block, B_ctl_sync), so only a block that comes from another writer is checked again.
// A block the change only reads on its way needs no more than that: the descent compares the
// pair with the two entries it goes between, and those must lie inside the block's bounds. A
// block that fails refuses the change with code 25; the change's undo puts back whatever it had
// changed already. The checks only refuse: they change nothing.
#include <new>

#include "btree/btree_int.h"

namespace {

// 1 when pair a (key, len, item) sorts before the bound's pair, -1 when after, 0 when equal.
int cmp_bound(cbtree *tree, const char *key, int len, int32_t item, const pair_bound &b) {
  return B_key_item_cmp(tree, key, len, item, b.key.data(), b.len, b.item);
}

// Entry i of `node` sorts at or above lo.
bool above_lo(cbtree *tree, const char *node, int i, const pair_bound &lo) {
  return !lo.set || cmp_bound(tree, E_key(node, i), E_key_len(node, i), E_item(node, i), lo) >= 0;
}

// Entry i of `node` sorts below hi.
bool below_hi(cbtree *tree, const char *node, int i, const pair_bound &hi) {
  return !hi.set || cmp_bound(tree, E_key(node, i), E_key_len(node, i), E_item(node, i), hi) < 0;
}

// The bound made by entry i of `node`; past its entries `outer` (the node's own bound, or none).
// The key bytes are copied: the block may leave the pool before the bound is used.
void bound_from(pair_bound *b, const char *node, int i, const pair_bound *outer) {
  if (i < 0 || i >= N_key_cnt(node)) {
    if (outer == nullptr || !outer->set) {
      b->set = false;
      return;
    }
    b->set = true;
    b->len = outer->len;
    b->item = outer->item;
    b->key.assign(outer->key.begin(), outer->key.begin() + outer->len);
    return;
  }
  b->set = true;
  b->len = static_cast<int16_t>(E_key_len(node, i));
  b->item = E_item(node, i);
  b->key.assign(E_key(node, i), E_key(node, i) + b->len);
}

}  // namespace

bool B_node_ordered(cbtree *tree, const char *n) {
  const int cnt = N_key_cnt(n);
  for (int i = 1; i < cnt; ++i) {
    // Entries that share one copy of their key bytes have equal keys: only the items order them.
    int r = E_key_off(n, i - 1) == E_key_off(n, i) && E_key_len(n, i - 1) == E_key_len(n, i)
                ? (E_item(n, i - 1) < E_item(n, i) ? -1 : 1)
                : B_key_item_cmp(tree, E_key(n, i - 1), E_key_len(n, i - 1), E_item(n, i - 1),
                                 E_key(n, i), E_key_len(n, i), E_item(n, i));
    if (r >= 0) return false;
  }
  return true;
}

bool B_node_within(cbtree *tree, const char *node, const pair_bound &lo, const pair_bound &hi) {
  const int cnt = N_key_cnt(node);
  if (cnt <= 0) return true;
  return above_lo(tree, node, 0, lo) && below_hi(tree, node, cnt - 1, hi);
}

bool B_pair_within(cbtree *tree, const key_info *k, const pair_bound &lo, const pair_bound &hi) {
  return (!lo.set || cmp_bound(tree, k->key, k->len, k->item, lo) >= 0) &&
         (!hi.set || cmp_bound(tree, k->key, k->len, k->item, hi) < 0);
}

int B_path_root(cbtree *tree, int32_t *low_path, int ctx) {
  cbctl *ctl = tree->ctl;
  int32_t root = H_root(ctl);
  PinnedBlock b = PinnedBlock::to_read(tree, root);
  if (!b.ok()) return B_fail_fetch(ctx);
  // The root is alone on its level: a link out of it would let a change collect or fill blocks
  // that belong elsewhere.
  if (N_left(b.data()) != 0 || N_right(b.data()) != 0) return B_fail(CBE_DAMAGED, ctx);
  if (ctl->path.size() < static_cast<size_t>(kMaxLevels) + 1) ctl->path.resize(kMaxLevels + 1);
  path_level &top = ctl->path[0];
  top.blk = root;
  top.lo.set = top.hi.set = false;
  ctl->path_depth = 1;
  *low_path = N_low_path(b.data());
  return 1;
}

int32_t B_path_child(cbtree *tree, const key_info *k, int32_t blk_no, int depth, int *pos,
                     int32_t *low_path, int ctx) {
  cbctl *ctl = tree->ctl;
  int32_t child;
  if (depth + 1 >= static_cast<int>(ctl->path.size()) || ctl->path[depth].blk != blk_no)
    return B_fail(CBE_DAMAGED, ctx);
  {
    PinnedBlock b = PinnedBlock::to_read(tree, blk_no);
    if (!b.ok()) return B_fail_fetch(ctx);
    const char *n = b.data();
    // A pair equal to an entry's pair descends into that entry's child, whose low key it is.
    if (B_key_info_loc(tree, k, n, pos) != 0) --*pos;
    child = N_child(n, *pos);
    const path_level &up = ctl->path[depth];
    path_level &down = ctl->path[depth + 1];
    // The separators the descent goes between lie inside this block's own bounds.
    if ((*pos >= 0 && !above_lo(tree, n, *pos, up.lo)) ||
        (*pos + 1 < N_key_cnt(n) && !below_hi(tree, n, *pos + 1, up.hi)))
      return B_fail(CBE_DAMAGED, ctx);
    bound_from(&down.lo, n, *pos, &up.lo);
    bound_from(&down.hi, n, *pos + 1, &up.hi);
    down.blk = child;
  }
  if (child == 0) return B_fail(CBE_NO_LOW_PATH, ctx);
  ctl->path_depth = depth + 2;
  PinnedBlock c = PinnedBlock::to_read(tree, child);
  if (!c.ok()) return B_fail_fetch(ctx);
  *low_path = N_low_path(c.data());
  const path_level &down = ctl->path[depth + 1];
  if (*low_path != 0 && !B_node_within(tree, c.data(), down.lo, down.hi))
    return B_fail(CBE_DAMAGED, ctx);
  return child;
}

const path_level *B_path_find(const cbctl *ctl, int32_t blk_no) {
  for (int d = 0; d < ctl->path_depth; ++d)
    if (ctl->path[d].blk == blk_no) return &ctl->path[d];
  return nullptr;
}

int B_child_within(cbtree *tree, int32_t parent, int j, const char *child) {
  PinnedBlock p = PinnedBlock::to_read(tree, parent);
  if (!p.ok()) return B_fail_fetch(CBC_INSERT);
  const char *pn = p.data();
  if (j < -1 || j >= N_key_cnt(pn)) return 0;
  // Past the parent's own entries the parent's bounds apply, when the descent recorded them.
  const path_level *up = B_path_find(tree->ctl, parent);
  pair_bound &lo = tree->ctl->scratch_lo, &hi = tree->ctl->scratch_hi;
  bound_from(&lo, pn, j, up ? &up->lo : nullptr);
  bound_from(&hi, pn, j + 1, up ? &up->hi : nullptr);
  return B_node_within(tree, child, lo, hi) ? 1 : 0;
}

int B_reached_from_left(cbtree *tree, int32_t blk_no, const char *node) {
  int32_t left = N_left(node);
  if (left == 0) return !N_is_leaf(node) || H_first_leaf(tree->ctl) == blk_no ? 1 : 0;
  PinnedBlock l = PinnedBlock::to_read(tree, left);
  if (!l.ok()) return -1;
  return N_right(l.data()) == blk_no ? 1 : 0;
}

bool B_leaf_ends_agree(const cbctl *ctl, int32_t blk_no, const char *leaf) {
  return (N_left(leaf) == 0) == (H_first_leaf(ctl) == blk_no) &&
         (N_right(leaf) == 0) == (H_last_leaf(ctl) == blk_no);
}

int B_leaf_boundary_in_order(cbtree *tree, const key_info *k, const char *leaf, int pos) {
  const int cnt = N_key_cnt(leaf);
  const bool first = pos == 0, last = pos >= cnt;
  int32_t nb = first ? N_left(leaf) : last ? N_right(leaf) : 0;
  if (nb == 0) return 1;
  PinnedBlock b = PinnedBlock::to_read(tree, nb);
  if (!b.ok()) return -1;
  const char *n = b.data();
  int ncnt = N_key_cnt(n);
  if (!N_is_leaf(n) || ncnt < 1) return 0;
  int i = first ? ncnt - 1 : 0;
  int r = B_key_item_cmp(tree, k->key, k->len, k->item, E_key(n, i), E_key_len(n, i), E_item(n, i));
  return (first ? r > 0 : r < 0) ? 1 : 0;
}

bool B_order_known(const cbctl *ctl, int32_t blk_no) {
  return blk_no >= 0 && static_cast<size_t>(blk_no) < ctl->ordered.size() && ctl->ordered[blk_no];
}

void B_order_note(cbctl *ctl, int32_t blk_no) {
  if (blk_no < 0) return;
  size_t at = static_cast<size_t>(blk_no);
  try {
    if (ctl->ordered.size() <= at) ctl->ordered.resize(at + 1 + at / 2, false);
    ctl->ordered[at] = true;
  } catch (const std::bad_alloc &) {
    // Not noted: the block is checked again the next time.
  }
}

void B_order_forget(cbctl *ctl) {
  ctl->ordered.assign(ctl->ordered.size(), false);
}
