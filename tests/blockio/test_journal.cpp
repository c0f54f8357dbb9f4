// SPDX-License-Identifier: MIT
// The rollback journal on its own, over two real files: what a rollback puts back, which records
// count (the first pre-image of a byte, the session's own, none after a torn one), when a
// session in progress is hot (file 0 still begins with what the session found or wrote), what a
// reader's check costs, and the order of commits at the power level. Every case runs both with
// the default file-access functions (the journal written through its shared mapping) and with a
// table that passes every call on (written through the table).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "blockio/fileio.h"
#include "blockio/journal.h"
#include "support/faultio.h"
#include "support/syncs.h"
#include "support/testsupport.h"

namespace {

using testsupport::FaultIO;
using testsupport::Op;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

constexpr int kBlk = 256;
constexpr int kGuard = 36;

std::string pattern(size_t n, char c) {
  std::string s(n, c);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(c + i % 7);
  return s;
}

// File 0: a 36-byte header and blocks of 256 bytes; file 1: a plain run of bytes. Both open for
// writing, covered by one journal.
class JournalTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    cb_set_default_io();
    write_file(f0(), pattern(kBlk * 4, 'a'));
    write_file(f1(), pattern(1000, 'k'));
    fd0_ = cb_openfile(f0().c_str(), 2, 1);
    fd1_ = cb_openfile(f1().c_str(), 2, 1);
    ASSERT_GE(fd0_, 0);
    ASSERT_GE(fd1_, 0);
    j_ = open_journal();
    ASSERT_NE(j_, nullptr);
    if (through_table()) io_ = std::make_unique<FaultIO>();
  }
  void TearDown() override {
    io_.reset();
    jnl_close(j_);
    cb_closeblk(fd0_);
    cb_closeblk(fd1_);
    cb_set_durability(CB_DURABLE_PROCESS);
  }
  bool through_table() const { return GetParam(); }
  std::string f0() const { return dir_.file("f0"); }
  std::string f1() const { return dir_.file("f1"); }
  std::string jpath() const { return dir_.file("f.jnl"); }
  cb_journal *open_journal() {
    cb_journal *j = jnl_open(jpath().c_str(), true, true, true);
    if (j == nullptr) return nullptr;
    jnl_attach(j, kJnlBtreeFile, fd0_, true, kBlk);
    jnl_attach(j, kJnlDataFile, fd1_, true);
    std::string head = read_file(f0()).substr(0, kGuard);
    jnl_set_guard(j, head.data(), kGuard);
    return j;
  }
  // A change of both files, each write after its pre-image: a block, a run of bytes, the end of
  // file 1 (appended), and the header last.
  void change(cb_journal *j, char c) {
    std::string blk = read_file(f0()).substr(kBlk, kBlk);
    ASSERT_EQ(jnl_block(j, 1, blk.data()), 1);
    std::string run = read_file(f1()).substr(100, 50);
    ASSERT_EQ(jnl_bytes(j, kJnlDataFile, 100, 50, run.data()), 1);
    ASSERT_EQ(jnl_size(j, kJnlDataFile, static_cast<int64_t>(read_file(f1()).size())), 1);
    ASSERT_EQ(jnl_before_write(j, kJnlBtreeFile), 1);
    ASSERT_EQ(_cb_writeblk(fd0_, 1, kBlk, pattern(kBlk, c).data()), 1);
    ASSERT_EQ(jnl_before_write(j, kJnlDataFile), 1);
    ASSERT_EQ(_cb_write(fd1_, 100, 50, pattern(50, c).data()), 1);
    ASSERT_EQ(_cb_write(fd1_, 1000, 300, pattern(300, c).data()), 1);
    std::string head = pattern(kGuard, c);
    ASSERT_EQ(jnl_noted(j, head.data(), kGuard), 1);
    ASSERT_EQ(_cb_write(fd0_, 0, kGuard, head.data()), 1);
  }
  std::string head0() { return read_file(f0()).substr(0, kGuard); }
  bool in_progress() {
    jnl_info info;
    EXPECT_EQ(jnl_inspect(nullptr, jpath().c_str(), &info), 1);
    return info.in_progress;
  }

  TempDir dir_;
  int fd0_ = -1, fd1_ = -1;
  cb_journal *j_ = nullptr;
  std::unique_ptr<FaultIO> io_;
};

