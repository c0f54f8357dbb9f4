// SPDX-License-Identifier: MIT
// Sharing a B-tree file between processes. Lock ranges in block 0 (offsets from the file start):
//   byte 0                  held with a read lock by every shared opener while the file is open
//                           (an exclusive opener locks the whole file instead)
//   36 .. blk_size-1        read slots: a reader locks one byte for the length of an operation;
//                           a writer holds the write range, every slot byte except its own slot
// Lock types follow the descriptor's open mode, so read-write processes never share a slot.
//
// lock_state of a cbctl: kLockRead (0x02) a slot is held at lock_slot, kLockWrite (0x20) the
// write range is held; kLockReadExplicit (0x01) / kLockWriteExplicit (0x10) mark a lock the
// caller asked for with cblock, which outlasts single operations.
//
// Invariant: while the write range is held, no byte of 36 .. blk_size-1 is ever released except
// by the release of the write range itself. A read lock given up while the write range is held
// therefore only drops its bits: its byte stays locked and becomes part of the write range.
//
// Every reading operation runs B_ctl_sync ... B_ctl_unlock; every change runs B_write_lock,
// B_ctl_sync, its work, then B_ctl_resync, which bumps change_cnt and writes all dirty blocks and
// then the header before it lets go, so that the next process to get a slot sees a complete file.
// Files opened without sharing take no locks here at all.
//
// Write-back order (write_back below): the dirty blocks and a commit first, then, only when every
// one of them is in the file, the header and a commit. The header names every block a reader
// starts from (root, first and last leaf, free list, last_blk) and carries the change_cnt that
// makes other processes drop their cached blocks, so written last it never names a block that
// did not reach the file. A pass that fails is run once more: the blocks that did not reach the
// file are still dirty, so after a single failed write the second pass completes the change.
//
// When the second pass fails too (the file takes no more writes), the file holds the header from
// before the change and each block whole, in its old or its new version. A reader in another
// process then syncs against that header: change_cnt has not moved, so it keeps what it cached
// and reads the rest from the file. Every block it can reach from the header existed before the
// change; a block the change allocated lies beyond the old last_blk, or on the old free list,
// where the validation of what a block names refuses it. What a mixture of old and new blocks
// still shows is damage that the checker reports; nothing can mend it once the file refuses
// writes. This process, for its part, forgets what it could not write (discard_unwritten): its
// cached blocks and its header image go, so that it reads the file as it is from its next
// operation on and never writes the lost part later, over another process's changes.
#include <algorithm>
#include <climits>

#include "btree/btree_int.h"

int B_delay_sync = 1;
int _b_no_flush = 0;

