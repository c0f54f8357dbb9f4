// SPDX-License-Identifier: MIT
// ibackup_db: a copy byte for byte whatever the length of the holds, never over an existing
// file; another process's change between two holds, made at a chosen hold by a second process,
// starts the copy again (or, for an append or a rewrite in place, does not need to, and never
// tears a record); a database that never stops changing is refused; every failing file call and
// a kill at every write leave the database as it was and no half copy under the copy's name.
#include <signal.h>

#include <functional>

#include "support/faultio.h"
#include "test_isamtool_fixture.h"

namespace {

using namespace tooltest;
using testsupport::FaultIO;
using testsupport::Op;

constexpr int kRecords = 40;
constexpr int kBody = 600;  // longer than the holds most tests take, so a hold may end inside one

bool exists(const std::string &path) {
  return ::access(path.c_str(), F_OK) == 0;
}

std::string body(char fill) {
  return std::string(kBody, fill);
}

// Another process that makes one change each time the test asks, with the database open shared
// throughout.
class Changer {
 public:
  // Makes change number n (base for the first, then on): 1 when it is made.
  using Step = std::function<int(db_obj *db, int n)>;
  Changer(const std::string &name, Step step, int base = 0)
      : child_([this, name, step, base] {
          alarm(60);
          isamtest::child_layer();
          db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
          if (db == nullptr) return 3;
          for (int n = 0; go_.wait_for(20000) && !stop_.wait_for(0); ++n) {
            if (step(db, base + n) != 1) return 4;
            done_.open();
          }
          return iclose_db(db) == 1 ? 0 : 5;
        }) {}
  // Makes the next change in the other process and waits until it has been made.
  bool change() {
    ++changes_;
    go_.open();
    return done_.wait_for(20000);
  }
  int changes() const { return changes_; }
  // Lets the other process close the database; its exit status.
  int finish() {
    stop_.open();
    go_.open();
    return child_.wait();
  }

