// SPDX-License-Identifier: MIT
// Buffer pool: lookup, replacement, pins, write-back, purges and the pool's own structure, on
// real files, with failures injected through the file-access table.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blockio/bufpool.h"
#include "blockio/fileio.h"
#include "blockio/vlist.h"
#include "support/faultio.h"
#include "support/testsupport.h"

namespace {

using testsupport::FaultIO;
using testsupport::Op;
using testsupport::TempDir;

// The count takes in ".", ".." and the descriptor opendir itself holds, so one result means little
// alone. Tests compare two calls, where these extras cancel out.
int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// The byte block `blk` of a test file holds at every offset, so that any block read can be told.
char fill_of(int32_t blk) {
  // Letters run from 'A' to 'r' and repeat after 50 blocks: blocks 1 and 51 both hold 'B', while 1
  // and 65 differ ('B' and 'P'). Tests that compare two blocks need numbers that are not a
  // multiple of 50 apart.
  return static_cast<char>('A' + blk % 50);
}

// A file of `blocks` blocks of `blk_size` bytes; block 0 starts with the size field.
void make_file(const std::string &path, int blk_size, int blocks) {
  std::string bytes;
  for (int b = 0; b < blocks; ++b) bytes.append(blk_size, fill_of(b));
  // The size field is two bytes, low byte first: 64 is stored as 64, 0 and 256 as 0, 1. It
  // overwrites the fill at offsets 0 and 1 of block 0.
  bytes[0] = static_cast<char>(blk_size & 0xff);
  bytes[1] = static_cast<char>(blk_size >> 8);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Reads through a descriptor of its own, past the pool, so it sees what has reached the file and
// not what is still waiting in a buffer. The result is shorter than `len` at the end of the file
// and empty if the open or read fails.
std::string read_raw(const std::string &path, off_t off, size_t len) {
  std::string s(len, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  ssize_t n = pread(fd, s.data(), len, off);
  ::close(fd);
  s.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return s;
}

off_t file_size(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Every structural invariant of a pool; empty when sound.
std::string pool_fault(const blk_pool *pool) {
  // Works in two passes: the recency chain, oldest to newest, collects the buffers and the blocks
  // they hold, then the buckets are checked against both sets. The first broken rule is returned
  // as text, so a failed EXPECT_EQ against "" names it.
  std::set<const blk_buf *> seen;
  std::set<std::pair<int, int32_t>> held;
  const blk_buf *older = nullptr;
  for (const blk_buf *b = pool->lru; b != nullptr; b = b->newer) {
    // Tested before anything else, because a looped chain would keep this walk from ending.
    if (!seen.insert(b).second) return "recency chain loops";
    if (b->older != older) return "older link broken";
    if (b->pins < 0) return "negative pins";
    // An empty buffer is marked by fd -1 and must have no block number and no change to write.
    // Pins are left out of this rule, so an empty buffer may still be pinned.
    if (b->fd == -1 && (b->blk_no != -1 || b->dirty)) return "empty buffer with block or dirt";
    if (b->fd != -1 && !held.insert({b->fd, b->blk_no}).second) return "block held twice";
    older = b;
  }
  // `older` is now the last buffer reached, or null for an empty chain, in which case mru must be
  // null as well.
  if (pool->mru != older) return "mru is not the chain's end";
  size_t on_chains = 0;
  for (int i = 0; i < BP_BUCKETS; ++i) {
    for (const blk_buf *b = pool->bucket[i]; b != nullptr; b = b->hash_next) {
      if (!seen.count(b)) return "bucket holds a stranger";
      if (b->fd == -1) return "empty buffer on a bucket";
      // The bucket is the sum of descriptor and block number modulo 64. With descriptor 5, block 1
      // gives 6 and block 65 gives 70 % 64 = 6, the same bucket.
      if ((static_cast<uint32_t>(b->fd) + static_cast<uint32_t>(b->blk_no)) % 64 != unsigned(i))
        return "buffer on the wrong bucket";
      ++on_chains;
    }
  }
  // The loop above proves that what is on a bucket belongs there; the count proves the reverse,
  // that no filled buffer is missing from its bucket and so invisible to lookups.
  if (on_chains != held.size()) return "block not on its bucket";
  return "";
}

int buffer_count(const blk_pool *pool) {
  int n = 0;
  for (const blk_buf *b = pool->lru; b != nullptr; b = b->newer) ++n;
  return n;
}

// Looks along the recency chain instead of calling get_blk, so asking neither pins the block,
// reads it nor changes its place in the replacement order.
const blk_buf *cached(const blk_pool *pool, const bfile *f, int32_t blk) {
  for (const blk_buf *b = pool->lru; b != nullptr; b = b->newer)
    if (b->fd == f->fd && b->blk_no == blk) return b;
  return nullptr;
}

// Each test starts with a file of 70 blocks of 64 bytes and a pool of six 128-byte buffers. Many
// block ranges in the tests depend on that six. A test that closes the file or frees the pool
// itself must set the member to null, or TearDown would do it again.
class Pool : public ::testing::Test {
 protected:
  static constexpr int kBlk = 64;
  void SetUp() override {
    cb_set_default_io();
    path_ = dir_.file("a.blk");
    make_file(path_, kBlk, 70);
    pool_ = mk_pool(128, 6);
    ASSERT_NE(pool_, nullptr);
    f_ = open_blks(path_.c_str(), pool_, 0, 0);
    ASSERT_NE(f_, nullptr);
  }
  void TearDown() override {
    // The file goes before the pool, since closing writes its dirty buffers back through the pool.
    // Both global lists must then be empty, so a test that opens a further file or pool has to get
    // rid of it.
    if (f_) close_blks(f_);
    if (pool_) {
      EXPECT_EQ(free_pool(pool_), 1);
    }
    EXPECT_EQ(valid_pools, nullptr);
    EXPECT_EQ(valid_bfiles, nullptr);
  }
  void release(char *p) { rlse_blk(f_, p); }
  // Makes a block the most recently used and leaves no pin or change behind, which is how the
  // tests set up a replacement order.
  void touch(int32_t blk) { release(get_blk(f_, blk)); }

  TempDir dir_;
  std::string path_;
  blk_pool *pool_ = nullptr;
  bfile *f_ = nullptr;
};

TEST_F(Pool, OpenReadsTheBlockSizeAndRegistersTheFile) {
  EXPECT_EQ(f_->blk_size, kBlk);
  EXPECT_EQ(f_->modified, 0);
  EXPECT_EQ(is_member(&valid_bfiles, f_), 1);
  EXPECT_EQ(is_member(&valid_pools, pool_), 1);
  EXPECT_EQ(buffer_count(pool_), 6);
  EXPECT_EQ(pool_fault(pool_), "");
}

TEST_F(Pool, BlockBeyondTheEndFailsAndLeavesNoBufferHoldingIt) {
  // Blocks are numbered 0 to 69, so 70 is the first one past the end.
  EXPECT_EQ(get_blk(f_, 70), nullptr);
  EXPECT_EQ(bufpool_err, BP_IO);
  EXPECT_EQ(cached(pool_, f_, 70), nullptr);
  EXPECT_EQ(pool_fault(pool_), "");
}

TEST_F(Pool, WithEveryBufferPinnedOnlyCachedBlocksCanBeHad) {
  std::vector<char *> held;
  for (int b = 1; b <= 6; ++b) held.push_back(get_blk(f_, b));
  EXPECT_EQ(get_blk(f_, 7), nullptr);
  EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
  EXPECT_EQ(empty_blk(f_, 7), nullptr);
  EXPECT_EQ(bufpool_err, BP_NO_BUFFER);
  // A hit needs no free buffer, so this succeeds where block 7 failed. It returns the same address
  // and adds a second pin, which needs its own release.
  char *again = get_blk(f_, 3);
  EXPECT_EQ(again, held[2]);
  EXPECT_EQ(cached(pool_, f_, 3)->pins, 2);
  release(again);
  for (char *p : held) release(p);
  EXPECT_EQ(cached(pool_, f_, 3)->pins, 0);
  char *p = get_blk(f_, 7);
  EXPECT_NE(p, nullptr);
  release(p);
  EXPECT_EQ(pool_fault(pool_), "");
}

TEST_F(Pool, BlocksSharingABucketAreToldApartByNumber) {
  // Numbers 64 apart land on the same bucket whatever the descriptor is.
  char *b1 = get_blk(f_, 1);
  char *b65 = get_blk(f_, 65);
  ASSERT_TRUE(b1 && b65);
  EXPECT_EQ(b1[10], fill_of(1));
  EXPECT_EQ(b65[10], fill_of(65));
  release(b1);
  release(b65);
  // Created after both blocks are loaded, so its read count covers just the two repeated lookups.
  FaultIO io;
  EXPECT_EQ(get_blk(f_, 65), b65);  // both hits: nothing read
  EXPECT_EQ(get_blk(f_, 1), b1);
  EXPECT_EQ(io.calls(Op::ReadBlk), 0);
  release(b1);
  release(b65);
  EXPECT_EQ(pool_fault(pool_), "");
}

TEST_F(Pool, LeastRecentlyUsedUnpinnedBufferIsReplaced) {
  // Oldest first, the chain is 1 2 3 4 5 6 after the loop and 2 3 4 5 6 1 after touch(1). Block 7
  // then takes the buffer of 3, and 8 takes that of 4.
  for (int b = 1; b <= 6; ++b) touch(b);
  touch(1);                       // 2 is now the least recently used
  char *pinned = get_blk(f_, 2);  // ... but pinned, so 3 goes
  touch(7);
  EXPECT_NE(cached(pool_, f_, 2), nullptr);
  EXPECT_EQ(cached(pool_, f_, 3), nullptr);
  EXPECT_NE(cached(pool_, f_, 1), nullptr);
  release(pinned);
  touch(8);  // 4 is the oldest now
  EXPECT_EQ(cached(pool_, f_, 4), nullptr);
  EXPECT_EQ(pool_fault(pool_), "");
}

TEST_F(Pool, TouchingTheMostRecentBufferAgainKeepsItsChangeForWriteBack) {
  char *p = get_blk(f_, 1);
  p[5] = 'x';
  // With a last argument of 0 put_blk marks the block dirty and leaves the writing for later; with
  // 1 it writes at once. Both give up the pin, so p must be fetched again before the next change.
  ASSERT_EQ(put_blk(f_, p, 0), 1);
  p = get_blk(f_, 1);  // already the most recently used
  p[6] = 'y';
  ASSERT_EQ(put_blk(f_, p, 0), 1);
  EXPECT_EQ(pool_fault(pool_), "");
  EXPECT_EQ(buffer_count(pool_), 6);
  // By block 7, six other blocks have been used since block 1, which is enough to push it out of
  // six buffers.
  for (int b = 2; b <= 12; ++b) touch(b);  // forces block 1 out through replacement
  EXPECT_EQ(cached(pool_, f_, 1), nullptr);
  // Offset 64 + 5 = 69 holds both bytes, so the first change outlived the second get and put.
  EXPECT_EQ(read_raw(path_, kBlk + 5, 2), "xy");
}

TEST_F(Pool, DeferredChangeIsLostByAPurgeAndReported) {
  char *p = get_blk(f_, 2);
  p[0] = '!';
  put_blk(f_, p, 0);
  EXPECT_EQ(B_need_to_flush(f_), 1);
  // A purge drops buffers without writing them. The -1 tells the caller that a change was lost,
  // and the next get reads the old 'C' from the file.
  EXPECT_EQ(purge_blks(f_), -1);
  EXPECT_EQ(bufpool_err, BP_DISCARDED);
  EXPECT_EQ(B_need_to_flush(f_), 0);
  p = get_blk(f_, 2);
  EXPECT_EQ(p[0], fill_of(2));
  release(p);
  EXPECT_EQ(pool_fault(pool_), "");
}

TEST_F(Pool, PurgeReportsPinnedBuffersAndAChangeHandedBackAfterwardsIsRefused) {
  char *dirty_pinned = get_blk(f_, 1);
  put_blk(f_, dirty_pinned, 0);
  dirty_pinned = get_blk(f_, 1);  // dirty and pinned: 6 wins over 9
  char *pinned = get_blk(f_, 2);
  // A clean, unpinned block among the others, which the purge can drop without complaint.
  touch(3);
  EXPECT_EQ(purge_blks(f_), -1);
  EXPECT_EQ(bufpool_err, BP_PINNED);
  EXPECT_EQ(pool_fault(pool_), "");
  EXPECT_EQ(cached(pool_, f_, 1), nullptr);
  // The holders still have their pointers; the buffers stand for nothing now.
  EXPECT_EQ(put_blk(f_, dirty_pinned, 0), -1);
  EXPECT_EQ(bufpool_err, BP_PINNED);
  // Writing at once is refused like deferring, because the emptied buffer no longer says which
  // file and block it belongs to. The refused changes leave nothing to flush.
  EXPECT_EQ(put_blk(f_, pinned, 1), -1);
  EXPECT_EQ(B_need_to_flush(f_), 0);
  EXPECT_EQ(pool_fault(pool_), "");
  EXPECT_EQ(purge_blk(f_, 9), 1);  // not cached
  char *p = get_blk(f_, 9);
  EXPECT_EQ(purge_blk(f_, 9), -1);
  EXPECT_EQ(bufpool_err, BP_PINNED);
  release(p);
}

TEST_F(Pool, WriteNowSkipsOnlyBlockZeroOfAnUnmodifiedFile) {
  FaultIO io;
  char *hdr = get_blk(f_, 0);
  // Reported as success though nothing is written: block 0 is skipped while `modified` is 0. The
  // write of block 1 below sets it, and the same call on block 0 then does write.
  EXPECT_EQ(put_blk(f_, hdr, 1), 1);
  EXPECT_EQ(io.calls(Op::WriteBlk), 0);
  EXPECT_EQ(f_->modified, 0);
  char *p = get_blk(f_, 1);  // a clean block is written all the same
  EXPECT_EQ(put_blk(f_, p, 1), 1);
  EXPECT_EQ(io.count(Op::WriteBlk, 1, kBlk), 1);
  EXPECT_EQ(f_->modified, 1);
  hdr = get_blk(f_, 0);
  EXPECT_EQ(put_blk(f_, hdr, 1), 1);
  EXPECT_EQ(io.count(Op::WriteBlk, 0, kBlk), 1);
  EXPECT_EQ(B_need_to_flush(f_), 0);
}

TEST_F(Pool, FailedWriteNowKeepsTheBuffersStateAndReports) {
  char *p = get_blk(f_, 1);
  put_blk(f_, p, 0);  // dirty now
  FaultIO io;
  // One write fails; the flush at the end gets through without heal().
  io.fail(Op::WriteBlk, 1);
  p = get_blk(f_, 1);
  EXPECT_EQ(put_blk(f_, p, 1), -1);
  EXPECT_EQ(bufpool_err, BP_IO);
  // The change stays dirty so that a later flush can retry it, but the pin is gone even though
  // put_blk failed. The caller must not release the block again.
  EXPECT_EQ(cached(pool_, f_, 1)->dirty, 1);
  EXPECT_EQ(cached(pool_, f_, 1)->pins, 0);
  EXPECT_EQ(flush_blks(f_), 1);
  EXPECT_EQ(B_need_to_flush(f_), 0);
}

TEST_F(Pool, FailedWriteBackAtReplacementKeepsTheBlockAndTakesTheNextBuffer) {
  char *p = get_blk(f_, 1);
  p[0] = '#';
  put_blk(f_, p, 0);
  for (int b = 2; b <= 6; ++b) touch(b);  // block 1 is the least recently used
  FaultIO io;
  io.fail(Op::WriteBlk, 1, -1);
  // Replacement tries block 1 first, cannot write it, keeps it with its change and takes the clean
  // buffer of block 2 instead.
  touch(7);
  // An error code can thus be set although get_blk returned a block; success is told by the
  // pointer.
  EXPECT_EQ(bufpool_err, BP_IO);  // reported, though a buffer was found
  EXPECT_EQ(cached(pool_, f_, 1)->dirty, 1);
  EXPECT_EQ(cached(pool_, f_, 2), nullptr);
  io.heal();
  EXPECT_EQ(flush_blks(f_), 1);
  EXPECT_EQ(read_raw(path_, kBlk, 1), "#");
  EXPECT_EQ(pool_fault(pool_), "");
}

TEST_F(Pool, FlushWritesEveryDirtyBlockInRecencyOrderAndGoesOnPastFailures) {
  // Used in the order 3, 1, 2 so that recency order differs from numeric order.
  for (int b : {3, 1, 2}) {
    char *p = get_blk(f_, b);
    p[1] = '*';
    put_blk(f_, p, 0);
  }
  FaultIO io;
  io.fail_if(Op::WriteBlk, [](int32_t blk, int) { return blk == 1; });
  EXPECT_EQ(flush_blks(f_), -1);
  EXPECT_EQ(bufpool_err, BP_IO);
  std::vector<int32_t> order;
  for (const auto &c : io.log)
    if (c.op == Op::WriteBlk) order.push_back(c.where);
  // The log includes the failed attempt on block 1, and block 2 after it shows that the flush went
  // on. The commit is still made, once.
  EXPECT_EQ(order, (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(io.calls(Op::Commit), 1);
  EXPECT_EQ(cached(pool_, f_, 1)->dirty, 1);
  EXPECT_EQ(cached(pool_, f_, 2)->dirty, 0);
  io.heal();
  io.fail(Op::Commit, 1);
  EXPECT_EQ(flush_blks(f_), -1);  // block 1 written, but the commit failed
  EXPECT_EQ(bufpool_err, BP_IO);
  // The dirty mark is cleared by the write and not by the commit, so after a failed commit there
  // is nothing left to flush and the -1 is the caller's one sign of it.
  EXPECT_EQ(B_need_to_flush(f_), 0);
  EXPECT_EQ(read_raw(path_, kBlk + 1, 1), "*");
}

// A buffer reused by empty_blk is set up as a read sets it up: the later write-back writes the
// block size of the file it now belongs to, and lookups find it.
TEST_F(Pool, EmptyBlockTakesOverABufferOfAnotherFileCompletely) {
  std::string small = dir_.file("b.blk");
  // The file has block 0 alone, 32 bytes, so block 1 lies past its end and could not be read;
  // empty_blk supplies it without a read.
  make_file(small, 32, 1);
  bfile *g = open_blks(small.c_str(), pool_, 0, 0);
  ASSERT_NE(g, nullptr);
  for (int b = 1; b <= 6; ++b) touch(b);  // every buffer has held a 64-byte block
  char *p = empty_blk(g, 1);
  ASSERT_NE(p, nullptr);
  // All 128 bytes of the buffer are cleared, not just the 32 of this file's block, so nothing of
  // the earlier 64-byte block remains.
  EXPECT_EQ(std::string(p, 128), std::string(128, '\0'));
  p[0] = 'n';
  put_blk(g, p, 0);
  FaultIO io;
  char *again = get_blk(g, 1);
  EXPECT_EQ(again, p);
  EXPECT_EQ(io.calls(Op::ReadBlk), 0);
  rlse_blk(g, again);
  for (int b = 7; b <= 14; ++b) touch(b);  // write-back through replacement
  EXPECT_EQ(io.count(Op::WriteBlk, 1, 32), 1);
  // Two blocks of 32 bytes. A block size of 64 left over from the buffer's former file would not
  // give this length.
  EXPECT_EQ(file_size(small), 64);
  EXPECT_EQ(read_raw(small, 32, 1), "n");
  EXPECT_EQ(close_blks(g), 1);
  EXPECT_EQ(pool_fault(pool_), "");
}

TEST_F(Pool, OpenRefusesABlockSizeAboveTheBufferSizeAndFailedOpensLeaveNoDescriptor) {
  std::string big = dir_.file("big.blk");
  // A 256-byte block cannot fit the pool's 128-byte buffers.
  make_file(big, 256, 1);
  int fds = open_fd_count();
  EXPECT_EQ(open_blks(big.c_str(), pool_, 0, 0), nullptr);
  EXPECT_EQ(bufpool_err, BP_TOO_BIG);
  EXPECT_EQ(open_blks(dir_.file("missing").c_str(), pool_, 1, 0), nullptr);
  EXPECT_EQ(bufpool_err, BP_IO);
  {
    FaultIO io;
    io.fail(Op::ReadBlk, 1);
    EXPECT_EQ(open_blks(big.c_str(), pool_, 1, 1), nullptr);
    EXPECT_EQ(bufpool_err, BP_IO);
    // The descriptor was already open when reading the size failed, so the failing open has to
    // close it itself.
    EXPECT_EQ(io.calls(Op::Close), 1);
  }
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(is_member(&valid_bfiles, f_), 1);
  // f_ is still the sole entry: failed opens leave no record on the list.
  EXPECT_EQ(valid_bfiles->next, nullptr);
}

TEST_F(Pool, CloseWritesBackAndReportsAFailedFlush) {
  char *p = get_blk(f_, 4);
  p[2] = '%';
  put_blk(f_, p, 0);
  EXPECT_EQ(close_blks(f_), 1);
  f_ = nullptr;
  EXPECT_EQ(read_raw(path_, 4 * kBlk + 2, 1), "%");
  EXPECT_EQ(pool_fault(pool_), "");

  f_ = open_blks(path_.c_str(), pool_, 0, 0);
  p = get_blk(f_, 5);
  p[2] = '%';
  put_blk(f_, p, 0);
  FaultIO io;
  io.fail(Op::WriteBlk, 1);
  int fds = open_fd_count();
  // A failed close still finishes: the descriptor, the record and the buffers are all given up,
  // including the dirty one that could not be written. The handle is dead after -1 as well, hence
  // the null.
  EXPECT_EQ(close_blks(f_), -1);
  f_ = nullptr;
  EXPECT_EQ(open_fd_count(), fds - 1);
  EXPECT_EQ(valid_bfiles, nullptr);
  for (const blk_buf *b = pool_->lru; b != nullptr; b = b->newer) EXPECT_EQ(b->fd, -1);
}

TEST_F(Pool, BuffersRemovedAfterLruReuseLeaveAWholeChain) {
  // The return value is the number of buffers added, making ten here.
  EXPECT_EQ(expand_pool(pool_, 4), 4);
  for (int b = 1; b <= 12; ++b) touch(b);  // every buffer reused, lru end moved many times
  char *pinned = get_blk(f_, 12);
  EXPECT_EQ(shrink_pool(pool_, 3), 3);
  EXPECT_EQ(buffer_count(pool_), 7);
  EXPECT_EQ(pool_fault(pool_), "");
  // Of the seven left, six can go. The result is the number really removed, and falling short of
  // the request is not an error.
  EXPECT_EQ(shrink_pool(pool_, 10), 6);  // the pinned one stays
  EXPECT_EQ(bufpool_err, BP_OK);
  EXPECT_EQ(buffer_count(pool_), 1);
  // With one buffer left, both ends of the chain must point to it.
  EXPECT_EQ(pool_->lru, pool_->mru);
  release(pinned);
  EXPECT_EQ(expand_pool(pool_, 2), 2);
  EXPECT_EQ(pool_->lru->fd, -1);  // new buffers are used first
  EXPECT_EQ(pool_fault(pool_), "");
}

TEST_F(Pool, FreeingWritesDirtyBuffersAndStaleHandlesAreRefused) {
  char *p = get_blk(f_, 6);
  p[3] = '&';
  put_blk(f_, p, 0);
  {
    // A pool freed while a dirty buffer of an open file remains reports the failed write-back.
    std::string small = dir_.file("b.blk");
    make_file(small, 32, 3);
    blk_pool *other = mk_pool(128, 6);
    bfile *g = open_blks(small.c_str(), other, 0, 0);
    char *q = get_blk(g, 2);
    put_blk(g, q, 0);
    FaultIO io;
    io.fail(Op::WriteBlk, 1);
    // The pool is gone despite the -1, which reports just the lost write. Using the pointer again
    // gives BP_NOT_POOL, with -1 from free_pool and 0 buffers from the two resizing calls.
    EXPECT_EQ(free_pool(other), -1);
    EXPECT_EQ(bufpool_err, BP_IO);
    EXPECT_EQ(io.count(Op::WriteBlk, 2, 32), 1);
    EXPECT_EQ(is_member(&valid_pools, other), 0);
    EXPECT_EQ(free_pool(other), -1);
    EXPECT_EQ(bufpool_err, BP_NOT_POOL);
    EXPECT_EQ(expand_pool(other, 1), 0);
    EXPECT_EQ(bufpool_err, BP_NOT_POOL);
    EXPECT_EQ(shrink_pool(other, 1), 0);
    EXPECT_EQ(bufpool_err, BP_NOT_POOL);
    ::close(g->fd);  // g's pool is gone: drop the record by hand
    // Taken off the list before it is freed, so the list never holds a dead record; TearDown also
    // expects the list to be empty.
    del_member(&valid_bfiles, g);
    std::free(g);
  }
  EXPECT_EQ(close_blks(f_), 1);
  f_ = nullptr;
  EXPECT_EQ(free_pool(pool_), 1);
  pool_ = nullptr;
  EXPECT_EQ(read_raw(path_, 6 * kBlk + 3, 1), "&");
  // A buffer size of zero yields no pool, and the error is the same as for lack of memory.
  EXPECT_EQ(mk_pool(0, 6), nullptr);
  EXPECT_EQ(bufpool_err, BP_NO_MEMORY);
}

// Random gets, changes (deferred or written at once), releases, held pins, flushes and purges
// over two files with different block sizes, checked against a model of each file's contents.
TEST_F(Pool, RandomUseAgreesWithAModelOfTheFiles) {
  std::string small = dir_.file("b.blk");
  make_file(small, 32, 25);
  bfile *g = open_blks(small.c_str(), pool_, 0, 0);
  ASSERT_NE(g, nullptr);
  // `content` is what get_blk must return at any moment, deferred changes included; the file
  // itself need not match it until the final flush.
  struct File {
    bfile *f;
    std::string path;
    int blk_size;
    std::map<int32_t, std::string> content;
  };
  File files[2] = {{f_, path_, kBlk, {}}, {g, small, 32, {}}};
  // Block 0 stays out of the model and of the random choice, as it carries the size field and has
  // its own rule for writing.
  for (File &fl : files)
    for (int32_t b = 1; b < 25; ++b) fl.content[b] = std::string(fl.blk_size, fill_of(b));

  // Fixed seeds make a failure repeatable. The model, files and pool carry over from one seed to
  // the next.
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<std::pair<File *, char *>> held;
    for (int step = 0; step < 3000; ++step) {
      File &fl = files[rng() % 2];
      int32_t blk = 1 + static_cast<int32_t>(rng() % 24);
      int action = static_cast<int>(rng() % 10);
      if (action == 9) {
        // Pins go first and the flush comes before the purge, because purge_blks returns -1 both
        // for a pinned buffer and for a discarded change.
        for (auto &h : held) rlse_blk(h.first->f, h.second);
        held.clear();
        ASSERT_EQ(flush_blks(fl.f), 1);
        if (rng() % 2) {
          ASSERT_EQ(purge_blks(fl.f), 1);
        }
        continue;
      }
      char *p = get_blk(fl.f, blk);  // at most 4 pins are held: a buffer is always free
      ASSERT_NE(p, nullptr) << "step " << step;
      ASSERT_EQ(std::string(p, fl.blk_size), fl.content[blk]) << "step " << step;
      // Of the ten actions, 0 and 1 change a byte and write at once, 2 to 4 change and defer, 5
      // and 6 just release, and 7 and 8 keep the pin unless four are already held.
      if (action < 5) {
        char c = static_cast<char>('a' + rng() % 26);
        p[rng() % fl.blk_size] = c;
        // The model is copied from the buffer before put_blk gives up the pin, after which p may
        // no longer be used.
        fl.content[blk] = std::string(p, fl.blk_size);
        ASSERT_EQ(put_blk(fl.f, p, action < 2), 1);
      } else if (action < 7 || held.size() >= 4) {
        rlse_blk(fl.f, p);
      } else {
        held.push_back({&fl, p});
      }
      ASSERT_EQ(pool_fault(pool_), "") << "step " << step;
    }
    // `held` ends with this seed, so its pins must be returned here or their buffers would stay
    // blocked for the next one.
    for (auto &h : held) rlse_blk(h.first->f, h.second);
  }
  // Closing g writes its changes back; f_ is just flushed, since TearDown closes it. After that
  // both files must match the model byte for byte.
  EXPECT_EQ(close_blks(g), 1);
  EXPECT_EQ(flush_blks(f_), 1);
  for (File &fl : files)
    for (auto &[b, bytes] : fl.content)
      ASSERT_EQ(read_raw(fl.path, off_t(b) * fl.blk_size, fl.blk_size), bytes) << fl.path << b;
}

}  // namespace
