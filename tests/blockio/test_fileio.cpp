// SPDX-License-Identifier: MIT
// Default file-access functions: transfers, open-time locks between real processes, the lock
// retry arithmetic, and the table itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blockio/fileio.h"
#include "support/faultio.h"
#include "support/testsupport.h"

namespace {

using testsupport::Child;
using testsupport::FaultIO;
using testsupport::Gate;
using testsupport::TempDir;

// The assertions return only from this helper, so after a failure the calling test still goes on,
// with the file missing or incomplete.
void write_file(const std::string &path, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Gives -1 for a name that cannot be examined, which lets the tests tell a missing file from an
// empty one.
off_t file_size(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A child process that does `setup` (say, open and lock a file), reports, and holds on to what it
// took until the test lets it go (or the Holder is destroyed).
class Holder {
 public:
  // Returns only after `setup` has run in the child, so a lock it took is in place before the
  // test's next step. A failed setup does not show here, only in the status from let_go.
  explicit Holder(const std::function<bool()> &setup)
      : child_(std::make_unique<Child>([this, setup] {
          bool ok = setup();
          // Opened before the result is looked at; otherwise a failed setup would leave the
          // constructor waiting for good.
          ready_.open();
          if (!ok) return 1;
          release_.wait();
          return 0;
        })) {
    ready_.wait();
  }
  ~Holder() { let_go(); }
  // Ends the child; its locks are gone when this returns. Its exit status (1: setup failed).
  int let_go() {
    // Tests call this from a delay hook or directly, and the destructor calls it again, so the
    // child is waited for once and later calls return the saved status.
    if (!done_) {
      release_.open();
      status_ = child_->wait();
      done_ = true;
    }
    return status_;
  }

 private:
  // The gates must stay declared before child_: members are initialised in this order, and the
  // child's function uses both gates as soon as it starts.
  Gate ready_, release_;
  std::unique_ptr<Child> child_;
  bool done_ = false;
  int status_ = -1;
};

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    cb_set_default_io();
    // These settings are globals that outlast a test, and OpenLocks changes the number of tries.
    // TearDown puts them back by index, so the order here must match the order there.
    saved_ = {_cb_lock_tries, _cb_lock_delay, _cb_lock_timeout};
    path_ = dir_.file("f.dat");
  }
  void TearDown() override {
    _cb_lock_tries = saved_[0];
    _cb_lock_delay = saved_[1];
    _cb_lock_timeout = saved_[2];
  }
  TempDir dir_;
  std::string path_;
  std::vector<int> saved_;
};

TEST_F(FileIo, BlocksBeyondTheEndAreShortReadsWhileWritingThereExtendsTheFile) {
  // With blocks of 16 bytes, blocks 0 and 1 cover bytes 0..31 of the 40, block 2 finds only 8
  // bytes, and block 3 would start at byte 48.
  write_file(path_, std::string(40, 'a'));
  int fd = ::open(path_.c_str(), O_RDWR);
  char buf[16];
  struct Case {
    int32_t blk;
    int ok;
  } reads[] = {{0, 1}, {1, 1}, {2, -1} /* partly beyond: bytes 32..47 of 40 */, {3, -1}};
  for (const Case &c : reads) {
    // Cleared each time so that a successful read can be shown to leave it at 0, while a short
    // read sets 30.
    _cbt_doserrno = 0;
    EXPECT_EQ(cb_readblk(fd, c.blk, 16, buf), c.ok) << "block " << c.blk;
    EXPECT_EQ(_cbt_doserrno, c.ok > 0 ? 0 : 30) << "block " << c.blk;
  }
  std::string data(16, 'z');
  // Block 4 covers bytes 64..79, so the file grows from 40 to 80 bytes over a gap that was never
  // written.
  EXPECT_EQ(cb_writeblk(fd, 4, 16, data.data()), 1);
  EXPECT_EQ(file_size(path_), 80);
  EXPECT_EQ(cb_read(fd, 64, 16, buf), 1);
  EXPECT_EQ(std::string(buf, 16), data);
  // Bytes 70..85 are asked for and only 10 of them exist, so this too is a short read.
  EXPECT_EQ(cb_read(fd, 70, 16, buf), -1);
  EXPECT_EQ(_cbt_doserrno, 30);

  // The sequential forms transfer at the current position, which cb_filesize leaves alone.
  ASSERT_EQ(lseek(fd, 8, SEEK_SET), 8);
  // Had the size query left the position at the end, "wxyz" would land at byte 80 and the read at
  // byte 8 would not find it.
  int32_t size = 0;
  EXPECT_EQ(cb_filesize(fd, &size), 1);
  EXPECT_EQ(size, 80);
  EXPECT_EQ(cb_writeseq(fd, 4, "wxyz"), 1);
  ASSERT_EQ(lseek(fd, 8, SEEK_SET), 8);
  EXPECT_EQ(cb_readseq(fd, 4, buf), 1);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
  EXPECT_EQ(cb_closeblk(fd), 0);  // 0, not 1
  EXPECT_EQ(cb_closeblk(fd), -1);
  EXPECT_EQ(_cbt_doserrno, EBADF);
}

// Runs in a child because the lowered limit and the ignored signal would otherwise stay with the
// test process. The exit codes 2 to 6 tell which step failed.
TEST_F(FileIo, AWriteCutShortByAFileSizeLimitIsAShortWrite) {
  int fd = cb_create(path_.c_str());
  ASSERT_GE(fd, 0);
  Child child([&] {
    // By default this signal ends the process; ignored, the write returns to its caller and the
    // error can be examined.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {50, 50};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    std::string data(100, 'x');
    // Only bytes 0..49 fit under the limit of 50, so half of the data is written and the error is
    // 29, not an errno from the system. The next write starts at 60, past the limit.
    if (cb_write(fd, 0, 100, data.data()) != -1) return 3;
    if (_cbt_doserrno != 29) return 4;
    if (cb_write(fd, 60, 10, data.data()) != -1) return 5;  // nothing written: errno
    return _cbt_doserrno == EFBIG ? 0 : 6;
  });
  EXPECT_EQ(child.wait(), 0);
  cb_closeblk(fd);
}

TEST_F(FileIo, TruncateCutsTheFileBackAndRefusesANegativeSize) {
  write_file(path_, "0123456789");
  int fd = cb_openfile(path_.c_str(), 2, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cb_truncate(fd, 4), 1);
  EXPECT_EQ(file_size(path_), 4);
  char buf[4];
  EXPECT_EQ(cb_read(fd, 0, 4, buf), 1);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(cb_truncate(fd, -1), -1);
  EXPECT_EQ(_cbt_doserrno, EINVAL);
  EXPECT_EQ(cb_closeblk(fd), 0);
  // Mode 0 opens for reading only, where 2 above opened for reading and writing.
  int ro = cb_openfile(path_.c_str(), 0, 0);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(cb_truncate(ro, 0), -1);  // a read-only descriptor
  EXPECT_EQ(file_size(path_), 4);
  cb_closeblk(ro);
}

TEST_F(FileIo, OpenNeverCreatesAndRemoveReportsAMissingName) {
  EXPECT_EQ(cb_openfile(path_.c_str(), 2, 1), -1);
  EXPECT_EQ(_cbt_doserrno, ENOENT);
  EXPECT_EQ(file_size(path_), -1);
  write_file(path_, "x");
  EXPECT_EQ(cb_remove(path_.c_str()), 1);
  EXPECT_EQ(cb_remove(path_.c_str()), -1);
  EXPECT_EQ(_cbt_doserrno, ENOENT);
}

TEST_F(FileIo, RenameReplacesTheTargetAndReportsAMissingSource) {
  std::string other = dir_.file("g.dat");
  write_file(path_, "new");
  write_file(other, "old contents");
  EXPECT_EQ(cb_rename(path_.c_str(), other.c_str()), 1);
  EXPECT_EQ(file_size(path_), -1);
  // Three bytes are the length of "new", so the target's 12 old bytes are gone and not merely
  // overwritten at the front.
  EXPECT_EQ(file_size(other), 3);
  EXPECT_EQ(cb_rename(path_.c_str(), other.c_str()), -1);
  EXPECT_EQ(_cbt_doserrno, ENOENT);
  EXPECT_EQ(file_size(other), 3);
}

TEST_F(FileIo, CreateEmptiesTheFileAndSetsItsModeWhateverTheMask) {
  write_file(path_, "old contents");
  // This mask would strip the read bits of group and others from a file created with 0644. It is
  // restored before any assertion can leave the test.
  mode_t old_mask = umask(077);
  int fd = cb_create(path_.c_str());
  umask(old_mask);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02644u);
  EXPECT_EQ(st.st_size, 0);
  // The whole file is write-locked: another process cannot lock any byte of it.
  Child probe([&] {
    int pfd = ::open(path_.c_str(), O_RDONLY);
    // The probe's descriptor is read-only and so asks for a read lock; its refusal shows that the
    // lock held is a write lock, and that it reaches far past the end of the empty file.
    return cb_lock_area(pfd, 1000000, 1, 1, 0, 0) == -1 ? 0 : 1;
  });
  EXPECT_EQ(probe.wait(), 0);
  cb_closeblk(fd);
}

