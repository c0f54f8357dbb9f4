// SPDX-License-Identifier: MIT
// Undo of a failed change, and of an undo scope over several changes. A change (cbinsert,
// cbdelete, cbmodify) works on blocks in the pool and may fail part-way: a block read later in
// the change is damaged, a read or a write fails. Without an undo the blocks changed so far would
// reach the file at the change's end and leave a tree that no longer reads as it did: entries
// lost behind a half-made split, or a key gone from a leaf whose parent was not yet fixed.
//
// So every block is copied the first time the change fetches it to change it (B_fetch_node;
// blocks it only looks at, fetched with PinnedBlock::to_read, are not), before the change can
// touch it, and a failed change copies them all back. The copies are of the pool's
// contents, so changes of earlier operations not yet written (an unshared file, a held write
// lock) are kept. A block the change allocated past the old last_blk is dropped instead; the
// file may keep it, zero-filled, beyond the restored last_blk, where nothing refers to it. The
// copies go back without a read (a failed read may be what failed the change), each to be
// written with the change's write-back, which also mends blocks the pool wrote early.
//
// An undo scope (cbchange_begin .. cbchange_end) keeps a second record the same way, from its
// first change to its last: a block's copy there is taken the first time any change of the scope
// fetches it to change, which is its content before the scope. A caller whose one operation is
// several changes (the ISAM layer: a record's key in each index, the free-space entries) can so
// put the whole file back when the operation fails half-way, where undoing change by change
// (putting removed keys back with insertions) can itself be refused on a damaged tree.
#include "btree/btree_int.h"

namespace {

// Header bytes that an undo puts back: root .. levels (offsets 2 to 23). The block size never
// changes; the parity is recomputed when the header is saved; change_cnt and key_tally move for
// every change that got past locking.
constexpr int kUndoFrom = kHdrRoot;
constexpr int kUndoTo = kHdrParity;

void clear(undo_record *u) {
  u->blks.clear();
  u->shared.clear();
  u->data.clear();
}

void start(undo_record *u, const cbctl *ctl) {
  std::memcpy(u->hdr, ctl->hdr, kHdrSize);
  clear(u);
}

bool holds(const undo_record *u, int32_t blk_no) {
  for (int32_t b : u->blks)
    if (b == blk_no) return true;
  return false;
}

// Keeps a copy of the block's contents (the record does not hold the block yet).
void note(undo_record *u, int32_t blk_no, const char *data, size_t bs) {
  u->blks.push_back(blk_no);
  u->shared.push_back(-1);
  u->data.insert(u->data.end(), data, data + bs);
}

// Records that the block's image is entry `entry` of the scope's record.
void note_shared(undo_record *u, int32_t blk_no, int32_t entry) {
  u->blks.push_back(blk_no);
  u->shared.push_back(entry);
}

// Gives the change's record its own copy of every image it shares with the scope's record,
// before that record goes.
void unshare(undo_record *change, const undo_record *scope, size_t bs) {
  std::vector<char> data;
  data.reserve(change->blks.size() * bs);
  size_t own = 0;
  for (size_t i = 0; i < change->blks.size(); ++i) {
    const char *image = change->shared[i] < 0
                            ? change->data.data() + own++ * bs
                            : scope->data.data() + static_cast<size_t>(change->shared[i]) * bs;
    data.insert(data.end(), image, image + bs);
    change->shared[i] = -1;
  }
  change->data.swap(data);
}

// Puts every block of the record back into the pool, to be written by the next write-back, and
// the header's tree fields into the image. Images the record shares are in `scope`. -1 when some
// block could not be put back (the codes of the failure being undone are kept).
int restore(undo_record *u, cbctl *ctl, const undo_record *scope = nullptr) {
  const int32_t old_last = ld32(u->hdr + kHdrLastBlk);
  const size_t bs = static_cast<size_t>(ctl->bfile->blk_size);
  int result = 1;
  size_t own = 0;
  for (size_t i = 0; i < u->blks.size(); ++i) {
    int32_t blk = u->blks[i];
    const char *image = u->shared[i] < 0
                            ? u->data.data() + own++ * bs
                            : scope->data.data() + static_cast<size_t>(u->shared[i]) * bs;
    if (blk > old_last) {
      (void)purge_blk(ctl->bfile, blk);  // made since the record began: its changes are meant to go
      continue;
    }
    // The image goes back into a buffer of its own without reading the file, which may be what
    // failed: whatever the pool holds for the block is dropped first.
    (void)purge_blk(ctl->bfile, blk);
    char *data = empty_blk(ctl->bfile, blk);
    if (data == nullptr) {
      result = -1;  // no buffer free: the caller reports it, or keeps a failure's own codes
      continue;
    }
    std::memcpy(data, image, bs);
    if (put_blk(ctl->bfile, data, 0) != 1) result = -1;
  }
  std::memcpy(ctl->hdr + kUndoFrom, u->hdr + kUndoFrom, kUndoTo - kUndoFrom);
  clear(u);
  return result;
}

// Ends the open scope; a change in progress keeps its own copies of the images it shared.
void close_scope(cbctl *ctl) {
  if (ctl->in_change)
    unshare(&ctl->change_undo, &ctl->scope_undo, static_cast<size_t>(ctl->bfile->blk_size));
  ctl->in_scope = false;
}

// An explicit write lock is held (cblock(tree, 2)).
bool write_locked(const cbctl *ctl) {
  constexpr int kBoth = kLockWrite | kLockWriteExplicit;
  return (ctl->lock_state & kBoth) == kBoth;
}

}  // namespace

