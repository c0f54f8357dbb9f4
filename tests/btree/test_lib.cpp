// SPDX-License-Identifier: MIT
// Library start and stop, the error triple, and the buffer counts.
#include <gtest/gtest.h>

#include "btree/btree_int.h"
#include "filetest.h"
#include "support/faultio.h"

namespace {

using filetest::Library;
using filetest::read_bytes;
using testsupport::FaultIO;
using testsupport::Op;

// Counts the buffers by following the pool's own list from lru through newer, as a check on
// cbbufcnt; the library must be up.
int pool_buffers() {
  int n = 0;
  for (const blk_buf *b = B_cbtpool->lru; b != nullptr; b = b->newer) ++n;
  return n;
}

struct InitCase {
  int nbufs;
  unsigned bufsize;
  int count, size;
};

TEST(Init, RequestedSizesAreRaisedToWorkableOnes) {
  // Each row holds the request, then what cbinit should settle on: sizes 20 and 35 become 512
  // while 36 is kept, counts 3 and -4 become 6, and a count of 0 gives 16.
  const InitCase cases[] = {
      {0, 0, 16, 512}, {3, 20, 6, 512}, {8, 36, 8, 36}, {-4, 35, 6, 512}, {6, 4096, 6, 4096}};
  for (const InitCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.nbufs) + " x " + std::to_string(c.bufsize));
    ASSERT_EQ(cbinit(c.nbufs, c.bufsize), 1);
    EXPECT_EQ(cbget_fcncode(), 1);
    EXPECT_EQ(cbbufcnt(), c.count);
    EXPECT_EQ(cbbufsize(), c.size);
    EXPECT_EQ(pool_buffers(), c.count);
    EXPECT_EQ(B_cbtpool->buf_size, c.size);
    EXPECT_EQ(cbexit(), 1);
  }
}

TEST(Init, InitTwiceAndExitWithoutInitAreRefused) {
  EXPECT_EQ(cbexit(), -1);
  EXPECT_EQ(cbget_errcode(), 3);
  EXPECT_EQ(cbget_concode(), 3);
  EXPECT_EQ(cbget_fcncode(), 2);
  EXPECT_EQ(cbbufsize(), 0);
  ASSERT_EQ(cbinit(8, 1024), 1);
  blk_pool *first = B_cbtpool;
  EXPECT_EQ(cbinit(16, 512), -1);
  EXPECT_EQ(cberrcode, 4);
  EXPECT_EQ(cbconcode, 4);
  // The refused second start must leave the running pool in place, with its 8 buffers and not 16.
  EXPECT_EQ(B_cbtpool, first);
  EXPECT_EQ(cbbufcnt(), 8);
  EXPECT_EQ(cbexit(), 1);
  EXPECT_EQ(cbbufsize(), 0);
  EXPECT_EQ(cbbufcnt(), 0);
  EXPECT_EQ(valid_pools, nullptr);
  EXPECT_EQ(cbinit(0, 0), 1);  // the cycle repeats
  EXPECT_EQ(cbexit(), 1);
  cbclear_error();
  // The bitwise or is 0 only if all three codes are.
  EXPECT_EQ(cbget_errcode() | cbget_fcncode() | cbget_concode(), 0);
}

TEST(Init, InitStoresTheDefaultFileFunctionsAgain) {
  // Nulled beforehand, so the checks below can pass only if cbinit stores the pointers itself.
  _cb_read = nullptr;
  _cb_lock_area = nullptr;
  ASSERT_EQ(cbinit(0, 0), 1);
  EXPECT_EQ(_cb_read, &cb_read);
  EXPECT_EQ(_cb_lock_area, &cb_lock_area);
  EXPECT_EQ(cbexit(), 1);
}

class Lib : public Library {};

