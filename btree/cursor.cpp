// SPDX-License-Identifier: MIT
// Positions in the tree: locating a leaf entry, saving the pair a position stands on,
// confirming a position after changes, and stepping forward and backward along the leaves.
//
// A position (tree_pos) is on an entry (state 1: leaf `blk`, entry `index`), before the first
// entry (-2), after the last (-3), or never set (-1, the mark's initial state). It keeps a copy
// of the key and item it stands on, and the control record's seen_cnt when it was last placed
// or confirmed: when that count has moved, the entry at (blk, index) is checked against the
// copy and, if it is no longer there, the pair is looked up again from the root.
#include <new>

#include "btree/btree_int.h"

namespace {

void set_off_tree(tree_pos *pos, int state) {
  pos->state = state;
  pos->blk = -1;
  pos->index = -1;
}

// A position lands only on a leaf that has entries: in a sound tree every leaf on the chain
// and at its ends has at least one. Anything else is a damaged tree (25 with context ctx).
int check_landing(PinnedBlock *b, int ctx) {
  if (!b->ok()) return B_fail_fetch(ctx);
  if (!N_is_leaf(b->data()) || N_key_cnt(b->data()) < 1) return B_fail(CBE_DAMAGED, ctx);
  return 1;
}

// A step along the leaves must reach a pair strictly beyond the one it starts from (above it
// forward, below it backward); a chain that turns back or loops is a damaged tree. This bounds
// every walk by the number of pairs the file holds. A step to a neighbouring leaf must also find
// that leaf linking back to the one it left (links_back): a leaf that two right links name is
// reached by a walk from a block that is not its left neighbour, and a change there, which
// relies on the neighbours' links (a join releases the leaf and relinks its true neighbours),
// would cut off from such a walk everything behind the leaf.
bool steps_on(cbtree *tree, const tree_pos *from, const char *leaf, int index, bool forward) {
  int r = B_key_item_cmp(tree, E_key(leaf, index), E_key_len(leaf, index), E_item(leaf, index),
                         from->key.data(), from->key_len, from->item);
  return forward ? r > 0 : r < 0;
}

// Leaf `to`, reached by a step from leaf blk_no, links back to it.
bool links_back(const char *to, int32_t blk_no, bool forward) {
  return (forward ? N_left(to) : N_right(to)) == blk_no;
}

// Puts pos on entry `index` of leaf `blk` (held as `leaf`) and saves that entry.
int place(tree_pos *pos, int32_t blk, const char *leaf, int index) {
  pos->state = kPosOnKey;
  pos->blk = blk;
  pos->index = index;
  return B_key_save(leaf, index, pos);
}

// B_pos_firstkey / B_pos_lastkey: the cursor onto the first entry of first_leaf or the last
// entry of last_leaf; an empty tree leaves it after the last (first) or before the first (last).
int pos_at_end(cbtree *tree, bool last) {
  tree_pos &c = tree->cursor;
  cbctl *ctl = tree->ctl;
  if (H_root(ctl) == 0) {
    set_off_tree(&c, last ? kPosBeforeFirst : kPosAfterLast);
    return c.state;
  }
  int ctx = last ? CBC_LASTKEY : CBC_FIRSTKEY;
  int32_t blk = last ? H_last_leaf(ctl) : H_first_leaf(ctl);
  PinnedBlock b = PinnedBlock::to_read(tree, blk);
  if (check_landing(&b, ctx) != 1) return -1;
  // The end of the chain links back to nothing: a header naming a leaf inside the chain as its
  // end would start every walk there.
  if (!links_back(b.data(), 0, !last)) return B_fail(CBE_DAMAGED, ctx);
  if (place(&c, blk, b.data(), last ? N_key_cnt(b.data()) - 1 : 0) != 1)
    return B_fail(cberrcode, ctx);
  return 1;
}

}  // namespace

