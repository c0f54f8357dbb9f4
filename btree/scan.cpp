// SPDX-License-Identifier: MIT
// Salvage reads of a B-tree file: the pairs of every block's intact entries, block by block in
// file order, through the pool but without the tree's structure (no descent, no links), so that
// a damaged block, a header whose chain ends are wrong or an interrupted split costs only the
// entries that are really gone.
#include "btree/btree_int.h"

namespace {

// Hands out the intact entries of node block n (block size bs). Entries are packed from offset
// 16; key bytes fill [key_base, bs) in entry order. A damaged key_cnt makes the walk read past
// the real entries into free space and key bytes: such an entry is refused unless its key bytes
// lie after the entry array up to it and at or after the previous intact entry's, which the
// real entries always do and garbage past the last real entry (whose key ends at the block end)
// can do only by naming a suffix of that last key.
void scan_block(const char *n, int bs, int32_t blk, cb_scan_fn fn, void *ctx) {
  const bool leaf = N_is_leaf(n);
  const int es = N_entry_size(n);
  const int cnt = N_key_cnt(n);
  const int fit = (bs - kNodeHdr) / es;
  const int limit = cnt < 0 ? 0 : (cnt > fit ? fit : cnt);
  const int base = N_key_base(n);
  const bool base_ok = base >= kNodeHdr + limit * es && base <= bs;
  int prev_off = 0;
  for (int i = 0; i < limit; ++i) {
    int off = E_key_off(n, i), len = E_key_len(n, i);
    if (len < 0 || off < kNodeHdr + (i + 1) * es || off + len > bs || off < prev_off ||
        (base_ok && off < base))
      continue;
    prev_off = off;
    fn(blk, leaf ? 1 : 0, n + off, len, E_item(n, i), ctx);
  }
}

int walk(cbtree *tree, cb_scan_fn fn, void *ctx) {
  cbctl *ctl = tree->ctl;
  const int bs = H_blk_size(ctl);
  int32_t size = 0;
  if (bs <= 0 || _cb_filesize(ctl->bfile->fd, &size) != 1) return B_fail(CBE_READ, CBC_NONE);
  for (int32_t blk = 1; blk <= size / bs - 1; ++blk) {
    PinnedBlock b(ctl->bfile, blk);  // unchecked: a damaged block still has intact entries
    if (!b.ok()) return B_fail(CBE_READ, CBC_NONE);
    if (N_low_path(b.data()) != 0) scan_block(b.data(), bs, blk, fn, ctx);
  }
  return 1;
}

}  // namespace

extern "C" int cbscan(cbtree *tree, cb_scan_fn fn, void *ctx) {
  if (fn == nullptr || !B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  if (B_ctl_sync(tree->ctl) != 1) {
    B_ctl_unlock(tree->ctl);
    return -1;
  }
  int r = walk(tree, fn, ctx);
  int saved = cberrcode;
  if (B_ctl_unlock(tree->ctl) != 1) return -1;
  cberrcode = saved;
  return r;
}
