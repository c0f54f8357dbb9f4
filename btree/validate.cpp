// SPDX-License-Identifier: MIT
// Checks of what a B-tree file hands us before anything uses it: the header when it is loaded or
// taken from another process, and every node block once per load from the file. A file damaged
// on disk (or by a crash, or on purpose) is then refused with a code instead of steering reads
// and memory moves outside a block, or walks and descents into a loop.
//
// The checks only refuse: they never change a block or the header. What they accept is enough
// for every in-block operation to stay inside the block: the entry array ends at or below
// key_base, and the key bytes are packed from key_base to the block end in entry order (the
// node format in btree_int.h), so the space measures that guard every insertion are exact.
#include <bit>
#include <cstring>

#include "btree/btree_int.h"

int B_fetch_err = CBE_READ;

namespace {

// A link (neighbour, next free block): none, or another block of the file.
bool link_ok(int32_t link, int32_t blk_no, int32_t last_blk) {
  return link == 0 || (link >= 1 && link <= last_blk && link != blk_no);
}

// A child: another block of the file.
bool child_ok(int32_t child, int32_t blk_no, int32_t last_blk) {
  return child != 0 && link_ok(child, blk_no, last_blk);
}

// Every child of an interior block names another block of the file.
bool children_ok(const char *n, bool leaf, int entries, int esz, int32_t blk_no, int32_t last) {
  if (leaf) return true;
  const char *first = n + kNodeHdr;
  for (const char *e = first; e < first + entries * esz; e += esz)
    if (!child_ok(ld32(e + 8), blk_no, last)) return false;
  return true;
}

// The layout, checked fast: every key ends where the next one starts, or the entry shares the
// next one's copy (the same key_off and key_len), the first starts at key_base and the last
// ends at the block end. Every key_off and key_len is non-negative (their sign bits gather in
// `signs`); then each sum key_off + key_len (at most 65534) equals the next key_off (at most
// 32767) exactly when the two agree in their low 16 bits, which is what `gaps` gathers for the
// entries that do not share. Whole words in host order (the low half key_off, the high half
// key_len on a little-endian host), without branches, so that the loop is vectorised. True means
// packed as the layout requires; false decides nothing (the entry-by-entry walk then judges).
template <int esz>
bool packed_fast(const char *first, int entries, int base, int bs) {
  if constexpr (std::endian::native != std::endian::little) return false;
  const char *tail = first + (entries - 1) * esz;
  uint32_t signs = 0, gaps = 0;
  for (int i = 0; i + 1 < entries; ++i) {
    uint32_t w, next;
    std::memcpy(&w, first + i * esz, 4);
    std::memcpy(&next, first + (i + 1) * esz, 4);
    signs |= w;
    gaps |= w == next ? 0u : w + (w >> 16) - next;
  }
  uint32_t last;
  std::memcpy(&last, tail, 4);
  signs |= last;
  return (signs & 0x80008000u) == 0 && (gaps & 0xffffu) == 0 && ld16(first) == base &&
         ld16(tail) + ld16(tail + 2) == bs;
}

}  // namespace

