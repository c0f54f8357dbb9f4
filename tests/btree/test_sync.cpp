// SPDX-License-Identifier: MIT
// Sharing a B-tree file between real processes: read slots, the write range, explicit locks,
// noticing another process's change, delayed synchronisation and flushing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "filetest.h"
#include "support/faultio.h"

namespace {

using filetest::byte_range;
using filetest::change;
using filetest::file_change_cnt;
using filetest::Library;
using filetest::locked_bytes;
using filetest::peek_block;
using filetest::Peer;
using filetest::set_block;
using testsupport::FaultIO;
using testsupport::Op;

constexpr int kSmall = 92;  // 56 read slots: 36 .. 91

class Sharing : public Library {
 protected:
  // A new shared file of `blk_size` bytes with `blocks` node blocks filled with 'a', 'b', ...
  void make(int blk_size, int blocks = 0) {
    cbtree *t = cbscreate(path().c_str(), nullptr, blk_size, 1);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < blocks; ++i)
      ASSERT_EQ(change(t, [&] { return filetest::add_block(t, char('a' + i)); }), 1);
    ASSERT_EQ(cbclose(t), 1);
  }
  cbtree *open_shared(int read_only = 0) {
    return cbopen_shared(path().c_str(), nullptr, 1, read_only);
  }
};

// A peer that opens the file shared, takes the locks named by `steps` (positive: cblock of that
// type, negative: cbunlock), reports its slot and then holds on until told to finish.
std::unique_ptr<Peer> holder(const std::string &p, std::vector<int> steps, int read_only = 0) {
  auto peer = std::make_unique<Peer>([p, steps, read_only](Peer &me) {
    cbtree *t = cbopen_shared(p.c_str(), nullptr, 1, read_only);
    if (t == nullptr) {
      me.send(-1);
      return 1;
    }
    for (int s : steps) {
      int r = s > 0 ? cblock(t, s) : cbunlock(t, -s);
      if (r != 1) {
        me.send(-2);
        return 2;
      }
    }
    me.send(t->ctl->lock_slot);
    me.recv();
    return cbclose(t) == 1 ? 0 : 3;
  });
  return peer;
}

TEST_F(Sharing, ReadersOfDistinctProcessesTakeDistinctSlotsUntilNoneIsLeft) {
  make(kSmall);
  cbtree *t = open_shared();  // opened before the slots run out: opening needs one too
  ASSERT_NE(t, nullptr);
  std::vector<std::unique_ptr<Peer>> readers;
  std::set<int> slots;
  for (int i = 0; i < kSmall - kFirstSlot; ++i) {
    readers.push_back(holder(path(), {1}));
    slots.insert(readers.back()->recv());
  }
  EXPECT_EQ(slots, byte_range(kFirstSlot, kSmall));
  {
    FaultIO io;
    EXPECT_EQ(cblock(t, 1), -4);
    EXPECT_EQ(cberrcode, 29);
    EXPECT_EQ(cbconcode, 54);
    EXPECT_EQ(io.delays, std::vector<int>(3, 1));  // 3 passes over every slot, a pause after each
    EXPECT_EQ(io.calls(Op::Lock), 3 * (kSmall - kFirstSlot));
    EXPECT_EQ(t->ctl->lock_state, 0);
    EXPECT_EQ(peek_block(t, 0), -1);  // reading operations cannot start either
    EXPECT_EQ(cberrcode, 29);
    EXPECT_EQ(cbconcode, 52);
  }
  readers.pop_back();  // its slot comes free
  EXPECT_EQ(cblock(t, 1), 1);
  EXPECT_EQ(t->ctl->lock_state, kLockRead | kLockReadExplicit);
  EXPECT_EQ(cbunlock(t, 1), 1);
  EXPECT_EQ(t->ctl->lock_state, 0);
  for (auto &r : readers) r->send(0);
  for (auto &r : readers) EXPECT_EQ(r->wait(), 0);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Sharing, ReadOnlyReadersMayShareASlot) {
  make(kSmall);
  auto reader = holder(path(), {1}, 1);
  EXPECT_EQ(reader->recv(), kFirstSlot);
  cbtree *ro = open_shared(1);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(cblock(ro, 1), 1);
  EXPECT_EQ(ro->ctl->lock_slot, kFirstSlot);
  EXPECT_EQ(cbclose(ro), 1);
  cbtree *rw = open_shared();
  EXPECT_EQ(cblock(rw, 1), 1);
  EXPECT_EQ(rw->ctl->lock_slot, kFirstSlot + 1);
  EXPECT_EQ(cbclose(rw), 1);
}