 private:
  testsupport::Gate go_, done_, stop_;
  int changes_ = 0;
  testsupport::Child child_;
};

// The progress hook of a backup that has the Changer change the database after chosen holds of
// the copy (not of the check that follows).
struct Trigger {
  Changer *changer;
  std::function<bool(int hold)> when;
  int holds = 0;
  bool ok = true;
  static void hook(const char *phase, int64_t, int64_t, void *ctx) {
    auto *t = static_cast<Trigger *>(ctx);
    if (std::strncmp(phase, "Copying", 7) != 0) return;
    if (t->when(++t->holds)) t->ok = t->changer->change() && t->ok;
  }
};

int add_one(db_obj *db, int n) {
  Rec r;
  r.str("new" + std::to_string(n)).num<int32_t>(1000 + n).raw(body('n'));
  return iaddrec(db, nullptr, r.values());
}

// A database of kRecords records (a handle, a number, a body) under a unique index and a
// number index, with two holes; or, without keyed indexes, the records alone and no holes.
class Backup : public ::testing::Test {
 protected:
  explicit Backup(bool keyed = true)
      : db_({"handle,S", "n,L", "body,B600"},
            keyed ? std::vector<IndexSpec>{{"handle_index,U", {"handle,S"}}, {"n_index", {"n,L"}}}
                  : std::vector<IndexSpec>{},
            512) {
    for (int i = 0; i < kRecords; ++i) EXPECT_EQ(add(db_.db(), handle(i), i, 'a'), 1);
    // Two holes, which an add without keyed indexes would fill (a change of the free-space lists).
    for (int i : keyed ? std::vector<int>{5, 20} : std::vector<int>{}) {
      EXPECT_EQ(ifindhead(db_.db(), db_.physical()), 1);
      for (int k = 0; k < i; ++k) EXPECT_EQ(ifindnext(db_.db(), db_.physical()), 1);
      EXPECT_EQ(idelrec(db_.db(), db_.physical()), 1);
    }
    db_.close();
    before_ = files_in(db_.dir().path());
  }
  static std::string handle(int i) { return "user" + std::to_string(i); }
  static int add(db_obj *db, const std::string &h, int32_t n, char fill) {
    Rec r;
    r.str(h).num<int32_t>(n).raw(body(fill));
    return iaddrec(db, nullptr, r.values());
  }
  std::string copy() const { return db_.dir().file("copy"); }
  // The copy's files are the database's, byte for byte.
  ::testing::AssertionResult same_files() const {
    for (const char *ext : {".db", ".idx"})
      if (read_file(copy() + ext) != read_file(db_.name() + ext))
        return ::testing::AssertionFailure() << ext << " differs";
    return ::testing::AssertionSuccess();
  }
  // Backs the database up, opened shared and read-only as isamtool opens it.
  int backup(const isam_backup_opts &o, isam_backup_result *res) {
    db_obj *db = iopen_db_shared(db_.name().c_str(), 1, 1);
    EXPECT_NE(db, nullptr);
    if (db == nullptr) return -1;
    int r = ibackup_db(db, copy().c_str(), &o, res);
    std::string why = imaint_message();
    int code = isam_errno;
    iclose_db(db);
    isam_errno = code;
    if (r != 1) why_ = why;
    return r;
  }
  // Backs up while the Changer changes the database after each hold `when` picks; the Changer
  // is done with once the copy is.
  int backup_beside(Changer *changer, std::function<bool(int hold)> when, isam_backup_opts o,
                    isam_backup_result *res) {
    Trigger t{changer, std::move(when)};
    o.progress = Trigger::hook;
    o.ctx = &t;
    int r = backup(o, res);
    EXPECT_EQ(changer->finish(), 0);
    EXPECT_TRUE(t.ok);
    return r;
  }
  void remove_copy() const {
    for (const std::string &f : files_in(db_.dir().path()))
      if (f.rfind("copy", 0) == 0) ::unlink(db_.dir().file(f).c_str());
  }