TEST_P(JournalTest, ARollbackPutsBackEveryByteAndTheOldSize) {
  const std::string before0 = read_file(f0()), before1 = read_file(f1());
  change(j_, 'x');
  EXPECT_TRUE(in_progress());
  EXPECT_NE(read_file(f1()), before1);
  ASSERT_EQ(jnl_rollback(j_), 1);
  EXPECT_EQ(read_file(f0()), before0);
  EXPECT_EQ(read_file(f1()), before1);
  EXPECT_FALSE(in_progress());
  EXPECT_FALSE(jnl_active(j_));
}

TEST_P(JournalTest, AnEndedSessionLeavesTheFilesAndIsNotHot) {
  change(j_, 'x');
  ASSERT_EQ(jnl_end(j_), 1);
  const std::string after0 = read_file(f0()), after1 = read_file(f1());
  EXPECT_FALSE(in_progress());
  cb_journal *other = open_journal();
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(jnl_candidate(other));
  ASSERT_EQ(jnl_rollback(other), 1);  // nothing to do
  EXPECT_EQ(read_file(f0()), after0);
  EXPECT_EQ(read_file(f1()), after1);
  jnl_close(other);
}

// A process that finds the session of a writer that is gone.
TEST_P(JournalTest, ASessionLeftInProgressIsHotForAnotherJournalOfTheSameFiles) {
  const std::string before0 = read_file(f0()), before1 = read_file(f1());
  change(j_, 'x');
  EXPECT_FALSE(jnl_candidate(j_));  // its own
  cb_journal *other = open_journal();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(jnl_candidate(other));
  std::string head = head0();
  EXPECT_EQ(jnl_hot(other, reinterpret_cast<const unsigned char *>(head.data()), kGuard), 1);
  ASSERT_EQ(jnl_rollback(other), 1);
  EXPECT_EQ(read_file(f0()), before0);
  EXPECT_EQ(read_file(f1()), before1);
  EXPECT_FALSE(jnl_candidate(other));
  jnl_close(other);
}

TEST_P(JournalTest, TheFirstPreImageOfAByteInASessionWins) {
  const std::string before1 = read_file(f1());
  change(j_, 'x');
  change(j_, 'y');  // the same ranges again: their pre-images are in the session already
  change(j_, 'z');
  ASSERT_EQ(jnl_rollback(j_), 1);
  EXPECT_EQ(read_file(f1()), before1);
}

TEST_P(JournalTest, RecordsOfAnEarlierSessionAreNotTaken) {
  change(j_, 'x');
  ASSERT_EQ(jnl_end(j_), 1);
  const std::string after_first = read_file(f1());
  // A shorter second session: only a run of bytes of file 1, whose first session's records still
  // lie further on in the journal.
  std::string run = read_file(f1()).substr(500, 20);
  ASSERT_EQ(jnl_bytes(j_, kJnlDataFile, 500, 20, run.data()), 1);
  ASSERT_EQ(_cb_write(fd1_, 500, 20, pattern(20, 'q').data()), 1);
  ASSERT_EQ(jnl_rollback(j_), 1);
  EXPECT_EQ(read_file(f1()), after_first);
}

