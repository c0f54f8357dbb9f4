// SPDX-License-Identifier: MIT
// Every read, write, lock, unlock, commit and truncation that one shared add, deletion, change or
// rename makes, on any of its files (the journal's included), fails in turn: once, or from that
// call on. Afterwards another process opens the files, checks the whole database and reads every
// record through every index, and what the caller was told must match what the files hold:
//   1    the change is completely there and the database is sound;
//   -1   the database is sound and as before the change (or, when only a commit or an unlock
//        failed, with the whole change in it). When writes are refused for good, so that even
//        the rollback of the change cannot be written, its journal stays hot and the other
//        process, which can write, rolls it back.
// The process that made the change then adds another record and finds the database sound.
// SWEEP_VERBOSE=1 prints every fault point; SWEEP_ALL=1 goes on past failures; SWEEP_ONLY=text
// runs only the changes whose name starts with text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db_check.h"
#include "isam_fixture.h"
#include "name_text_db.h"
#include "support/faultio.h"

namespace {

using testsupport::FaultIO;
using testsupport::Op;

using namespace nametext;  // the database and its changes by name

struct Change {
  const char *group;  // the test case that runs it
  const char *what;
  bool holes;  // holes of 64 bytes right before and after bob's slot
  int (*run)(db_obj *);
  std::vector<std::string> after;  // the records once the change is done, sorted
  bool phys = false;               // leaves the physical cursor (and its slot lock) on a record
};

struct Fault {
  const char *what;
  std::vector<Op> ops;  // the calls counted together
};

bool only_commit_or_unlock(const Fault &f) {
  for (Op op : f.ops)
    if (op != Op::Commit && op != Op::Unlock) return false;
  return true;
}

int calls_of(const FaultIO &io, const Fault &f) {
  int n = 0;
  for (Op op : f.ops) n += io.calls(op);
  return n;
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ilock_timeout(2, 0, 0);
    cblock_timeout(2, 0, 0);
  }
  void TearDown() override {
    ilock_timeout(25, 50, 10000);
    cblock_timeout(25, 50, 10000);
    std::printf("fault points %d: done %d, refused %d\n", points_, done_, refused_);
  }

  // One run: a new database, the fault armed, the change, the checks. False when the fault's
  // call was not reached (the sweep of this fault is complete).
  bool run(const Change &c, const Fault &f, int nth, bool onward) {
    isamtest::IsamDb d(nametext::kFields, nametext::kIndexes);
    EXPECT_NE(d.db(), nullptr);
    if (d.db() == nullptr) return false;
    for (const char *n : {"ann", "h1", "bob", "h2", "cid"}) {
      if (!c.holes && n[0] == 'h') continue;
      EXPECT_EQ(put(d.db(), n, 60), 1);
    }
    db_obj *db = d.reopen(1, 0);
    EXPECT_NE(db, nullptr);
    if (db == nullptr) return false;
    for (const char *n : {"h1", "h2"}) {
      if (c.holes) {
        EXPECT_EQ(remove(db, n), 1);
      }
    }
    int r = 0, err = 0;
    bool reached = false;
    {
      FaultIO io;
      io.fail_group(f.ops, nth, onward ? -1 : 1);
      r = c.run(db);
      err = isam_errno;
      reached = calls_of(io, f) >= nth;
    }
    if (!reached) return false;
    ++points_;
    int walked = I_AFTER;
    if (c.phys) {
      // Wherever the failure left the physical cursor, it walks on to the end, letting go of
      // the slot it holds; a cursor left on a slot that went away would stop the walk.
      index_obj *phys = ihandle(db, iphysical);
      walked = phys->status == 1 ? 1 : ifindhead(db, phys);
      while (walked == 1) walked = ifindnext(db, phys);
    }
    const std::vector<std::string> before = {rec("ann", 60, 't'), rec("bob", 60, 't'),
                                             rec("cid", 60, 't')};
    // A lock whose release failed is still held: this process lets go of the files first.
    bool unlock = only_commit_or_unlock(f) && f.ops[0] == Op::Unlock;
    if (unlock) d.close();
    isamtest::DbView v = isamtest::view_from_other_process(d.name());
    std::vector<std::string> now = v.records();
    std::string told =
        "result " + std::to_string(r) + ", isam_errno " + std::to_string(err) + "; " + v.describe();
    for (const std::string &x : now) told += " [" + x.substr(0, 12) + "]";
    if (std::getenv("SWEEP_VERBOSE"))
      std::printf("%s %d %d: %s\n", c.what, nth, onward, told.c_str());
    bool as_before = v.sound() && now == before;
    bool as_after = v.sound() && now == c.after;
    if (r == 1) {
      ++done_;
      EXPECT_TRUE(as_after) << told;
    } else if (as_before || (as_after && only_commit_or_unlock(f))) {
      ++refused_;
    } else {
      ADD_FAILURE() << "neither as before nor reported: " << told;
    }
    if (!v.sound()) return true;
    EXPECT_EQ(walked, I_AFTER) << told;
    // The process that failed reads the files as they are and goes on.
    if (unlock) db = d.reopen(1, 0);
    EXPECT_EQ(put(db, "eve", 5), 1) << isam_errno;
    EXPECT_TRUE(isamtest::sound(db)) << told;
    EXPECT_EQ(place(db, "eve"), I_FOUND) << told;
    return true;
  }