int B_key_save(const char *leaf, int index, tree_pos *pos) {
  int len = E_key_len(leaf, index);
  pos->key_len = static_cast<int16_t>(len);
  pos->item = E_item(leaf, index);
  if (pos->key_cap < len) {
    try {
      std::vector<char> fresh(static_cast<size_t>(len) + 16);
      pos->key.swap(fresh);
    } catch (const std::bad_alloc &) {
      std::vector<char>().swap(pos->key);
      pos->key_cap = 0;
      cberrcode = CBE_NO_MEMORY;
      return -1;
    }
    pos->key_cap = static_cast<int16_t>(pos->key.size());
  }
  if (len > 0) std::memcpy(pos->key.data(), E_key(leaf, index), static_cast<size_t>(len));
  return 1;
}

int B_loc_leaf_find(cbtree *tree, const char *key, int len, int32_t item, tree_pos *pos, int save) {
  cbctl *ctl = tree->ctl;
  pos->seen_cnt = ctl->seen_cnt;
  int32_t blk = H_root(ctl);
  if (blk == 0) {
    set_off_tree(pos, kPosAfterLast);
    return -3;
  }
  // One block per level; a damaged tree (a missing child, or a path longer than the tree's
  // height) ends the descent instead of wandering through the file.
  for (int depth = 0;; ++depth) {
    if (blk == 0 || depth >= H_levels(ctl)) return B_fail(CBE_NO_LOW_PATH, CBC_LOC_LEAF);
    PinnedBlock b = PinnedBlock::to_read(tree, blk);
    if (!b.ok()) return B_fail_fetch(CBC_LOC_LEAF);
    int p;
    int r = B_loc_key(tree, key, len, item, b.data(), &p);
    if (!N_is_leaf(b.data())) {
      blk = N_child(b.data(), r == 0 ? p : p - 1);
      continue;
    }
    if (r == 1 && p >= N_key_cnt(b.data())) {
      int32_t right = N_right(b.data());
      b.release();
      if (right == 0) {
        set_off_tree(pos, kPosAfterLast);
        return -3;
      }
      PinnedBlock nb = PinnedBlock::to_read(tree, right);
      pos->state = kPosOnKey;
      pos->blk = right;
      pos->index = 0;
      if (check_landing(&nb, CBC_LOC_LEAF) != 1) return -1;
      if (B_key_save(nb.data(), 0, pos) != 1) return B_fail(cberrcode, CBC_LOC_LEAF);
      return 3;
    }
    pos->state = kPosOnKey;
    pos->blk = blk;
    pos->index = p;
    if (save == 1 && B_key_save(b.data(), p, pos) != 1) return B_fail(cberrcode, CBC_LOC_LEAF);
    return r == 0 ? 2 : 3;
  }
}

int B_key_sync(cbtree *tree, tree_pos *pos) {
  cbctl *ctl = tree->ctl;
  if (pos->state != kPosOnKey || pos->seen_cnt == ctl->seen_cnt) return 1;
  {
    PinnedBlock b = PinnedBlock::to_read(tree, pos->blk);
    if (b.ok()) {
      pos->seen_cnt = ctl->seen_cnt;
      const char *n = b.data();
      if (N_is_leaf(n) && pos->index >= 0 && pos->index < N_key_cnt(n) &&
          E_item(n, pos->index) == pos->item &&
          tree->cmp(pos->key.data(), pos->key_len, E_key(n, pos->index),
                    E_key_len(n, pos->index)) == 0)
        return 1;
    }
  }
  // The locate reads the saved key only before it saves the landing entry over it.
  int r = B_loc_leaf_find(tree, pos->key.data(), pos->key_len, pos->item, pos, 1);
  return r == 2 ? 1 : r;
}

int B_get_curitem(cbtree *tree, int32_t *item_out) {
  tree_pos &c = tree->cursor;
  if (c.state != kPosOnKey) return c.state;
  int r = B_key_sync(tree, &c);
  if (r == -1) return B_fail(cberrcode, CBC_CURITEM);
  if (r == 3) cberrcode = CBE_KEY_GONE;
  if (c.state != kPosOnKey) return c.state;
  if (item_out) *item_out = c.item;
  return 1;
}

