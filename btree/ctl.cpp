// SPDX-License-Identifier: MIT
// Control records (one per B-tree file open in this process), tree handles, and the file header
// they carry. Both kinds of record are registered from their allocation until just before they
// are freed, newest first, so that a stale pointer is refused by the check instead of used.
//
// Header parity: the XOR of the twelve little-endian 16-bit words at offsets 0..22 is stored at
// offset 24, so the XOR of the thirteen words 0..24 of a sound header is 0. format_id,
// change_cnt and key_tally (offsets 26..35) are outside it: they change without a new parity.
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "btree/btree_int.h"

cbctl *valid_ctl = nullptr;
cbtree *B_valid_trees = nullptr;
int parity_words = kHdrParity / 2;

namespace {

// Registry helpers for records linked through a `next` field.
template <class T>
bool registered(T *head, const T *obj) {
  if (obj == nullptr) return false;
  for (T *m = head; m != nullptr; m = m->next) {
    if (m == obj) return true;
  }
  return false;
}

template <class T>
void unregister(T **head, T *obj) {
  for (T **p = head; *p != nullptr; p = &(*p)->next) {
    if (*p == obj) {
      *p = obj->next;
      obj->next = nullptr;
      return;
    }
  }
}

}  // namespace

uint16_t B_calc_parity(const unsigned char *words, int count) {
  uint16_t x = 0;
  for (int i = 0; i < count; ++i) x ^= static_cast<uint16_t>(ld16(words + 2 * i));
  return x;
}

int B_ctlmake(cbctl *ctl, int blk_size) {
  std::memset(ctl->hdr, 0, sizeof ctl->hdr);
  st16(ctl->hdr + kHdrBlkSize, blk_size);
  st16(ctl->hdr + kHdrFormatId, kFormatId);
  st16(ctl->hdr + kHdrParity, B_calc_parity(ctl->hdr, parity_words));
  return 1;
}

cbctl *B_ctlalloc(const char *name, int shared) {
  std::unique_ptr<cbctl> ctl;
  try {
    ctl = std::make_unique<cbctl>();
    ctl->name = name;
  } catch (const std::bad_alloc &) {
    B_fail(CBE_NO_MEMORY, CBC_CTL_ALLOC);
    return nullptr;
  }
  B_ctlmake(ctl.get(), 0);
  ctl->open_cnt = 0;
  ctl->shared = shared;
  ctl->lock_state = 0;
  ctl->bfile = nullptr;
  ctl->seen_cnt = 0;
  ctl->lock_slot = kFirstSlot;
  ctl->synced = 0;
  ctl->sync_pending = 0;
  ctl->read_only = 0;
  ctl->next = valid_ctl;
  valid_ctl = ctl.get();
  return ctl.release();  // owned by the registry until B_ctlfree
}

cbctl *B_ctlfind(const char *name) {
  for (cbctl *c = valid_ctl; c != nullptr; c = c->next) {
    if (c->name == name) return c;
  }
  return nullptr;
}

int B_is_ctl_valid(cbctl *ctl) {
  if (registered(valid_ctl, ctl)) return 1;
  B_fail(CBE_BAD_CTL, CBC_VALIDATE);
  return 0;
}

int B_ctlfree(cbctl *ctl) {
  if (!B_is_ctl_valid(ctl)) return -1;
  unregister(&valid_ctl, ctl);
  B_hdr_unmap(ctl);
  std::unique_ptr<cbctl> owned(ctl);
  return 1;
}

// A header read from the file names only blocks that the file holds (B_header_sound). The size
// is asked of the file unless the header's last_blk is one the file is known to hold already.
bool B_ctl_header_fits(cbctl *ctl, const unsigned char *hdr, int32_t known_held) {
  int32_t size = INT32_MAX;
  int32_t last = ld32(hdr + kHdrLastBlk);
  if ((last < 0 || last > known_held) && _cb_filesize(ctl->bfile->fd, &size) < 0) return false;
  return B_header_sound(hdr, ctl->bfile->blk_size, size);
}

