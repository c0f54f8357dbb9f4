// SPDX-License-Identifier: MIT
// Ordering of (key, item) pairs, the binary search inside one block, the choice of the child to
// descend into, the low key of a subtree, and the duplicate-key rules.
//
// Pairs order by the handle's compare function on the keys and, for equal keys, by the items
// as signed 32-bit numbers. In every compare call key1 is the key searched for or inserted and
// key2 the stored one. Key equality (for duplicate rules and shared bytes) ignores items.
#include "btree/btree_int.h"

namespace {

int cmp_entry(cbtree *tree, const char *key, int len, int32_t item, const char *node, int i) {
  return B_key_item_cmp(tree, key, len, item, E_key(node, i), E_key_len(node, i), E_item(node, i));
}

}  // namespace

bool B_loc_key_equal = false;

int B_loc_key(cbtree *tree, const char *key, int len, int32_t item, const char *node, int *pos) {
  *pos = 0;
  B_loc_key_equal = false;
  int cnt = N_key_cnt(node);
  if (cnt <= 0) return 1;
  // Invariant: entries below lo sort before the pair, entries above hi after it; `above` is the
  // compare result of entry hi + 1 once that entry has been compared. The pair's place is lo
  // when the search ends: entry lo, when there is one, was compared and sorted after the pair
  // (its result is `above`); past the last entry every compare, the last one too, was positive.
  // The entry size and the compare function are read once: the search is the engine's
  // innermost loop.
  const char *entries = node + kNodeHdr;
  const int esz = N_entry_size(node);
  const cb_cmp_fn cmp = tree->cmp;
  int lo = 0, hi = cnt - 1, above = 1, r = 1;
  bool above_equal = false;  // the keys of that compare were equal
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const char *e = entries + mid * esz;  // {key_off, key_len, item}
    r = cmp(key, len, node + ld16(e), ld16(e + 2));
    const bool equal = r == 0;
    if (equal) {
      const int32_t stored = ld32(e + 4);
      r = item < stored ? -1 : item > stored ? 1 : 0;
    }
    if (r == 0) {
      *pos = mid;
      B_loc_key_equal = true;
      return 0;
    }
    if (r > 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      above = r;
      above_equal = equal;
    }
  }
  *pos = lo;
  B_loc_key_equal = lo < cnt && above_equal;
  return lo < cnt ? above : r;
}

int B_key_info_loc(cbtree *tree, const key_info *k, const char *node, int *pos) {
  return B_loc_key(tree, k->key, k->len, k->item, node, pos);
}

int32_t B_loc_subtree(cbtree *tree, const key_info *k, int32_t blk_no, int *pos) {
  PinnedBlock b = PinnedBlock::to_read(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(CBC_SUBTREE);
  // A pair equal to an entry's pair descends into that entry's child, whose low key it is.
  if (B_key_info_loc(tree, k, b.data(), pos) != 0) --*pos;
  return N_child(b.data(), *pos);
}

int B_cmp_low_path(cbtree *tree, const key_info *k, const char *node, int *result) {
  if (N_key_cnt(node) == -1) {
    *result = -1;
    return 1;
  }
  PinnedBlock leaf;
  if (B_pin_low_leaf(tree, N_low_path(node), &leaf, CBC_LOW_BLK) != 1) return -1;
  *result =
      N_key_cnt(leaf.data()) <= 0 ? 1 : cmp_entry(tree, k->key, k->len, k->item, leaf.data(), 0);
  return 1;
}

int B_node_keycmp(cbtree *tree, const key_info *k, const char *node, int pos) {
  if (pos < 0 || pos >= N_key_cnt(node)) return 0;
  if (k->eq_node == node && (pos == k->eq_at || pos == k->eq_at - 1)) {
    signed char &kept = k->eq[pos - k->eq_at + 1];
    if (kept < 0)
      kept = static_cast<signed char>(
          tree->cmp(k->key, k->len, E_key(node, pos), E_key_len(node, pos)) == 0);
    return kept;
  }
  return tree->cmp(k->key, k->len, E_key(node, pos), E_key_len(node, pos)) == 0;
}

int B_key_match(cbtree *tree, const char *node1, int pos1, const char *node2, int pos2) {
  return tree->cmp(E_key(node1, pos1), E_key_len(node1, pos1), E_key(node2, pos2),
                   E_key_len(node2, pos2)) == 0;
}

int B_is_k_info_dup(cbtree *tree, const key_info *k, const char *node, int pos, int *off,
                    int *len) {
  int nb = B_node_keycmp(tree, k, node, pos)       ? pos
           : B_node_keycmp(tree, k, node, pos - 1) ? pos - 1
                                                   : -1;
  if (nb < 0) return 0;
  *off = E_key_off(node, nb);
  if (len) *len = E_key_len(node, nb);
  return 1;
}

int B_is_dup_error(cbtree *tree, const key_info *k, const char *node, int pos) {
  if (k->dups_ok) return 0;
  int cnt = N_key_cnt(node);
  if (B_node_keycmp(tree, k, node, pos)) return 1;
  int32_t neighbour;
  bool from_left;
  if (pos > 0) {
    if (B_node_keycmp(tree, k, node, pos - 1)) return 1;
    if (pos < cnt) return 0;
    neighbour = N_right(node);
    from_left = false;
  } else {
    neighbour = N_left(node);
    from_left = true;
  }
  if (neighbour == 0) return 0;
  // Equal keys are adjacent in pair order: only the neighbour's nearest entry can be equal.
  PinnedBlock nb = PinnedBlock::to_read(tree, neighbour);
  if (!nb.ok()) {
    cberrcode = B_fetch_err;
    return -1;
  }
  int ncnt = N_key_cnt(nb.data());
  if (ncnt <= 0) return 0;
  return B_node_keycmp(tree, k, nb.data(), from_left ? ncnt - 1 : 0);
}

int B_cur_key_match(cbtree *tree, const char *key, int len) {
  const tree_pos &c = tree->cursor;
  PinnedBlock b = PinnedBlock::to_read(tree, c.blk);
  if (!b.ok()) return B_fail_fetch(CBC_KEY_MATCH);
  if (c.index < 0 || c.index >= N_key_cnt(b.data())) return B_fail(CBE_BAD_CURSOR, CBC_KEY_MATCH);
  return tree->cmp(key, len, E_key(b.data(), c.index), E_key_len(b.data(), c.index)) == 0;
}