namespace {

constexpr int kReadBits = kLockRead | kLockReadExplicit;
constexpr int kWriteBits = kLockWrite | kLockWriteExplicit;
constexpr int kWriteAttempts = 5;  // attempts at the two ranges around a held slot
constexpr int kFlushLockAttempts = 3;
constexpr int kWriteBackPasses = 2;
constexpr int32_t kOpenLockByte = 0;  // held by every opener while the file is open

int fd_of(const cbctl *ctl) {
  return ctl->bfile->fd;
}
// Slot bytes end at the file's block size as the pool read it when the file was opened.
int slots_end(const cbctl *ctl) {
  return ctl->bfile->blk_size;
}

bool lock_range(cbctl *ctl, int32_t start, int32_t end) {
  return _cb_lock_area(fd_of(ctl), start, end - start, _cb_lock_tries, _cb_lock_delay,
                       _cb_lock_timeout) >= 0;
}

// Releases [start, end); an empty range needs no call. An unshared file holds its whole-file
// open lock and took nothing here, so nothing is released: an unlock would cut into that lock.
bool unlock_range(cbctl *ctl, int32_t start, int32_t end) {
  if (!ctl->shared || start >= end) return true;
  return _cb_unlock_area(fd_of(ctl), start, end - start) >= 0;
}

// One attempt at the write range around the slot byte c that this process holds: [36, c) and
// [c + 1, end). The first part is given back when the second is refused.
bool lock_around_slot(cbctl *ctl, int32_t c) {
  int32_t end = slots_end(ctl);
  if (c > kFirstSlot && !lock_range(ctl, kFirstSlot, c)) return false;
  if (c + 1 < end && !lock_range(ctl, c + 1, end)) {
    unlock_range(ctl, kFirstSlot, c);
    return false;
  }
  return true;
}

// Releases the write range as it was taken: around the slot when one is held, else whole.
bool release_write_range(cbctl *ctl) {
  if (ctl->lock_state & kLockRead) {
    int32_t c = ctl->lock_slot;
    return unlock_range(ctl, kFirstSlot, c) && unlock_range(ctl, c + 1, slots_end(ctl));
  }
  return unlock_range(ctl, kFirstSlot, slots_end(ctl));
}

// Gives up the read slot. While the write range is held the byte stays locked (see above).
bool release_read_slot(cbctl *ctl) {
  if (ctl->lock_state & kLockWrite) {
    ctl->lock_state &= ~kReadBits;
    return true;
  }
  if (!unlock_range(ctl, ctl->lock_slot, ctl->lock_slot + 1)) return false;
  ctl->lock_state &= ~kReadBits;
  return true;
}

// The timeout passed with a single attempt at a slot: twice the delay, held to the int range.
int slot_timeout() {
  return static_cast<int>(std::clamp<long long>(2LL * _cb_lock_delay, INT_MIN, INT_MAX));
}

bool try_slot(cbctl *ctl, int32_t slot) {
  return _cb_lock_area(fd_of(ctl), slot, 1, 1, _cb_lock_delay, slot_timeout()) >= 0;
}

// One pass over every slot byte, starting at `first`; true with lock_slot set on success. Each
// slot gets a single attempt.
bool try_slots_once(cbctl *ctl, int32_t first) {
  int32_t end = slots_end(ctl);
  int32_t slot = first;
  do {
    if (try_slot(ctl, slot)) {
      ctl->lock_slot = slot;
      return true;
    }
    if (++slot >= end) slot = kFirstSlot;
  } while (slot != first);
  return false;
}

// What the default delay function tries while a failed search waits: the slot the search
// starts at. Passes fail when a writer holds the whole range, and its release frees that slot
// with all the others.
struct SlotProbe {
  cbctl *ctl;
  int32_t slot;
  bool taken;
};

int probe_slot(void *ctx) {
  SlotProbe *p = static_cast<SlotProbe *>(ctx);
  p->taken = p->taken || try_slot(p->ctl, p->slot);
  return p->taken ? 1 : 0;
}

// Waits _cb_lock_delay after a failed pass; true when the slot `first` was taken meanwhile.
bool wait_for_slot(cbctl *ctl, int32_t first) {
  SlotProbe probe{ctl, first, false};
  cb_set_wait_probe(probe_slot, &probe);
  _cb_delay(_cb_lock_delay);
  cb_set_wait_probe(nullptr, nullptr);
  if (probe.taken) ctl->lock_slot = first;
  return probe.taken;
}

// How a write-back ended: every write in the file and committed; every write in the file but a
// commit refused (the change stands in the file, only its durability is in doubt); or some
// block or the header not written even on the second pass.
enum class WriteBack { kDone, kNotCommitted, kNotWritten };

// Writes the file's dirty blocks and commits; then, when `header` and every block is in the
// file, the header and a second commit. The header is noted in the journal before the blocks
// (at the power level one commit of the journal then covers them all). A write that fails is
// tried again on a second pass; a refused commit is not (a commit that failed says nothing about
// the next one), and it never stops the writes that follow it. Failures leave cberrcode 11 and
// cbconcode `ctx` (those of B_ctlsave for the header).
WriteBack write_back(cbctl *ctl, bool header, int ctx) {
  bool committed = true;
  for (int pass = 0; pass < kWriteBackPasses; ++pass) {
    if (header && B_ctlnote(ctl) < 0) continue;
    if (flush_blks(ctl->bfile) < 0) {
      if (B_need_to_flush(ctl->bfile)) {  // a block is still dirty: its write failed
        B_fail(CBE_FLUSH, ctx);
        continue;
      }
      committed = false;
    }
    if (header && B_ctlsave(ctl) < 0) continue;
    if (header && _cb_commitblk(fd_of(ctl)) < 0) committed = false;
    if (committed) return WriteBack::kDone;
    B_fail(CBE_FLUSH, ctx);
    return WriteBack::kNotCommitted;
  }
  return WriteBack::kNotWritten;
}

// Forgets what this process changed in a shared file and did not write (after a write-back that
// could not write everything, once the locks it ends with are released, or at the caller's
// request, cbdiscard): the file's cached blocks, the unwritten ones with them, are dropped, and
// the header image is marked stale by moving its change_cnt half the counter's range away from
// anything the file can hold soon. The next operation then reads the file's header (synced is
// cleared, also under an explicit lock), finds the count different and takes it with every block
// from the file. An undo scope open on the file closes: what it would undo is gone. The error
// triple is left alone.
void discard_unwritten(cbctl *ctl) {
  int err = cberrcode, con = cbconcode;
  purge_blks(ctl->bfile);
  B_scope_drop(ctl);
  B_order_forget(ctl);
  uint32_t cnt = static_cast<uint32_t>(H_change_cnt(ctl));
  H_set_change_cnt(ctl, static_cast<int32_t>(cnt ^ 0x80000000u));
  ctl->synced = 0;
  ctl->sync_pending = 0;
  cberrcode = err;
  cbconcode = con;
}

// A write-back that could not write everything and was dropped: cberrcode 8 (a write failed and
// its change is gone), which callers tell from 11, a refused commit after which the whole change
// is in the file; cbconcode is kept.
void drop_unwritten(cbctl *ctl) {
  discard_unwritten(ctl);
  cberrcode = CBE_WRITE;
}

}  // namespace