// Whether another process has the file open: seen while one does, read-only or not, and never
// for this process's own handles; asking takes no lock, so the other process can still take
// the whole write range. A file opened unshared has no one else.
TEST_F(Sharing, OpenElsewhereSeesOnlyOtherProcesssOpens) {
  make(kSmall);
  cbtree *t = open_shared();
  cbtree *again = open_shared(1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(cbopen_elsewhere(t), 0);
  for (int read_only : {0, 1}) {
    auto other = holder(path(), {}, read_only);
    EXPECT_GE(other->recv(), kFirstSlot);
    EXPECT_EQ(cbopen_elsewhere(t), 1) << read_only;
    EXPECT_EQ(cbopen_elsewhere(again), 1) << read_only;
    other->send(0);
    EXPECT_EQ(other->wait(), 0);
    EXPECT_EQ(cbopen_elsewhere(t), 0) << read_only;
  }
  auto writer = holder(path(), {2});
  EXPECT_GE(writer->recv(), kFirstSlot) << "the write range was free: the test took no lock";
  EXPECT_EQ(cbopen_elsewhere(t), 1);
  writer->send(0);
  EXPECT_EQ(writer->wait(), 0);
  EXPECT_EQ(cbclose(again), 1);
  EXPECT_EQ(cbclose(t), 1);
  EXPECT_EQ(cbopen_elsewhere(t), -1);  // a closed handle
  cbtree *alone = cbopen_shared(path().c_str(), nullptr, 0, 0);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(cbopen_elsewhere(alone), 0);
  EXPECT_EQ(cbclose(alone), 1);
}

// What this process can lock while another holds a lock of the given type.
struct Exclusion {
  const char *name;
  int other, mine;
  int result;
};
void PrintTo(const Exclusion &e, std::ostream *os) {
  *os << e.name;
}

class Excludes : public Sharing, public ::testing::WithParamInterface<Exclusion> {};

TEST_P(Excludes, ALockIsRefusedOnlyBesideAWriter) {
  const Exclusion &e = GetParam();
  make(kSmall);
  cbtree *t = open_shared();
  auto other = holder(path(), {e.other});
  ASSERT_GE(other->recv(), kFirstSlot);
  EXPECT_EQ(cblock(t, e.mine), e.result);
  if (e.result == -4) {
    EXPECT_EQ(cberrcode, 29);
    EXPECT_EQ(cbconcode, 54);
    EXPECT_EQ(t->ctl->lock_state, 0);
  }
  EXPECT_EQ(cbunlock(t, e.mine), 1);
  other->send(0);
  EXPECT_EQ(other->wait(), 0);
  EXPECT_EQ(cblock(t, e.mine), 1);  // free once the other lets go
  EXPECT_EQ(cbclose(t), 1);
}

INSTANTIATE_TEST_SUITE_P(Locks, Excludes,
                         ::testing::Values(Exclusion{"ReaderBesideReader", 1, 1, 1},
                                           Exclusion{"WriterBesideReader", 1, 2, -4},
                                           Exclusion{"ReaderBesideWriter", 2, 1, -4},
                                           Exclusion{"WriterBesideWriter", 2, 2, -4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Sharing, OpeningBesideAWriterWaitsForASlot) {
  make(kSmall);
  auto writer = holder(path(), {2});
  ASSERT_EQ(writer->recv(), kFirstSlot);
  EXPECT_EQ(open_shared(), nullptr);
  EXPECT_EQ(cberrcode, 29);
  EXPECT_EQ(cbconcode, 7);
  writer->send(0);
  EXPECT_EQ(writer->wait(), 0);
}

// The bytes another process still holds after a sequence of explicit locks and unlocks. While it
// holds the write range, no slot byte is ever free, whichever lock it gave up first.
struct LockSequence {
  const char *name;
  std::vector<int> steps;
  enum { kNone, kSlotOnly, kAll } held;
};
void PrintTo(const LockSequence &l, std::ostream *os) {
  *os << l.name;
}

class HeldBytes : public Sharing, public ::testing::WithParamInterface<LockSequence> {};

TEST_P(HeldBytes, WriteRangeStaysWholeWhileHeld) {
  const LockSequence &l = GetParam();
  make(kSmall);
  auto other = holder(path(), l.steps);
  int slot = other->recv();
  ASSERT_GE(slot, kFirstSlot);
  std::set<int> expect;
  if (l.held == LockSequence::kAll) expect = byte_range(kFirstSlot, kSmall);
  if (l.held == LockSequence::kSlotOnly) expect = {slot};
  EXPECT_EQ(locked_bytes(path(), kFirstSlot, kSmall), expect);
  other->send(0);
  EXPECT_EQ(other->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, HeldBytes,
    ::testing::Values(LockSequence{"Read", {1}, LockSequence::kSlotOnly},
                      LockSequence{"Write", {2}, LockSequence::kAll},
                      LockSequence{"WriteAroundOwnSlot", {1, 2}, LockSequence::kAll},
                      LockSequence{"ReadUnderWrite", {2, 1}, LockSequence::kAll},
                      LockSequence{"ReadGivenUpUnderWrite", {2, 1, -1}, LockSequence::kAll},
                      LockSequence{"SlotGivenUpInsideWrite", {1, 2, -1}, LockSequence::kAll},
                      LockSequence{"WriteGivenUpAroundSlot", {1, 2, -2}, LockSequence::kSlotOnly},
                      LockSequence{"WriteGivenUpUnderRead", {2, 1, -2}, LockSequence::kSlotOnly},
                      LockSequence{"BothInOrder", {1, 2, -1, -2}, LockSequence::kNone},
                      LockSequence{"BothReversed", {2, 1, -2, -1}, LockSequence::kNone},
                      LockSequence{"UnlockWithoutLock", {-1, -2}, LockSequence::kNone}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Sharing, ZeroTriesNeverReportsASlotThatIsNotHeld) {
  make(kSmall);
  cbtree *t = open_shared();
  cblock_timeout(0, 1, 0);
  EXPECT_EQ(cblock(t, 1), 1);  // one pass finds a free slot
  EXPECT_EQ(cbunlock(t, 1), 1);
  Peer all_slots([&](Peer &me) {
    int fd = ::open(path().c_str(), O_RDWR);
    me.send(cb_lock_area(fd, kFirstSlot, kSmall - kFirstSlot, 1, 0, 0));
    me.recv();
    return 0;
  });
  ASSERT_EQ(all_slots.recv(), 1);
  EXPECT_EQ(cblock(t, 1), -4);
  EXPECT_EQ(t->ctl->lock_state, 0);
  EXPECT_EQ(cblock(t, 2), -4);  // a single attempt
  all_slots.send(0);
  EXPECT_EQ(all_slots.wait(), 0);
  EXPECT_EQ(cbclose(t), 1);
}

// Retry settings at the ends of the int range: the slot search's per-slot timeout (twice the
// delay) must not overflow.
TEST_F(Sharing, LargestRetryDelayStillTakesAFreeSlot) {
  make(kSmall);
  cbtree *t = open_shared();
  cblock_timeout(1, INT_MAX, INT_MAX);
  EXPECT_EQ(cblock(t, 1), 1);
  EXPECT_EQ(cbunlock(t, 1), 1);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Sharing, AnotherProcesssChangeIsNoticedAndItsStaleBlocksDropped) {
  make(512, 2);
  cbtree *t = open_shared();
  ASSERT_EQ(peek_block(t, 1), 'a');  // now cached
  int32_t before = t->ctl->seen_cnt;
  Peer writer([&](Peer &) {
    cbtree *w = cbopen_shared(path().c_str(), nullptr, 1, 0);
    int r = change(w, [&] { return set_block(w, 1, 'z'); });
    return (r == 1 && cbclose(w) == 1) ? 0 : 1;
  });
  ASSERT_EQ(writer.wait(), 0);
  EXPECT_EQ(file_change_cnt(path()), before + 1);
  {
    FaultIO io;
    EXPECT_EQ(peek_block(t, 1), 'z');
    EXPECT_EQ(io.count(Op::ReadBlk, 1), 1);  // read again from the file
    EXPECT_EQ(peek_block(t, 2), 'b');
  }
  EXPECT_EQ(t->ctl->seen_cnt, before + 1);
  EXPECT_EQ(H_change_cnt(t->ctl), before + 1);
  EXPECT_EQ(cbclose(t), 1);
}

// The purge after another process's change completes and takes the new count even when it finds
// a block still pinned, so that cursors notice the change.
TEST_F(Sharing, PurgeThatFindsAPinnedBlockStillTakesTheNewCount) {
  make(512, 1);
  cbtree *t = open_shared();
  ASSERT_EQ(B_ctl_sync(t->ctl), 1);
  PinnedBlock pinned(t->ctl->bfile, 1);
  ASSERT_TRUE(pinned.ok());
  ASSERT_EQ(B_ctl_unlock(t->ctl), 1);
  Peer writer([&](Peer &) {
    cbtree *w = cbopen_shared(path().c_str(), nullptr, 1, 0);
    return change(w, [&] { return set_block(w, 1, 'y'); }) == 1 ? 0 : 1;
  });
  ASSERT_EQ(writer.wait(), 0);
  int32_t now = file_change_cnt(path());
  EXPECT_EQ(B_ctl_sync(t->ctl), -1);
  EXPECT_EQ(cberrcode, 10);
  EXPECT_EQ(cbconcode, 52);
  EXPECT_EQ(t->ctl->seen_cnt, now);
  EXPECT_EQ(B_ctl_unlock(t->ctl), 1);
  EXPECT_EQ(pinned.release(), 1);
  EXPECT_EQ(peek_block(t, 1), 'y');
  EXPECT_EQ(cbclose(t), 1);
}

// The change counter runs on past the largest int32 to the smallest, as two's complement does;
// every process compares it only for equality.
TEST_F(Sharing, ChangeCounterWrapsAroundAtItsLargestValue) {
  make(512, 1);
  std::string cnt(4, '\0');
  st32(cnt.data(), INT32_MAX);
  filetest::write_bytes(path(), kHdrChangeCnt, cnt);  // outside the parity
  cbtree *t = open_shared();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(change(t, [&] { return set_block(t, 1, 'w'); }), 1);
  EXPECT_EQ(file_change_cnt(path()), INT32_MIN);
  EXPECT_EQ(t->ctl->seen_cnt, INT32_MIN);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Sharing, HeldWriteLockPutsOffHeaderWritesUntilItIsGivenUp) {
  make(512, 1);
  for (int delay : {1, 0}) {
    SCOPED_TRACE(delay ? "delayed" : "not delayed");
    cb_set_flush(delay, 0);
    cbtree *t = open_shared();
    int32_t start = file_change_cnt(path());
    FaultIO io;
    ASSERT_EQ(cblock(t, 2), 1);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(change(t, [&] { return set_block(t, 1, 'c'); }), 1);
    EXPECT_EQ(file_change_cnt(path()), delay ? start : start + 10);
    EXPECT_EQ(t->ctl->sync_pending, delay);
    EXPECT_EQ(cbunlock(t, 2), 1);
    EXPECT_EQ(file_change_cnt(path()), start + 10);
    EXPECT_EQ(io.count(Op::WriteBlk, 0, kHdrSize), delay ? 1 : 10);
    EXPECT_EQ(t->ctl->lock_state, 0);
    EXPECT_EQ(cbclose(t), 1);
  }
}

// The same protocol through the public functions: another process's insertions are found by the
// next find here, and under a held write lock ten insertions reach the file as one header write.
TEST_F(Sharing, AnotherProcesssInsertIsFoundByTheNextFind) {
  make(512);
  cbtree *t = open_shared();
  int32_t item = 0;
  ASSERT_EQ(cbinsert(t, "mmm", 3, 7, 0), 1);
  EXPECT_EQ(cbfind(t, "kkk", 3, &item), 3);  // caches the leaf
  Peer writer([&](Peer &) {
    cbtree *w = cbopen_shared(path().c_str(), nullptr, 1, 0);
    int r = cbinsert(w, "kkk", 3, 42, 0);
    return (r == 1 && cbclose(w) == 1) ? 0 : 1;
  });
  ASSERT_EQ(writer.wait(), 0);
  EXPECT_EQ(cbfind(t, "kkk", 3, &item), 2);
  EXPECT_EQ(item, 42);
  EXPECT_EQ(t->ctl->seen_cnt, file_change_cnt(path()));
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Sharing, InsertionsUnderAHeldWriteLockWriteTheHeaderOnceAtUnlock) {
  make(512);
  cbtree *t = open_shared();
  int32_t start = file_change_cnt(path());
  FaultIO io;
  ASSERT_EQ(cblock(t, 2), 1);
  for (int i = 0; i < 10; ++i) {
    std::string key = "key" + std::to_string(i);
    ASSERT_EQ(cbinsert(t, key.data(), static_cast<int>(key.size()), i, 0), 1);
  }
  EXPECT_EQ(file_change_cnt(path()), start);
  EXPECT_EQ(io.count(Op::WriteBlk, 0, kHdrSize), 0);
  EXPECT_EQ(cbunlock(t, 2), 1);
  EXPECT_EQ(io.count(Op::WriteBlk, 0, kHdrSize), 1);
  EXPECT_EQ(file_change_cnt(path()), start + 10);
  Peer reader([&](Peer &) {
    cbtree *r = cbopen_shared(path().c_str(), nullptr, 1, 1);
    int32_t item = -1;
    bool found = r != nullptr && cbfind(r, "key7", 4, &item) == 2 && item == 7;
    return found ? 0 : 1;
  });
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Sharing, UnsharedFileWritesItsHeaderOnlyWhenFlushedOrClosed) {
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  ASSERT_EQ(filetest::add_block(t, 'a'), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(change(t, [&] { return set_block(t, 1, 'b'); }), 1);
  EXPECT_EQ(file_change_cnt(path()), 0);
  EXPECT_EQ(cbflush(t), 1);
  EXPECT_EQ(file_change_cnt(path()), 3);
  EXPECT_EQ(change(t, [&] { return 1; }), 1);
  EXPECT_EQ(cbclose(t), 1);
  EXPECT_EQ(file_change_cnt(path()), 4);
}

TEST_F(Sharing, ExplicitLockCallsOfOtherTypesOrWithoutALockAreHarmless) {
  make(512);
  cbtree *t = open_shared();
  EXPECT_EQ(cbunlock(t, 1), 1);
  EXPECT_EQ(cbunlock(t, 2), 1);
  EXPECT_EQ(cbget_fcncode(), 30);
  EXPECT_EQ(t->ctl->lock_state, 0);
  EXPECT_EQ(cblock(t, 3), -1);
  EXPECT_EQ(cbget_fcncode(), 29);
  EXPECT_EQ(cbunlock(t, 0), -1);
  EXPECT_EQ(cblock(t, 1), 1);
  EXPECT_EQ(cblock(t, 1), 1);  // already held: stays one slot
  EXPECT_EQ(cbunlock(t, 2), 1);
  EXPECT_EQ(t->ctl->lock_state, kLockRead | kLockReadExplicit);
  EXPECT_EQ(cbunlock(t, 1), 1);
  EXPECT_EQ(t->ctl->lock_state, 0);
  EXPECT_EQ(cbclose(t), 1);
}

// An unshared file is held whole by its open lock; explicit locks on it must not cut holes in it.
TEST_F(Sharing, ExplicitLocksOnAnUnsharedFileLeaveItsOpenLockWhole) {
  cbtree *t = cbcreate(path().c_str(), nullptr, kSmall);
  EXPECT_EQ(cblock(t, 2), 1);
  EXPECT_EQ(cblock(t, 1), 1);
  EXPECT_EQ(cbunlock(t, 1), 1);
  EXPECT_EQ(cbunlock(t, 2), 1);
  EXPECT_EQ(t->ctl->lock_state, 0);
  Peer probe([&](Peer &me) {
    me.send(static_cast<int>(locked_bytes(path(), 0, kSmall).size()));
    return 0;
  });
  EXPECT_EQ(probe.recv(), kSmall);
  EXPECT_EQ(cbclose(t), 1);
}

// A block that cannot be written fails the change (twice tried), and so does the unlock that
// carries a put-off one; either way the header stays as it was, the process drops the block it
// could not write (cberrcode 8), and nothing of it reaches the file later.
// A write-back that cannot write everything fails its change and is rolled back from the journal
// before the lock goes. While the file still refuses the writes, the rollback fails too and the
// journal stays hot: the next operation rolls it back once the file takes writes again.
TEST_F(Sharing, FailedWriteBackFailsTheChangeAndTheUnlockThatCarriesIt) {
  make(512, 1);
  cbtree *t = open_shared();
  std::string header = filetest::read_bytes(path(), 0, kHdrSize);
  auto refuse_block_1 = [](FaultIO &io) {
    io.fail_if(Op::WriteBlk, [](int32_t blk, int) { return blk == 1; });
  };
  {
    FaultIO io;
    refuse_block_1(io);
    EXPECT_EQ(change(t, [&] { return set_block(t, 1, 'd'); }), -1);
    EXPECT_EQ(cberrcode, CBE_WRITE);
    EXPECT_EQ(cbconcode, 53);
    EXPECT_EQ(io.count(Op::WriteBlk, 1), 3);  // two passes, then the rollback's
    EXPECT_EQ(io.count(Op::WriteBlk, 0), 0);  // no header naming what is not in the file
    EXPECT_EQ(t->ctl->lock_state, 0);         // released all the same
    EXPECT_EQ(B_need_to_flush(t->ctl->bfile), 0);
    EXPECT_EQ(cblock(t, 2), -1);  // the hot journal cannot be rolled back yet
    io.heal();
    ASSERT_EQ(cblock(t, 2), 1);  // rolls it back
    EXPECT_EQ(t->ctl->jnl_rollbacks, 1);
    ASSERT_EQ(change(t, [&] { return set_block(t, 1, 'e'); }), 1);  // put off
    refuse_block_1(io);
    EXPECT_EQ(cbunlock(t, 2), -1);
    EXPECT_EQ(cberrcode, CBE_WRITE);
    EXPECT_EQ(t->ctl->lock_state, 0);
    EXPECT_EQ(B_need_to_flush(t->ctl->bfile), 0);
  }
  EXPECT_EQ(peek_block(t, 1), 'a');  // the journal rolled back, the block read again
  EXPECT_EQ(t->ctl->jnl_rollbacks, 2);
  EXPECT_EQ(cbflush(t), 1);
  EXPECT_EQ(filetest::read_bytes(path(), 512, 1), "a");
  EXPECT_EQ(filetest::read_bytes(path(), 0, kHdrSize), header);
  EXPECT_EQ(cbclose(t), 1);
}

// Under an explicit write lock a put-off change can be dropped: nothing of it reaches the file,
// and the process reads the file again. Without that lock there is nothing to drop.
TEST_F(Sharing, DiscardDropsAPutOffChangeUnderTheWriteLock) {
  make(512, 1);
  cbtree *t = open_shared();
  std::string header = filetest::read_bytes(path(), 0, kHdrSize);
  EXPECT_EQ(cbdiscard(t), -1);
  ASSERT_EQ(cblock(t, 2), 1);
  ASSERT_EQ(change(t, [&] { return set_block(t, 1, 'z'); }), 1);  // put off
  EXPECT_EQ(peek_block(t, 1), 'z');
  EXPECT_EQ(cbdiscard(t), 1);
  EXPECT_EQ(cbfcncode, 31);
  EXPECT_EQ(peek_block(t, 1), 'a');  // read again from the file, under the lock
  EXPECT_EQ(cbunlock(t, 2), 1);
  EXPECT_EQ(filetest::read_bytes(path(), 512, 1), "a");
  EXPECT_EQ(filetest::read_bytes(path(), 0, kHdrSize), header);
  EXPECT_EQ(cbclose(t), 1);
}

// A single failed block write is tried again before the change lets go: the change is complete.
TEST_F(Sharing, AWriteBackThatFailsOnceIsCompletedByItsSecondPass) {
  make(512, 1);
  cbtree *t = open_shared();
  int32_t cnt = file_change_cnt(path());
  {
    FaultIO io;
    io.fail(Op::WriteBlk, 1);
    EXPECT_EQ(change(t, [&] { return set_block(t, 1, 'g'); }), 1);
    std::vector<int32_t> written;  // block numbers in the order written
    for (const auto &c : io.log)
      if (c.op == Op::WriteBlk) written.push_back(c.where);
    EXPECT_EQ(written, (std::vector<int32_t>{1, 1, 0}));  // the header last
  }
  EXPECT_EQ(filetest::read_bytes(path(), 512, 1), "g");
  EXPECT_EQ(file_change_cnt(path()), cnt + 1);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Sharing, FlushBesideAReaderCannotTakeTheWriteRange) {
  make(512, 1);
  cbtree *t = open_shared();
  ASSERT_EQ(set_block(t, 1, 'f'), 1);  // a dirty block outside any change, and no lock
  ASSERT_EQ(B_need_to_flush(t->ctl->bfile), 1);
  auto reader = holder(path(), {1});
  ASSERT_GE(reader->recv(), kFirstSlot);
  {
    FaultIO io;
    EXPECT_EQ(cbflush(t), -1);
    EXPECT_EQ(cberrcode, 29);
    EXPECT_EQ(cbconcode, 54);
    EXPECT_EQ(io.delays, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1}));  // 3 x (2 retries + 1)
  }
  reader->send(0);
  EXPECT_EQ(reader->wait(), 0);
  EXPECT_EQ(cbflush(t), 1);
  EXPECT_EQ(filetest::read_bytes(path(), 512, 1), "f");
  EXPECT_EQ(cbclose(t), 1);
}

}  // namespace
