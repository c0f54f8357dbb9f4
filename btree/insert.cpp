// SPDX-License-Identifier: MIT
// Insertion: the public call, the first leaf of an empty tree, the descent that hands each
// level its parent block and position, insertion into one block, re-entry of children that
// lack an entry in their parent, and growth at the root.
//
// The tree keeps no parent pointers: each level is re-read by number. A level reports to the
// one above with a result code: 1 done; 3 split (a new right neighbour lacks a parent entry);
// 5 entries moved to a sibling and a parent entry was removed; 6 as 5 with the pair placed.
// For 3, 5 and 6 the level above walks the child level (add_children) and makes entries for
// every child that lacks one; at the top a new root collects the whole old top level.
#include <optional>

#include "btree/btree_int.h"

namespace {

bool needs_reentry(int r) {
  return r == kSplit || r == kMovedNotPlaced || r == kMovedPlaced;
}

// The descent's step below interior block blk_no at `depth` (the root is at 1): its child for
// k, and whether that child is a leaf. -1 on failure: a missing child, a child outside the
// separators that lead to it (order.cpp), or an interior block where the tree's height says
// leaves must be, is a damaged tree (a root that names itself as its child would otherwise
// recurse without end).
int32_t child_for(cbtree *tree, key_info *k, int32_t blk_no, int depth, int *pos, bool *is_leaf) {
  int32_t low;
  int32_t child = B_path_child(tree, k, blk_no, depth - 1, pos, &low, CBC_INSERT);
  if (child == -1) return -1;
  if (low == 0) return B_fail(CBE_NO_LOW_PATH, CBC_INSERT);
  *is_leaf = low == kLeafMark;
  if (!*is_leaf && depth + 1 >= H_levels(tree->ctl)) return B_fail(CBE_DAMAGED, CBC_INSERT);
  return child;
}

// loc_start: the first child-level block after child(pos - 1) that may lack an entry, and in
// *i the first entry of `node` past the children known to have one.
int loc_start(cbtree *tree, const char *node, int pos, int32_t *start, int *i) {
  int j = pos - 1 < -1 ? -1 : pos - 1;
  if (B_get_right(tree, N_child(node, j), start) != 1) return -1;
  ++j;
  if (j < N_key_cnt(node) && N_child(node, j) == *start) {
    if (B_get_right(tree, *start, start) != 1) return -1;
    ++j;
  }
  *i = j;
  return 1;
}

// loc_stop: the first child-level block that certainly has an entry (0: none does).
int loc_stop(cbtree *tree, const char *node, int i, int32_t *stop) {
  if (i < N_key_cnt(node)) {
    *stop = N_child(node, i);
    return 1;
  }
  *stop = 0;
  return N_right(node) == 0 ? 1 : B_get_low_path(tree, N_right(node), stop);
}

// make_empty_root: a new root above the old one, with the old root as its only child.
int make_empty_root(cbtree *tree) {
  cbctl *ctl = tree->ctl;
  int32_t blk_no;
  char *data = B_get_empty_block(tree, &blk_no);
  if (!data) return -1;
  PinnedBlock b = PinnedBlock::adopt(ctl->bfile, data);
  B_init_node(b.data(), H_root(ctl), 0, 0, T_blk_size(tree));
  N_set_key_cnt(b.data(), 0);
  if (b.put(0) != 1) return B_fail(CBE_WRITE, CBC_MAKE_ROOT);
  H_set_root(ctl, blk_no);
  H_set_levels(ctl, H_levels(ctl) + 1);
  return 1;
}

}  // namespace

int B_is_key_valid(cbtree *tree, int len) {
  int limit = T_blk_size(tree) < bufsize_actual ? T_blk_size(tree) : bufsize_actual;
  return len >= 0 && len <= limit - (kNodeHdr + kNodeEntry);
}

