// SPDX-License-Identifier: MIT
// Node blocks: links, descent to the leftmost leaf, allocation, space measures and the in-place
// addition and removal of one entry.
//
// Node block (every block after block 0), little-endian, offsets from the block start:
//    0  int32  low_path  -1 in a leaf; interior: leftmost child; 0 in a free block
//    4  int32  left      neighbour on this level, 0 = none (free block: next free block)
//    8  int32  right     neighbour on this level, 0 = none
//   12  int16  key_cnt   entries; interior: -1 = no child yet, 0 = only the low path
//   14  int16  key_base  first byte of the key area; the block size while it is empty
//   16  entries: {int16 key_off, int16 key_len, int32 item} (+ {int32 child} when interior)
// Key bytes fill [key_base, block end) with no gaps, in entry order. A run of adjacent entries
// whose keys compare equal stores one copy: they carry the same key_off and key_len. A
// zero-length key stores nothing; its key_off is the offset of the bytes that follow it, so
// two entries share bytes only when both key_off and key_len are equal.
#include <algorithm>

#include "btree/btree_int.h"

namespace {

// Copies one 32-bit field (at `field`) of block blk_no into *out; context ctx on failure.
int get_field32(cbtree *tree, int32_t blk_no, int field, int32_t *out, int ctx) {
  PinnedBlock b = PinnedBlock::to_read(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(ctx);
  *out = ld32(b.data() + field);
  return 1;
}

// Stores one 32-bit field (a link) of block blk_no and hands the block back to be written later;
// the field must hold `expect` unless that is kAnyLink.
int fix_field32(cbtree *tree, int32_t blk_no, int field, int32_t value, int32_t expect, int ctx,
                int put_err) {
  PinnedBlock b = PinnedBlock::for_links(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(ctx);
  if (expect != kAnyLink && ld32(b.data() + field) != expect) return B_fail(CBE_DAMAGED, ctx);
  st32(b.data() + field, value);
  if (b.put(0) != 1) return B_fail(put_err, ctx);
  return 1;
}

// Entry i shares its key bytes with the entry at j (same key_off and key_len).
bool shares_bytes(const char *node, int i, int j) {
  return j >= 0 && j < N_key_cnt(node) && E_key_off(node, i) == E_key_off(node, j) &&
         E_key_len(node, i) == E_key_len(node, j);
}

// 1 when entry pos shares its key bytes with a neighbour entry.
int is_key_duplicate(const char *node, int pos) {
  return shares_bytes(node, pos, pos - 1) || shares_bytes(node, pos, pos + 1);
}

// Opens entry pos (entries pos.. move up by one) and fills it from k; key_cnt grows by one.
void add_overhead(const key_info *k, char *node, int pos, int off, int len) {
  int esz = N_entry_size(node);
  int cnt = std::max(N_key_cnt(node), 0);
  char *e = N_entry(node, pos);
  std::memmove(e + esz, e, static_cast<size_t>(cnt - pos) * static_cast<size_t>(esz));
  st16(e + 0, off);
  st16(e + 2, len);
  st32(e + 4, k->item);
  if (esz == kNodeEntry) st32(e + 8, k->child);
  N_set_key_cnt(node, cnt + 1);
}

// Stores the key bytes of the new entry pos at off: the bytes of entries 0..pos-1 move down
// by the key length to make room, and their key_off with them.
void add_key(const key_info *k, char *node, int pos, int off) {
  int len = k->len;
  int base = N_key_base(node);
  if (pos > 0) std::memmove(node + base - len, node + base, static_cast<size_t>(off + len - base));
  if (len > 0) std::memcpy(node + off, k->key, static_cast<size_t>(len));
  N_set_key_base(node, base - len);
  N_shift_key_offs(node, pos, -len);
}

// Removes entry pos from the array (entries after it move down, the freed slot is zeroed) and
// reports where its key bytes were.
void rmv_overhead(char *node, int pos, int *off, int *len) {
  int esz = N_entry_size(node);
  int cnt = N_key_cnt(node);
  char *e = N_entry(node, pos);
  *off = ld16(e + 0);
  *len = ld16(e + 2);
  std::memmove(e, e + esz, static_cast<size_t>(cnt - pos - 1) * static_cast<size_t>(esz));
  std::memset(N_entry(node, cnt - 1), 0, static_cast<size_t>(esz));
  N_set_key_cnt(node, cnt - 1);
}

// Removes len key bytes at off (entry pos was removed already): the bytes below them move up,
// the freed bytes at the old key_base are zeroed, key_off of entries 0..pos-1 grows by len.
void rmv_key(char *node, int pos, int off, int len) {
  if (len <= 0) return;
  int base = N_key_base(node);
  std::memmove(node + base + len, node + base, static_cast<size_t>(off - base));
  std::memset(node + base, 0, static_cast<size_t>(len));
  N_set_key_base(node, base + len);
  N_shift_key_offs(node, pos, len);
}

// Failure of B_get_empty_block: the codes, and no block.
char *no_empty_block(int err) {
  B_fail(err, CBC_EMPTY_BLOCK);
  return nullptr;
}

}  // namespace

int B_get_left(cbtree *tree, int32_t blk_no, int32_t *out) {
  return get_field32(tree, blk_no, 4, out, CBC_GET_LEFT);
}

int B_get_right(cbtree *tree, int32_t blk_no, int32_t *out) {
  return get_field32(tree, blk_no, 8, out, CBC_GET_RIGHT);
}

int B_get_low_path(cbtree *tree, int32_t blk_no, int32_t *out) {
  return get_field32(tree, blk_no, 0, out, CBC_LOW_PATH);
}

int B_get_key_cnt(cbtree *tree, int32_t blk_no, int *out) {
  PinnedBlock b = PinnedBlock::to_read(tree, blk_no);
  if (!b.ok()) return B_fail_fetch(CBC_GET_KEY_CNT);
  *out = N_key_cnt(b.data());
  return 1;
}

int B_fix_left(cbtree *tree, int32_t blk_no, int32_t value, int32_t expect) {
  return fix_field32(tree, blk_no, 4, value, expect, CBC_FIX_LEFT, CBE_READ);
}

int B_fix_right(cbtree *tree, int32_t blk_no, int32_t value, int32_t expect) {
  return fix_field32(tree, blk_no, 8, value, expect, CBC_FIX_RIGHT, CBE_WRITE);
}

void B_init_leaf(char *node, int32_t left, int32_t right, int block_size) {
  B_init_node(node, kLeafMark, left, right, block_size);
  N_set_key_cnt(node, 0);
}

void B_init_node(char *node, int32_t low_path, int32_t left, int32_t right, int block_size) {
  N_set_low_path(node, low_path);
  N_set_left(node, left);
  N_set_right(node, right);
  N_set_key_cnt(node, -1);
  N_set_key_base(node, block_size);
}

// A free block on the path, or a path longer than the tree's height, is a damaged tree (25).
int B_loc_low_blk(cbtree *tree, int32_t blk_no, int32_t *leaf) {
  for (int step = 0; step < H_levels(tree->ctl); ++step) {
    *leaf = blk_no;
    int32_t low;
    if (get_field32(tree, blk_no, 0, &low, CBC_LOW_BLK) != 1) return -1;
    if (low == kLeafMark) return 1;
    if (low == 0) break;
    blk_no = low;
  }
  return B_fail(CBE_DAMAGED, CBC_LOW_BLK);
}

// The leaf's entry 0 is the subtree's low key: a sound tree has no empty leaf.
int B_pin_low_leaf(cbtree *tree, int32_t blk_no, PinnedBlock *leaf, int ctx) {
  int32_t leaf_no;
  if (B_loc_low_blk(tree, blk_no, &leaf_no) != 1) return -1;
  *leaf = PinnedBlock::to_read(tree, leaf_no);
  if (!leaf->ok()) return B_fail_fetch(ctx);
  if (N_key_cnt(leaf->data()) < 1) {
    leaf->release();
    return B_fail(CBE_DAMAGED, ctx);
  }
  return 1;
}

key_info B_entry_key_info(const char *node, int i, int dups_ok) {
  key_info k;
  k.key = E_key(node, i);
  k.len = static_cast<int16_t>(E_key_len(node, i));
  k.item = E_item(node, i);
  k.dups_ok = static_cast<int16_t>(dups_ok);
  k.child = N_is_leaf(node) ? 0 : E_child(node, i);
  return k;
}

char *B_get_empty_block(cbtree *tree, int32_t *blk_no) {
  cbctl *ctl = tree->ctl;
  cbconcode = CBC_EMPTY_BLOCK;
  int32_t head = H_free_list(ctl);
  if (head != 0) {
    char *data = B_fetch_node(tree, head);
    if (!data) return no_empty_block(B_fetch_err);
    // A free-list head that is not a released block is in use (a damaged or looping list):
    // handing it out would overwrite live entries.
    if (N_low_path(data) != 0) {
      rlse_blk(ctl->bfile, data);
      return no_empty_block(CBE_DAMAGED);
    }
    H_set_free_list(ctl, N_left(data));
    *blk_no = head;
    return data;
  }
  int32_t fresh = H_last_blk(ctl) + 1;
  char *data = empty_blk(ctl->bfile, fresh);
  if (!data) return no_empty_block(CBE_NO_BUFFER);
  H_set_last_blk(ctl, fresh);
  // Written at once so that the file covers the block before anything refers to it. A block
  // that could not be written is not counted, and its buffer is dropped: the header never names
  // a block beyond the end of the file, and the next allocation makes the block afresh.
  if (put_blk(ctl->bfile, data, 1) != 1) {
    purge_blk(ctl->bfile, fresh);
    H_set_last_blk(ctl, fresh - 1);
    return no_empty_block(CBE_WRITE);
  }
  data = B_fetch_node(tree, fresh);
  if (!data) return no_empty_block(B_fetch_err);
  *blk_no = fresh;
  return data;
}

int B_calc_used_space(cbtree *tree, const char *node) {
  int cnt = std::max(N_key_cnt(node), 0);
  return kNodeHdr + cnt * N_entry_size(node) + (T_blk_size(tree) - N_key_base(node));
}

int B_calc_free_space(cbtree *tree, const char *node) {
  return T_blk_size(tree) - B_calc_used_space(tree, node);
}

int B_calc_key_space(const char *node, int first, int last) {
  first = std::max(first, 0);
  if (last < first) return 0;
  return E_key_off(node, last) + E_key_len(node, last) - E_key_off(node, first) +
         (last - first + 1) * N_entry_size(node);
}

int B_key_fit(cbtree *tree, const key_info *k, const char *node, int pos, int first, int last) {
  int room = T_blk_size(tree) - kNodeHdr - B_calc_key_space(node, first, last);
  int need = N_entry_size(node);
  if (first <= last && first <= pos && pos <= last + 1) {
    if ((pos > first && B_node_keycmp(tree, k, node, pos - 1)) ||
        (pos <= last && B_node_keycmp(tree, k, node, pos)))
      return room >= need;
  }
  return room >= need + k->len;
}

int B_addkey_here(cbtree *tree, const key_info *k, char *node, int pos) {
  PinnedBlock leaf;  // holds the old low path's leftmost leaf while its key is copied
  key_info moved;
  if (!N_is_leaf(node) && pos == -1) {
    int32_t old_low = N_low_path(node);
    if (N_key_cnt(node) == -1) {
      N_set_low_path(node, k->child);
      N_set_key_cnt(node, 0);
      return 1;
    }
    // The old low path becomes entry 0, keyed by its own low key.
    if (B_pin_low_leaf(tree, old_low, &leaf, CBC_INSERT) != 1) return -1;
    moved = B_entry_key_info(leaf.data(), 0, k->dups_ok);
    moved.child = old_low;
    N_set_low_path(node, k->child);
    k = &moved;
    pos = 0;
  }
  int cnt = std::max(N_key_cnt(node), 0);
  // An equal neighbour lends its bytes, and its length with them.
  int shared_off, shared_len;
  if (B_is_k_info_dup(tree, k, node, pos, &shared_off, &shared_len)) {
    add_overhead(k, node, pos, shared_off, shared_len);
    return 1;
  }
  int off = (pos == cnt ? T_blk_size(tree) : E_key_off(node, pos)) - k->len;
  add_overhead(k, node, pos, off, k->len);
  add_key(k, node, pos, off);
  return 1;
}

void B_rmvkey_here(char *node, int pos) {
  if (!N_is_leaf(node) && pos == -1) {
    if (N_key_cnt(node) == 0) {
      N_set_key_cnt(node, -1);
      return;
    }
    if (N_key_cnt(node) < 0) return;
    N_set_low_path(node, E_child(node, 0));
    pos = 0;
  }
  if (pos < 0 || pos >= N_key_cnt(node)) return;
  bool shared = is_key_duplicate(node, pos);
  int off, len;
  rmv_overhead(node, pos, &off, &len);
  if (!shared) rmv_key(node, pos, off, len);
}
