// SPDX-License-Identifier: MIT
// Record locks and whole-database locks, within one process and across processes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "isam_fixture.h"

using isamtest::IsamDb;
using isamtest::Rec;
using testsupport::Child;
using testsupport::Gate;

namespace {

// Three records in a database opened shared, with short lock retries.
class SharedDb : public ::testing::Test {
 protected:
  SharedDb() : t_({"name,S"}, {{"by_name", {"name,S"}}}) {
    for (const char *s : {"a", "b", "c"}) {
      Rec r;
      r.str(s);
      iaddrec(t_.db(), nullptr, r.values());
    }
    t_.reopen(1, 0);
    ilock_timeout(2, 1, 2);
    cblock_timeout(2, 1, 2);
  }
  ~SharedDb() override {
    ilock_timeout(25, 50, 10000);
    cblock_timeout(25, 50, 10000);
  }
  // Positions `by_name` on the record named s.
  index_obj *on(const char *s) {
    index_obj *ix = t_.index("by_name");
    Rec k;
    k.str(s);
    EXPECT_EQ(ifindkey(t_.db(), ix, k.values()), I_FOUND);
    return ix;
  }
  // In a child: opens the database shared and tries to lock the record named s.
  int child_lock(const char *s) {
    Child c([&] {
      isamtest::child_layer();
      db_obj *db = iopen_db_shared(t_.name().c_str(), 1, 0);
      if (db == nullptr) return 100;
      index_obj *ix = ihandle(db, "by_name");
      Rec k;
      k.str(s);
      if (ifindkey(db, ix, k.values()) != I_FOUND) return 101;
      int id = 0;
      int r = ilock_rec(db, ix, &id);
      return r == I_LOCKED_OUT ? 4 : (r == 1 ? 1 : 102);
    });
    return c.wait();
  }
  IsamDb t_;
};

}  // namespace

TEST(Lock, UnsharedDatabaseTakesNoLocks) {
  IsamDb t({"name,S"}, {});
  Rec r;
  r.str("a");
  ASSERT_EQ(iaddrec(t.db(), t.physical(), r.values()), 1);
  int id = -7;
  EXPECT_EQ(ilock_rec(t.db(), t.physical(), &id), 1);
  EXPECT_EQ(id, -7);
  EXPECT_EQ(iunlock_rec(t.db(), 12345), 1);
  EXPECT_EQ(ilock_all(t.db(), 2), 1);
  EXPECT_EQ(ilock_all(t.db(), 2), -1);
  EXPECT_EQ(isam_errno, IE_LOCK_HELD);
  EXPECT_EQ(iunlock_all(t.db(), 2), 1);
}

TEST_F(SharedDb, LockIdsAreHandedOutAndReused) {
  db_obj *db = t_.db();
  int ids[3];
  const char *names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ilock_rec(db, on(names[i]), &ids[i]), 1);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 3);
  int id = 0;
  EXPECT_EQ(iunlock_rec(db, 1), 1);
  EXPECT_EQ(ilock_rec(db, on("a"), &id), 1);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(iunlock_rec(db, 3), 1);
  EXPECT_EQ(ilock_rec(db, on("c"), &id), 1);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(iunlock_rec(db, 99), -1);
  EXPECT_EQ(isam_errno, IE_NO_LOCK_ID);
}

TEST_F(SharedDb, RecordLockHoldsOffOtherProcesses) {
  db_obj *db = t_.db();
  int first = 0, second = 0;
  ASSERT_EQ(ilock_rec(db, on("b"), &first), 1);
  ASSERT_EQ(ilock_rec(db, on("b"), &second), 1);  // the same record twice: two ids
  EXPECT_NE(first, second);
  EXPECT_EQ(child_lock("b"), 4);
  EXPECT_EQ(child_lock("a"), 1);
  EXPECT_EQ(iunlock_rec(db, first), 1);
  EXPECT_EQ(child_lock("b"), 4);  // still held by the second id
  EXPECT_EQ(iunlock_rec(db, second), 1);
  EXPECT_EQ(child_lock("b"), 1);
}

TEST_F(SharedDb, ReadingARecordLockedElsewhereFails) {
  Gate held, done;
  Child c([&] {
    isamtest::child_layer();
    db_obj *db = iopen_db_shared(t_.name().c_str(), 1, 0);
    index_obj *ix = ihandle(db, "by_name");
    Rec k;
    k.str("b");
    int id = 0;
    if (ifindkey(db, ix, k.values()) != I_FOUND || ilock_rec(db, ix, &id) != 1) return 1;
    held.open();
    done.wait();
    return 0;
  });
  held.wait();
  char buf[16];
  char *fp[2];
  EXPECT_EQ(igetrec(t_.db(), on("b"), fp, buf, sizeof buf), -1);
  EXPECT_EQ(isam_errno, IE_LOCK);
  EXPECT_EQ(igetrec(t_.db(), on("c"), fp, buf, sizeof buf), 1);
  // The physical walk stops at the held record with 26 and stays where it was.
  index_obj *phys = t_.physical();
  EXPECT_EQ(ifindhead(t_.db(), phys), 1);
  int32_t at = t_.db()->phys_offset;
  EXPECT_EQ(ifindnext(t_.db(), phys), -1);
  EXPECT_EQ(isam_errno, IE_LOCK);
  EXPECT_EQ(t_.db()->phys_offset, at);
  done.open();
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(ifindnext(t_.db(), phys), 1);
}

