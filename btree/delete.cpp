// SPDX-License-Identifier: MIT
// Deletion: the public cbdelete, the cursor adjustment that runs before a pair goes, the
// descent, the removal from a leaf, the upward pass that drops the entries of released
// children, and the removal of the root.
//
// Results passed up a level: -1 failure (codes set), 1 done, 4 blocks of this level were
// released (emptied, or joined into a neighbour), so the level above holds entries for children
// that no longer exist. A released block is recognised by its low_path being 0.
//
// The parent's entry for a leaf keeps its pair when the leaf's first entry is removed: that pair
// still sorts at or below every pair of the leaf, so the descent stays correct.
#include "btree/btree_int.h"

namespace {

// Does `pos` stand on the pair (key, len, item) under the handle's compare function?
bool holds_pair(cbtree *t, const tree_pos &pos, const char *key, int len, int32_t item) {
  return pos.state == kPosOnKey && pos.item == item &&
         t->cmp(key, len, pos.key.data(), pos.key_len) == 0;
}

// Confirms `pos` and moves it one entry on when it is still on the pair. When the pair had
// already gone (confirmation result 3) the confirmation itself moved it to the next entry.
int move_off_pair(cbtree *t, tree_pos *pos, int (*step)(cbtree *)) {
  int r = B_key_sync(t, pos);
  if (r == -1) return -1;
  if (r != 1 || pos->state != kPosOnKey) return 1;
  return step(t) == -1 ? -1 : 1;
}

// The first position of block `node` that may hold the entry of a released child, for the
// child at `pos` that reported releases.
int loc_unused_key(cbtree *tree, const char *node, int pos, int *start) {
  int s = pos - 1 > -1 ? pos - 1 : -1;
  int rel = B_is_released(tree, N_child(node, s));
  if (rel < 0) return -1;
  if (rel) {
    *start = s;
    return 1;
  }
  ++s;
  if (s < N_key_cnt(node)) {
    rel = B_is_released(tree, N_child(node, s));
    if (rel < 0) return -1;
    if (rel) {
      *start = s;
      return 1;
    }
  }
  *start = s + 1;
  return 1;
}

// The live block that must follow the entries removed from `start` on: the block at `start`'s
// place once the released children are gone (0 when none follows on this level).
int loc_next_child(cbtree *tree, const char *node, int start, int32_t *next) {
  if (start >= 0) return B_get_right(tree, N_child(node, start - 1), next);
  if (N_key_cnt(node) != 0) {
    *next = N_child(node, 0);
    return 1;
  }
  if (N_right(node) == 0) {
    *next = 0;
    return 1;
  }
  return B_get_low_path(tree, N_right(node), next);
}

}  // namespace

int B_inc_matches(cbctl *ctl, const char *key, int len, int32_t item) {
  for (cbtree *t = B_valid_trees; t; t = t->next) {
    if (t->ctl != ctl) continue;
    if (holds_pair(t, t->cursor, key, len, item) &&
        move_off_pair(t, &t->cursor, B_pos_nextkey) == -1)
      return -1;
    if (holds_pair(t, t->mark, key, len, item) && move_off_pair(t, &t->mark, B_pos_nextmark) == -1)
      return -1;
  }
  return 1;
}

