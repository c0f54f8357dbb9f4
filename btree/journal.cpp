// Undo of a failed change. A change (cbinsert, cbdelete, cbmodify) works on blocks in the pool
// and may fail part-way: a block read later in the change is damaged, a read or a write fails.
// Without an undo the blocks changed so far would reach the file at the change's end and leave
// a tree that no longer reads as it did: entries lost behind a half-made split, or a key gone
// from a leaf whose parent was not yet fixed.
//
// So every block is copied the first time the change fetches it to change it (B_fetch_node;
// blocks it only looks at, fetched with PinnedBlock::to_read, are not), before the change can
// touch it, and a failed change copies them all back. The copies are of the pool's
// contents, so changes of earlier operations not yet written (an unshared file, a held write
// lock) are kept. A block the change allocated past the old last_blk is dropped instead; the
// file may keep it, zero-filled, beyond the restored last_blk, where nothing refers to it. The
// copies go back without a read (a failed read may be what failed the change), each to be
// written with the change's write-back, which also mends blocks the pool wrote early.
#include "btree/btree_int.h"

namespace {

// Header bytes that a change's undo puts back: root .. levels (offsets 2 to 23). The block size
// never changes; the parity is recomputed when the header is saved; change_cnt and key_tally
// move for every change that got past locking.
constexpr int kUndoFrom = kHdrRoot;
constexpr int kUndoTo = kHdrParity;

}  // namespace

void B_journal_start(cbctl *ctl) {
  std::memcpy(ctl->undo_hdr, ctl->hdr, kHdrSize);
  ctl->undo_blks.clear();
  ctl->undo_data.clear();
  ctl->in_change = true;
}

void B_journal_block(cbctl *ctl, int32_t blk_no, const char *data) {
  for (int32_t b : ctl->undo_blks)
    if (b == blk_no) return;
  size_t bs = static_cast<size_t>(ctl->bfile->blk_size);
  ctl->undo_blks.push_back(blk_no);
  ctl->undo_data.insert(ctl->undo_data.end(), data, data + bs);
}

int B_journal_end(cbctl *ctl, bool failed) {
  if (!ctl->in_change) return 1;
  ctl->in_change = false;
  if (!failed) return 1;
  const int32_t old_last = ld32(ctl->undo_hdr + kHdrLastBlk);
  const size_t bs = static_cast<size_t>(ctl->bfile->blk_size);
  int result = 1;
  for (size_t i = 0; i < ctl->undo_blks.size(); ++i) {
    int32_t blk = ctl->undo_blks[i];
    const char *image = ctl->undo_data.data() + i * bs;
    if (blk > old_last) {
      (void)purge_blk(ctl->bfile, blk);  // made by this change: its changes are meant to go
      continue;
    }
    // The image goes back into a buffer of its own without reading the file, which may be what
    // failed: whatever the pool holds for the block is dropped first.
    (void)purge_blk(ctl->bfile, blk);
    char *data = empty_blk(ctl->bfile, blk);
    if (data == nullptr) {
      result = -1;  // keeps the change's own failure codes
      continue;
    }
    std::memcpy(data, image, bs);
    if (put_blk(ctl->bfile, data, 0) != 1) result = -1;
  }
  std::memcpy(ctl->hdr + kUndoFrom, ctl->undo_hdr + kUndoFrom, kUndoTo - kUndoFrom);
  ctl->undo_blks.clear();
  ctl->undo_data.clear();
  return result;
}