  int points_ = 0, done_ = 0, refused_ = 0;
};

// The sweep's changes, each run by the test case of its group.
const std::vector<Change> &all_changes() {
  static const std::vector<std::string> three = {rec("ann", 60, 't'), rec("bob", 60, 't'),
                                                 rec("cid", 60, 't')};
  static const std::vector<Change> changes = {
      {"Adds", "append", false, [](db_obj *db) { return put(db, "dan", 100); },
       with(three, "", rec("dan", 100, 't'))},
      {"Adds", "append through the physical index", false,
       [](db_obj *db) {
         index_obj *phys = ihandle(db, iphysical);
         if (ifindhead(db, phys) != 1) return 0;  // the cursor holds ann's slot
         std::string text(100, 't');
         const void *v[] = {"dan", text.c_str()};
         return iaddrec(db, phys, v);
       },
       with(three, "", rec("dan", 100, 't')), true},
      {"Adds", "split a hole", true, [](db_obj *db) { return put(db, "dan", 20); },
       with(three, "", rec("dan", 20, 't'))},
      {"Adds", "refused add", false, [](db_obj *db) { return put(db, "BOB", 20); }, three},
      {"Adds", "refused add into a hole", true, [](db_obj *db) { return put(db, "BOB", 20); },
       three},
      {"Deletions", "delete", false, [](db_obj *db) { return remove(db, "bob"); },
       with(three, "bob", "")},
      {"Deletions", "delete between holes", true, [](db_obj *db) { return remove(db, "bob"); },
       with(three, "bob", "")},
      {"ChangesInPlace", "shrink in place", false,
       [](db_obj *db) { return change(db, "bob", "bob", 10); },
       with(three, "bob", rec("bob", 10, 'u'))},
      {"ChangesInPlace", "shrink before a hole", true,
       [](db_obj *db) { return change(db, "bob", "bob", 10); },
       with(three, "bob", rec("bob", 10, 'u'))},
      {"ChangesInPlace", "rename", false, [](db_obj *db) { return change(db, "bob", "bea", 60); },
       with(three, "bob", rec("bea", 60, 'u'))},
      {"ChangesInPlace", "refused rename", false,
       [](db_obj *db) { return change(db, "bob", "ANN", 60); }, three},
      {"Moves", "move", false, [](db_obj *db) { return change(db, "bob", "bob", 300); },
       with(three, "bob", rec("bob", 300, 'u'))},
      {"Moves", "move from between holes", true,
       [](db_obj *db) { return change(db, "bob", "bob", 100); },
       with(three, "bob", rec("bob", 100, 'u'))},
      {"Moves", "rename and move", true, [](db_obj *db) { return change(db, "bob", "bea", 300); },
       with(three, "bob", rec("bea", 300, 'u'))},
  };
  return changes;
}

const Fault kFaults[] = {
    {"data or index write", {Op::Write, Op::WriteBlk, Op::Truncate}},
    {"data write", {Op::Write}},
    {"index write", {Op::WriteBlk}},
    {"data read", {Op::Read}},
    {"index read", {Op::ReadBlk}},
    {"lock", {Op::Lock}},
    {"unlock", {Op::Unlock}},
    {"commit", {Op::Commit}},
    {"truncate", {Op::Truncate}},
};

class Sweep : public FaultSweep, public ::testing::WithParamInterface<const char *> {};

TEST_P(Sweep, EveryFailingCallLeavesTheChangeWholeOrUndoneOrReported) {
  const char *only = std::getenv("SWEEP_ONLY");  // the changes whose name starts so
  for (const Change &c : all_changes()) {
    if (std::string(c.group) != GetParam()) continue;
    if (only != nullptr && std::string(c.what).rfind(only, 0) != 0) continue;
    for (const Fault &f : kFaults) {
      for (bool onward : {false, true}) {
        for (int nth = 1; nth < 200; ++nth) {
          SCOPED_TRACE(std::string(c.what) + ", failing " + f.what + " " + std::to_string(nth) +
                       (onward ? " onward" : " once"));
          if (!run(c, f, nth, onward) || (HasFailure() && !std::getenv("SWEEP_ALL"))) break;
        }
        if (HasFailure() && !std::getenv("SWEEP_ALL")) return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Of, Sweep,
                         ::testing::Values("Adds", "Deletions", "ChangesInPlace", "Moves"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