// The descent follows and checks the path as a change's descent does (order.cpp): the leaf it
// finds is the one the change will work on.
int locate_key(cbtree *tree, const char *key, int len, int32_t item, int32_t *blk_no, int *pos) {
  int32_t blk = H_root(tree->ctl);
  if (blk == 0) return B_fail(CBE_EMPTY, CBC_LOC_LEAF);
  key_info k;
  k.key = key;
  k.len = static_cast<int16_t>(len);
  k.item = item;
  int32_t low = 0;
  if (B_path_root(tree, &low, CBC_LOC_LEAF) != 1) return -1;
  for (int level = 0; low != kLeafMark; ++level) {
    if (low == 0 || level + 1 >= H_levels(tree->ctl)) return B_fail(CBE_NO_LOW_PATH, CBC_LOC_LEAF);
    int p = 0;
    blk = B_path_child(tree, &k, blk, level, &p, &low, CBC_LOC_LEAF);
    if (blk == -1) return -1;
  }
  PinnedBlock b = PinnedBlock::to_read(tree, blk);
  if (!b.ok()) return B_fail_fetch(CBC_LOC_LEAF);
  int r = B_loc_key(tree, key, len, item, b.data(), pos);
  *blk_no = blk;
  if (r == 0) return 2;
  cberrcode = CBE_NOT_FOUND;
  cbconcode = CBC_LOC_LEAF;
  return 3;
}