int B_is_read_locked(cbctl *ctl) {
  return !ctl->shared || ctl->lock_state != 0;
}

int B_is_write_locked(cbctl *ctl) {
  return !ctl->shared || (ctl->lock_state & kLockWrite) != 0;
}

// Takes a read slot unless some lock is held already. The search starts where the last one
// succeeded and makes _cb_lock_tries passes over all slots, waiting _cb_lock_delay after each
// failed pass (a wait that ends early when the first slot comes free); at least one pass is
// made, so success always means a slot is held.
int B_read_lock(cbctl *ctl) {
  if (!ctl->shared || ctl->lock_state != 0) return 1;
  int32_t first = ctl->lock_slot;
  if (first < kFirstSlot || first >= slots_end(ctl)) first = kFirstSlot;
  int passes = _cb_lock_tries < 1 ? 1 : _cb_lock_tries;
  for (int pass = 1;; ++pass) {
    if (try_slots_once(ctl, first) || wait_for_slot(ctl, first)) {
      ctl->lock_state |= kLockRead;
      return 1;
    }
    if (pass >= passes) return B_fail(CBE_LOCK, CBC_LOCK);
  }
}

// Takes the write range unless it is held already. A file opened read-only in this process can
// only take read locks, which would not exclude other readers: it is refused.
int B_write_lock(cbctl *ctl) {
  if (!ctl->shared || (ctl->lock_state & kLockWrite)) return 1;
  if (ctl->read_only) return B_fail(CBE_READ_ONLY, CBC_LOCK);
  bool ok = false;
  if (ctl->lock_state & kLockRead) {
    for (int attempt = 0; attempt < kWriteAttempts && !ok; ++attempt)
      ok = lock_around_slot(ctl, ctl->lock_slot);
  } else {
    ok = lock_range(ctl, kFirstSlot, slots_end(ctl));
  }
  if (!ok) return B_fail(CBE_LOCK, CBC_LOCK);
  ctl->lock_state |= kLockWrite;
  return 1;
}