TEST_F(SharedDb, WholeDatabaseWriteLockHoldsOffOtherProcesses) {
  db_obj *db = t_.db();
  // The other process opens first: an open reads the index file's header under a read slot,
  // which the write lock would refuse it.
  Gate opened, locked, tried;
  Child c([&] {
    isamtest::child_layer();
    db_obj *d = iopen_db_shared(t_.name().c_str(), 1, 0);
    opened.open();
    if (d == nullptr) return 100;
    locked.wait();
    int held = ilock_all(d, 1);
    tried.open();
    if (held != I_LOCKED_OUT) return 101;
    locked.wait();
    return ilock_all(d, 1) == 1 ? 0 : 102;
  });
  opened.wait();
  ASSERT_EQ(ilock_all(db, 2), 1);
  EXPECT_EQ(ilock_all(db, 2), -1);
  EXPECT_EQ(isam_errno, IE_LOCK_HELD);
  locked.open();
  tried.wait();
  EXPECT_EQ(iunlock_all(db, 2), 1);
  locked.open();
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(ilock_all(db, 3), -1);
  EXPECT_EQ(isam_errno, IE_LOCK);
  EXPECT_EQ(iunlock_all(db, 0), -1);
  EXPECT_EQ(isam_errno, IE_UNLOCK);
}

TEST_F(SharedDb, LockOnAKeyThatLeftTheIndexIsRefused) {
  db_obj *db = t_.db();
  index_obj *ix = on("c");
  ASSERT_EQ(ifindnext(db, ix), I_AFTER);
  EXPECT_EQ(ilock_rec(db, ix, nullptr), -1);
  EXPECT_EQ(isam_errno, IE_NO_CURRENT);
  // Cursor on the index's last key, which is then deleted: the cursor moves on to a key of
  // another kind, and the lock is refused instead of landing on a record it does not name.
  index_obj *other = on("c");
  index_obj *phys = t_.physical();
  ASSERT_EQ(ifindhead(db, phys), 1);
  ASSERT_EQ(ifindnext(db, phys), 1);
  ASSERT_EQ(ifindnext(db, phys), 1);  // the physical cursor on "c"
  ASSERT_EQ(idelrec(db, phys), 1);
  other->status = 1;
  EXPECT_EQ(ilock_rec(db, other, nullptr), -1);
  EXPECT_EQ(isam_errno, IE_NO_CURRENT);
  EXPECT_NE(other->status, 1);
}

namespace {
// Notes, for every slot lock taken on the data file, whether the index file's library read
// lock was held at that moment.
int watched_fd = -1;
std::vector<int> read_lock_held;
int watching_lock(int fd, int32_t start, int32_t len, int tries, int delay, int timeout) {
  if (fd == watched_fd && len == kSlotLockLen && I_db_object != nullptr)
    read_lock_held.push_back((I_db_object->lock_state & LK_LIB_READ) != 0);
  return cb_lock_area(fd, start, len, tries, delay, timeout);
}
}  // namespace

// Finding the record under a keyed index and locking it are one step for other processes: the
// slot is locked before the index file's read lock goes, so no writer can free or reuse the
// slot in between.
TEST_F(SharedDb, ARecordIsLockedUnderTheIndexReadLock) {
  db_obj *db = t_.db();
  const struct {
    const char *what;
    std::function<int(index_obj *)> op;
  } cases[] = {
      {"igetrec",
       [&](index_obj *ix) {
         char buf[16];
         char *fp[2];
         return igetrec(db, ix, fp, buf, sizeof buf);
       }},
      {"igetreclen",
       [&](index_obj *ix) {
         int16_t len = 0;
         return igetreclen(db, ix, &len);
       }},
      {"ilock_rec",
       [&](index_obj *ix) {
         int id = 0;
         int r = ilock_rec(db, ix, &id);
         if (r == 1) iunlock_rec(db, id);
         return r;
       }},
  };
  for (const auto &c : cases) {
    index_obj *ix = on("b");
    watched_fd = db->data_fd;
    read_lock_held.clear();
    _cb_lock_area = watching_lock;
    int r = c.op(ix);
    _cb_lock_area = cb_lock_area;
    EXPECT_EQ(r, 1) << c.what;
    EXPECT_EQ(read_lock_held, std::vector<int>{1}) << c.what;
    EXPECT_EQ(db->lock_state, 0) << c.what;
  }
}

namespace {

// Whether another process has the database open: it holds the index file open while it does,
// and asking takes no lock (the other process still gets the write lock at once).
TEST_F(SharedDb, OpenElsewhereSeesAnotherProcessWithTheDatabaseOpen) {
  EXPECT_EQ(iopen_elsewhere(t_.db()), 0);
  Gate opened, asked, done;
  Child other([&] {
    isamtest::child_layer();
    cblock_timeout(1, 1, 1);
    db_obj *db = iopen_db_shared(t_.name().c_str(), 1, 0);
    opened.open();
    asked.wait();
    int r = db != nullptr && ilock_all(db, 2) == 1 && iunlock_all(db, 2) == 1 ? 0 : 1;
    done.wait();
    return db != nullptr && iclose_db(db) == 1 ? r : 2;
  });
  ASSERT_TRUE(opened.wait_for(10000));
  EXPECT_EQ(iopen_elsewhere(t_.db()), 1);
  asked.open();
  done.open();
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(iopen_elsewhere(t_.db()), 0);
  EXPECT_EQ(iopen_elsewhere(nullptr), -1);
  EXPECT_EQ(isam_errno, IE_BAD_DB);
  t_.reopen(0, 0);
  EXPECT_EQ(iopen_elsewhere(t_.db()), 0);
}

}  // namespace
