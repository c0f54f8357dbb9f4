// SPDX-License-Identifier: MIT
// An ISAM change is all or nothing across a crash: the database's journal (NAME.jnl) covers both
// files, and the next process that uses the database rolls back a change cut short, with no tool.
//   - A writer kills itself at each write call of a change in turn (before the call, or once it
//     is made): adds at the end and into a hole, deletions, changes in place, renames, moves;
//     shared, and unshared (two changes, then the flush that writes them). Another process then
//     opens the database and does its whole check and a read through every index: it is sound
//     and holds exactly the records of before or of after (unshared: of the last flush).
//   - A reader that had the database open, walking it physically, never sees a change that a
//     dead writer left half made; a read-only process cannot roll it back and says so (38).
//   - At the full durability level, a power loss at each write (the writes since each file's
//     last commit dropped, all, a random subset, or the last one torn) leaves the database as
//     before or after, and a change that had returned is there.
//   - What the files hold after journalled changes is byte for byte what they hold without one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "btree/cbjournal.h"
#include "db_check.h"
#include "isam_fixture.h"
#include "name_text_db.h"
#include "support/faultio.h"
#include "support/powerloss.h"
#include "support/syncs.h"

namespace {

using testsupport::FaultIO;
using testsupport::Op;
using testsupport::PowerLossIO;

constexpr int kKilled = 128 + SIGKILL;
const std::vector<Op> kWrites = {Op::Write, Op::WriteBlk, Op::Truncate};
using namespace nametext;  // the database and its changes by name

struct Change {
  const char *what;
  int (*run)(db_obj *);
  std::vector<std::string> after;  // the records once it is done, sorted
};

// The database the changes start from: ann, bob, cid of 60 bytes, holes of 64 bytes right before
// and after bob (h1 and h2 deleted), so that changes take, split and join holes, and 60 records
// more whose keys fill the index file's 512-byte blocks, so that changes split and join them.
constexpr int kFillers = 60;
std::string filler(int i) {
  return "f" + std::to_string(100 + i);
}
const std::vector<std::string> kBefore = [] {
  std::vector<std::string> v = {rec("ann", 60, 't'), rec("bob", 60, 't'), rec("cid", 60, 't')};
  for (int i = 0; i < kFillers; ++i) v.push_back(rec(filler(i), 8, 't'));
  std::sort(v.begin(), v.end());
  return v;
}();

const std::vector<Change> &changes() {
  static const std::vector<Change> c = {
      {"an append", [](db_obj *db) { return put(db, "dan", 300); },
       with(kBefore, "", rec("dan", 300, 't'))},
      {"an add into a hole", [](db_obj *db) { return put(db, "dan", 20); },
       with(kBefore, "", rec("dan", 20, 't'))},
      {"a refused add", [](db_obj *db) { return put(db, "BOB", 20) == -1 ? 1 : -1; }, kBefore},
      {"a deletion between holes", [](db_obj *db) { return remove(db, "bob"); },
       with(kBefore, "bob", "")},
      {"a change in place", [](db_obj *db) { return change(db, "bob", "bob", 10); },
       with(kBefore, "bob", rec("bob", 10, 'u'))},
      {"a rename", [](db_obj *db) { return change(db, "bob", "bea", 60); },
       with(kBefore, "bob", rec("bea", 60, 'u'))},
      {"a rename and move", [](db_obj *db) { return change(db, "bob", "bea", 300); },
       with(kBefore, "bob", rec("bea", 300, 'u'))},
  };
  return c;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    ilock_timeout(50, 2, 0);
    cblock_timeout(50, 2, 0);
    ASSERT_NE(d_.db(), nullptr);
    for (const char *n : {"ann", "h1", "bob", "h2", "cid"}) ASSERT_EQ(put(d_.db(), n, 60), 1);
    for (int i = 0; i < kFillers; ++i) ASSERT_EQ(put(d_.db(), filler(i).c_str(), 8), 1);
    ASSERT_EQ(remove(d_.db(), "h1"), 1);
    ASSERT_EQ(remove(d_.db(), "h2"), 1);
    ASSERT_EQ(d_.close(), 1);
    data_ = testsupport::read_file(d_.data_file());
    index_ = testsupport::read_file(d_.index_file());
    ASSERT_EQ(records(), kBefore);
  }
  void TearDown() override {
    ilock_timeout(25, 50, 10000);
    cblock_timeout(25, 50, 10000);
  }
  std::string jnl() const { return d_.name() + ".jnl"; }
  // The database as it was made, without a journal beside it.
  void fresh() {
    ::unlink(jnl().c_str());
    testsupport::write_file(d_.data_file(), data_);
    testsupport::write_file(d_.index_file(), index_);
  }
  // The records another process reads; empty with the reasons in *why when the database is not
  // sound there.
  std::vector<std::string> records(std::string *why = nullptr) {
    isamtest::DbView v = isamtest::view_from_other_process(d_.name());
    if (why != nullptr) *why = v.describe();
    return v.sound() ? v.records() : std::vector<std::string>{"(not sound)"};
  }
  // Runs `work` in a writer of its own on the database opened shared or not, `io` set up by
  // `arm`: 0 when work returned 1, 1 when it returned something else, kKilled.
  int writer(int shared, const std::function<void(FaultIO &)> &arm,
             const std::function<int(db_obj *)> &work) {
    testsupport::Child w([&] {
      isamtest::child_layer();
      cbrmbufs(10);  // 6 buffers: blocks a change touches are written early
      db_obj *db = iopen_db_shared(d_.name().c_str(), shared, 0);
      if (db == nullptr) return 3;
      FaultIO io;
      io.on_delay = [](int ms) { usleep(static_cast<useconds_t>(ms) * 1000); };
      arm(io);
      return work(db) == 1 ? 0 : 1;
    });
    return w.wait();
  }