int B_pos_firstkey(cbtree *tree) {
  return pos_at_end(tree, false);
}

int B_pos_lastkey(cbtree *tree) {
  return pos_at_end(tree, true);
}

int B_pos_nextkey(cbtree *tree) {
  tree_pos &c = tree->cursor;
  if (c.state == kPosBeforeFirst) return B_pos_firstkey(tree);
  if (c.state == kPosAfterLast) return -3;
  return pos_next(tree, &c);
}

int B_pos_nextmark(cbtree *tree) {
  if (tree->mark.state == kPosBeforeFirst) return -1;
  return pos_next(tree, &tree->mark);
}

int pos_next(cbtree *tree, tree_pos *pos) {
  // Only a position on an entry has a block to step from; an unset one is never read.
  if (pos->state == kPosAfterLast) return -3;
  if (pos->state != kPosOnKey) return -1;
  PinnedBlock b = PinnedBlock::to_read(tree, pos->blk);
  if (check_landing(&b, CBC_NEXTKEY) != 1) return -1;
  int32_t old_blk = pos->blk;
  int old_index = pos->index;
  if (pos->index >= N_key_cnt(b.data()) - 1) {
    int32_t right = N_right(b.data());
    b.release();
    if (right == 0) {
      set_off_tree(pos, kPosAfterLast);
      return -3;
    }
    pos->blk = right;
    pos->index = 0;
    b = PinnedBlock::to_read(tree, right);
    if (check_landing(&b, CBC_NEXTKEY) != 1) return -1;
    if (!links_back(b.data(), old_blk, true)) {
      pos->blk = old_blk;
      pos->index = old_index;
      return B_fail(CBE_DAMAGED, CBC_NEXTKEY);
    }
  } else {
    ++pos->index;
  }
  if (!steps_on(tree, pos, b.data(), pos->index, true)) {
    pos->blk = old_blk;
    pos->index = old_index;
    return B_fail(CBE_DAMAGED, CBC_NEXTKEY);
  }
  if (B_key_save(b.data(), pos->index, pos) != 1) {
    pos->blk = old_blk;
    pos->index = old_index;
    return B_fail(cberrcode, CBC_NEXTKEY);
  }
  return 1;
}

int B_pos_prevkey(cbtree *tree) {
  tree_pos &c = tree->cursor;
  if (c.state == kPosBeforeFirst) return -2;
  if (c.state == kPosAfterLast) return B_pos_lastkey(tree);
  PinnedBlock b = PinnedBlock::to_read(tree, c.blk);
  if (check_landing(&b, CBC_PREVKEY) != 1) return -1;
  int32_t old_blk = c.blk;
  int old_index = c.index;
  int rc = 1;
  int32_t blk = c.blk;
  int index = c.index - 1;
  if (c.index <= 0) {
    blk = N_left(b.data());
    b.release();
    if (blk == 0) {
      set_off_tree(&c, kPosBeforeFirst);
      return -2;
    }
    b = PinnedBlock::to_read(tree, blk);
    rc = check_landing(&b, CBC_PREVKEY);
    if (rc == 1 && !links_back(b.data(), old_blk, false)) rc = B_fail(CBE_DAMAGED, CBC_PREVKEY);
    if (rc == 1) index = N_key_cnt(b.data()) - 1;
  } else if (index >= N_key_cnt(b.data())) {
    rc = B_fail(CBE_DAMAGED, CBC_PREVKEY);
  }
  if (rc == 1 && !steps_on(tree, &c, b.data(), index, false)) rc = B_fail(CBE_DAMAGED, CBC_PREVKEY);
  if (rc == 1) rc = place(&c, blk, b.data(), index);
  if (rc != 1) {
    c.blk = old_blk;
    c.index = old_index;
    return B_fail(cberrcode, CBC_PREVKEY);
  }
  return 1;
}