int B_rollback_lock(cbctl *ctl, int *saved_state) {
  *saved_state = ctl->lock_state;
  if (ctl->lock_state & kLockWrite) return 1;
  if (ctl->lock_state & kLockRead) {
    if (!unlock_range(ctl, ctl->lock_slot, ctl->lock_slot + 1))
      return B_fail(CBE_UNLOCK, CBC_JOURNAL);
    ctl->lock_state &= ~kReadBits;
  }
  if (B_write_lock(ctl) == 1) return 1;
  int err = cberrcode, con = cbconcode;
  if ((*saved_state & kReadBits) && B_read_lock(ctl) == 1)
    ctl->lock_state |= *saved_state & kReadBits;
  return B_fail(err, con);
}

int B_rollback_unlock(cbctl *ctl, int saved_state) {
  ctl->synced = 0;
  if (saved_state & kLockWrite) return 1;
  bool ok = release_write_range(ctl);
  if (ok) ctl->lock_state &= ~kWriteBits;
  if (!ok) return B_fail(CBE_UNLOCK, CBC_JOURNAL);
  if (saved_state & kReadBits) {
    if (B_read_lock(ctl) != 1) return -1;
    ctl->lock_state |= saved_state & kReadBits;
  }
  return 1;
}

// Start of every operation: confirms the header image against the file unless a lock has been
// held since it was last read. When another process changed the file (change_cnt moved), the
// new header is taken and every cached block of the file dropped. A hot journal (a change cut
// short by a crash) is rolled back first, and the header read again.
int B_ctl_sync(cbctl *ctl) {
  if (!ctl->shared) return 1;
  if (ctl->lock_state == 0) {
    if (B_read_lock(ctl) < 0) {
      cbconcode = CBC_SYNC;
      return -1;
    }
  } else if (ctl->synced) {
    return 1;
  }
  unsigned char hdr[kHdrSize];
  for (int round = 0;; ++round) {
    if (B_hdr_read(ctl, hdr) < 0) return B_fail(CBE_READ, CBC_SYNC);
    int hot = B_jnl_check(ctl, hdr);
    if (hot < 0) return -1;
    if (hot == 0) break;
    if (round > 0) return B_fail(CBE_HOT, CBC_SYNC);  // hot again after its rollback
  }
  if (ld32(hdr + kHdrChangeCnt) != H_change_cnt(ctl)) {
    // Another process's header is taken only when it names blocks the file holds; a damaged
    // one is refused (16) and the old image, and the blocks cached under it, stay.
    if (!B_ctl_header_fits(ctl, hdr, H_last_blk(ctl))) return B_fail(CBE_PARITY, CBC_SYNC);
    std::memcpy(ctl->hdr, hdr, kHdrSize);
    // The purge is complete even when it reports pinned or dirty blocks, so the new count is
    // taken in every case: cursors compare with it to notice the change.
    int purged = purge_blks(ctl->bfile);
    B_order_forget(ctl);
    ctl->seen_cnt = H_change_cnt(ctl);
    // A file whose journal did not exist when it was opened: another process's change may have
    // made it since.
    if (ctl->journal == nullptr && !ctl->no_journal && B_jnl_open_own(ctl, false) < 0)
      cberrcode = cbconcode = 0;
    if (purged < 0) return B_fail(CBE_PURGE, CBC_SYNC);
  }
  B_jnl_seen(ctl, hdr);
  ctl->synced = 1;
  return 1;
}