void B_undo_start(cbctl *ctl) {
  start(&ctl->change_undo, ctl);
  ctl->in_change = true;
}

void B_undo_block(cbctl *ctl, int32_t blk_no, const char *data) {
  size_t bs = static_cast<size_t>(ctl->bfile->blk_size);
  undo_record *change = &ctl->change_undo;
  if (holds(change, blk_no)) return;
  if (ctl->in_scope && !holds(&ctl->scope_undo, blk_no)) {
    // The block is as it was when the scope began: one copy serves both records.
    note(&ctl->scope_undo, blk_no, data, bs);
    note_shared(change, blk_no, static_cast<int32_t>(ctl->scope_undo.blks.size() - 1));
    return;
  }
  note(change, blk_no, data, bs);
}

int B_undo_end(cbctl *ctl, bool failed) {
  if (!ctl->in_change) return 1;
  ctl->in_change = false;
  if (!failed) {
    clear(&ctl->change_undo);
    return 1;
  }
  return restore(&ctl->change_undo, ctl, &ctl->scope_undo);
}

void B_scope_drop(cbctl *ctl) {
  close_scope(ctl);
  clear(&ctl->scope_undo);
}

extern "C" {

int cbchange_begin(cbtree *tree) {
  cbfcncode = CBF_CHANGE_BEGIN;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  if (tree->read_only || ctl->read_only) return B_fail(CBE_READ_ONLY, CBC_NONE);
  if (ctl->in_scope) return B_fail(CBE_SCOPE, CBC_NONE);
  // The changes of a shared file reach it at the end of each one unless an explicit write lock
  // puts that off: only then can the scope's be taken back before another process sees them.
  // The header image the scope keeps must be the file's own.
  if (ctl->shared && !write_locked(ctl)) return B_fail(CBE_SCOPE, CBC_NONE);
  if (B_ctl_sync(ctl) != 1) return -1;
  start(&ctl->scope_undo, ctl);
  ctl->in_scope = true;
  return 1;
}

int cbchange_end(cbtree *tree, int failed) {
  cbfcncode = CBF_CHANGE_END;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  if (!ctl->in_scope) return B_fail(CBE_SCOPE, CBC_NONE);
  close_scope(ctl);
  if (!failed) {
    clear(&ctl->scope_undo);
    return 1;
  }
  if (ctl->shared && !write_locked(ctl)) {
    clear(&ctl->scope_undo);
    return B_fail(CBE_SCOPE, CBC_NONE);  // the lock went meanwhile: the changes are in the file
  }
  int err = cberrcode, con = cbconcode;
  int r = restore(&ctl->scope_undo, ctl);
  // The undo is a change of its own: positions saved since the scope began confirm themselves
  // again, and a shared file's header and blocks are written when the write lock goes.
  H_set_change_cnt(ctl, static_cast<int32_t>(static_cast<uint32_t>(H_change_cnt(ctl)) + 1u));
  ctl->seen_cnt = H_change_cnt(ctl);
  if (ctl->shared) ctl->sync_pending = 1;
  if (r != 1) return B_fail(CBE_NO_BUFFER, CBC_NONE);
  cberrcode = err;
  cbconcode = con;
  return 1;
}

}  // extern "C"