  isamtest::IsamDb d_{nametext::kFields, nametext::kIndexes, 512};
  std::string data_, index_;
};

TEST_F(Journal, AWriterKilledAtAnyWriteOfASharedChangeLeavesItAllOrNothing) {
  for (const Change &c : changes()) {
    for (bool after_call : {false, true}) {
      int points = 0;
      for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE(std::string(c.what) + ", killed " + (after_call ? "after" : "before") +
                     " write " + std::to_string(n));
        fresh();
        int st = writer(
            1, [&](FaultIO &io) { io.kill_at(kWrites, n, after_call); }, c.run);
        ASSERT_TRUE(st == 0 || st == kKilled) << st;
        std::string why;
        std::vector<std::string> seen = records(&why);
        if (st == 0) {
          ASSERT_EQ(seen, c.after) << why;
          break;
        }
        ++points;
        ASSERT_TRUE(seen == kBefore || seen == c.after) << why;
      }
      if (std::getenv("SWEEP_VERBOSE")) std::printf("%s: %d kill points\n", c.what, points);
      EXPECT_GT(points, 1);
    }
  }
}

// Unshared, the changes reach the index file at the flush: the database reads as at the last
// completed flush, never part of one.
TEST_F(Journal, AnUnsharedWriterKilledAnywhereBeforeItsFlushEndsLeavesTheLastFlush) {
  const Change &a = changes()[0], &b = changes()[3];  // an append, then a deletion
  const std::vector<std::string> after = with(a.after, "bob", "");
  for (bool after_call : {false, true}) {
    int points = 0;
    for (int n = 1; n < 200; ++n) {
      SCOPED_TRACE(std::string("killed ") + (after_call ? "after" : "before") + " write " +
                   std::to_string(n));
      fresh();
      int st = writer(
          0, [&](FaultIO &io) { io.kill_at(kWrites, n, after_call); },
          [&](db_obj *db) {
            if (a.run(db) != 1 || b.run(db) != 1) return -1;
            return iflush_db(db);
          });
      ASSERT_TRUE(st == 0 || st == kKilled) << st;
      std::string why;
      std::vector<std::string> seen = records(&why);
      if (st == 0) {
        ASSERT_EQ(seen, after) << why;
        break;
      }
      ++points;
      ASSERT_TRUE(seen == kBefore || seen == after) << why;
    }
    EXPECT_GT(points, 2);
  }
}

// An unshared writer's change stands once it is flushed or the database closed, whatever the
// change wrote: a process killed right after its flush, or one that closed, leaves nothing for
// the next process to roll back. A change in place under the same keys writes the data file
// alone; it used to leave the index file's part of the session open, and the close then rolled
// the rewrite back (a kill after the flush left it for the next process to roll back).
TEST_F(Journal, AnUnsharedChangeFlushedOrClosedStandsForTheNextProcess) {
  std::vector<Change> all = changes();
  // Every key stays (the text index takes the text's first two bytes) and no hole is left.
  all.push_back({"a change in place under the same keys",
                 [](db_obj *db) {
                   if (place(db, "bob") != I_FOUND) return 0;
                   std::string text(58, 't');
                   const void *v[] = {"bob", text.c_str()};
                   return imodrec(db, ihandle(db, "byname,U"), v);
                 },
                 with(kBefore, "bob", rec("bob", 58, 't'))});
  for (const Change &c : all) {
    for (bool close : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (close ? ", then a close" : ", then a flush and a kill"));
      fresh();
      testsupport::Child w([&] {
        isamtest::child_layer();
        db_obj *db = iopen_db_shared(d_.name().c_str(), 0, 0);
        if (db == nullptr || c.run(db) != 1) return 1;
        if (close) return iclose_db(db) == 1 ? 0 : 2;
        if (iflush_db(db) != 1) return 2;
        ::kill(::getpid(), SIGKILL);
        return 3;
      });
      ASSERT_EQ(w.wait(), close ? 0 : kKilled);
      std::string why;
      EXPECT_EQ(records(&why), c.after) << why;
    }
  }
}