TEST_F(FileIo, CreateRefusedByAnotherProcesssLockLeavesItsFileIntact) {
  write_file(path_, "precious");
  Holder other([&] { return cb_openfile(path_.c_str(), 2, 1) >= 0; });
  EXPECT_EQ(cb_create(path_.c_str()), -1);
  EXPECT_TRUE(_cbt_doserrno == EAGAIN || _cbt_doserrno == EACCES) << _cbt_doserrno;
  // All 8 bytes are still there, so the lock has to be obtained before the file is emptied.
  EXPECT_EQ(file_size(path_), 8);
}

// Open-time locks of two processes: the holder opens first and keeps the file open.
struct OpenCase {
  const char *name;
  // The rw fields are 2 for reading and writing or 0 for reading only; the shared fields are 1 for
  // a shared open, 0 otherwise.
  int holder_rw, holder_shared, rw, shared;
  bool opens;
};
void PrintTo(const OpenCase &c, std::ostream *os) {
  *os << c.name;
}

class OpenLocks : public FileIo, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenLocks, SecondOpenerIsAdmittedOnlyWhenTheLocksAreCompatible) {
  const OpenCase &c = GetParam();
  write_file(path_, "0123456789");
  Holder holder([&] { return cb_openfile(path_.c_str(), c.holder_rw, c.holder_shared) >= 0; });
  // Three attempts have two waits between them, which is the count a refused shared open must
  // record.
  _cb_lock_tries = 3;
  FaultIO io;  // records the shared open's retry waits instead of sleeping
  int fd = cb_openfile(path_.c_str(), c.rw, c.shared);
  EXPECT_EQ(fd >= 0, c.opens);
  if (fd >= 0) {
    cb_closeblk(fd);
  } else {
    EXPECT_TRUE(_cbt_doserrno == EAGAIN || _cbt_doserrno == EACCES) << _cbt_doserrno;
    EXPECT_EQ(io.delays.size(), c.shared ? 2u : 0u);  // shared opens retry, exclusive ones not
  }
  // Status 0 proves that the holder did open the file; without this check a failed holder could
  // make the admitted cases pass for nothing.
  EXPECT_EQ(holder.let_go(), 0);
}