// Reads and checks the header of a file just opened. A shared file is read under a read slot,
// which this call takes and gives back unless a lock is already held. A header that fails its
// parity, whose block size is one that creation never makes (below 92, or negative), or whose
// fields name blocks the file does not hold, marks a damaged file. A hot journal is rolled back
// first (a header torn by a crash is what it puts back). On a failed read or check the slot is
// still held: the caller releases it.
int B_ctlload(cbctl *ctl) {
  if (ctl->bfile->blk_size < kMinBlkSize) return B_fail(CBE_PARITY, CBC_CTL_LOAD);
  bool took_slot = false;
  if (ctl->shared && ctl->lock_state == 0) {
    if (B_read_lock(ctl) < 0) {
      cbconcode = CBC_CTL_LOAD;
      return -1;
    }
    took_slot = true;
  }
  unsigned char hdr[kHdrSize];
  for (int round = 0;; ++round) {
    if (_cb_read(ctl->bfile->fd, 0, kHdrSize, hdr) < 0) return B_fail(CBE_READ, CBC_CTL_LOAD);
    int hot = B_jnl_check(ctl, hdr);
    if (hot < 0) return -1;
    if (hot == 0) break;
    if (round > 0) return B_fail(CBE_HOT, CBC_CTL_LOAD);
  }
  if (B_calc_parity(hdr, parity_words + 1) != 0 || !B_ctl_header_fits(ctl, hdr))
    return B_fail(CBE_PARITY, CBC_CTL_LOAD);
  std::memcpy(ctl->hdr, hdr, kHdrSize);
  B_jnl_seen(ctl, hdr);
  ctl->seen_cnt = H_change_cnt(ctl);
  ctl->synced = 1;
  if (took_slot && B_ctl_unlock(ctl) < 0) return B_fail(CBE_NO_BUFFER, CBC_LEFT_OFFLOAD);
  return 1;
}

namespace {

// The header image made ready to be noted or written: the control record checked and the
// parity word set. False (cbconcode set) for a control record that is not valid.
bool seal_header(cbctl *ctl) {
  if (!B_is_ctl_valid(ctl)) {
    cbconcode = CBC_CTL_SAVE;
    return false;
  }
  st16(ctl->hdr + kHdrParity, B_calc_parity(ctl->hdr, parity_words));
  return true;
}

}  // namespace

int B_ctlnote(cbctl *ctl) {
  return seal_header(ctl) ? B_jnl_note(ctl, ctl->hdr) : -1;
}

int B_ctlsave(cbctl *ctl) {
  if (!seal_header(ctl)) return -1;
  // The header is the last write of a change: the journal notes what it is about to become.
  if (B_jnl_header(ctl, ctl->hdr) != 1) return -1;
  if (_cb_writeblk(ctl->bfile->fd, 0, kHdrSize, ctl->hdr) < 0)
    return B_fail(CBE_WRITE, CBC_CTL_SAVE);
  B_jnl_seen(ctl, ctl->hdr);
  return 1;
}

cbtree *B_treealloc(cb_cmp_fn cmp, cbctl *ctl) {
  std::unique_ptr<cbtree> tree;
  try {
    tree = std::make_unique<cbtree>();
  } catch (const std::bad_alloc &) {
    B_fail(CBE_NO_MEMORY, CBC_TREE_ALLOC);
    return nullptr;
  }
  tree->ctl = ctl;
  tree->cmp = cmp;
  tree->cursor = tree_pos{};  // blk -1, before the first key, no saved key
  tree->mark = tree_pos{};
  tree->mark.state = kPosUnset;
  tree->read_only = 0;
  tree->next = B_valid_trees;
  B_valid_trees = tree.get();
  return tree.release();  // owned by the registry until B_treefree
}

int B_is_tree_valid(cbtree *tree) {
  if (registered(B_valid_trees, tree)) return 1;
  B_fail(CBE_BAD_TREE, CBC_VALIDATE);
  return 0;
}

int B_treefree(cbtree *tree) {
  if (!B_is_tree_valid(tree)) {
    cbconcode = CBC_TREE_FREE;
    return -1;
  }
  unregister(&B_valid_trees, tree);
  std::unique_ptr<cbtree> owned(tree);  // frees the cursor's and mark's key buffers too
  return 1;
}