// A reader that had the database open before the writer died finds the change half made on its
// next step of any kind and rolls it back first: a physical walk, which takes no index-file lock,
// never reads the record the writer had appended without its keys.
// Under a caller's ilock_all(db, 2) the changes are written back when it releases the lock. A
// write refused once is made on the write-back's second pass; when every write fails from there
// on, every change of the hold is taken back, the data file's halves too: this process cannot
// write, so the next process rolls the journal back.
TEST_F(Journal, ChangesUnderACallersWriteLockWhoseWriteBackFailsAreTakenBackWhole) {
  const std::vector<std::string> after = with(
      with(with(with(kBefore, "", rec("dan", 300, 't')), "bob", ""), "ann", rec("ann", 10, 'u')),
      "cid", rec("cal", 300, 'u'));
  for (int count : {1, -1}) {
    SCOPED_TRACE(count == 1 ? "one write fails" : "every write fails from then on");
    fresh();
    FaultIO *faults = nullptr;  // the writer's
    int st = writer(
        1, [&](FaultIO &io) { faults = &io; },
        [&](db_obj *db) {
          if (ilock_all(db, 2) != 1) return 2;
          if (put(db, "dan", 300) != 1 || remove(db, "bob") != 1 ||
              change(db, "ann", "ann", 10) != 1 || change(db, "cid", "cal", 300) != 1)
            return 3;
          faults->fail_group(kWrites, 1, count);
          return iunlock_all(db, 2);
        });
    EXPECT_EQ(st, count == 1 ? 0 : 1);
    std::string why;
    EXPECT_EQ(records(&why), count == 1 ? after : kBefore) << why;
  }
}

TEST_F(Journal, AReaderThatHadTheDatabaseOpenNeverReadsAChangeHalfMade) {
  const Change &c = changes()[0];  // the append: its slot is written before its keys
  for (int n : {2, 3, 4, 5}) {
    SCOPED_TRACE("writer killed at write " + std::to_string(n));
    fresh();
    db_obj *db = iopen_db_shared(d_.name().c_str(), 1, 0);
    ASSERT_NE(db, nullptr);
    index_obj *phys = ihandle(db, iphysical);
    ASSERT_EQ(ifindhead(db, phys), 1);
    int st = writer(
        1, [&](FaultIO &io) { io.kill_at(kWrites, n); }, c.run);
    ASSERT_EQ(st, kKilled);
    int steps = 1;
    while (ifindnext(db, phys) == 1) ++steps;
    EXPECT_EQ(steps, static_cast<int>(kBefore.size()))
        << "a record the dead writer left half added was walked";
    EXPECT_EQ(isam_errno, IE_NONE);
    ASSERT_EQ(iclose_db(db), 1);
    EXPECT_EQ(records(), kBefore);
  }
}

TEST_F(Journal, AReadOnlyProcessCannotRollBackAndSaysSo) {
  fresh();
  ASSERT_EQ(writer(
                1, [&](FaultIO &io) { io.kill_at(kWrites, 5); }, changes()[0].run),
            kKilled);
  testsupport::Child ro([&] {
    isamtest::child_layer();
    db_obj *db = iopen_db_shared(d_.name().c_str(), 1, 1);
    if (db != nullptr) return 1;
    return isam_errno == IE_ROLLBACK ? 0 : 2;
  });
  EXPECT_EQ(ro.wait(), 0);
  EXPECT_EQ(records(), kBefore);  // rolled back by a process that may write
  testsupport::Child again([&] {
    isamtest::child_layer();
    db_obj *db = iopen_db_shared(d_.name().c_str(), 1, 1);
    if (db == nullptr) return 1;
    return iclose_db(db) == 1 ? 0 : 2;
  });
  EXPECT_EQ(again.wait(), 0);
}

