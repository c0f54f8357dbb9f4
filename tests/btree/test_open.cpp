// SPDX-License-Identifier: MIT
// Creating, opening and closing B-tree files, in one process and beside another, with failures
// injected into each step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "btree/btree_int.h"
#include "filetest.h"
#include "support/faultio.h"

namespace {

using filetest::Library;
using filetest::Peer;
using filetest::read_bytes;
using testsupport::FaultIO;
using testsupport::Op;

// A path that cannot be stat'ed gives -1, a length no file has, so the tests can tell a missing
// file (-1) from an empty one (0).
off_t size_of(const std::string &p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

class Open : public Library {};

TEST_F(Open, CreationPicksABlockSizeTheFileCanHold) {
  // Asking for 0 gives the default of 512. A request below 92 is raised to 92, so 50 and 91 both
  // come out as 92, and from 92 on the size is kept as asked.
  struct Case {
    int asked, made;
  } cases[] = {{0, 512}, {50, 92}, {91, 92}, {92, 92}, {4096, 4096}};
  for (const Case &c : cases) {
    SCOPED_TRACE("asked " + std::to_string(c.asked));
    cbtree *t = cbcreate(path().c_str(), nullptr, c.asked);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cbget_fcncode(), 4);
    EXPECT_EQ(T_blk_size(t), c.made);
    EXPECT_EQ(t->cmp, &cbkeycmp);
    EXPECT_EQ(cbclose(t), 1);
    // A new tree consists of its header block alone, so the file is exactly one block long.
    EXPECT_EQ(size_of(path()), c.made);
  }
}

TEST_F(Open, BlockSizesNoBufferOrHeaderCanHoldAreRefusedWithoutAFile) {
  ASSERT_EQ(cbexit(), 1);
  // Buffers of 40000 bytes separate the two upper limits: 40001 is too big for a buffer, while
  // 32768 would fit in one and is refused all the same.
  ASSERT_EQ(cbinit(6, 40000), 1);
  for (int asked : {40001, 32768, -1}) {
    SCOPED_TRACE("asked " + std::to_string(asked));
    EXPECT_EQ(cbcreate(path().c_str(), nullptr, asked), nullptr);
    EXPECT_EQ(cberrcode, 17);
    EXPECT_EQ(cbconcode, 9);
    EXPECT_EQ(size_of(path()), -1);
  }
  // One byte less than the refused 32768 is accepted, which pins the limit from both sides.
  cbtree *t = cbcreate(path().c_str(), nullptr, 32767);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(cbclose(t), 1);
  ASSERT_EQ(cbexit(), 1);
  EXPECT_EQ(cbcreate(path("x").c_str(), nullptr, 512), nullptr);  // uninitialised: 0 buffers
  EXPECT_EQ(cberrcode, 17);
  EXPECT_EQ(cbopen(path().c_str(), nullptr), nullptr);
  EXPECT_EQ(cberrcode, 3);
  EXPECT_EQ(cbconcode, 2);
  ASSERT_EQ(cbinit(16, 4096), 1);
}

TEST_F(Open, CreatingANameOpenHereIsRefusedButAClosedFileIsReplaced) {
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  ASSERT_EQ(filetest::add_block(t, 'k'), 1);
  // The added block has to reach the file before its length is measured below.
  ASSERT_EQ(cbflush(t), 1);
  EXPECT_EQ(cbcreate(path().c_str(), nullptr, 1024), nullptr);
  EXPECT_EQ(cberrcode, 1);
  EXPECT_EQ(cbconcode, 1);
  EXPECT_EQ(size_of(path()), 1024);  // two 512-byte blocks, untouched
  EXPECT_EQ(cbclose(t), 1);
  t = cbcreate(path().c_str(), nullptr, 1024);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(size_of(path()), 1024);
  // The replaced file was also 1024 bytes long (two blocks of 512), so the length alone cannot
  // show that it was replaced. A last block of 0 does: the added block is gone.
  EXPECT_EQ(H_last_blk(t->ctl), 0);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Open, SharedCreateReturnsASharedHandle) {
  cbtree *t = cbscreate(path().c_str(), nullptr, 4096, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(cbget_fcncode(), 8);
  EXPECT_EQ(t->ctl->shared, 1);
  EXPECT_EQ(t->ctl->lock_state, 0);
  EXPECT_EQ(t->ctl->open_cnt, 1);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Open, OpeningRefusesMissingOversizedAndOtherModeFiles) {
  EXPECT_EQ(cbopen(path().c_str(), nullptr), nullptr);
  EXPECT_EQ(cberrcode, 2);
  EXPECT_EQ(cbconcode, 2);
  EXPECT_EQ(cbget_fcncode(), 7);
  ASSERT_EQ(cbexit(), 1);
  // The big file needs 8192-byte buffers to be created. The library is then restarted with
  // 4096-byte ones, so that its blocks no longer fit when it is opened.
  ASSERT_EQ(cbinit(6, 8192), 1);
  ASSERT_EQ(cbclose(cbcreate(path("big").c_str(), nullptr, 8192)), 1);
  ASSERT_EQ(cbexit(), 1);
  ASSERT_EQ(cbinit(6, 4096), 1);
  EXPECT_EQ(cbopen(path("big").c_str(), nullptr), nullptr);
  EXPECT_EQ(cberrcode, 17);
  EXPECT_EQ(cbconcode, 2);

  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  EXPECT_EQ(cbopen_shared(path().c_str(), nullptr, 1, 0), nullptr);
  EXPECT_EQ(cberrcode, 28);
  EXPECT_EQ(cbconcode, 2);
  EXPECT_EQ(cbclose(t), 1);
  t = cbopen_shared(path().c_str(), nullptr, 1, 0);
  EXPECT_EQ(cbopen(path().c_str(), nullptr), nullptr);
  EXPECT_EQ(cberrcode, 28);
  // The refused open must not be counted, or the close below would not be the last one.
  EXPECT_EQ(t->ctl->open_cnt, 1);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Open, FurtherHandlesShareTheFileWhichClosesWithTheLast) {
  ASSERT_EQ(cbclose(cbcreate(path().c_str(), nullptr, 512)), 1);
  cbtree *a = cbopen_shared(path().c_str(), nullptr, 1, 0);
  cbtree *b = cbopen_shared(path().c_str(), nullptr, 1, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->read_only, 1);
  EXPECT_EQ(a->read_only, 0);
  // Taken while a is still valid; after its close the pointer is only compared, to show that the
  // same file object stays registered for b.
  bfile *f = a->ctl->bfile;
  EXPECT_EQ(cbclose(a), 1);
  EXPECT_EQ(b->ctl->open_cnt, 1);
  EXPECT_EQ(valid_bfiles, f);
  EXPECT_EQ(filetest::peek_block(b, 0), 0);  // the file still works through b
  EXPECT_EQ(cbclose(b), 1);
  EXPECT_EQ(valid_bfiles, nullptr);
  EXPECT_EQ(valid_ctl, nullptr);
}

// A file opened read-only can only take read locks, so every handle on it is read-only and none
// can take the write range.
TEST_F(Open, EveryHandleOnAFileOpenedReadOnlyIsReadOnly) {
  ASSERT_EQ(cbclose(cbcreate(path().c_str(), nullptr, 512)), 1);
  // The order matters: the read-only open comes first and settles the mode of the file, so the
  // later handle comes out read-only although it asked for 0.
  cbtree *ro = cbopen_shared(path().c_str(), nullptr, 1, 1);
  cbtree *rw = cbopen_shared(path().c_str(), nullptr, 1, 0);
  ASSERT_TRUE(ro && rw);
  EXPECT_EQ(rw->read_only, 1);
  EXPECT_EQ(cblock(rw, 2), -1);
  EXPECT_EQ(cberrcode, 32);
  EXPECT_EQ(rw->ctl->lock_state, 0);
  EXPECT_EQ(cblock(rw, 1), 1);
  EXPECT_EQ(cbunlock(rw, 1), 1);
  EXPECT_EQ(cbclose(ro), 1);
  EXPECT_EQ(cbclose(rw), 1);
}

TEST_F(Open, SharedOpensStandBesideEachOtherButNotBesideAnExclusiveOne) {
  ASSERT_EQ(cbclose(cbcreate(path().c_str(), nullptr, 512)), 1);
  for (int other_shared : {1, 0}) {
    SCOPED_TRACE(other_shared ? "beside a shared open" : "beside an exclusive open");
    // The other process reports the result of its open, then blocks in recv and so keeps the file
    // open until this side sends to it.
    Peer other([&](Peer &me) {
      cbtree *t = cbopen_shared(path().c_str(), nullptr, other_shared, 0);
      me.send(t != nullptr);
      me.recv();
      return 0;
    });
    // Waiting for the report ensures that the other open has happened before any open here is
    // tried.
    ASSERT_EQ(other.recv(), 1);
    cbtree *shared = cbopen_shared(path().c_str(), nullptr, 1, 0);
    EXPECT_EQ(shared != nullptr, other_shared == 1);
    if (shared == nullptr) {
      EXPECT_EQ(cberrcode, 2);
      EXPECT_EQ(cbconcode, 2);
    }
    EXPECT_EQ(cbopen(path().c_str(), nullptr), nullptr);  // never while another holds it
    // With a shared handle in this process the exclusive open fails on the mode mismatch (28).
    // Without one it gets as far as the other process's hold on the file and fails with 2.
    EXPECT_EQ(cberrcode, shared ? 28 : 2);
    if (shared) {
      EXPECT_EQ(cbclose(shared), 1);
    }
    // The handle here is closed by now, so in both rounds only the other process stands in the
    // way.
    EXPECT_EQ(cbopen(path().c_str(), nullptr), nullptr);
    EXPECT_EQ(cberrcode, 2);
    other.send(0);
    // The other process must have ended before the next round, and before the final open that
    // expects to be alone.
    EXPECT_EQ(other.wait(), 0);
  }
  cbtree *t = cbopen(path().c_str(), nullptr);  // alone now
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(cbclose(t), 1);
}

// Each step of create and open failing in turn: the codes of that step, and nothing left behind
// (the fixture checks the registries and the descriptors afterwards).
struct Fault {
  // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  bool create;  // cbcreate when set, else cbopen_shared of an existing file
  int shared;
  Op op;
  int nth, count;  // calls nth .. nth + count - 1 of op fail; count -1: all from the nth
  // The values expected in cberrcode and cbconcode.
  int err, ctx;
};
// Found by GoogleTest through argument-dependent lookup; without it a failure would print the
// struct as raw bytes.
void PrintTo(const Fault &c, std::ostream *os) {
  *os << c.name;
}

class StepFails : public Library, public ::testing::WithParamInterface<Fault> {};

TEST_P(StepFails, WithItsCodesAndNothingLeftBehind) {
  const Fault &f = GetParam();
  // The file is made before io exists, so that nth counts only the calls of the open under test.
  if (!f.create) {
    ASSERT_EQ(cbclose(cbcreate(path().c_str(), nullptr, 512)), 1);
  }
  cbtree *t;
  {
    FaultIO io;
    io.fail(f.op, f.nth, f.count);
    t = f.create ? cbscreate(path().c_str(), nullptr, 512, f.shared)
                 : cbopen_shared(path().c_str(), nullptr, f.shared, 0);
  }
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(cberrcode, f.err);
  EXPECT_EQ(cbconcode, f.ctx);
  EXPECT_EQ(valid_ctl, nullptr);
  EXPECT_EQ(B_valid_trees, nullptr);
  EXPECT_EQ(valid_bfiles, nullptr);
  EXPECT_EQ(filetest::open_fds(), fds_);
}

// The nth values follow the order in which create and open make their calls, so an added or
// removed call shifts them. The header, for example, is the second read of a shared create but the
// third when an existing file is opened: OpenHeaderRead fails that one read and expects codes 6
// and 7.
INSTANTIATE_TEST_SUITE_P(
    CreateAndOpen, StepFails,
    ::testing::Values(Fault{"CreateFile", true, 0, Op::Create, 1, 1, 1, 1},
                      Fault{"CreateHeaderWrite", true, 0, Op::Write, 1, 1, 8, 1},
                      // A create's first open looks for a journal an old file left beside it.
                      Fault{"CreateFinalOpen", true, 0, Op::Open, 2, 1, 2, 2},
                      Fault{"CreateSharedOpen", true, 1, Op::Open, 2, 1, 2, 2},
                      // The open reads the journal it makes beside the file first.
                      Fault{"CreateSharedJournal", true, 1, Op::Read, 1, -1, 2, 57},
                      Fault{"CreateSharedHeaderLoad", true, 1, Op::Read, 2, 1, 6, 7},
                      Fault{"OpenFile", false, 0, Op::Open, 1, 1, 2, 2},
                      Fault{"OpenBlockSizeRead", false, 1, Op::ReadBlk, 1, 1, 2, 2},
                      Fault{"OpenJournal", false, 0, Op::Read, 1, -1, 2, 57},
                      Fault{"OpenHeaderRead", false, 0, Op::Read, 3, 1, 6, 7},
                      Fault{"OpenSharedHeaderRead", false, 1, Op::Read, 3, 1, 6, 7},
                      Fault{"OpenSharedReadSlot", false, 1, Op::Lock, 1, -1, 29, 7},
                      Fault{"OpenSharedSlotRelease", false, 1, Op::Unlock, 1, 1, 7, 30}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Open, HeaderWriteFailureLeavesOnlyTheEmptyFile) {
  {
    FaultIO io;
    io.fail(Op::Write, 1);
    EXPECT_EQ(cbcreate(path().c_str(), nullptr, 512), nullptr);
  }
  // The file had already been created when its header write failed, and it stays behind with
  // length 0.
  EXPECT_EQ(size_of(path()), 0);
}

TEST_F(Open, AFurtherOpenThatCannotSynchroniseLeavesTheFirstHandleWorking) {
  ASSERT_EQ(cbclose(cbcreate(path().c_str(), nullptr, 512)), 1);
  cbtree *a = cbopen_shared(path().c_str(), nullptr, 1, 0);
  ASSERT_NE(a, nullptr);
  {
    FaultIO io;
    // The first handle has already loaded the file, so a failed read here gives context 52, not
    // the 7 of a first open.
    io.fail(Op::Read, 1);
    EXPECT_EQ(cbopen_shared(path().c_str(), nullptr, 1, 0), nullptr);
    EXPECT_EQ(cberrcode, 6);
    EXPECT_EQ(cbconcode, 52);
  }
  // The failed open has to take back its count and its lock, and leave no handle of its own at the
  // head of the list.
  EXPECT_EQ(a->ctl->open_cnt, 1);
  EXPECT_EQ(a->ctl->lock_state, 0);
  EXPECT_EQ(B_valid_trees, a);
  EXPECT_EQ(cbclose(a), 1);
}

TEST_F(Open, FailedWriteBackAtCloseIsReportedAndTheHandleIsGoneAllTheSame) {
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  ASSERT_EQ(filetest::add_block(t, 'a'), 1);
  ASSERT_EQ(filetest::set_block(t, 1, 'b'), 1);
  {
    FaultIO io;
    // The fault lasts as long as io does, so the flush fails and the close, which tries block 1
    // again, fails too.
    io.fail_if(Op::WriteBlk, [](int32_t blk, int) { return blk == 1; });
    EXPECT_EQ(cbflush(t), -1);
    EXPECT_EQ(cberrcode, 11);
    EXPECT_EQ(cbconcode, 50);
    EXPECT_EQ(cbclose(t), -1);
    EXPECT_EQ(cberrcode, 11);
    EXPECT_EQ(cbconcode, 50);
  }
  EXPECT_EQ(B_valid_trees, nullptr);
  // Block 1 starts at byte 512. It still holds the 'a' from add_block, since the 'b' existed only
  // in the buffer.
  EXPECT_EQ(read_bytes(path(), 512, 1), "a");
  // The header is written only after every block: it never names a block whose write failed.
  EXPECT_EQ(ld32(read_bytes(path(), kHdrLastBlk, 4).data()), 0);
  t = cbopen(path().c_str(), nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(cbclose(t), 1);
}

TEST_F(Open, FailedCommitAtFlushIsReported) {
  cbtree *t = cbcreate(path().c_str(), nullptr, 512);
  ASSERT_EQ(filetest::add_block(t, 'a'), 1);
  // Only the first commit fails, so io can live to the end of the test: the second flush succeeds
  // and resets cberrcode, and the close runs normally.
  FaultIO io;
  io.fail(Op::Commit, 1);
  EXPECT_EQ(cbflush(t), -1);
  EXPECT_EQ(cberrcode, 11);
  EXPECT_EQ(cbconcode, 50);
  EXPECT_EQ(cbflush(t), 1);
  EXPECT_EQ(cberrcode, 0);
  EXPECT_EQ(cbclose(t), 1);
}

}  // namespace