// A record torn by a power loss was written before the file write it protects, which therefore
// did not happen: it is ignored, and so is every record after it. (At the power level, where
// records carry sums.)
TEST_P(JournalTest, ATornRecordEndsTheSessionsRecords) {
  cb_set_durability(CB_DURABLE_POWER);
  const std::string before0 = read_file(f0()), before1 = read_file(f1());
  std::string blk = read_file(f0()).substr(kBlk, kBlk);
  ASSERT_EQ(jnl_block(j_, 1, blk.data()), 1);
  ASSERT_EQ(_cb_writeblk(fd0_, 1, kBlk, pattern(kBlk, 'x').data()), 1);
  std::string run = read_file(f1()).substr(0, 10);
  ASSERT_EQ(jnl_bytes(j_, kJnlDataFile, 0, 10, run.data()), 1);  // its write never happens
  // Tear the second record: the last bytes of its image never arrived.
  std::string jnl = read_file(jpath());
  int fd = ::open(jpath().c_str(), O_RDWR);
  const int second = kJnlPage + 24 + kBlk;
  ASSERT_EQ(pwrite(fd, "\xff\xff", 2, second + 24 + 8), 2);
  ::close(fd);
  ASSERT_EQ(jnl_rollback(j_), 1);
  EXPECT_EQ(read_file(f0()), before0);
  EXPECT_EQ(read_file(f1()), before1);  // the torn image was not put anywhere
}