extern "C" int cbinsert(cbtree *tree, const char *key, int len, int32_t item, int dups_ok) {
  cbfcncode = CBF_INSERT;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  if (!B_is_key_valid(tree, len)) return -1;
  if (B_begin_change(tree) != 1) return -1;
  key_info k;
  k.key = key;
  k.len = static_cast<int16_t>(len);
  k.item = item;
  k.dups_ok = dups_ok != 0;
  int r = H_root(ctl) == 0 ? B_ins_new_tree(tree, &k) : B_ins_tree(tree, &k);
  if (B_undo_end(ctl, r != 1) != 1) r = -1;
  H_add_key_tally(ctl, 1);
  // The change ends here even when it failed; a failed write-back fails the insertion.
  if (B_ctl_resync(ctl, 1, 1) != 1) r = -1;
  return r == 1 ? 1 : -1;
}

int B_ins_new_tree(cbtree *tree, key_info *k) {
  cbctl *ctl = tree->ctl;
  int32_t blk_no;
  char *data = B_get_empty_block(tree, &blk_no);
  if (!data) return B_fail(cberrcode, CBC_INS_NEW_TREE);
  PinnedBlock b = PinnedBlock::adopt(ctl->bfile, data);
  B_init_leaf(b.data(), 0, 0, T_blk_size(tree));
  if (b.put(0) != 1) return B_fail(CBE_WRITE, CBC_INS_NEW_TREE);
  H_set_root(ctl, blk_no);
  H_set_first_leaf(ctl, blk_no);
  H_set_last_leaf(ctl, blk_no);
  H_set_levels(ctl, 1);
  return B_ins_node(tree, k, blk_no, 0, 0) == 1 ? 1 : -1;
}

int B_ins_tree(cbtree *tree, key_info *k) {
  int32_t root = H_root(tree->ctl);
  int32_t low;
  if (B_path_root(tree, &low, CBC_INSERT) != 1) return -1;
  int r;
  if (low == kLeafMark)
    r = B_ins_node(tree, k, root, 0, 0);
  else if (low == 0)
    return B_fail(CBE_NO_LOW_PATH, CBC_INSERT);
  else
    r = ins_subtree(tree, k, root, 0, 0);
  if (r == -1) return -1;
  if (needs_reentry(r) && B_make_root(tree) != 1) return -1;
  return 1;
}

int ins_subtree(cbtree *tree, key_info *k, int32_t blk_no, int32_t parent, int parent_pos,
                int depth) {
  int pos;
  bool is_leaf = false;
  int32_t child = child_for(tree, k, blk_no, depth, &pos, &is_leaf);
  if (child == -1) return -1;
  int r = is_leaf ? B_ins_node(tree, k, child, blk_no, pos)
                  : ins_subtree(tree, k, child, blk_no, pos, depth + 1);
  if (needs_reentry(r)) return add_children(tree, blk_no, pos, parent, parent_pos);
  return r;
}