TEST_F(Lib, BufferCountsNeverDropBelowSix) {
  // The fixture's pool has 16 buffers, so of the 20 asked for only 16 - 6 = 10 can go; the result
  // is the number removed.
  EXPECT_EQ(cbrmbufs(20), 10);
  EXPECT_EQ(cbget_fcncode(), 26);
  EXPECT_EQ(cbbufcnt(), 6);
  EXPECT_EQ(cbget_fcncode(), 23);
  EXPECT_EQ(cbrmbufs(1), 0);
  EXPECT_EQ(cbaddbufs(4), 4);
  EXPECT_EQ(cbget_fcncode(), 25);
  EXPECT_EQ(cbbufcnt(), 10);
  EXPECT_EQ(pool_buffers(), 10);
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  ASSERT_NE(t, nullptr);
  std::vector<PinnedBlock> pins;
  for (int i = 0; i < 3; ++i) pins.emplace_back(t, filetest::add_block(t, 'x'));
  for (const auto &p : pins) ASSERT_TRUE(p.ok());
  EXPECT_EQ(cbrmbufs(4), 4);  // 10 - 4 = 6: allowed, and 7 buffers are unpinned
  EXPECT_EQ(cbaddbufs(0), 0);
  pins.clear();
  EXPECT_EQ(cbbufcnt(), 6);
  EXPECT_EQ(pool_buffers(), 6);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Lib, PinnedBuffersAreNotRemoved) {
  EXPECT_EQ(cbrmbufs(10), 10);
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  ASSERT_NE(t, nullptr);
  std::vector<PinnedBlock> pins;
  // Six blocks pinned at once take up the whole pool of 6, so only buffers added afterwards are
  // free: 6 + 3 = 9, back to 6, then 8.
  for (int i = 0; i < 6; ++i) pins.emplace_back(t, filetest::add_block(t, 'x'));
  EXPECT_EQ(cbaddbufs(3), 3);
  EXPECT_EQ(cbrmbufs(3), 3);
  EXPECT_EQ(cbaddbufs(2), 2);
  pins.pop_back();
  EXPECT_EQ(cbrmbufs(5), 2);  // 8 buffers, 5 pinned: only down to 6
  EXPECT_EQ(cbbufcnt(), 6);
  pins.clear();
  EXPECT_EQ(cbclose(t), 1);
}

// A plain TEST, so no fixture has called cbinit. Both functions return 0, the number of buffers
// changed, and report the failure through the error codes alone.
TEST(Buffers, CountFunctionsWithoutALibraryReportIt) {
  EXPECT_EQ(cbaddbufs(2), 0);
  EXPECT_EQ(cberrcode, 3);
  EXPECT_EQ(cbconcode, 4);
  cbclear_error();
  EXPECT_EQ(cbrmbufs(2), 0);
  EXPECT_EQ(cberrcode, 3);
  EXPECT_EQ(cbconcode, 4);
  EXPECT_EQ(cbfcncode, 26);
}

TEST_F(Lib, ExitClosesEveryHandleAndFlushesItsFile) {
  cbtree *a = cbcreate(path("a").c_str(), nullptr, 512);
  // A second handle on the file of a, so the exit has to close two handles that share one file.
  cbtree *b = cbopen_shared(path("a").c_str(), nullptr, 0, 0);
  cbtree *c = cbcreate(path("c").c_str(), nullptr, 1024);
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(filetest::add_block(a, 'q'), 1);
  ASSERT_EQ(filetest::add_block(c, 'r'), 1);
  ASSERT_EQ(filetest::set_block(c, 1, 's'), 1);  // dirty in the pool only
  EXPECT_EQ(cbexit(), 1);
  EXPECT_EQ(B_valid_trees, nullptr);
  EXPECT_EQ(ld32(read_bytes(path("a"), kHdrLastBlk, 4).data()), 1);
  EXPECT_EQ(read_bytes(path("c"), 1024, 1), "s");
  // Asking for 4096 bytes returns only 2048: the header block and block 1, of 1024 bytes each.
  EXPECT_EQ(read_bytes(path("c"), 0, 4096).size(), 2048u);
}

TEST_F(Lib, ExitReportsDirtyBuffersItCouldNotWrite) {
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  ASSERT_NE(t, nullptr);
  int32_t blk = filetest::add_block(t, 'q');
  // 'q' is already in the file, 'z' only in the pool; the file still holding 'q' at the end proves
  // that the change was dropped.
  ASSERT_EQ(filetest::set_block(t, blk, 'z'), 1);
  FaultIO io;
  // Only block 1 fails, so writes of other blocks still go through.
  io.fail_if(Op::WriteBlk, [](int32_t b, int) { return b == 1; });
  EXPECT_EQ(cbexit(), -1);  // the close fails first: the pool stays
  EXPECT_EQ(cberrcode, 11);
  EXPECT_EQ(cbconcode, 50);
  EXPECT_NE(B_cbtpool, nullptr);
  EXPECT_EQ(B_valid_trees, nullptr);
  EXPECT_EQ(cbexit(), 1);  // nothing left to write: the purge at close dropped the change
  EXPECT_EQ(read_bytes(path(), 512, 1), "q");
}

TEST_F(Lib, ReplacedFileFunctionsServeEveryLayer) {
  ASSERT_EQ(cbclose(cbcreate(path().c_str(), nullptr, 512)), 1);
  FaultIO io;
  // Only the first open fails, so the second cbopen below succeeds through the same replaced
  // functions.
  io.fail(Op::Open, 1);
  EXPECT_EQ(cbopen(path().c_str(), nullptr), nullptr);
  EXPECT_EQ(io.calls(Op::Open), 1);
  EXPECT_EQ(cbget_fcncode(), 7);
  EXPECT_EQ(cbget_errcode(), 2);
  cbtree *t = cbopen(path().c_str(), nullptr);
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(cbclose(t), 1);
}

}  // namespace