TEST_P(JournalTest, HotOnlyWhileFileZeroBeginsWithWhatTheSessionFoundOrWrote) {
  const std::string guard = head0();
  change(j_, 'x');  // noted and wrote a header of 'x'
  const std::string noted = head0();
  std::string torn = noted.substr(0, 20) + guard.substr(20);
  std::string mixed = guard.substr(0, 10) + noted.substr(10, 10) + guard.substr(20);
  std::string other = pattern(kGuard, 'Q');  // a process that knows nothing of the journal
  struct Case {
    const char *what;
    std::string head;
    int hot;
  } cases[] = {{"the guard", guard, 1},
               {"the noted header", noted, 1},
               {"the noted header torn over the guard", torn, 1},
               {"bytes of the two in another mix", mixed, 0},
               {"another writer's header", other, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    cb_journal *o = open_journal();
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(jnl_candidate(o));
    EXPECT_EQ(jnl_hot(o, reinterpret_cast<const unsigned char *>(c.head.data()), kGuard), c.hot);
    if (c.hot == 0) {
      EXPECT_FALSE(jnl_candidate(o));  // found stale once, not examined again
    }
    jnl_close(o);
  }
}

TEST_P(JournalTest, AFailedJournalWriteFailsThePreImage) {
  if (!through_table()) GTEST_SKIP() << "writes through the mapping cannot fail";
  io_->fail(Op::Write, 1, -1);
  std::string run = read_file(f1()).substr(0, 10);
  EXPECT_EQ(jnl_bytes(j_, kJnlDataFile, 0, 10, run.data()), -1);
  EXPECT_FALSE(jnl_active(j_));
}

// What every reading operation of another process pays: no system call while mapped.
TEST_P(JournalTest, AReadersCheckMakesNoCallThroughTheMapping) {
  change(j_, 'x');
  io_.reset();
  cb_journal *reader = jnl_open(jpath().c_str(), false, false, true);
  ASSERT_NE(reader, nullptr);
  FaultIO counting;
  EXPECT_TRUE(jnl_candidate(reader));
  EXPECT_EQ(counting.calls(Op::Read), 0);
  jnl_close(reader);
}

// At the power level: the journal reaches the disk before the file write that its new records
// protect (a record of the other file waits for that file's first write), and after the files
// at the end; the files' commits during the session wait for its end.
TEST_P(JournalTest, AtThePowerLevelTheJournalIsCommittedBeforeTheFilesAndAfterThem) {
  io_.reset();
  FaultIO log;
  cb_set_durability(CB_DURABLE_POWER);
  testsupport::synced().clear();
  std::string run = read_file(f1()).substr(0, 10);
  ASSERT_EQ(jnl_bytes(j_, kJnlDataFile, 0, 10, run.data()), 1);
  ASSERT_EQ(jnl_before_write(j_, kJnlDataFile), 1);
  ASSERT_EQ(_cb_write(fd1_, 0, 10, pattern(10, 'p').data()), 1);
  std::string blk = read_file(f0()).substr(kBlk, kBlk);
  ASSERT_EQ(jnl_block(j_, 1, blk.data()), 1);
  ASSERT_EQ(jnl_before_write(j_, kJnlDataFile), 1);  // nothing new of file 1: no commit
  ASSERT_EQ(_cb_write(fd1_, 10, 10, pattern(10, 'q').data()), 1);
  EXPECT_EQ(_cb_commitblk(fd1_), 1);  // held: left to the end
  ASSERT_EQ(jnl_before_write(j_, kJnlBtreeFile), 1);
  ASSERT_EQ(_cb_writeblk(fd0_, 1, kBlk, pattern(kBlk, 'p').data()), 1);
  ASSERT_EQ(jnl_end(j_), 1);
  std::vector<std::string> seen;
  for (const testsupport::IoCall &c : log.log) {
    if (c.op == Op::Read) continue;
    std::string who = c.fd == fd0_ ? "f0" : c.fd == fd1_ ? "f1" : "jnl";
    seen.push_back(std::string(c.op == Op::Commit ? "commit " : "write ") + who);
  }
  std::vector<std::string> want = {"write jnl", "write jnl", "commit jnl", "write f1", "write jnl",
                                   "write f1",  "commit f1", "commit jnl", "write f0", "commit f0",
                                   "commit f1", "write jnl", "commit jnl"};
  EXPECT_EQ(seen, want);
  // The commits that reach the disk: the held one of f1 is not among them.
  std::vector<std::string> synced = testsupport::synced();
  for (std::string &p : synced) p = p == f0() ? "f0" : p == f1() ? "f1" : "jnl";
  EXPECT_EQ(synced, (std::vector<std::string>{"jnl", "jnl", "f0", "f1", "jnl"}));
}

INSTANTIATE_TEST_SUITE_P(Through, JournalTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Table" : "Mapping"; });

TEST(JournalFile, AFileThatIsNotAJournalIsRefusedAndAnEmptyOneTaken) {
  cb_set_default_io();
  TempDir dir;
  write_file(dir.file("x.jnl"), "not a journal, just some text that is long enough");
  JnlOpenError why = JnlOpenError::kNone;
  EXPECT_EQ(jnl_open(dir.file("x.jnl").c_str(), true, true, true, &why), nullptr);
  EXPECT_EQ(why, JnlOpenError::kNotJournal);
  write_file(dir.file("y.jnl"), "");
  cb_journal *j = jnl_open(dir.file("y.jnl").c_str(), true, true, true, &why);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(read_file(dir.file("y.jnl")).substr(0, 8), "BBSJNL1\n");
  jnl_close(j);
  EXPECT_EQ(jnl_open(dir.file("none.jnl").c_str(), false, false, true, &why), nullptr);
  EXPECT_EQ(why, JnlOpenError::kMissing);
}

TEST(JournalFile, OpenCreateNeverEmptiesAnExistingFile) {
  cb_set_default_io();
  TempDir dir;
  write_file(dir.file("a"), "contents");
  int fd = cb_opencreate(dir.file("a").c_str(), 1);
  ASSERT_GE(fd, 0);
  cb_closeblk(fd);
  EXPECT_EQ(read_file(dir.file("a")), "contents");
  fd = cb_opencreate(dir.file("b").c_str(), 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02644u);
  cb_closeblk(fd);
}

TEST(Durability, TheEnvironmentChoosesTheLevelUnlessTheProgramDid) {
  testsupport::Child child([] {
    setenv("BBSMATCH_DURABILITY", "full", 1);
    cb_set_default_io();
    if (cb_durability() != CB_DURABLE_POWER) return 1;
    if (cb_set_durability(CB_DURABLE_PROCESS) != CB_DURABLE_POWER) return 2;
    cb_set_default_io();  // a later cbinit keeps the program's choice
    if (cb_durability() != CB_DURABLE_PROCESS) return 3;
    if (cb_set_durability(7) != CB_DURABLE_PROCESS || cb_durability() != CB_DURABLE_PROCESS)
      return 4;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
