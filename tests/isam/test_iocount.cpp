// SPDX-License-Identifier: MIT
// The file-access calls one shared find, insert and deletion make, counted through the table:
// each may use no more than the figures below, so that a change cannot quietly bring back calls
// these paths no longer need. The counts are per operation of a steady process (its cached
// blocks are current) and after another process changed the index file (they are read anew).
// Calls on the database's journal are counted apart: a reader's look at it makes none (it reads
// the journal's mapped header page), and a change makes its journal's few calls here only
// because the counting table is not the default one: with the defaults the journal is written
// through its mapping, with no call at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "blockio/fileio.h"
#include "btree/btree_int.h"
#include "isam_fixture.h"

namespace {

using isamtest::IsamDb;
using isamtest::Rec;

enum Call { kRead, kReadBlk, kWrite, kWriteBlk, kLock, kUnlock, kCommit, kSize, kOpenClose };
constexpr int kCalls = 9;
const char *const kCallNames[kCalls] = {"_cb_read",      "_cb_readblk",   "_cb_write",
                                        "_cb_writeblk",  "_cb_lock_area", "_cb_unlock_area",
                                        "_cb_commitblk", "_cb_filesize",  "_cb_openfile/closefile"};
using Counts = std::array<int, kCalls>;

// Counts every call through the table while it lives, passing each on to the entry it found.
class CallCounter {
 public:
  CallCounter()
      : saved_{_cb_read,        _cb_readblk,   _cb_write,    _cb_writeblk, _cb_lock_area,
               _cb_unlock_area, _cb_commitblk, _cb_filesize, _cb_openfile, _cb_closefile} {
    counts() = {};
    journal_counts() = {};
    prev() = saved_;
    largest_read() = 0;
    _cb_read = [](int fd, int32_t off, int len, void *buf) {
      if (fd != journal_fd() && len > largest_read()) largest_read() = len;
      return ++of(fd)[kRead], prev().read(fd, off, len, buf);
    };
    _cb_readblk = [](int fd, int32_t blk, int size, void *buf) {
      return ++of(fd)[kReadBlk], prev().readblk(fd, blk, size, buf);
    };
    _cb_write = [](int fd, int32_t off, int len, const void *data) {
      return ++of(fd)[kWrite], prev().write(fd, off, len, data);
    };
    _cb_writeblk = [](int fd, int32_t blk, int size, const void *data) {
      return ++of(fd)[kWriteBlk], prev().writeblk(fd, blk, size, data);
    };
    _cb_lock_area = [](int fd, int32_t start, int32_t len, int tries, int delay, int timeout) {
      return ++of(fd)[kLock], prev().lock_area(fd, start, len, tries, delay, timeout);
    };
    _cb_unlock_area = [](int fd, int32_t start, int32_t len) {
      return ++of(fd)[kUnlock], prev().unlock_area(fd, start, len);
    };
    _cb_commitblk = [](int fd) { return ++of(fd)[kCommit], prev().commitblk(fd); };
    _cb_filesize = [](int fd, int32_t *size) { return ++of(fd)[kSize], prev().filesize(fd, size); };
    _cb_openfile = [](const char *path, int rw, int shared) {
      return ++counts()[kOpenClose], prev().openfile(path, rw, shared);
    };
    _cb_closefile = [](int fd) { return ++counts()[kOpenClose], prev().closefile(fd); };
  }
  ~CallCounter() {
    _cb_read = saved_.read;
    _cb_readblk = saved_.readblk;
    _cb_write = saved_.write;
    _cb_writeblk = saved_.writeblk;
    _cb_lock_area = saved_.lock_area;
    _cb_unlock_area = saved_.unlock_area;
    _cb_commitblk = saved_.commitblk;
    _cb_filesize = saved_.filesize;
    _cb_openfile = saved_.openfile;
    _cb_closefile = saved_.closefile;
  }
  CallCounter(const CallCounter &) = delete;
  CallCounter &operator=(const CallCounter &) = delete;
  static Counts &counts() {
    static Counts c{};
    return c;
  }
  // The calls on the journal (its descriptor: journal_fd), apart from the others.
  static Counts &journal_counts() {
    static Counts c{};
    return c;
  }
  static int &journal_fd() {
    static int fd = -1;
    return fd;
  }
  static Counts &of(int fd) { return fd >= 0 && fd == journal_fd() ? journal_counts() : counts(); }
  // The most bytes one _cb_read asked for.
  static int &largest_read() {
    static int n = 0;
    return n;
  }