  IsamDb db_;
  std::vector<std::string> before_;  // the directory's files: the database's own
  std::string why_;                  // the last failure's message
};

class BackupUnkeyed : public Backup {
 protected:
  BackupUnkeyed() : Backup(false) {}
};

TEST_F(Backup, CopiesByteForByteWhateverTheHoldsAndChecksTheCopy) {
  for (int32_t hold : {0, 1, 700, 5000}) {
    SCOPED_TRACE(hold);
    isam_backup_opts o{};
    o.hold_bytes = hold;
    isam_backup_result res;
    ASSERT_EQ(backup(o, &res), 1) << why_;
    EXPECT_TRUE(same_files());
    EXPECT_EQ(res.attempts, 1);
    EXPECT_EQ(res.problems, 0);
    EXPECT_EQ(res.records, kRecords - 2);
    EXPECT_EQ(res.bytes, static_cast<int64_t>(read_file(copy() + ".db").size() +
                                              read_file(copy() + ".idx").size()));
    EXPECT_EQ(std::string(res.data_file), copy() + ".db");
    EXPECT_EQ(std::string(res.index_file), copy() + ".idx");
    if (hold == 1) {
      EXPECT_GT(res.holds, kRecords - 2) << "a slot a hold, no more";
    }
    if (hold == 0) {
      EXPECT_EQ(res.holds, 1);
    }
    EXPECT_EQ(res.whole, 0);
    remove_copy();
  }
  EXPECT_EQ(files_in(db_.dir().path()), before_) << "no temporary file left";
}

TEST_F(Backup, NeverReplacesAFile) {
  for (std::string ext : {".db", ".idx"}) {
    SCOPED_TRACE(ext);
    testsupport::write_file(copy() + ext, "an older copy");
    std::vector<std::string> files = files_in(db_.dir().path());
    isam_backup_result res;
    EXPECT_EQ(backup(isam_backup_opts{}, &res), -1);
    EXPECT_EQ(isam_errno, IME_EXISTS);
    EXPECT_NE(why_.find(copy() + ext + " exists"), std::string::npos) << why_;
    EXPECT_EQ(read_file(copy() + ext), "an older copy");
    EXPECT_EQ(files_in(db_.dir().path()), files);
    remove_copy();
  }
  db_obj *db = iopen_db_shared(db_.name().c_str(), 1, 1);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ibackup_db(db, db_.name().c_str(), nullptr, nullptr), -1) << "onto itself";
  EXPECT_EQ(isam_errno, IME_EXISTS);
  EXPECT_EQ(ibackup_db(db, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(isam_errno, IE_ARGUMENT);
  iclose_db(db);
  EXPECT_EQ(ibackup_db(db, copy().c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(isam_errno, IE_BAD_DB);
  EXPECT_EQ(files_in(db_.dir().path()), before_);
}

TEST_F(Backup, AChangeBetweenTwoHoldsStartsTheCopyAgain) {
  struct Case {
    const char *what;
    Changer::Step step;
  };
  auto find = [](db_obj *db, int i) {
    Rec k;
    k.str(handle(i));
    index_obj *ix = ihandle(db, "handle_index,U");
    return ifindkey(db, ix, k.values()) == I_FOUND ? ix : nullptr;
  };
  const Case cases[] = {
      {"an add", add_one},
      {"a deletion",
       [&](db_obj *db, int n) {
         index_obj *ix = find(db, 25 + n);
         return ix ? idelrec(db, ix) : -1;
       }},
      {"a change of a key",
       [&](db_obj *db, int n) {
         index_obj *ix = find(db, 10 + n);
         Rec r;
         r.str(handle(10 + n)).num<int32_t>(-1 - n).raw(body('a'));
         return ix ? imodrec(db, ix, r.values()) : -1;
       }},
  };
  for (const Case &c : cases) {
    int run = 0;                   // each run changes other records
    for (int at : {1, 12}) {       // during the index file's copy, and during the data file's
      for (int whole : {0, -1}) {  // a second attempt under one hold, or in holds again
        SCOPED_TRACE(std::string(c.what) + " after hold " + std::to_string(at) +
                     (whole ? ", holds again" : ", one hold"));
        Changer changer(db_.name(), c.step, run++);
        isam_backup_opts o{};
        o.hold_bytes = 400;
        o.whole_ms = whole;
        isam_backup_result res;
        ASSERT_EQ(backup_beside(
                      &changer, [&](int hold) { return hold == at; }, o, &res),
                  1)
            << why_;
        EXPECT_EQ(changer.changes(), 1);
        EXPECT_EQ(res.attempts, 2);
        EXPECT_EQ(res.whole, whole == 0 ? 1 : 0);
        EXPECT_EQ(res.problems, 0);
        EXPECT_TRUE(same_files()) << "the copy is the database after the change";
        remove_copy();
      }
    }
  }
}

// Without keyed indexes an add that appends changes the data file alone: the copy goes on to
// the new end of the file, in the same attempt.
TEST_F(BackupUnkeyed, AnAppendBetweenTwoHoldsIsCopiedToTheNewEnd) {
  Changer changer(db_.name(), add_one);
  isam_backup_opts o{};
  o.hold_bytes = 400;
  isam_backup_result res;
  ASSERT_EQ(backup_beside(
                &changer, [](int hold) { return hold % 10 == 3; }, o, &res),
            1)
      << why_;
  EXPECT_GT(changer.changes(), 1);
  EXPECT_EQ(res.attempts, 1);
  EXPECT_EQ(res.problems, 0);
  EXPECT_EQ(res.records, kRecords + changer.changes());
  EXPECT_TRUE(same_files());
}

// A record rewritten in place, keys unchanged, leaves no trace for the copy to see: every record
// must still be copied whole. The other process rewrites every body after every hold, each time
// with the next letter; a copy that ended a hold inside a slot would hold a body of two letters.
TEST_F(Backup, RewritesInPlaceNeverTearARecord) {
  Changer changer(db_.name(), [](db_obj *db, int n) {
    index_obj *ix = ihandle(db, "handle_index,U");
    for (int r = ifindhead(db, ix); r == 1; r = ifindnext(db, ix)) {
      char *f[4];
      char buf[1024];
      if (igetrec(db, ix, f, buf, sizeof buf) != 1) return -1;
      int32_t num = 0;
      std::memcpy(&num, f[1], sizeof num);
      Rec v;
      v.str(f[0]).num<int32_t>(num).raw(body(static_cast<char>('b' + n % 24)));
      if (imodrec(db, ix, v.values()) != 1) return -1;
    }
    return 1;
  });
  isam_backup_opts o{};
  o.hold_bytes = 1;
  isam_backup_result res;
  ASSERT_EQ(backup_beside(
                &changer, [](int) { return true; }, o, &res),
            1)
      << why_;
  EXPECT_EQ(res.attempts, 1) << "a rewrite in place moves no counter";
  EXPECT_GT(res.holds, 10);
  EXPECT_EQ(res.problems, 0);
  db_obj *c = iopen_db_shared(copy().c_str(), 0, 1);
  ASSERT_NE(c, nullptr);
  int seen = 0;
  std::set<char> letters;
  for (int r = ifindhead(c, ihandle(c, iphysical)); r == 1;
       r = ifindnext(c, ihandle(c, iphysical))) {
    char *f[4];
    char buf[1024];
    ASSERT_EQ(igetrec(c, ihandle(c, iphysical), f, buf, sizeof buf), 1);
    std::string b(f[2], kBody);
    EXPECT_EQ(b, body(b[0])) << "record " << f[0] << " is torn";
    letters.insert(b[0]);
    ++seen;
  }
  iclose_db(c);
  EXPECT_EQ(seen, kRecords - 2);
  EXPECT_GT(letters.size(), 1u) << "the copy took records of several moments";
}

TEST_F(Backup, ADatabaseThatNeverStopsChangingIsRefused) {
  Changer changer(db_.name(), add_one);
  isam_backup_opts o{};
  o.hold_bytes = 400;
  o.whole_ms = -1;
  isam_backup_result res;
  EXPECT_EQ(backup_beside(
                &changer, [](int) { return true; }, o, &res),
            -1);
  EXPECT_EQ(isam_errno, IME_CHANGING);
  EXPECT_NE(why_.find("each of 8 attempts"), std::string::npos) << why_;
  EXPECT_EQ(res.attempts, 8);
  EXPECT_EQ(files_in(db_.dir().path()), before_);
}

// A caller's own whole-database lock, or an unshared open, makes one hold: the copy is then the
// database at that moment, this process's unwritten changes included.
TEST_F(Backup, UnderTheCallersLockOrUnsharedTheCopyIsOneHold) {
  db_obj *db = iopen_db_shared(db_.name().c_str(), 1, 1);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(ilock_all(db, 1), 1);
  isam_backup_opts o{};
  o.hold_bytes = 100;
  isam_backup_result res;
  ASSERT_EQ(ibackup_db(db, copy().c_str(), &o, &res), 1) << imaint_message();
  EXPECT_EQ(res.whole, 1);
  EXPECT_EQ(res.holds, 1);
  EXPECT_EQ(ilock_all(db, 1), -1) << "the caller's lock is still held";
  EXPECT_EQ(isam_errno, IE_LOCK_HELD);
  EXPECT_EQ(iunlock_all(db, 1), 1);
  iclose_db(db);
  EXPECT_TRUE(same_files());
  remove_copy();

  db = db_.reopen(0, 0);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(add(db, "unflushed", 77, 'u'), 1);
  ASSERT_EQ(ibackup_db(db, copy().c_str(), &o, &res), 1) << imaint_message();
  EXPECT_EQ(res.whole, 1);
  EXPECT_EQ(res.records, kRecords - 1);
  db_.close();
  EXPECT_TRUE(same_files());
}

// Every call of the file-access table that the backup makes, failed in turn: the backup either
// succeeds with a true copy or fails with a message, the database is as it was, and no file is
// left under the copy's names (unless the copy was made and only its check failed, which the
// message says).
TEST_F(Backup, EveryFailingFileCallLeavesNoHalfCopy) {
  const std::string data = read_file(db_.data_file()), index = read_file(db_.index_file());
  for (Op op : {Op::Create, Op::Read, Op::Write, Op::Commit, Op::Close, Op::Rename, Op::Lock,
                Op::Unlock, Op::Open}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " of op " + std::to_string(static_cast<int>(op)));
      db_obj *db = iopen_db_shared(db_.name().c_str(), 1, 1);
      ASSERT_NE(db, nullptr);
      isam_backup_opts o{};
      o.hold_bytes = 2000;
      isam_backup_result res;
      int r;
      {
        FaultIO io;
        io.fail(op, n);
        r = ibackup_db(db, copy().c_str(), &o, &res);
      }
      std::string why = imaint_message();
      iclose_db(db);
      EXPECT_EQ(read_file(db_.data_file()), data);
      EXPECT_EQ(read_file(db_.index_file()), index);
      bool copied = exists(copy() + ".db") || exists(copy() + ".idx");
      if (r == 1) {
        EXPECT_TRUE(same_files());
        EXPECT_EQ(res.problems, 0);
      } else {
        EXPECT_FALSE(why.empty());
        if (copied) {
          EXPECT_NE(why.find("the copy was written"), std::string::npos) << why;
        }
      }
      remove_copy();
      for (const std::string &f : files_in(db_.dir().path()))
        if (f.find("-backup") != std::string::npos) ADD_FAILURE() << f << " left behind";
      if (r == 1) break;
      ASSERT_LT(n, 200) << "the backup never succeeds";
    }
  }
}

// The backup killed at each of its write calls and renames in turn: the database is as it was,
// and the copy's names hold the whole copy or nothing (a kill between the two renames leaves
// the index file alone: a later backup refuses that name, and no open takes it for a database).
TEST_F(Backup, AKillAtAnyWriteLeavesTheDatabaseAndNoHalfCopy) {
  const std::string data = read_file(db_.data_file()), index = read_file(db_.index_file());
  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed at write or rename " + std::to_string(k));
    int status = in_child([&] {
      db_obj *db = iopen_db_shared(db_.name().c_str(), 1, 1);
      if (db == nullptr) return 3;
      int calls = 0;
      auto die = [&](int32_t, int) {
        if (++calls == k) raise(SIGKILL);
        return false;
      };
      FaultIO io;
      io.fail_if(Op::Write, die);
      io.fail_if(Op::Rename, die);
      isam_backup_opts o{};
      o.hold_bytes = 3000;
      return ibackup_db(db, copy().c_str(), &o, nullptr) == 1 ? 0 : 4;
    });
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
    EXPECT_EQ(read_file(db_.data_file()), data);
    EXPECT_EQ(read_file(db_.index_file()), index);
    const bool has_data = exists(copy() + ".db"), has_index = exists(copy() + ".idx");
    if (has_data) {
      EXPECT_TRUE(has_index && same_files());
    } else if (has_index) {
      EXPECT_EQ(read_file(copy() + ".idx"), index);
    }
    if (status == 0) {
      EXPECT_TRUE(has_data);
    }
    for (const std::string &f : files_in(db_.dir().path()))
      if (f.rfind("copy", 0) == 0) ::unlink(db_.dir().file(f).c_str());
    if (status == 0) break;
    ASSERT_LT(k, 200) << "the backup is never done";
  }
}

}  // namespace