INSTANTIATE_TEST_SUITE_P(Matrix, OpenLocks,
                         ::testing::Values(OpenCase{"SharedBesideShared", 2, 1, 2, 1, true},
                                           OpenCase{"ExclusiveBesideShared", 2, 1, 2, 0, false},
                                           OpenCase{"ReadOnlyBesideShared", 2, 1, 0, 0, true},
                                           OpenCase{"SharedBesideExclusive", 2, 0, 2, 1, false},
                                           OpenCase{"ReadOnlyBesideExclusive", 2, 0, 0, 0, false},
                                           OpenCase{"SharedBesideReadOnly", 0, 0, 2, 1, true},
                                           OpenCase{"ReadOnlyBesideReadOnly", 0, 0, 0, 0, true},
                                           OpenCase{"ExclusiveBesideReadOnly", 0, 0, 2, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FileIo, SharedOpenWaitsOutAnotherProcesssShortHeaderLock) {
  write_file(path_, "0123456789");
  Holder reader([&] {
    int fd = ::open(path_.c_str(), O_RDWR);
    return cb_lock_area(fd, 0, 4, 1, 0, 0) == 1;  // a write lock on bytes 0..3
  });
  FaultIO io;
  // The lock goes away during the first wait, so the second attempt succeeds and exactly one delay
  // is recorded.
  io.on_delay = [&](int) { reader.let_go(); };
  int fd = cb_openfile(path_.c_str(), 2, 1);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(io.delays, std::vector<int>{_cb_lock_delay});
  cb_closeblk(fd);
}

// Retry arithmetic of cb_lock_area against a lock that another process never gives up.
struct RetryCase {
  const char *name;
  int tries, delay_ms, timeout_ms;
  std::vector<int> waits;
};
void PrintTo(const RetryCase &c, std::ostream *os) {
  *os << c.name;
}

class LockRetry : public FileIo, public ::testing::WithParamInterface<RetryCase> {};

// The holder has bytes 2..4. A request for 0..4 overlaps them and uses up its attempts, while one
// for 5..9 only touches them.
TEST_P(LockRetry, WaitsBetweenAttemptsAreStretchedToFillTheTimeout) {
  const RetryCase &c = GetParam();
  write_file(path_, "0123456789");
  Holder holder([&] {
    int fd = ::open(path_.c_str(), O_RDWR);
    return cb_lock_area(fd, 2, 3, 1, 0, 0) == 1;
  });
  int fd = ::open(path_.c_str(), O_RDWR);
  FaultIO io;
  EXPECT_EQ(cb_lock_area(fd, 0, 5, c.tries, c.delay_ms, c.timeout_ms), -1);
  EXPECT_EQ(io.delays, c.waits);
  EXPECT_EQ(cb_lock_area(fd, 5, 5, c.tries, c.delay_ms, c.timeout_ms), 1);  // beside it: free
  ::close(fd);
}

// The wait is the larger of the delay and timeout / tries in whole milliseconds: 100 / 3 gives 33
// over a delay of 10, 10000 / 25 gives 400 over 50, but 200 / 4 is below 100, which stays. There
// is one wait fewer than attempts, and zero or negative tries still make one attempt.
INSTANTIATE_TEST_SUITE_P(
    Settings, LockRetry,
    ::testing::Values(RetryCase{"OneTry", 1, 50, 10000, {}}, RetryCase{"NoTries", 0, 50, 10000, {}},
                      RetryCase{"NegativeTries", -3, 50, 10000, {}},
                      RetryCase{"DelayAlreadyFillsTimeout", 4, 100, 200, {100, 100, 100}},
                      RetryCase{"DelayStretched", 3, 10, 100, {33, 33}},
                      RetryCase{"Defaults", 25, 50, 10000, std::vector<int>(24, 400)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FileIo, LockIsTakenAtTheFirstAttemptAfterTheOtherProcessLetsGo) {
  write_file(path_, "0123456789");
  Holder holder([&] {
    int fd = ::open(path_.c_str(), O_RDWR);
    return cb_lock_area(fd, 0, 0, 1, 0, 0) == 1;
  });
  int fd = ::open(path_.c_str(), O_RDWR);
  FaultIO io;
  io.on_delay = [&](int) {
    // The delay is recorded before this hook runs, so the lock is released during the second wait
    // and the third attempt gets it.
    if (io.delays.size() == 2) holder.let_go();
  };
  EXPECT_EQ(cb_lock_area(fd, 3, 1, 10, 5, 0), 1);
  EXPECT_EQ(io.delays.size(), 2u);
  EXPECT_EQ(cb_unlock_area(fd, 3, 1), 1);
  EXPECT_EQ(cb_unlock_area(fd, 3, 1), 1);  // unlocking what is not locked succeeds
  ::close(fd);
}

TEST_F(FileIo, LockTypeFollowsTheDescriptorsOpenMode) {
  write_file(path_, "0123456789");
  Holder reader([&] {
    int fd = ::open(path_.c_str(), O_RDONLY);
    return cb_lock_area(fd, 0, 4, 1, 0, 0) == 1;  // can only be a read lock
  });
  int ro = ::open(path_.c_str(), O_RDONLY);
  int rw = ::open(path_.c_str(), O_RDWR);
  EXPECT_EQ(cb_lock_area(ro, 0, 4, 1, 0, 0), 1);
  // The other process's read lock on bytes 0..3 admits the read lock above but not this one: a
  // read-write descriptor asks for a write lock.
  EXPECT_EQ(cb_lock_area(rw, 2, 1, 1, 0, 0), -1);
  ::close(ro);
  ::close(rw);
}

// The lock test sees any other process's lock of either type on any byte of the range, never
// this process's own, and leaves no lock behind: the other process can still take the range.
TEST_F(FileIo, LockTestSeesOnlyOtherProcesssLocksAndTakesNone) {
  write_file(path_, "0123456789");
  int fd = ::open(path_.c_str(), O_RDWR);
  ASSERT_EQ(cb_lock_area(fd, 0, 1, 1, 0, 0), 1);  // our own: never counts
  EXPECT_EQ(cb_lock_test(fd, 0, 10), 0);
  {
    // The inner scope matters: leaving it destroys the Holder, which waits for the child to end,
    // so its lock is gone before the next test of the range.
    Holder reader([&] {
      int ro = ::open(path_.c_str(), O_RDONLY);
      return cb_lock_area(ro, 4, 1, 1, 0, 0) == 1;  // a read lock on byte 4
    });
    EXPECT_EQ(cb_lock_test(fd, 4, 1), 1);
    EXPECT_EQ(cb_lock_test(fd, 0, 0), 1);  // to the end and beyond
    EXPECT_EQ(cb_lock_test(fd, 5, 5), 0);  // beside it
  }
  EXPECT_EQ(cb_lock_test(fd, 0, 0), 0);  // gone with the process
  ASSERT_EQ(cb_lock_test(fd, 2, 1), 0);
  Holder writer([&] {
    int rw = ::open(path_.c_str(), O_RDWR);
    return cb_lock_area(rw, 2, 1, 1, 0, 0) == 1;  // the test left nothing on byte 2
  });
  // Also confirms that the writer got its lock, since a failed setup would give 0 here.
  EXPECT_EQ(cb_lock_test(fd, 2, 1), 1);
  // A bad descriptor gives -1, distinct from both answers, so a caller must not treat every
  // nonzero result as a lock.
  EXPECT_EQ(cb_lock_test(-1, 0, 1), -1);
  ::close(fd);
}

int record_print(const char *) {
  return 7;
}

TEST_F(FileIo, TableEntriesCanBeReplacedAndTheDefaultsStoredAgain) {
  // The setter hands back the entry it replaces, which is what lets a caller restore it later.
  cb_prints_fn before = cbset_print(record_print);
  EXPECT_EQ(before, &cb_prints);
  EXPECT_EQ(_cb_prints("x"), 7);
  EXPECT_EQ(cbset_print(before), &record_print);
  EXPECT_EQ(_cb_prints, &cb_prints);
  // Cleared first, so that the comparisons below can hold only if cb_set_default_io really stores
  // these entries again.
  _cb_read = nullptr;
  _cb_delay = nullptr;
  _cb_rename = nullptr;
  _cb_truncate = nullptr;
  _cb_lock_test = nullptr;
  cb_set_default_io();
  EXPECT_EQ(_cb_read, &cb_read);
  EXPECT_EQ(_cb_truncate, &cb_truncate);
  EXPECT_EQ(_cb_lock_test, &cb_lock_test);
  EXPECT_EQ(_cb_delay, &cb_delay);
  EXPECT_EQ(_cb_rename, &cb_rename);
  EXPECT_EQ(_cb_closefile, &cb_closeblk);
  EXPECT_EQ(_cb_can_share(), 1);
  // Success for descriptor -1 means that a result of 1 here says nothing about whether the
  // descriptor is valid.
  EXPECT_EQ(_cb_commitblk(-1), 1);
}

}  // namespace