 private:
  struct Table {
    cb_read_fn read;
    cb_readblk_fn readblk;
    cb_write_fn write;
    cb_writeblk_fn writeblk;
    cb_lock_area_fn lock_area;
    cb_unlock_area_fn unlock_area;
    cb_commitblk_fn commitblk;
    cb_filesize_fn filesize;
    cb_openfile_fn openfile;
    cb_closefile_fn closefile;
  };
  static Table &prev() {
    static Table t{};
    return t;
  }
  Table saved_;
};

constexpr const char *kIndex = "handle_index,U";
constexpr int kEntries = 300;

std::string handle(int i) {
  return "user" + std::to_string(i * 7919 % 100000);
}

// A shared matchmaker-shaped database of kEntries entries (index blocks of 4096 bytes, index
// file of two levels), opened shared, with every entry found once so that the pool is warm.
class SharedCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(db_.db(), nullptr);
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(iaddrec(db_.db(), nullptr, rec(handle(i))), 1);
    ASSERT_NE(db_.reopen(1), nullptr);
    ASSERT_NE(db_.db()->journal, nullptr);
    CallCounter::journal_fd() = db_.db()->journal->fd;
    ix_ = db_.index(kIndex);
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(find(handle(i)), 1);
  }
  const void *const *rec(const std::string &h) {
    rec_ = Rec().str(h).raw(std::string(5116, 'b'));
    return rec_.values();
  }
  // One find as a BBS node makes it: the key in another letter case, then the record read.
  int find(const std::string &h) {
    std::string upper = h;
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (ifindkey(db_.db(), ix_, Rec().str(upper).values()) != 2) return -1;
    return igetrec(db_.db(), ix_, ptrs_, buf_.data(), static_cast<int>(buf_.size()));
  }
  // Another process adds an entry: the next operation here finds the index file changed.
  void change_elsewhere(const std::string &h) {
    testsupport::Child other([&] {
      isamtest::child_layer();
      db_obj *db = iopen_db_shared(db_.name().c_str(), 1, 0);
      int r = db != nullptr && iaddrec(db, nullptr, rec(h)) == 1 ? 0 : 1;
      if (db != nullptr) iclose_db(db);
      return r;
    });
    ASSERT_EQ(other.wait(), 0);
  }

  IsamDb db_{{"handle,S", "record,B5116"}, {{kIndex, {"handle,S"}}}, 4096};
  index_obj *ix_ = nullptr;
  Rec rec_;
  char *ptrs_[3] = {};
  std::vector<char> buf_ = std::vector<char>(6000);
};

// The most calls of each kind an operation may make.
struct Limit {
  Call call;
  int most;
};

void expect_at_most(const Counts &got, std::initializer_list<Limit> limits) {
  Counts most{};  // a kind without a limit may not be called at all
  for (const Limit &l : limits) most[l.call] = l.most;
  std::string all;
  for (int c = 0; c < kCalls; ++c)
    if (got[c] > 0) all += std::string(" ") + kCallNames[c] + " " + std::to_string(got[c]);
  SCOPED_TRACE("calls made:" + all);
  for (int c = 0; c < kCalls; ++c) EXPECT_LE(got[c], most[c]) << kCallNames[c];
}

TEST_F(SharedCounts, AFindReadsTheHeaderOncePerCallAndTheRecordInOneRead) {
  CallCounter counter;
  ASSERT_EQ(find(handle(kEntries / 2)), 1);
  // ifindkey: a read slot and the header. igetrec: a read slot, the header, the record's lock,
  // the length word and body together; the data file's size as measured before covers them.
  expect_at_most(CallCounter::counts(), {{kRead, 3}, {kLock, 3}, {kUnlock, 3}});
  expect_at_most(CallCounter::journal_counts(), {});  // its look at the journal costs nothing
}

TEST_F(SharedCounts, AScanStepMakesNoCallOnTheJournal) {
  ASSERT_EQ(ifindhead(db_.db(), ix_), 1);
  CallCounter counter;
  ASSERT_EQ(ifindnext(db_.db(), ix_), 1);
  ASSERT_EQ(igetrec(db_.db(), ix_, ptrs_, buf_.data(), static_cast<int>(buf_.size())), 1);
  expect_at_most(CallCounter::counts(), {{kRead, 3}, {kLock, 3}, {kUnlock, 3}});
  expect_at_most(CallCounter::journal_counts(), {});
}

TEST_F(SharedCounts, AFindAfterAnotherProcesssChangeReadsOnlyTheBlocksOnItsPath) {
  change_elsewhere("newcomer");
  CallCounter counter;
  ASSERT_EQ(find(handle(kEntries / 3)), 1);
  // The changed header is checked against the index file's size.
  expect_at_most(CallCounter::counts(),
                 {{kRead, 3}, {kReadBlk, 2}, {kLock, 3}, {kUnlock, 3}, {kSize, 1}});
  expect_at_most(CallCounter::journal_counts(), {});
}