bool B_node_sound(const cbctl *ctl, const char *n, int32_t blk_no) {
  const int bs = H_blk_size(ctl);
  const int32_t last = H_last_blk(ctl);
  const int32_t low = N_low_path(n);
  const int cnt = N_key_cnt(n);
  // low_path 0: a released block (key_cnt 0, left = next free block), or an interior block that
  // a split has just made and not yet given a child (key_cnt -1). Neither holds entries.
  if (low == 0) return (cnt == 0 || cnt == -1) && link_ok(N_left(n), blk_no, last);
  const bool leaf = low == kLeafMark;
  if (!leaf && !child_ok(low, blk_no, last)) return false;
  if (!link_ok(N_left(n), blk_no, last) || !link_ok(N_right(n), blk_no, last)) return false;
  if (cnt < (leaf ? 0 : -1)) return false;
  const int esz = leaf ? kLeafEntry : kNodeEntry;
  const int entries = cnt < 0 ? 0 : cnt;
  const int base = N_key_base(n);
  if (kNodeHdr + entries * esz > base || base > bs) return false;
  const char *first = n + kNodeHdr;
  // Entries of a constant size, so that the loop is vectorised.
  const bool packed = entries > 0 && (leaf ? packed_fast<kLeafEntry>(first, entries, base, bs)
                                           : packed_fast<kNodeEntry>(first, entries, base, bs));
  if (packed) return children_ok(n, leaf, entries, esz, blk_no, last);
  // From the last entry down: every distinct key ends where the next one starts, the last at
  // the block end, the first at key_base; an entry sharing its successor's copy has the same
  // key_off and key_len. Once this holds, every key lies inside [key_base, block end).
  int end = bs;
  int next_off = -1, next_len = -1;  // none yet: no entry may share a copy with the last
  for (const char *e = first + (entries - 1) * esz; e >= first; e -= esz) {
    const int off = ld16(e), len = ld16(e + 2);
    if (off + len == end && len >= 0) {
      end = next_off = off;
      next_len = len;
    } else if (len < 0 || off != next_off || len != next_len) {
      return false;
    }
  }
  if (end != base) return false;
  return children_ok(n, leaf, entries, esz, blk_no, last);
}

bool B_header_sound(const unsigned char *hdr, int blk_size, int32_t file_size) {
  if (ld16(hdr + kHdrBlkSize) != blk_size || blk_size < kMinBlkSize) return false;
  const int32_t last = ld32(hdr + kHdrLastBlk);
  if (last < 0) return false;
  // Every block up to last_blk was written whole when it was allocated; block 0 may be short
  // (creation does not examine the writes of the read-slot bytes).
  if (last > 0 && static_cast<int64_t>(file_size) < (static_cast<int64_t>(last) + 1) * blk_size)
    return false;
  for (int field : {kHdrRoot, kHdrFirstLeaf, kHdrLastLeaf, kHdrFreeList}) {
    const int32_t blk = ld32(hdr + field);
    if (blk < 0 || blk > last) return false;
  }
  const int32_t root = ld32(hdr + kHdrRoot);
  const int levels = ld16(hdr + kHdrLevels);
  if (levels < 0 || levels > kMaxLevels || levels > last) return false;
  if ((root == 0) != (levels == 0)) return false;
  if (root != 0 && (ld32(hdr + kHdrFirstLeaf) == 0 || ld32(hdr + kHdrLastLeaf) == 0)) return false;
  return true;
}

char *B_fetch_node(cbtree *tree, int32_t blk_no, bool to_change, bool entries) {
  cbctl *ctl = tree->ctl;
  if (blk_no < 1 || blk_no > H_last_blk(ctl)) {
    B_fetch_err = CBE_DAMAGED;
    return nullptr;
  }
  char *data = get_blk(ctl->bfile, blk_no);
  if (data == nullptr) {
    B_fetch_err = CBE_READ;
    return nullptr;
  }
  if (!blk_checked(data)) {
    if (!B_node_sound(ctl, data, blk_no)) {
      rlse_blk(ctl->bfile, data);
      B_fetch_err = CBE_DAMAGED;
      return nullptr;
    }
    set_blk_checked(data);
  }
  // A block a change is to change must be in order (order.cpp): in a block out of order, every
  // entry added or removed would move what a binary search there finds for other pairs.
  if (to_change && entries && ctl->in_change && !B_order_known(ctl, blk_no)) {
    if (!B_node_ordered(tree, data)) {
      rlse_blk(ctl->bfile, data);
      B_fetch_err = CBE_DAMAGED;
      return nullptr;
    }
    B_order_note(ctl, blk_no);
  }
  if (to_change && ctl->in_change) {
    // Into the rollback journal as the file holds it, before the change can touch it.
    if (B_jnl_capture(ctl, blk_no, data) != 1) {
      rlse_blk(ctl->bfile, data);
      B_fetch_err = cberrcode;
      return nullptr;
    }
    B_undo_block(ctl, blk_no, data);
  }
  return data;
}