// At the full level a power loss at any write leaves the database as before or after, and the
// first change, once it has returned, survives whatever happens to the second.
TEST_F(Journal, AtTheFullLevelAPowerLossLosesNoChangeThatReturned) {
  const Change &a = changes()[0], &b = changes()[3];
  const std::vector<std::string> after_a = a.after, after_b = with(a.after, "bob", "");
  for (PowerLossIO::Mode mode :
       {PowerLossIO::kDropAll, PowerLossIO::kRandomSubset, PowerLossIO::kTornLast}) {
    int points = 0;
    for (int n = 1; n < 300; ++n) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", power lost at write " + std::to_string(n));
      fresh();
      int fd[2];
      ASSERT_EQ(pipe(fd), 0);
      testsupport::Child w([&] {
        close(fd[0]);
        isamtest::child_layer();
        cb_set_durability(CB_DURABLE_POWER);
        db_obj *db = iopen_db_shared(d_.name().c_str(), 1, 0);
        if (db == nullptr) return 3;
        PowerLossIO power(n, mode, static_cast<unsigned>(n * 7 + mode));
        if (a.run(db) != 1) return 1;
        if (write(fd[1], "1", 1) != 1) return 4;
        return b.run(db) == 1 ? 0 : 1;
      });
      close(fd[1]);
      char c = 0;
      bool a_returned = read(fd[0], &c, 1) == 1;
      close(fd[0]);
      int st = w.wait();
      ASSERT_TRUE(st == 0 || st == kKilled) << st;
      std::string why;
      std::vector<std::string> seen = records(&why);
      if (st == 0) {
        ASSERT_EQ(seen, after_b) << why;
        break;
      }
      ++points;
      if (a_returned) {
        ASSERT_TRUE(seen == after_a || seen == after_b) << why;
      } else {
        ASSERT_TRUE(seen == kBefore || seen == after_a) << why;
      }
    }
    EXPECT_GT(points, 4);
  }
}

// At the full level a change costs few syncs: the journal's before the first write of each
// file that follows new pre-images, each file's once at the end, then the journal's that says
// the change is finished, which comes last: a change is durable when it returns.
TEST_F(Journal, AtTheFullLevelAChangeSyncsEachFileOnceAndTheJournalLast) {
  // The journal's syncs: before the data file's first write, before the index file's (whose
  // pre-images come after the data file's writes) and at the end; a move has one more, before it
  // frees the old slot, whose pre-images follow the index changes.
  struct Step {
    const char *what;
    int (*run)(db_obj *);
    int journal_syncs;
  };
  const Step steps[] = {
      {"an append", [](db_obj *db) { return put(db, "dan", 300); }, 3},
      {"an add into a hole", [](db_obj *db) { return put(db, "eve", 20); }, 3},
      {"a deletion", [](db_obj *db) { return remove(db, "bob"); }, 3},
      {"a change in place", [](db_obj *db) { return change(db, "ann", "ann", 10); }, 3},
      {"a rename and move", [](db_obj *db) { return change(db, "cid", "cal", 300); }, 4},
  };
  fresh();
  std::string out = testsupport::output_of([&] {
    isamtest::child_layer();
    cb_set_durability(CB_DURABLE_POWER);
    db_obj *db = iopen_db_shared(d_.name().c_str(), 1, 0);
    if (db == nullptr) return std::string("!open");
    std::string r;
    for (const Step &s : steps) {
      testsupport::synced().clear();
      if (s.run(db) != 1) return r + "!" + s.what;
      const std::vector<std::string> &all = testsupport::synced();
      r += std::string(s.what) + ": data " + std::to_string(testsupport::synced_ending(".db")) +
           ", index " + std::to_string(testsupport::synced_ending(".idx")) + ", journal " +
           std::to_string(testsupport::synced_ending(".jnl")) + ", last " +
           (all.empty() ? "none" : all.back().substr(all.back().rfind('.'))) + "\n";
    }
    iclose_db(db);
    return r;
  });
  std::string want;
  for (const Step &s : steps)
    want += std::string(s.what) + ": data 1, index 1, journal " + std::to_string(s.journal_syncs) +
            ", last .jnl\n";
  EXPECT_EQ(out, want);
}

// The journal is the one new file; what the database's own files hold after the changes is what
// they hold when no journal is kept.
TEST_F(Journal, TheFilesAreByteForByteTheSameWithoutAJournal) {
  std::string files[2];
  for (int journalled : {1, 0}) {
    fresh();
    std::string out = testsupport::output_of([&] {
      isamtest::child_layer();
      jnl_disabled = !journalled;
      db_obj *db = iopen_db_shared(d_.name().c_str(), 1, 0);
      if (db == nullptr) return std::string("!open");
      bool has = db->journal != nullptr;
      bool ok = put(db, "dan", 300) == 1 && put(db, "eve", 20) == 1 && put(db, "BOB", 5) == -1 &&
                remove(db, "cid") == 1 && change(db, "ann", "ann", 10) == 1 &&
                change(db, "bob", "bea", 400) == 1;
      iclose_db(db);
      if (!ok) return std::string("!run");
      return std::string(has ? "j" : "-");
    });
    EXPECT_EQ(out, journalled ? "j" : "-");
    files[journalled] =
        testsupport::read_file(d_.data_file()) + "|" + testsupport::read_file(d_.index_file());
  }
  EXPECT_EQ(files[0], files[1]);
}

}  // namespace
