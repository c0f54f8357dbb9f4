// SPDX-License-Identifier: MIT
// Faults injected through the file-access table at the steps of adding, deleting and changing
// records that must leave a defined state: refused locks, failed data-file reads and writes,
// a failed commit, a data file at the 32-bit size limit (full), and a damaged slot.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "isam/isamutil.h"
#include "isam_fixture.h"
#include "support/faultio.h"

namespace {

// The injected faults, all aimed at one descriptor (the data file's).
struct Faults {
  int fd = -1;
  int fail_write_in = 0;    // the n-th write from now fails (0: none)
  int fail_read_in = 0;     // the n-th read from now fails (0: none)
  int32_t refuse_lock = 0;  // lock requests on this offset are refused (0: none)
  int32_t fake_size = -1;   // reported file size (-1: the real one)
  bool fail_commit = false;
  int fail_lock_in = 0;    // the n-th slot lock request from now is refused (0: none)
  int fail_unlock_in = 0;  // the n-th slot unlock from now fails (0: none)
};
Faults g;

int faulty_write(int fd, int32_t offset, int len, const void *data) {
  if (fd == g.fd && g.fail_write_in > 0 && --g.fail_write_in == 0) return -1;
  return cb_write(fd, offset, len, data);
}
int faulty_read(int fd, int32_t offset, int len, void *buf) {
  if (fd == g.fd && g.fail_read_in > 0 && --g.fail_read_in == 0) return -1;
  return cb_read(fd, offset, len, buf);
}
int faulty_lock(int fd, int32_t start, int32_t len, int tries, int delay, int timeout) {
  if (fd == g.fd && g.refuse_lock != 0 && start == g.refuse_lock) return -1;
  if (fd == g.fd && g.fail_lock_in > 0 && --g.fail_lock_in == 0) return -1;
  return cb_lock_area(fd, start, len, tries, delay, timeout);
}
int faulty_unlock(int fd, int32_t start, int32_t len) {
  if (fd == g.fd && g.fail_unlock_in > 0 && --g.fail_unlock_in == 0) return -1;
  return cb_unlock_area(fd, start, len);
}
int faulty_size(int fd, int32_t *size_out) {
  if (fd == g.fd && g.fake_size >= 0) {
    *size_out = g.fake_size;
    return 1;
  }
  return cb_filesize(fd, size_out);
}
int faulty_commit(int fd) {
  return fd == g.fd && g.fail_commit ? -1 : cb_commitblk(fd);
}

// Aims the faults at the descriptor fd (none armed yet) and installs the faulty entries.
void install_faults(int fd) {
  g = Faults{};
  g.fd = fd;
  _cb_write = faulty_write;
  _cb_read = faulty_read;
  _cb_lock_area = faulty_lock;
  _cb_unlock_area = faulty_unlock;
  _cb_filesize = faulty_size;
  _cb_commitblk = faulty_commit;
}

// Installs the faulty entries for one test and puts the defaults back afterwards.
class Faulty : public ::testing::Test {
 protected:
  void SetUp() override { open_db(false); }
  void TearDown() override {
    g = Faults{};
    cb_set_default_io();
    EXPECT_TRUE(isamtest::sound(db_));
  }
  void open_db(bool shared) {
    if (db_ == nullptr) {
      db_ = d_.db();
      ASSERT_NE(db_, nullptr);
      for (const char *n : {"ann", "bob", "cid"}) ASSERT_EQ(add(n, 60), 1);
    }
    db_ = d_.reopen(shared ? 1 : 0, 0);
    ASSERT_NE(db_, nullptr);
    byname_ = ihandle(db_, "byname,U");
    phys_ = ihandle(db_, iphysical);
    install_faults(db_->data_fd);
  }
  int add(const char *name, int text_len, index_obj *ix = nullptr) {
    std::string text(static_cast<size_t>(text_len), 'x');
    const void *v[] = {name, text.c_str()};
    return iaddrec(db_, ix, v);
  }
  int change(const char *name, int text_len) {
    std::string text(static_cast<size_t>(text_len), 'y');
    const void *v[] = {name, text.c_str()};
    return imodrec(db_, byname_, v);
  }
  int find(const char *name) {
    const void *v[] = {name, nullptr};
    return ifindkey(db_, byname_, v);
  }
  size_t text_len(const char *name) {
    if (find(name) != I_FOUND) return 0;
    char *ptrs[3];
    char rec[512];
    return igetrec(db_, byname_, ptrs, rec, sizeof rec) == 1 ? strlen(ptrs[1]) : 0;
  }
  struct State {
    std::vector<std::pair<int32_t, int16_t>> records, holes;
    int32_t size;
    bool operator==(const State &o) const {
      return records == o.records && holes == o.holes && size == o.size;
    }
  };
  State state() {
    return {isamtest::records_of(db_), isamtest::holes_of(db_), isamtest::data_size(db_)};
  }

