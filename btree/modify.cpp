// SPDX-License-Identifier: MIT
// Modification: replaces one stored pair by another under one write lock. When both pairs lie
// in the same leaf and the new one fits there, the change is made inside that leaf; otherwise
// the old pair is deleted and the new one inserted through the tree, still under the same lock
// and with one resynchronisation at the end, so no other process ever sees the tree between the
// two halves.
#include "btree/btree_int.h"

namespace {

// The state of one modification once both pairs have been located.
struct Change {
  cbtree *tree;
  key_info old_k;
  key_info new_k;
  int32_t old_blk = 0, new_blk = 0;
  int op = 0, np = 0;        // the old pair's position, the new pair's insertion position
  bool old_storable = true;  // false: the old key is too long to be stored at all
};

// Inserts the new pair through the tree (the tree may have become empty meanwhile).
int insert_through_tree(Change *c) {
  cbctl *ctl = c->tree->ctl;
  H_add_key_tally(ctl, 1);
  int r = H_root(ctl) == 0 ? B_ins_new_tree(c->tree, &c->new_k) : B_ins_tree(c->tree, &c->new_k);
  return r == 1 ? 1 : -1;
}

// Both pairs in one leaf, held as `leaf`: remove the old entry and add the new one in place when
// it fits; otherwise hand the leaf back and insert through the tree.
int change_in_leaf(Change *c, PinnedBlock *leaf) {
  cbtree *tree = c->tree;
  if (B_inc_matches(tree->ctl, c->old_k.key, c->old_k.len, c->old_k.item) == -1) return -1;
  char *node = leaf->data();
  B_rmvkey_here(node, c->op);
  if (c->op < c->np) --c->np;
  int order = B_leaf_boundary_in_order(tree, &c->new_k, node, c->np);
  if (order != 1) return B_fail(order == 0 ? CBE_DAMAGED : B_fetch_err, CBC_INSERT);
  if (B_key_fit(tree, &c->new_k, node, c->np, 0, N_key_cnt(node) - 1)) {
    B_addkey_here(tree, &c->new_k, node, c->np);
    return leaf->put() == 1 ? 1 : B_fail(CBE_WRITE, CBC_INSERT);
  }
  // The insertion may split or offload this very leaf; it fetches the leaf again itself.
  if (leaf->put() != 1) return B_fail(CBE_WRITE, CBC_INSERT);
  return insert_through_tree(c);
}

// The pairs in different leaves: a deletion followed by an insertion, both through the tree.
int change_across_leaves(Change *c) {
  cbtree *tree = c->tree;
  cbctl *ctl = tree->ctl;
  if (B_inc_matches(ctl, c->old_k.key, c->old_k.len, c->old_k.item) == -1) return -1;
  H_add_key_tally(ctl, -1);
  if (B_del_tree(tree, &c->old_k) == -1) return -1;
  return insert_through_tree(c);
}

// Locates both pairs and applies the duplicate rule; the new pair's leaf is left held in
// `leaf`. 1 when the change may go ahead, -1 with the codes set when it may not.
int locate_both(Change *c, PinnedBlock *leaf) {
  cbtree *tree = c->tree;
  const key_info &o = c->old_k, &n = c->new_k;
  if (locate_key(tree, n.key, n.len, n.item, &c->new_blk, &c->np) != 3)
    return B_fail(CBE_DUP_PAIR, CBC_INSERT);
  *leaf = PinnedBlock(tree, c->new_blk);
  if (!leaf->ok()) return B_fail_fetch(CBC_LOC_LEAF);
  if (tree->cmp(n.key, n.len, o.key, o.len) != 0) {
    int d = B_is_dup_error(tree, &n, leaf->data(), c->np);
    if (d == 1) return B_fail(CBE_DUP_KEY, CBC_INSERT);
    if (d == -1) return B_fail(cberrcode, CBC_INSERT);
  } else {
    // Only the item changes: the key is already stored beside itself, so the insertion half
    // must not refuse it as a duplicate of the key's other items.
    c->new_k.dups_ok = 1;
  }
  if (!c->old_storable) return B_fail(CBE_NOT_FOUND, CBC_LOC_LEAF);
  // The descent to the new pair's leaf recorded the bounds that leaf's pairs lie in, checked at
  // every level. An old pair inside them descends the same way, to that leaf, which the change
  // holds (checked for order): found there, it needs no descent of its own.
  const path_level *at = B_path_find(tree->ctl, c->new_blk);
  if (at != nullptr && B_pair_within(tree, &o, at->lo, at->hi) &&
      B_loc_key(tree, o.key, o.len, o.item, leaf->data(), &c->op) == 0) {
    c->old_blk = c->new_blk;
    return 1;
  }
  if (locate_key(tree, o.key, o.len, o.item, &c->old_blk, &c->op) != 2) return -1;
  return 1;
}

}  // namespace

int cbmodify(cbtree *tree, const char *old_key, int old_len, int32_t old_item, const char *new_key,
             int new_len, int32_t new_item, int dups_ok) {
  cbfcncode = CBF_MODIFY;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  if (!B_is_key_valid(tree, new_len)) return -1;
  if (B_begin_change(tree) != 1) return -1;
  cbctl *ctl = tree->ctl;
  if (B_key_item_cmp(tree, old_key, old_len, old_item, new_key, new_len, new_item) == 0) {
    // A pair changed into itself: only the cursors standing on it move on.
    int r = B_inc_matches(ctl, old_key, old_len, old_item);
    B_undo_end(ctl, false);  // no block was changed
    return B_ctl_unlock(ctl) == 1 ? r : -1;
  }
  Change c{tree, {}, {}};
  c.old_storable = B_is_key_valid(tree, old_len);
  c.old_k.key = old_key;
  c.old_k.len = static_cast<int16_t>(old_len);
  c.old_k.item = old_item;
  c.new_k.key = new_key;
  c.new_k.len = static_cast<int16_t>(new_len);
  c.new_k.item = new_item;
  c.new_k.dups_ok = static_cast<int16_t>(dups_ok != 0);
  PinnedBlock leaf;
  if (locate_both(&c, &leaf) != 1) {
    leaf.release();
    B_undo_end(ctl, false);  // refused before any block was changed
    B_ctl_unlock(ctl);
    return -1;
  }
  int r;
  if (c.old_blk == c.new_blk) {
    r = change_in_leaf(&c, &leaf);
  } else {
    leaf.release();  // the deletion may join or release this leaf
    r = change_across_leaves(&c);
  }
  if (B_undo_end(ctl, r != 1) != 1) r = -1;
  if (B_ctl_resync(ctl, 1, 1) != 1) r = -1;
  return r;
}