// The moves that read the record they reach take one read slot for both (the header read once),
// the record's lock and the record in one read; under the caller's ilock_all no slot and no
// header read at all. Each call stands on an entry in the middle of the index first, so that
// every step has an entry to reach.
struct MoveReadCase {
  const char *name;
  bool under_lock;  // inside ilock_all(db, 1)
  int (*call)(db_obj *, index_obj *, char **, char *, int);
};

class MoveReadCounts : public SharedCounts, public ::testing::WithParamInterface<MoveReadCase> {};

// The read system calls this process has made (the kernel's count in /proc/self/io), or -1 where
// it keeps none. The count is taken before the read that fetches it is counted.
long read_syscalls() {
  char text[512];
  int fd = ::open("/proc/self/io", O_RDONLY);
  ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
  if (fd >= 0) ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char *at = std::strstr(text, "syscr: ");
  return at == nullptr ? -1 : std::strtol(at + 7, nullptr, 10);
}

// Read system calls made by `op`, the default file-access functions installed: what the kernel
// counts, less the read of the count itself. -1 where the kernel does not count.
long reads_made(const std::function<void()> &op) {
  long a = read_syscalls(), b = read_syscalls();
  op();
  long c = read_syscalls();
  if (a < 0 || b < 0 || c < 0) return -1;
  return (c - b) - (b - a);
}

// The header is read once when the caller's lock is taken (its first operation): the steps
// under it read none.
void lock_all_and_sync(db_obj *db, index_obj *ix, char **ptrs, std::vector<char> *buf) {
  ASSERT_EQ(ilock_all(db, 1), 1);
  ASSERT_EQ(igetrec(db, ix, ptrs, buf->data(), static_cast<int>(buf->size())), 1);
}

TEST_P(MoveReadCounts, AMoveAndItsRecordTakeOneReadSlotAndOneRecordRead) {
  const MoveReadCase &c = GetParam();
  ASSERT_EQ(find(handle(kEntries / 2)), 1);
  if (c.under_lock) {
    lock_all_and_sync(db_.db(), ix_, ptrs_, &buf_);
    if (HasFatalFailure()) return;
  }
  {
    CallCounter counter;
    ASSERT_EQ(c.call(db_.db(), ix_, ptrs_, buf_.data(), static_cast<int>(buf_.size())), 1);
    if (c.under_lock)
      expect_at_most(CallCounter::counts(), {{kRead, 1}, {kLock, 1}, {kUnlock, 1}});
    else
      expect_at_most(CallCounter::counts(), {{kRead, 2}, {kLock, 2}, {kUnlock, 2}});
  }
  if (c.under_lock) {
    ASSERT_EQ(iunlock_all(db_.db(), 1), 1);
  }
}

int find_rec(db_obj *db, index_obj *ix, char **p, char *b, int n) {
  return ifindrec(db, ix, Rec().str("USER" + handle(kEntries / 3).substr(4)).values(), p, b, n);
}

INSTANTIATE_TEST_SUITE_P(Calls, MoveReadCounts,
                         ::testing::Values(MoveReadCase{"Find", false, find_rec},
                                           MoveReadCase{"Head", false, iheadrec},
                                           MoveReadCase{"Tail", false, itailrec},
                                           MoveReadCase{"Next", false, inextrec},
                                           MoveReadCase{"Prev", false, iprevrec},
                                           MoveReadCase{"FindUnderLock", true, find_rec},
                                           MoveReadCase{"NextUnderLock", true, inextrec},
                                           MoveReadCase{"PrevUnderLock", true, iprevrec}),
                         [](const auto &info) { return std::string(info.param.name); });

// With the default file-access functions the index file's header comes from its shared mapping:
// a shared find and a scan step through the calls that read what they reach make one read system
// call, the record's; two where the index file's file system keeps no mapping coherent (the
// header through the table, as the counts above see it).
TEST_F(SharedCounts, WithTheDefaultTableAFindAndAScanStepReadTheRecordAlone) {
  ASSERT_EQ(find(handle(kEntries / 2)), 1);
  const long header = cb_map_coherent(ix_->tree->ctl->bfile->fd) ? 0 : 1;
  int r = 0;
  long n = reads_made(
      [&] { r = find_rec(db_.db(), ix_, ptrs_, buf_.data(), static_cast<int>(buf_.size())); });
  if (n < 0) GTEST_SKIP() << "the kernel does not count read system calls here";
  ASSERT_EQ(r, 1);
  EXPECT_LE(n, 1 + header) << "ifindrec";
  n = reads_made(
      [&] { r = inextrec(db_.db(), ix_, ptrs_, buf_.data(), static_cast<int>(buf_.size())); });
  ASSERT_EQ(r, 1);
  EXPECT_LE(n, 1 + header) << "inextrec";
}