  isamtest::IsamDb d_{{"name,S", "text,S"}, {{"byname,U", {"name,S"}}}};
  db_obj *db_ = nullptr;
  index_obj *byname_ = nullptr, *phys_ = nullptr;
};

// The data file's offsets are 32-bit items: a file whose next slot would end past 2^31 - 1 bytes
// is full (37, not the 7 of a damaged file), and nothing is written. Records that fit a hole
// are still stored; a change that needs a larger slot is refused the same way.
TEST_F(Faulty, AnAppendPastThe32BitLimitIsRefusedAsFullAndWritesNothing) {
  constexpr int32_t kDanSlot = 2 + 4 + 201;  // length word, "dan" and its NUL, 200 x and a NUL
  constexpr int32_t kFull = INT32_MAX - kDanSlot + 1;  // one byte short
  State before = state();
  g.fake_size = kFull;
  EXPECT_EQ(add("dan", 200), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FULL);
  EXPECT_NE(std::string(istrerror(isam_errno)).find("full"), std::string::npos)
      << istrerror(isam_errno);
  ASSERT_EQ(find("ann"), I_FOUND);
  EXPECT_EQ(change("ann", 200), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FULL);
  g.fake_size = -1;
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(text_len("ann"), 60u);
  EXPECT_EQ(find("dan"), I_NEXT_KEY);
  ASSERT_EQ(find("bob"), I_FOUND);
  ASSERT_EQ(idelrec(db_, byname_), 1);
  g.fake_size = kFull;
  EXPECT_EQ(add("bea", 60), 1) << "the hole bob left fits it: " << isam_errno;
  g.fake_size = -1;
}

// An append whose record cannot be written is cut off again: the data file is exactly as it
// was, and the next append lands where this one would have.
TEST_F(Faulty, AFailedAppendLeavesTheDataFileAsItWas) {
  State before = state();
  for (int nth = 1;; ++nth) {  // each write of the add in turn, until an add makes no n-th
    SCOPED_TRACE(nth);
    g.fail_write_in = nth;
    int r = add("dan", 100, phys_);
    if (g.fail_write_in != 0) {  // no n-th write: this add went through
      g.fail_write_in = 0;
      ASSERT_EQ(r, 1);
      EXPECT_GT(nth, 1);
      break;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(isam_errno, IE_DATA_FILE);
    EXPECT_EQ(find("dan"), I_NEXT_KEY);
    EXPECT_TRUE(state() == before);
    EXPECT_TRUE(isamtest::sound(db_));
  }
  EXPECT_EQ(db_->phys_offset, before.size);
}

// When the file cannot be cut back either, the slot becomes a hole, its body brought into the
// file: the chain stays whole and the next append comes after the hole.
TEST_F(Faulty, AFailedAppendThatCannotBeCutBackLeavesAHole) {
  State before = state();
  testsupport::FaultIO io;  // over the faulty entries installed for this test
  io.fail(testsupport::Op::Truncate, 1, -1);
  g.fail_write_in = 1;  // the record's slot, written whole
  EXPECT_EQ(add("dan", 100), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FILE);
  EXPECT_EQ(isamtest::records_of(db_), before.records);
  ASSERT_EQ(isamtest::holes_of(db_).size(), 1u);
  EXPECT_EQ(isamtest::holes_of(db_)[0].first, before.size);
  EXPECT_TRUE(isamtest::sound(db_));
  EXPECT_EQ(add("dan", 300, phys_), 1);
  EXPECT_GT(db_->phys_offset, before.size);
}

TEST_F(Faulty, AFailedWriteInPlacePutsTheOldRecordBack) {
  ASSERT_EQ(find("bob"), I_FOUND);
  State before = state();
  g.fail_write_in = 2;  // the first field, after the length word
  EXPECT_EQ(change("bob", 20), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FILE);
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(text_len("bob"), 60u);
}

TEST_F(Faulty, AFailedReadOfTheRecordChangesNothing) {
  State before = state();
  ASSERT_EQ(find("bob"), I_FOUND);
  g.fail_read_in = 1;
  EXPECT_EQ(idelrec(db_, byname_), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FILE);
  ASSERT_EQ(find("bob"), I_FOUND);
  g.fail_read_in = 1;
  EXPECT_EQ(change("bob", 300), -1);
  EXPECT_TRUE(state() == before);
  ASSERT_EQ(find("bob"), I_FOUND);
  EXPECT_EQ(idelrec(db_, byname_), 1);
}

// A slot whose length word went negative, or whose body would run past the end of the file,
// under an index key is damage: deleting or changing the record it names fails with code 7
// and frees nothing.
TEST_F(Faulty, ADamagedSlotIsNeitherFreedNorRewritten) {
  struct Case {
    const char *name;  // cid's slot is the last one
    bool negative;     // else: a body one byte longer than the rest of the file
  } cases[] = {{"bob", true}, {"cid", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(find(c.name), I_FOUND);
    int32_t at = 0;
    ASSERT_EQ(cbcurr(byname_->tree, &at), 1);
    int16_t word = isamtest::len_word(db_, at);
    int16_t bad = c.negative ? static_cast<int16_t>(-word)
                             : static_cast<int16_t>(isamtest::data_size(db_) - at - 2 + 1);
    ASSERT_EQ(pwrite(db_->data_fd, &bad, 2, at), 2);
    auto entries = isamtest::tree_entries(db_);
    EXPECT_EQ(idelrec(db_, byname_), -1);
    EXPECT_EQ(isam_errno, IE_DATA_FILE);
    ASSERT_EQ(find(c.name), I_FOUND);
    EXPECT_EQ(change(c.name, 10), -1);
    EXPECT_EQ(isam_errno, IE_DATA_FILE);
    EXPECT_EQ(isamtest::tree_entries(db_).size(), entries.size());
    EXPECT_EQ(isamtest::len_word(db_, at), bad);
    ASSERT_EQ(pwrite(db_->data_fd, &word, 2, at), 2);  // repaired for the final check
  }
}

class FaultyShared : public Faulty {
 protected:
  void SetUp() override {
    Faulty::SetUp();
    ilock_timeout(2, 1, 0);
    open_db(true);
  }
  void TearDown() override {
    ilock_timeout(25, 50, 10000);
    Faulty::TearDown();
  }
};

// The slot is locked before the free-space lists or its length word change, so a refused lock
// leaves everything as it was: the end of the file, and the largest hole.
TEST_F(FaultyShared, ARefusedSlotLockClaimsNothing) {
  State before = state();
  g.refuse_lock = before.size;
  EXPECT_EQ(add("dan", 100), -1);
  EXPECT_EQ(isam_errno, IE_LOCK);
  EXPECT_TRUE(state() == before);
  ASSERT_EQ(find("bob"), I_FOUND);
  int32_t hole = 0;
  ASSERT_EQ(cbcurr(byname_->tree, &hole), 1);
  g.refuse_lock = 0;
  ASSERT_EQ(idelrec(db_, byname_), 1);
  before = state();
  g.refuse_lock = hole;
  EXPECT_EQ(add("dan", 10), -1);
  EXPECT_EQ(isam_errno, IE_LOCK);
  EXPECT_TRUE(state() == before);
  g.refuse_lock = 0;
  EXPECT_EQ(add("dan", 10, phys_), 1);
  EXPECT_EQ(db_->phys_offset, hole);
}

// When the physical cursor cannot step off a slot that was just freed (the next record is
// locked elsewhere), it is taken off it; the deletion or change itself is done.
TEST_F(FaultyShared, ThePhysicalCursorIsTakenOffAFreedSlot) {
  ASSERT_EQ(ifindhead(db_, phys_), 1);  // ann
  int32_t first = db_->phys_offset;
  int32_t second = first + 2 + isamtest::len_word(db_, first);
  g.refuse_lock = second;
  EXPECT_EQ(idelrec(db_, phys_), 1);
  EXPECT_EQ(isam_errno, IE_NONE);
  EXPECT_EQ(db_->phys_offset, 0);
  EXPECT_EQ(phys_->status, I_AFTER);
  g.refuse_lock = 0;
  ASSERT_EQ(ifindhead(db_, phys_), 1);  // bob
  int32_t third = db_->phys_offset + 2 + isamtest::len_word(db_, db_->phys_offset);
  g.refuse_lock = third;
  std::string text(200, 'z');
  const void *v[] = {"bob", text.c_str()};
  EXPECT_EQ(imodrec(db_, phys_, v), 1) << isam_errno;  // moves to the end
  EXPECT_EQ(db_->phys_offset, 0);
  EXPECT_EQ(phys_->status, I_AFTER);
  g.refuse_lock = 0;
  EXPECT_EQ(text_len("bob"), 200u);
}

// A record that must move but cannot get its new slot (the end of the file is locked
// elsewhere) fails at once: nothing is freed, no key moves, and no lock stays behind.
TEST_F(FaultyShared, AMoveWithoutANewSlotChangesNothing) {
  State before = state();
  ASSERT_EQ(find("bob"), I_FOUND);
  g.refuse_lock = before.size;
  EXPECT_EQ(change("bob", 300), -1);
  EXPECT_EQ(isam_errno, IE_LOCK);
  g.refuse_lock = 0;
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(db_->liblock_offset, 0);
  EXPECT_EQ(db_->lock_state, 0);
  EXPECT_EQ(text_len("bob"), 60u);
  ASSERT_EQ(find("bob"), I_FOUND);
  EXPECT_EQ(change("bob", 300), 1) << isam_errno;
}

// A record that moved but whose lock could not follow it (releasing the old slot fails) is
// reported as a failed change, yet its keys name the new slot: none names the freed one.
TEST_F(FaultyShared, AMoveWhoseLockCannotFollowStillMovesTheKeys) {
  ASSERT_EQ(find("bob"), I_FOUND);
  g.fail_unlock_in = 1;  // the old slot's release, once the new slot holds the record
  EXPECT_EQ(change("bob", 300), -1);
  EXPECT_EQ(isam_errno, IE_UNLOCK);
  g.fail_unlock_in = 0;
  EXPECT_EQ(text_len("bob"), 300u);
  EXPECT_EQ(db_->liblock_offset, 0);
}

TEST_F(FaultyShared, AFailedCommitIsReportedAfterTheChange) {
  g.fail_commit = true;
  EXPECT_EQ(add("dan", 10), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FILE);
  ASSERT_EQ(find("dan"), I_FOUND);
  EXPECT_EQ(change("dan", 20), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FILE);
  EXPECT_EQ(text_len("dan"), 20u);
  ASSERT_EQ(find("dan"), I_FOUND);
  EXPECT_EQ(idelrec(db_, byname_), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FILE);
  EXPECT_EQ(find("dan"), I_NEXT_KEY);
  g.fail_commit = false;
  EXPECT_EQ(db_->lock_state, 0);  // the write lock went every time
  EXPECT_EQ(add("dan", 10), 1);
}

// Every data-file write, read, slot lock and slot unlock of one add, deletion or change fails
// in turn, each time in a database of its own (opened shared): afterwards the database is
// sound and holds either the whole change or none of it, and the whole change whenever the
// call reported success.
using Content = std::map<std::string, size_t>;  // name -> length of its text

Content content(db_obj *db) {
  Content out;
  index_obj *ix = ihandle(db, "byname,U");
  std::vector<char> buf(1024);
  char *ptrs[3];
  for (int r = ifindhead(db, ix); r == 1; r = ifindnext(db, ix)) {
    if (igetrec(db, ix, ptrs, buf.data(), static_cast<int>(buf.size())) != 1) {
      out["(unreadable)"]++;
    } else {
      out[ptrs[0]] = strlen(ptrs[1]);
    }
  }
  return out;
}

int put(db_obj *db, const char *name, int text_len) {
  std::string text(static_cast<size_t>(text_len), 't');
  const void *v[] = {name, text.c_str()};
  return iaddrec(db, nullptr, v);
}

// Places byname on bob, then changes bob's text to text_len characters.
int change_bob(db_obj *db, int text_len) {
  index_obj *byname = ihandle(db, "byname,U");
  const void *key[] = {"bob", nullptr};
  if (ifindkey(db, byname, key) != I_FOUND) return 0;
  std::string text(static_cast<size_t>(text_len), 'u');
  const void *v[] = {"bob", text.c_str()};
  return imodrec(db, byname, v);
}

int delete_bob(db_obj *db) {
  index_obj *byname = ihandle(db, "byname,U");
  const void *key[] = {"bob", nullptr};
  if (ifindkey(db, byname, key) != I_FOUND) return 0;
  return idelrec(db, byname);
}

TEST(FaultSweep, EveryFailingStepLeavesAllOrNothingOfTheChange) {
  const Content three = {{"ann", 60}, {"bob", 60}, {"cid", 60}};
  struct Op {
    const char *what;
    bool holes;  // holes of 64 bytes right before and after bob
    int (*run)(db_obj *);
    Content after;
  } ops[] = {
      {"append",
       false,
       [](db_obj *db) { return put(db, "dan", 100); },
       {{"ann", 60}, {"bob", 60}, {"cid", 60}, {"dan", 100}}},
      {"split a hole",
       true,
       [](db_obj *db) { return put(db, "dan", 20); },
       {{"ann", 60}, {"bob", 60}, {"cid", 60}, {"dan", 20}}},
      {"delete", false, delete_bob, {{"ann", 60}, {"cid", 60}}},
      {"delete between holes", true, delete_bob, {{"ann", 60}, {"cid", 60}}},
      {"shrink in place",
       false,
       [](db_obj *db) { return change_bob(db, 10); },
       {{"ann", 60}, {"bob", 10}, {"cid", 60}}},
      {"shrink before a hole",
       true,
       [](db_obj *db) { return change_bob(db, 10); },
       {{"ann", 60}, {"bob", 10}, {"cid", 60}}},
      {"move",
       false,
       [](db_obj *db) { return change_bob(db, 300); },
       {{"ann", 60}, {"bob", 300}, {"cid", 60}}},
      {"move from between holes",
       true,
       [](db_obj *db) { return change_bob(db, 100); },
       {{"ann", 60}, {"bob", 100}, {"cid", 60}}},
  };
  const char *kinds[] = {"write", "read", "lock", "unlock"};
  ilock_timeout(1, 0, 0);
  for (const Op &op : ops) {
    for (int kind = 0; kind < 4; ++kind) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(op.what) + ", failing " + kinds[kind] + " " + std::to_string(nth));
        isamtest::IsamDb d({"name,S", "text,S"}, {{"byname,U", {"name,S"}}});
        ASSERT_NE(d.db(), nullptr);
        for (const char *n : {"ann", "h1", "bob", "h2", "cid"}) {
          if (!op.holes && n[0] == 'h') continue;
          ASSERT_EQ(put(d.db(), n, 60), 1);
        }
        db_obj *db = d.reopen(1, 0);
        ASSERT_NE(db, nullptr);
        for (const char *n : {"h1", "h2"}) {
          if (!op.holes) continue;
          const void *key[] = {n, nullptr};
          ASSERT_EQ(ifindkey(db, ihandle(db, "byname,U"), key), I_FOUND);
          ASSERT_EQ(idelrec(db, ihandle(db, "byname,U")), 1);
        }
        ASSERT_EQ(content(db), three);
        install_faults(db->data_fd);
        int *armed[] = {&g.fail_write_in, &g.fail_read_in, &g.fail_lock_in, &g.fail_unlock_in};
        *armed[kind] = nth;
        int r = op.run(db);
        int err = isam_errno;
        bool reached = *armed[kind] == 0;
        g = Faults{};
        cb_set_default_io();
        Content now = content(db);
        EXPECT_TRUE(isamtest::sound(db)) << "result " << r << ", isam_errno " << err;
        EXPECT_TRUE(now == three || now == op.after) << "result " << r << ", isam_errno " << err;
        if (r == 1) {
          EXPECT_TRUE(now == op.after);
        }
        if (!reached || ::testing::Test::HasFailure()) break;
      }
    }
  }
  ilock_timeout(25, 50, 10000);
}

}  // namespace
