// SPDX-License-Identifier: MIT
// Bulk moves of a run of entries, with their key bytes, between neighbours of one level:
// B_move_right carries the last n entries of a block into its empty right neighbour (a split);
// B_move_left appends the whole of a block to its left neighbour (a join). Both keep entries
// in pair order, key bytes packed at the block end in entry order, one copy of the bytes of a
// run of equal keys, and in interior blocks a low path plus entries keyed by their children's
// low keys. Neither touches a parent: the caller re-enters or removes parent entries.
//
// A neighbour that already holds entries is never the target of a right move, and a left move
// always takes the whole block; other requests are refused.
#include "btree/btree_int.h"

namespace {

// Copies entries [from, from + n) of src to entries [to, to + n) of dst (same kind), their
// key bytes not yet: key_off still refers to src.
void copy_entries(char *dst, int to, const char *src, int from, int n) {
  if (n <= 0) return;
  std::memcpy(N_entry(dst, to), N_entry(src, from),
              static_cast<size_t>(n) * static_cast<size_t>(N_entry_size(src)));
}

// Zeroes entry slots [from, from + n) of a block.
void zero_entries(char *node, int from, int n) {
  if (n <= 0) return;
  std::memset(N_entry(node, from), 0,
              static_cast<size_t>(n) * static_cast<size_t>(N_entry_size(node)));
}

// cln_up_right: the source keeps entries 0..f-1; their bytes move up to end at the block end.
void clean_up_right(char *s, int f, int moved, int blk_size) {
  int base = N_key_base(s);
  int end = f > 0 ? E_key_off(s, f - 1) + E_key_len(s, f - 1) : base;
  int dist = blk_size - end;
  std::memmove(s + base + dist, s + base, static_cast<size_t>(end - base));
  std::memset(s + base, 0, static_cast<size_t>(dist));
  N_set_key_base(s, base + dist);
  N_shift_key_offs(s, f, dist);
  zero_entries(s, f, moved);
  N_set_key_cnt(s, f);
}

// Hands back the destination and then the source (both write later). A failure to hand back
// the destination writes the source at once and fails the move.
int put_pair(PinnedBlock *dst, PinnedBlock *src, int ctx) {
  if (dst->put(0) != 1) {
    src->put(1);
    return B_fail(CBE_WRITE, ctx);
  }
  if (src->put(0) != 1) return B_fail(CBE_WRITE, ctx);
  return 1;
}

// A move this engine never asks for on a sound tree (see above): refused, nothing changed, and
// reported as a damaged tree.
int refuse(int ctx) {
  return B_fail(CBE_DAMAGED, ctx);
}

// Pins block blk_no and its neighbour on one side (link: N_left or N_right).
int pin_neighbours(cbtree *tree, int32_t blk_no, int32_t (*link)(const char *), PinnedBlock *src,
                   PinnedBlock *nb, int ctx) {
  *src = PinnedBlock(tree, blk_no);
  if (!src->ok()) return B_fail_fetch(ctx);
  int32_t other = link(src->data());
  if (other == 0) return refuse(ctx);
  *nb = PinnedBlock(tree, other);
  if (!nb->ok()) return B_fail_fetch(ctx);
  return 1;
}

}  // namespace

int B_move_right(cbtree *tree, int32_t blk_no, int n) {
  if (n == 0) return 1;
  PinnedBlock sb, db;
  if (pin_neighbours(tree, blk_no, N_right, &sb, &db, CBC_MOVE_RIGHT) != 1) return -1;
  char *s = sb.data(), *d = db.data();
  bool leaf = N_is_leaf(s);
  int c = N_key_cnt(s);
  int blk_size = T_blk_size(tree);
  if (n < 0 || n > c) return refuse(CBC_MOVE_RIGHT);
  // A neighbour of the other kind is a damaged level: entries of one size would land in an
  // array of the other.
  if (N_is_leaf(d) != leaf) return B_fail(CBE_DAMAGED, CBC_MOVE_RIGHT);
  // mk_rm_right / mv_lp_right: only an empty neighbour is filled.
  if (N_key_cnt(d) != (leaf ? 0 : -1)) return refuse(CBC_MOVE_LP_RIGHT);
  int f = c - n;
  // mv_ov_right: an interior block's first moved entry gives its child as the low path.
  int first_copied = leaf ? f : f + 1;
  int copied = c - first_copied;
  if (!leaf) N_set_low_path(d, E_child(s, f));
  copy_entries(d, 0, s, first_copied, copied);
  // mv_key_right: the bytes from the first copied entry's key to the block end.
  if (copied > 0) {
    int from = E_key_off(s, first_copied);
    int len = blk_size - from;
    int base = N_key_base(d) - len;
    std::memcpy(d + base, s + from, static_cast<size_t>(len));
    N_set_key_base(d, base);
    N_shift_key_offs(d, copied, base - from);
  }
  N_set_key_cnt(d, copied);
  clean_up_right(s, f, n, blk_size);
  return put_pair(&db, &sb, CBC_MOVE_RIGHT);
}