// End of every change. Under an explicit write lock with delayed synchronisation the flush and
// header write are put off until the lock is given up; otherwise the dirty blocks, then the
// header (write_back) reach the file and the implicit locks are released, also after a failure,
// which fails the change and leaves this process reading the file as it is.
int B_ctl_resync(cbctl *ctl, int bump, int may_delay) {
  // The counter wraps from the largest int32 to the smallest; it is only compared for equality.
  if (bump)
    H_set_change_cnt(ctl, static_cast<int32_t>(static_cast<uint32_t>(H_change_cnt(ctl)) + 1u));
  ctl->seen_cnt = H_change_cnt(ctl);
  if (!ctl->shared) return 1;  // the header reaches the file at the next flush
  if (may_delay && B_delay_sync && (ctl->lock_state & kWriteBits) == kWriteBits && ctl->synced) {
    ctl->sync_pending = 1;
    return 1;
  }
  WriteBack wb = write_back(ctl, true, CBC_RESYNC);
  // The journal's session ends before the write range goes; one whose end cannot be written is
  // rolled back with a write-back that could not write everything, so that -1 always means
  // that every process reads the file as before the change.
  if (wb != WriteBack::kNotWritten && B_jnl_written(ctl) != 1) wb = WriteBack::kNotWritten;
  if (wb == WriteBack::kNotWritten) B_jnl_unwritten(ctl);
  int err = cberrcode, con = cbconcode;
  int released = B_ctl_unlock(ctl);
  ctl->sync_pending = 0;
  if (wb == WriteBack::kDone) return released;
  B_fail(err, con);
  if (wb == WriteBack::kNotWritten) drop_unwritten(ctl);
  return -1;
}

// Releases the implicit locks: the write range first (so that a held slot stays a slot), then
// the read slot. An explicit lock that remains keeps the header image confirmed. Any failed
// release fails the call.
int B_ctl_unlock(cbctl *ctl) {
  ctl->synced = 0;
  bool ok = true;
  if ((ctl->lock_state & kWriteBits) == kLockWrite) {
    B_jnl_leave(ctl);
    ok = release_write_range(ctl);
    if (ok) ctl->lock_state &= ~kWriteBits;
  }
  if ((ctl->lock_state & kReadBits) == kLockRead) ok = release_read_slot(ctl) && ok;
  if (!ok) return B_fail(CBE_UNLOCK, CBC_RESYNC);
  if (ctl->lock_state != 0) ctl->synced = 1;
  return 1;
}

// Releases every lock, explicit or not (at the close of the file's last handle), writing out a
// put-off synchronisation first.
int B_ctl_unlock_all(cbctl *ctl) {
  ctl->synced = 0;
  bool ok = true;
  if ((ctl->lock_state & kWriteBits) && ctl->sync_pending) B_ctl_resync(ctl, 0, 0);
  if (ctl->lock_state & kWriteBits) {
    B_jnl_leave(ctl);
    ok = release_write_range(ctl);
    if (ok) ctl->lock_state &= ~kWriteBits;
  }
  if (ctl->lock_state & kReadBits) ok = release_read_slot(ctl) && ok;
  if (!ok) return B_fail(CBE_UNLOCK, CBC_RESYNC);
  return 1;
}

// Writes out everything this process changed in the file: every dirty block, then the header
// (when not shared, or under an explicit write lock), each followed by a commit. A shared file
// without an explicit write lock takes the write range for it. On a shared file a write-back
// that could not write everything drops what it could not write (discard_unwritten); an
// unshared file keeps its dirty blocks and header image for the next flush. cberrcode is 0
// after success.
int B_flush(cbtree *tree) {
  cbctl *ctl = tree->ctl;
  cberrcode = cbconcode = 0;
  // Nothing of this file to write: everything the session covers here is in the file, so its
  // part in the session ends (a change that joined it but altered no block, such as a record
  // rewritten in place under the same keys, must not leave the session open for the close to
  // roll back).
  if (!ctl->bfile->modified) return B_jnl_written(ctl);
  bool header = !ctl->shared || (ctl->lock_state & kWriteBits) == kWriteBits;
  // A shared file's header changes only with a put-off synchronisation.
  if ((!header || (ctl->shared && !ctl->sync_pending)) && !B_need_to_flush(ctl->bfile)) {
    if (B_jnl_written(ctl) == 1) return 1;
    if (ctl->shared) B_jnl_unwritten(ctl);
    return -1;
  }
  bool locked = false;
  for (int attempt = 0; attempt < kFlushLockAttempts && !locked; ++attempt) {
    locked = B_write_lock(ctl) >= 0;
    if (!locked) _cb_delay(1);
  }
  if (!locked) {
    cbconcode = CBC_LOCK;
    return -1;
  }
  WriteBack wb = write_back(ctl, header, CBC_FLUSH);
  if (wb != WriteBack::kNotWritten && header) ctl->sync_pending = 0;
  // Everything written (a header put off under an explicit write lock still to come): the
  // journal's session may end. A shared file's that could not be written is rolled back; an
  // unshared file keeps its session with its dirty blocks, for the next flush.
  if (wb != WriteBack::kNotWritten && !ctl->sync_pending && B_jnl_written(ctl) != 1)
    wb = ctl->shared ? WriteBack::kNotWritten : WriteBack::kNotCommitted;
  if (wb == WriteBack::kNotWritten && ctl->shared) B_jnl_unwritten(ctl);
  int err = cberrcode, con = cbconcode;
  int released = B_ctl_unlock(ctl);
  if (wb == WriteBack::kDone) {
    if (released < 0) return -1;
    cberrcode = cbconcode = 0;
    return 1;
  }
  B_fail(err, con);
  if (wb == WriteBack::kNotWritten && ctl->shared) drop_unwritten(ctl);
  return -1;
}