TEST_F(SharedCounts, AFindThatReadsAfterAnotherProcesssChangeReadsOnlyTheBlocksOnItsPath) {
  change_elsewhere("newcomer");
  CallCounter counter;
  ASSERT_EQ(find_rec(db_.db(), ix_, ptrs_, buf_.data(), static_cast<int>(buf_.size())), 1);
  expect_at_most(CallCounter::counts(),
                 {{kRead, 2}, {kReadBlk, 2}, {kLock, 2}, {kUnlock, 2}, {kSize, 1}});
}

// A read of the record's first bytes reads no more of it than they, under its lock.
TEST_F(SharedCounts, APartReadReadsOnlyThePartUnderTheRecordsLock) {
  ASSERT_EQ(find(handle(kEntries / 2)), 1);
  lock_all_and_sync(db_.db(), ix_, ptrs_, &buf_);
  {
    CallCounter counter;
    int16_t len = 0;
    ASSERT_EQ(igetrecpart(db_.db(), ix_, ptrs_, buf_.data(), 64, &len), 1);
    EXPECT_EQ(len, static_cast<int16_t>(handle(kEntries / 2).size() + 1 + 5116));
    EXPECT_LE(CallCounter::largest_read(), 2 + 64);
    expect_at_most(CallCounter::counts(), {{kRead, 1}, {kLock, 1}, {kUnlock, 1}});
  }
  ASSERT_EQ(iunlock_all(db_.db(), 1), 1);
}

// The size measured last bounds record reads; an entry appended since lies past it, and one cut
// off since (as a failed append is) must not be read as a record: both measure the file again.
TEST_F(SharedCounts, RecordsPastTheSizeMeasuredLastAreReadByTheFileAsItIs) {
  change_elsewhere("newcomer");
  ASSERT_EQ(find("newcomer"), 1);
  EXPECT_STREQ(ptrs_[0], "newcomer");
  int32_t at = 0;
  ASSERT_EQ(cbcurr(ix_->tree, &at), 1);
  ASSERT_EQ(truncate(db_.data_file().c_str(), at + 100), 0);  // cut inside its body
  EXPECT_EQ(find("newcomer"), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FILE);
  EXPECT_EQ(find(handle(1)), 1);
}

TEST_F(SharedCounts, AnInsertAtTheEndWritesTheRecordInOneWriteAndItsChangedBlocks) {
  CallCounter counter;
  ASSERT_EQ(iaddrec(db_.db(), nullptr, rec("newcomer")), 1);
  // The write range and the new slot's lock; the header read once; the slot written whole; the
  // leaf and the header written back; the commits of the pool, the tree and the data file.
  expect_at_most(CallCounter::counts(), {{kRead, 1},
                                         {kWrite, 1},
                                         {kWriteBlk, 2},
                                         {kLock, 2},
                                         {kUnlock, 2},
                                         {kCommit, 3},
                                         {kSize, 1}});
  // The journal, through the table: the salt of the session read; the session marked in
  // progress, the data file's old size, the leaf's pre-image, the header about to be written,
  // the end. (Through its mapping: stores, no call.)
  expect_at_most(CallCounter::journal_counts(), {{kRead, 1}, {kWrite, 5}});
}

// A deletion needs of its record only the key, not the 5116-byte body that the find before it
// read: the record is read once, its first 256 body bytes with its length word.
TEST_F(SharedCounts, ADeletionReadsOfItsRecordOnlyWhatItsKeysNeed) {
  ASSERT_EQ(find(handle(kEntries / 4)), 1);
  CallCounter counter;
  ASSERT_EQ(idelrec(db_.db(), ix_), 1);
  EXPECT_LE(CallCounter::largest_read(), 2 + 256);
  // The write range and the record's lock; the header read once and the record (no slot beside
  // it is a hole here); its length word made a hole's; its key's leaf and the free-space leaf
  // written back (a block more should either split); the commits.
  expect_at_most(CallCounter::counts(),
                 {{kRead, 2}, {kWrite, 1}, {kWriteBlk, 3}, {kLock, 2}, {kUnlock, 2}, {kCommit, 3}});
  // The journal, through the table: the salt read; the session marked, the length word's
  // pre-image, those of the two leaves, the header about to be written, the end.
  expect_at_most(CallCounter::journal_counts(), {{kRead, 1}, {kWrite, 6}});
}

}  // namespace