namespace {

// The pair an interior source's low path takes into the left neighbour: the low key of that
// subtree, with the low path as its child (mv_lp_left). The key stays in the pinned leaf.
int low_path_pair(cbtree *tree, const char *s, PinnedBlock *leaf, key_info *k) {
  if (B_pin_low_leaf(tree, N_low_path(s), leaf, CBC_MOVE_LEFT) != 1) return -1;
  *k = B_entry_key_info(leaf->data(), 0, 1);
  k->child = N_low_path(s);
  return 1;
}

}  // namespace

int B_move_left(cbtree *tree, int32_t blk_no, int n) {
  if (n == 0) return 1;
  PinnedBlock sb, lb;
  if (pin_neighbours(tree, blk_no, N_left, &sb, &lb, CBC_MOVE_LEFT) != 1) return -1;
  char *s = sb.data(), *l = lb.data();
  bool leaf = N_is_leaf(s);
  int cnt = N_key_cnt(s);
  int m = N_key_cnt(l);
  int blk_size = T_blk_size(tree);
  // The neighbour must be a block in use of the same kind: a released one is on the free list.
  if (N_low_path(l) == 0 || N_is_leaf(l) != leaf) return B_fail(CBE_DAMAGED, CBC_MOVE_LEFT);
  if (n != (leaf ? cnt : cnt + 1) || m < 0) return refuse(CBC_MOVE_LEFT);
  PinnedBlock low_leaf;
  key_info low;
  int low_cost = 0;
  if (!leaf) {
    if (low_path_pair(tree, s, &low_leaf, &low) != 1) return -1;
    low_cost = kNodeEntry + (B_node_keycmp(tree, &low, l, m - 1) ? 0 : low.len);
  }
  // The source's first run of equal keys shares the neighbour's last copy when the keys are
  // equal (the neighbour's last pair is the low path's pair in an interior move).
  bool lend = cnt > 0 && (leaf ? m > 0 && B_key_match(tree, s, 0, l, m - 1)
                               : tree->cmp(E_key(s, 0), E_key_len(s, 0), low.key, low.len) == 0);
  int run_off = cnt > 0 ? E_key_off(s, 0) : 0, run_len = cnt > 0 ? E_key_len(s, 0) : 0;
  int from = N_key_base(s) + (lend ? run_off + run_len - N_key_base(s) : 0);
  int moved = blk_size - from;  // source key bytes to copy
  // A join is sized by its caller; one that would overflow the neighbour is refused unchanged.
  if (B_calc_used_space(tree, l) + low_cost + cnt * N_entry_size(s) + moved > blk_size)
    return refuse(CBC_MOVE_LEFT);
  if (!leaf && B_addkey_here(tree, &low, l, m++) != 1) return B_fail(cberrcode, CBC_MOVE_LEFT);
  low_leaf.release();
  if (cnt > 0) {
    // mk_rm_left: the neighbour's bytes move down; the source's land at their own offsets.
    int lbase = N_key_base(l);
    std::memmove(l + lbase - moved, l + lbase, static_cast<size_t>(blk_size - lbase));
    N_shift_key_offs(l, m, -moved);
    N_set_key_base(l, lbase - moved);
    std::memcpy(l + from, s + from, static_cast<size_t>(moved));
    copy_entries(l, m, s, 0, cnt);
    // up_key_left: the lent run takes the neighbour's copy, and its length with it.
    for (int i = 0; lend && i < cnt; ++i) {
      if (E_key_off(s, i) != run_off || E_key_len(s, i) != run_len) break;
      E_set_key_off(l, m + i, E_key_off(l, m - 1));
      E_set_key_len(l, m + i, E_key_len(l, m - 1));
    }
    N_set_key_cnt(l, m + cnt);
  }
  // cln_up_left: the source is left empty (an interior one keeps its low path for release).
  int sbase = N_key_base(s);
  std::memset(s + sbase, 0, static_cast<size_t>(blk_size - sbase));
  N_set_key_base(s, blk_size);
  zero_entries(s, 0, cnt);
  N_set_key_cnt(s, 0);
  return put_pair(&lb, &sb, CBC_MOVE_LEFT);
}