extern "C" {

int cblock(cbtree *tree, int type) {
  cbfcncode = CBF_LOCK;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  int got;
  if (type == 1) {
    got = B_read_lock(ctl);
    if (got > 0) ctl->lock_state |= kReadBits;
  } else if (type == 2) {
    got = B_write_lock(ctl);
    if (got > 0) ctl->lock_state |= kWriteBits;
  } else {
    return -1;
  }
  if (got < 0) return cberrcode == CBE_LOCK ? -4 : -1;
  // A lock taken over a hot journal: the change cut short is rolled back now, before the caller
  // relies on what the lock shows.
  if (ctl->journal != nullptr && jnl_candidate(ctl->journal)) {
    ctl->synced = 0;
    if (B_ctl_sync(ctl) != 1) return -1;
  }
  return 1;
}

int cbunlock(cbtree *tree, int type) {
  cbfcncode = CBF_UNLOCK;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  if (type == 1) {
    if ((ctl->lock_state & kReadBits) != kReadBits) return 1;
    ctl->lock_state &= ~kLockReadExplicit;
    return B_ctl_unlock(ctl);
  }
  if (type == 2) {
    if ((ctl->lock_state & kWriteBits) != kWriteBits) return 1;
    int synced = ctl->sync_pending ? B_ctl_resync(ctl, 0, 0) : 1;
    ctl->lock_state &= ~kLockWriteExplicit;
    int released = B_ctl_unlock(ctl);
    if (synced < 0) ctl->synced = 0;  // discarded: an explicit read lock must not keep the image
    return (synced < 0 || released < 0) ? -1 : 1;
  }
  return -1;
}

void cblock_timeout(int tries, int delay_ms, int timeout_ms) {
  _cb_lock_tries = tries;
  _cb_lock_delay = delay_ms;
  _cb_lock_timeout = timeout_ms;
}

void cb_set_flush(int delay_sync, int no_flush) {
  B_delay_sync = delay_sync;
  _b_no_flush = no_flush;
}

int cbopen_elsewhere(cbtree *tree) {
  cbfcncode = CBF_OPEN_ELSEWHERE;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  if (!ctl->shared) return 0;
  int r = _cb_lock_test(fd_of(ctl), kOpenLockByte, 1);
  return r < 0 ? B_fail(CBE_LOCK, CBC_LOCK) : r;
}

int cbflush(cbtree *tree) {
  cbfcncode = CBF_FLUSH;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  return B_flush(tree);
}

// Only a shared file under an explicit write lock can have changes that no other process has
// seen and that the file does not hold; anywhere else there is nothing that may be dropped.
int cbdiscard(cbtree *tree) {
  cbfcncode = CBF_DISCARD;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  if (!ctl->shared || (ctl->lock_state & kWriteBits) != kWriteBits)
    return B_fail(CBE_LOCK, CBC_LOCK);
  cberrcode = cbconcode = 0;
  B_jnl_unwritten(ctl);  // what the pool wrote early goes back too
  discard_unwritten(ctl);
  return 1;
}

}  // extern "C"