int B_ins_node(cbtree *tree, key_info *k, int32_t blk_no, int32_t parent, int parent_pos,
               int *placed) {
  if (placed) *placed = -1;
  PinnedBlock b(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(CBC_INSERT);
  char *node = b.data();
  int pos;
  if (B_key_info_loc(tree, k, node, &pos) == 0) return B_fail(CBE_DUP_PAIR, CBC_INSERT);
  if (!N_is_leaf(node) && pos == 0) {
    // Below the low path's low key the pair becomes the new low path.
    int below;
    if (B_cmp_low_path(tree, k, node, &below) != 1) return -1;
    if (below == 0) return B_fail(CBE_DUP_PAIR, CBC_INSERT);
    if (below < 0) pos = -1;
  }
  int c, r = -1;
  {
    // The duplicate check, the space measure and the addition compare the pair with the same
    // two entries of the leaf, which nothing changes before the addition.
    std::optional<NodeKeycmpMemo> memo;
    if (N_is_leaf(node)) {
      memo.emplace(k, node, pos);
      int dup = B_is_dup_error(tree, k, node, pos);
      if (dup == 1) return B_fail(CBE_DUP_KEY, CBC_INSERT);
      if (dup == -1) return B_fail(cberrcode, CBC_INSERT);
      int order = B_leaf_boundary_in_order(tree, k, node, pos);
      if (order != 1) return B_fail(order == 0 ? CBE_DAMAGED : B_fetch_err, CBC_INSERT);
    }
    c = B_ins_complications(tree, k, node, pos);
    if (c == 0) {
      r = B_addkey_here(tree, k, node, pos);
      if (r == 1 && placed && pos >= 0) *placed = pos;
    }
  }
  if (c == 1) r = B_make_key_fit(tree, k, blk_no, node, pos, parent, parent_pos);
  if (b.put(0) != 1 && r != -1) return B_fail(CBE_WRITE, CBC_INSERT);
  return r;
}

int add_children(cbtree *tree, int32_t blk_no, int pos, int32_t parent, int parent_pos) {
  PinnedBlock b(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(CBC_ADD_CHILDREN);
  int32_t start, stop;
  int i;
  if (loc_start(tree, b.data(), pos, &start, &i) != 1 || loc_stop(tree, b.data(), i, &stop) != 1)
    return B_fail(cberrcode, CBC_ADD_CHILDREN);
  int result = kDone;
  // A child level has at most last_blk blocks; a chain that runs longer loops (damaged).
  for (int32_t steps = 0; start != stop; ++steps) {
    if (steps > H_last_blk(tree->ctl)) return B_fail(CBE_DAMAGED, CBC_ADD_CHILDREN);
    int p;
    int rc = B_add_low_key(tree, blk_no, b.data(), start, parent, parent_pos, &p);
    if (rc == -1) return -1;
    if (needs_reentry(rc)) {
      result = rc;
      if (p >= N_key_cnt(b.data())) {
        // The entry went to the block's new right neighbour: later children belong there too.
        blk_no = N_right(b.data());
        b = PinnedBlock(tree, blk_no);
        if (!b.ok()) return B_fail_fetch(CBC_ADD_CHILDREN);
      }
    }
    if (B_get_right(tree, start, &start) != 1) return B_fail(cberrcode, CBC_ADD_CHILDREN);
  }
  return result;
}

int B_add_low_key(cbtree *tree, int32_t blk_no, char *node, int32_t child, int32_t parent,
                  int parent_pos, int *pos) {
  PinnedBlock leaf;
  if (B_pin_low_leaf(tree, child, &leaf, CBC_ADD_CHILDREN) != 1)
    return B_fail(cberrcode, CBC_ADD_CHILDREN);
  key_info k = B_entry_key_info(leaf.data(), 0, 1);
  k.child = child;
  // A child of a block on the change's path has its low key inside that block's bounds; one
  // outside them came in by a link that leads elsewhere (a damaged level).
  const path_level *at = B_path_find(tree->ctl, blk_no);
  if (at != nullptr && !B_pair_within(tree, &k, at->lo, at->hi))
    return B_fail(CBE_DAMAGED, CBC_ADD_CHILDREN);
  int placed;
  int rc = B_ins_node(tree, &k, blk_no, parent, parent_pos, &placed);
  if (placed >= 0)
    *pos = placed;  // the pair went straight to its place in the block
  else
    B_key_info_loc(tree, &k, node, pos);  // the pair's bytes are still in the pinned leaf
  return rc;
}

int B_make_root(cbtree *tree) {
  cbctl *ctl = tree->ctl;
  for (;;) {
    if (H_levels(ctl) >= kMaxLevels) return B_fail(CBE_DAMAGED, CBC_MAKE_ROOT);
    int32_t old = H_root(ctl);
    if (make_empty_root(tree) != 1) return -1;
    int32_t parent = H_root(ctl);
    int32_t next;
    if (B_get_right(tree, old, &next) != 1) return B_fail(cberrcode, CBC_MAKE_ROOT);
    for (int32_t steps = 0; next != 0; ++steps) {
      if (steps > H_last_blk(ctl)) return B_fail(CBE_DAMAGED, CBC_MAKE_ROOT);
      PinnedBlock b(tree, parent);
      if (!b.ok()) return B_fail_fetch(CBC_MAKE_ROOT);
      int p;
      int rc = B_add_low_key(tree, parent, b.data(), next, 0, 0, &p);
      if (rc == -1) return -1;
      if (rc == kSplit) parent = N_right(b.data());
      if (B_get_right(tree, next, &next) != 1) return B_fail(cberrcode, CBC_MAKE_ROOT);
    }
    if (parent == H_root(ctl)) return 1;
  }
}
