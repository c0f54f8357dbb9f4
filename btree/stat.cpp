// SPDX-License-Identifier: MIT
// File statistics: how the blocks of a B-tree file are used. Every block 1..last_blk is read
// once through the pool and classified by its low_path (-1 leaf, 0 released, anything else an
// interior block); the walk never goes past the blocks the file really holds, so a header that
// names more blocks than the file has costs nothing extra.
#include "btree/btree_int.h"

namespace {

// Bytes in use in a node block (header, entries, key bytes), or -1 when its counts do not fit
// the block or an entry's key bytes lie outside its key area.
int64_t used_bytes(const char *n, int bs) {
  int cnt = N_key_cnt(n), base = N_key_base(n);
  int64_t entries = static_cast<int64_t>(cnt < 0 ? 0 : cnt) * N_entry_size(n);
  if (cnt < (N_is_leaf(n) ? 0 : -1) || kNodeHdr + entries > base || base > bs) return -1;
  for (int i = 0; i < cnt; ++i) {
    int off = E_key_off(n, i), len = E_key_len(n, i);
    if (len < 0 || off < base || off + len > bs) return -1;
  }
  return kNodeHdr + entries + (bs - base);
}

int walk(cbtree *tree, cbstats *st) {
  cbctl *ctl = tree->ctl;
  const int bs = H_blk_size(ctl);
  st->blk_size = bs;
  st->levels = H_levels(ctl);
  st->last_blk = H_last_blk(ctl);
  st->change_cnt = H_change_cnt(ctl);
  st->first_leaf = H_first_leaf(ctl);
  int32_t size = 0;
  if (bs <= 0 || _cb_filesize(ctl->bfile->fd, &size) != 1) return B_fail(CBE_READ, CBC_NONE);
  int32_t last = st->last_blk;
  if (last > size / bs - 1) last = size / bs - 1;
  for (int32_t blk = 1; blk <= last; ++blk) {
    PinnedBlock b(ctl->bfile, blk);  // unchecked: a damaged block is counted, not refused
    if (!b.ok()) return B_fail(CBE_READ, CBC_NONE);
    const char *n = b.data();
    if (N_low_path(n) == 0) {
      ++st->free_blocks;
      continue;
    }
    int64_t used = used_bytes(n, bs);
    if (used < 0) {
      ++st->damaged_blocks;
      if (blk == st->first_leaf) st->first_leaf_damaged = 1;
    } else if (N_is_leaf(n)) {
      ++st->leaf_blocks;
      st->leaf_bytes_used += used;
      st->entries += N_key_cnt(n);
    } else {
      ++st->interior_blocks;
      st->interior_bytes_used += used;
    }
  }
  return 1;
}

}  // namespace

extern "C" int cbstat(cbtree *tree, cbstats *stats) {
  if (stats == nullptr) return -1;
  *stats = cbstats{};
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  if (B_ctl_sync(tree->ctl) != 1) {
    B_ctl_unlock(tree->ctl);
    return -1;
  }
  int r = walk(tree, stats);
  int saved = cberrcode;
  if (B_ctl_unlock(tree->ctl) != 1) return -1;
  cberrcode = saved;
  return r;
}