int B_del_node(cbtree *tree, key_info *k, int32_t blk_no, int32_t parent, int parent_pos) {
  PinnedBlock b(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(CBC_DEL_NODE);
  char *node = b.data();
  int pos = 0;
  if (B_key_info_loc(tree, k, node, &pos) != 0) return B_fail(CBE_NOT_FOUND, CBC_DEL_NODE);
  int r = kDone;
  if (N_key_cnt(node) > 1) {
    B_rmvkey_here(node, pos);
    if (B_calc_used_space(tree, node) < B_join_threshold(tree)) {
      int c = B_compress_tree(tree, parent, parent_pos);
      if (c == -1) r = -1;
      if (c == kReleased) r = kReleased;
    }
  } else {
    r = B_release_node(tree, blk_no, node) == 1 ? kReleased : -1;
  }
  if (b.put() != 1 && r != -1) return B_fail(CBE_WRITE, CBC_DEL_NODE);
  return r;
}

int rmv_unused_keys(cbtree *tree, int32_t blk_no, int pos, int32_t parent, int parent_pos) {
  PinnedBlock b(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(CBC_COMPRESS);
  char *node = b.data();
  int start = 0;
  int32_t next = 0;
  if (loc_unused_key(tree, node, pos, &start) != 1 || loc_next_child(tree, node, start, &next) != 1)
    return -1;
  // The level's links tell where the released run ends. Only released children lose their
  // entries, and the run ends at a live block: links that disagree with this block (a damaged
  // level) would otherwise drop the entries of live children, or keep one of a released block.
  while (start < N_key_cnt(node) && N_child(node, start) != next) {
    int rel = B_is_released(tree, N_child(node, start));
    if (rel != 1) return rel == 0 ? B_fail(CBE_DAMAGED, CBC_COMPRESS) : -1;
    B_rmvkey_here(node, start);
  }
  if (start < N_key_cnt(node)) {
    int rel = B_is_released(tree, N_child(node, start));
    if (rel != 0) return rel == 1 ? B_fail(CBE_DAMAGED, CBC_COMPRESS) : -1;
  }
  int r = kDone;
  if (parent != 0 && N_key_cnt(node) == -1) {
    r = B_release_node(tree, blk_no, node) == 1 ? kReleased : -1;
  } else if (parent == 0 && N_key_cnt(node) <= 0) {
    // A root left with one child is replaced by it; a root left with none (every child
    // released) is released too and the tree is empty.
    if (N_key_cnt(node) == -1 && B_release_node(tree, blk_no, node) != 1) r = -1;
    if (r != -1) r = kReleased;
  }
  if (b.put() != 1) return r == -1 ? -1 : B_fail(CBE_WRITE, CBC_COMPRESS);
  if (parent != 0 && r == kDone) return B_compress_tree(tree, parent, parent_pos);
  return r;
}

int B_rmv_root(cbtree *tree) {
  cbctl *ctl = tree->ctl;
  int32_t root = H_root(ctl);
  PinnedBlock b(tree, root);
  if (!b.ok()) return B_fail_fetch(CBC_RMV_ROOT);
  char *node = b.data();
  int r = 1;
  if (N_low_path(node) == 0) {
    // The root itself was released with the last pair: the tree is empty.
    H_set_root(ctl, 0);
    H_set_levels(ctl, 0);
    H_set_first_leaf(ctl, 0);
    H_set_last_leaf(ctl, 0);
  } else {
    H_set_root(ctl, N_low_path(node));
    H_set_levels(ctl, H_levels(ctl) - 1);
    if (B_release_node(tree, root, node) != 1) r = -1;
  }
  if (b.put() != 1 && r != -1) return B_fail(CBE_WRITE, CBC_RMV_ROOT);
  return r;
}

// depth is the level of blk_no (the root is 1): an interior child where the tree's height says
// leaves must be is a damaged tree, which also bounds the recursion.
int del_subtree(cbtree *tree, key_info *k, int32_t blk_no, int32_t parent, int parent_pos,
                int depth) {
  int pos = 0;
  int32_t low_path = 0;
  int32_t child = B_path_child(tree, k, blk_no, depth - 1, &pos, &low_path, CBC_DEL_NODE);
  if (child == -1) return -1;
  int r;
  if (low_path == kLeafMark)
    r = B_del_node(tree, k, child, blk_no, pos);
  else if (low_path == 0)
    return B_fail(CBE_NO_LOW_PATH, CBC_DEL_NODE);
  else if (depth + 1 >= H_levels(tree->ctl))
    return B_fail(CBE_DAMAGED, CBC_DEL_NODE);
  else
    r = del_subtree(tree, k, child, blk_no, pos, depth + 1);
  if (r == kReleased) return rmv_unused_keys(tree, blk_no, pos, parent, parent_pos);
  return r;
}

int B_del_tree(cbtree *tree, key_info *k) {
  int32_t root = H_root(tree->ctl);
  int32_t low_path = 0;
  if (B_path_root(tree, &low_path, CBC_DEL_TREE) != 1) return -1;
  int r;
  if (low_path == kLeafMark)
    r = B_del_node(tree, k, root, 0, 0);
  else if (low_path == 0)
    return B_fail(CBE_NO_LOW_PATH, CBC_DEL_TREE);
  else
    r = del_subtree(tree, k, root, 0, 0);
  if (r == kReleased) return B_rmv_root(tree);
  return r;
}

int B_begin_change(cbtree *tree) {
  cbctl *ctl = tree->ctl;
  if (tree->read_only || ctl->read_only) {
    cberrcode = CBE_READ_ONLY;
    return -1;
  }
  if (B_write_lock(ctl) != 1) return -1;
  if (B_ctl_sync(ctl) != 1 || B_jnl_change(ctl) != 1) {
    int err = cberrcode, con = cbconcode;
    B_ctl_unlock(ctl);
    return B_fail(err, con);
  }
  B_undo_start(ctl);
  return 1;
}

int cbdelete(cbtree *tree, const char *key, int len, int32_t item) {
  cbfcncode = CBF_DELETE;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  if (B_begin_change(tree) != 1) return -1;
  cbctl *ctl = tree->ctl;
  // The cursors move to the pair's successor while the pair is still there to step from. A key
  // too long to be stored cannot be in the tree; it is never cut down to a shorter one.
  bool storable = B_is_key_valid(tree, len);
  int result = storable ? B_inc_matches(ctl, key, len, item) : 1;
  if (H_root(ctl) == 0) {
    result = B_fail(CBE_EMPTY, CBC_DELETE);
  } else if (!storable) {
    result = B_fail(CBE_NOT_FOUND, CBC_DEL_NODE);
  } else {
    key_info k;
    k.key = key;
    k.len = static_cast<int16_t>(len);
    k.item = item;
    if (B_del_tree(tree, &k) == -1) result = -1;
  }
  if (B_undo_end(ctl, result != 1) != 1) result = -1;
  H_add_key_tally(ctl, -1);
  if (B_ctl_resync(ctl, 1, 1) != 1) result = -1;
  return result;
}
