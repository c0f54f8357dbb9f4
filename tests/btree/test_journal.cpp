// SPDX-License-Identifier: MIT
// A B-tree file used on its own is all or nothing across a crash: its changes go through its
// journal (FILE-jnl), and the next process that reads the file rolls back a change cut short.
//   - A writer process kills itself at each write call of a change in turn (before the call, or
//     once it is made): a change that splits blocks, one that joins them, one that moves a pair
//     across leaves, one that grows the tree; shared, and unshared (its changes reach the file
//     at the flush). Another process then opens the file: it is sound and holds exactly the pairs
//     of before the change or of after it (unshared: of before the flush, or of after it).
//   - The rollback itself killed at each of its writes; two processes finding the hot journal at
//     once; a reader waiting for its read slot when the writer died; a reader that had the file
//     open, at its next step.
//   - Every write of a change failed (once, and from there on): -1, and the file as before.
//   - A power loss at the full durability level at each write, dropping the writes since the
//     last commit (all, a random subset, the last one torn): the file as before or after, and a
//     change that had returned is there.
//   - The file a journalled change leaves is byte for byte the one it leaves without a journal.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "btree/cbjournal.h"
#include "filetest.h"
#include "support/faultio.h"
#include "support/powerloss.h"

namespace {

using filetest::key_of;
using filetest::Pairs;
using filetest::serialise;
using filetest::with;
using testsupport::FaultIO;
using testsupport::Op;
using testsupport::PowerLossIO;

constexpr int kBlk = 512;
constexpr int kKilled = 128 + SIGKILL;
const std::vector<Op> kWrites = {Op::Write, Op::WriteBlk, Op::Truncate};

// What a process of its own sees of the file: it opens it shared for writing (so that it can
// roll a hot journal back), checks it and walks it. "!..." when anything fails.
std::string look(const std::string &path) {
  int status = 0;
  std::string seen = testsupport::output_of(
      [&] {
        filetest::fresh_library(16, 4096);
        cblock_timeout(50, 2, 0);
        cbtree *t = cbopen_shared(path.c_str(), nullptr, 1, 0);
        if (t == nullptr) return "!cannot open: " + std::to_string(cberrcode);
        bool ok = true;
        int problems = cbcheck(t, nullptr, nullptr);
        Pairs p = filetest::walk_pairs(t, &ok);
        cbclose(t);
        return problems != 0 ? std::string("!damaged") : !ok ? std::string("!walk") : serialise(p);
      },
      &status);
  EXPECT_EQ(status, 0);
  return seen;
}

struct Change {
  const char *what;
  bool small_tree;  // on a tree whose root is one full leaf: the change grows the tree
  std::function<int(cbtree *)> run;
  Pairs added, removed;
};

const std::string kBig = key_of(101, 400);  // fits no half-full leaf: offloads and splits

const std::vector<Change> &changes() {
  static const std::vector<Change> c = {
      {"a splitting insertion",
       false,
       [](cbtree *t) { return cbinsert(t, kBig.data(), 400, 7, 1); },
       {{kBig, 7}},
       {}},
      {"a joining deletion",
       false,
       [](cbtree *t) { return cbdelete(t, key_of(46).data(), 24, 46); },
       {},
       {{key_of(46), 46}}},
      {"a move across leaves",
       false,
       [](cbtree *t) {
         return cbmodify(t, key_of(0).data(), 24, 0, key_of(299, 200).data(), 200, 5, 1);
       },
       {{key_of(299, 200), 5}},
       {{key_of(0), 0}}},
      {"an insertion that grows the tree",
       true,
       [](cbtree *t) { return cbinsert(t, key_of(3, 100).data(), 100, 3, 1); },
       {{key_of(3, 100), 3}},
       {}},
  };
  return c;
}

class Journal : public filetest::Library {
 protected:
  void SetUp() override {
    bufsize_ = 4096;
    Library::SetUp();
    // The large tree: 150 pairs, a thinned stretch whose leaves a deletion joins.
    cbtree *t = cbcreate(path().c_str(), nullptr, kBlk);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 300; i += 2) {
      ASSERT_EQ(cbinsert(t, key_of(i).data(), 24, i, 0), 1);
    }
    for (int i = 30; i < 90; i += 2) {
      if (i % 8 != 6) {
        ASSERT_EQ(cbdelete(t, key_of(i).data(), 24, i), 1);
      }
    }
    ASSERT_EQ(cbclose(t), 1);
    big_ = read_all(path());
    // The small tree: one leaf nearly full of 100-byte keys.
    t = cbcreate(path("s.cbt").c_str(), nullptr, kBlk);
    ASSERT_NE(t, nullptr);
    for (int i = 10; i < 14; ++i) ASSERT_EQ(cbinsert(t, key_of(i, 100).data(), 100, i, 0), 1);
    ASSERT_EQ(cbclose(t), 1);
    small_ = read_all(path("s.cbt"));
    ::unlink(path("s.cbt").c_str());
    ::unlink(path("s.cbt-jnl").c_str());
  }
  static std::string read_all(const std::string &p) { return filetest::read_bytes(p, 0, 1 << 22); }
  // A fresh copy of the tree under path(), with no journal beside it.
  void fresh(const Change &c) {
    ::unlink(path().c_str());
    ::unlink(jnl().c_str());
    filetest::write_bytes(path(), 0, c.small_tree ? small_ : big_);
  }
  std::string jnl() const { return path() + "-jnl"; }
  Pairs pairs_of(const Change &c) {
    fresh(c);
    return filetest::parse_pairs(look(path()));
  }
  // Runs the change in a writer process of its own (6 buffers: blocks it changes are written
  // early) on the file as it is, opened shared or not, a flush after it when unshared, `io` set
  // up by `arm`. Its exit status: 0 the change returned 1, 1 it returned -1, kKilled; plus
  // kNotReached when it made fewer than `reach` write calls.
  static constexpr int kNotReached = 16;
  int writer(const Change &c, int shared, const std::function<void(FaultIO &)> &arm,
             int reach = 0) {
    testsupport::Child w([&] {
      filetest::fresh_library(6, 4096);
      cblock_timeout(50, 2, 0);
      cbtree *t = cbopen_shared(path().c_str(), nullptr, shared, 0);
      if (t == nullptr) return 3;
      FaultIO io;
      io.on_delay = [](int ms) { usleep(static_cast<useconds_t>(ms) * 1000); };
      arm(io);
      int r = c.run(t);
      if (!shared && r == 1) r = cbflush(t);
      int writes = 0;
      for (Op op : kWrites) writes += io.calls(op);
      return (r == 1 ? 0 : 1) + (writes < reach ? kNotReached : 0);
    });
    return w.wait();
  }

  std::string big_, small_;
};

// The kill sweep: each write call of the change (and of the flush after it) the point where the
// writer dies, before it is made and once it is.
TEST_F(Journal, AWriterKilledAtAnyWriteLeavesTheFileAsBeforeOrAfter) {
  for (const Change &c : changes()) {
    const Pairs before = pairs_of(c), after = with(before, c.added, c.removed);
    for (int shared : {1, 0}) {
      for (bool after_call : {false, true}) {
        int points = 0;
        for (int n = 1; n < 100; ++n) {
          SCOPED_TRACE(std::string(c.what) + (shared ? ", shared" : ", unshared") + ", killed " +
                       (after_call ? "after" : "before") + " write " + std::to_string(n));
          fresh(c);
          int st = writer(c, shared, [&](FaultIO &io) { io.kill_at(kWrites, n, after_call); });
          ASSERT_TRUE(st == 0 || st == kKilled) << st;
          std::string seen = look(path());
          if (st == 0) {
            ASSERT_EQ(seen, serialise(after));
            break;
          }
          ++points;
          ASSERT_TRUE(seen == serialise(before) || seen == serialise(after)) << seen;
        }
        EXPECT_GT(points, 2);
      }
    }
  }
}

TEST_F(Journal, ARollbackKilledAtAnyWriteIsRepeatedToTheSameResult) {
  const Change &c = changes()[0];
  const Pairs before = pairs_of(c);
  // The writes of the whole change, counted in a writer that finishes it.
  fresh(c);
  int total = 0;
  {
    cbtree *t = cbopen_shared(path().c_str(), nullptr, 1, 0);
    ASSERT_NE(t, nullptr);
    FaultIO io;
    ASSERT_EQ(c.run(t), 1);
    for (Op op : kWrites) total += io.calls(op);
    io.heal();
    ASSERT_EQ(cbclose(t), 1);
  }
  ASSERT_GT(total, 4);
  // Killed just before its last writes: blocks in the file, the header not.
  fresh(c);
  ASSERT_EQ(writer(c, 1, [&](FaultIO &io) { io.kill_at(kWrites, total - 1); }), kKilled);
  const std::string hot_file = read_all(path()), hot_jnl = read_all(jnl());
  int points = 0;
  for (int m = 1; m < 100; ++m) {
    SCOPED_TRACE("rollback killed at write " + std::to_string(m));
    ::unlink(path().c_str());
    ::unlink(jnl().c_str());
    filetest::write_bytes(path(), 0, hot_file);
    filetest::write_bytes(jnl(), 0, hot_jnl);
    testsupport::Child recoverer([&] {
      filetest::fresh_library(16, 4096);
      FaultIO io;
      io.kill_at(kWrites, m);
      cbtree *t = cbopen_shared(path().c_str(), nullptr, 1, 0);
      return t != nullptr ? 0 : 1;
    });
    int st = recoverer.wait();
    ASSERT_TRUE(st == 0 || st == kKilled) << st;
    ASSERT_EQ(look(path()), serialise(before));
    if (st == 0) break;
    ++points;
  }
  EXPECT_GT(points, 2);
}

// Two processes open the file over the same hot journal at the same moment: one rolls it back,
// the other waits for it and reads the result.
TEST_F(Journal, OfTwoProcessesThatFindTheSameHotJournalOneRollsBack) {
  const Change &c = changes()[0];
  const Pairs before = pairs_of(c);
  fresh(c);
  ASSERT_EQ(writer(c, 1, [&](FaultIO &io) { io.kill_at(kWrites, 6); }), kKilled);
  testsupport::Gate go;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  auto reader = [&] {
    return std::make_unique<testsupport::Child>([&] {
      filetest::fresh_library(16, 4096);
      cblock_timeout(200, 5, 0);
      go.wait();
      cbtree *t = cbopen_shared(path().c_str(), nullptr, 1, 0);
      if (t == nullptr) return 2;
      bool ok = true;
      std::string seen = serialise(filetest::walk_pairs(t, &ok));
      char verdict = !ok || seen != serialise(before) ? 'x' : t->ctl->jnl_rollbacks > 0 ? 'r' : '-';
      cbclose(t);
      return write(out[1], &verdict, 1) == 1 ? 0 : 3;
    });
  };
  auto a = reader(), b = reader();
  go.open();
  go.open();
  EXPECT_EQ(a->wait(), 0);
  EXPECT_EQ(b->wait(), 0);
  close(out[1]);
  std::string verdicts(2, '?');
  ASSERT_EQ(read(out[0], verdicts.data(), 2), 2);
  close(out[0]);
  std::sort(verdicts.begin(), verdicts.end());
  EXPECT_EQ(verdicts, "-r");  // one rolled back, the other read what it left
}

// A reader in a third process that waits for its read slot while the writer holds the write
// range in the middle of its change, when the writer dies.
TEST_F(Journal, AReaderWaitingWhenTheWriterDiesReadsBeforeOrAfterNeverAMix) {
  const Change &c = changes()[0];
  const Pairs before = pairs_of(c), after = with(before, c.added, c.removed);
  for (int n : {3, 6, 9}) {
    SCOPED_TRACE("writer killed at write " + std::to_string(n));
    fresh(c);
    testsupport::Gate dying;
    testsupport::Child w([&] {
      filetest::fresh_library(6, 4096);
      cbtree *t = cbopen_shared(path().c_str(), nullptr, 1, 0);
      if (t == nullptr) return 3;
      FaultIO io;
      io.kill_at(kWrites, n);
      io.on_kill = [&] {
        dying.open();
        usleep(300 * 1000);  // the reader is waiting for its slot by now
      };
      return c.run(t) == 1 ? 0 : 1;
    });
    ASSERT_TRUE(dying.wait_for(10000));
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    testsupport::Child r([&] {
      close(fd[0]);
      filetest::fresh_library(16, 4096);
      cblock_timeout(400, 5, 0);
      FaultIO io;
      io.on_delay = [](int ms) { usleep(static_cast<useconds_t>(ms) * 1000); };
      cbtree *t = cbopen_shared(path().c_str(), nullptr, 1, 0);
      if (t == nullptr) return 2;
      bool ok = true;
      std::string seen = serialise(filetest::walk_pairs(t, &ok));
      if (io.delays.empty()) seen = "!did not wait";
      cbclose(t);
      return write(fd[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 3;
    });
    close(fd[1]);
    std::string seen;
    char buf[4096];
    for (ssize_t k; (k = read(fd[0], buf, sizeof buf)) > 0;)
      seen.append(buf, static_cast<size_t>(k));
    close(fd[0]);
    EXPECT_EQ(w.wait(), kKilled);
    EXPECT_EQ(r.wait(), 0);
    EXPECT_TRUE(seen == serialise(before) || seen == serialise(after)) << seen;
  }
}

// A process that had the file open before the writer died rolls the change back at its next
// operation of any kind: a step, a find, a lock.
TEST_F(Journal, AReaderThatHadTheFileOpenRollsBackAtItsNextOperation) {
  const Change &c = changes()[0];
  const Pairs before = pairs_of(c);
  struct Op_ {
    const char *what;
    std::function<bool(cbtree *)> run;
  } ops[] = {
      {"a step",
       [](cbtree *t) {
         int32_t i;
         return cbnext(t, &i) == 1;
       }},
      {"a find",
       [](cbtree *t) {
         int32_t i;
         return cbfind(t, key_of(10).data(), 24, &i) == 2;
       }},
      {"a read lock", [](cbtree *t) { return cblock(t, 1) == 1 && cbunlock(t, 1) == 1; }},
      {"a write lock", [](cbtree *t) { return cblock(t, 2) == 1 && cbunlock(t, 2) == 1; }},
  };
  for (const auto &op : ops) {
    SCOPED_TRACE(op.what);
    fresh(c);
    cbtree *t = cbopen_shared(path().c_str(), nullptr, 1, 0);
    ASSERT_NE(t, nullptr);
    int32_t item = 0;
    ASSERT_EQ(cbfind(t, key_of(0).data(), 24, &item), 2);
    ASSERT_EQ(writer(c, 1, [&](FaultIO &io) { io.kill_at(kWrites, 7); }), kKilled);
    ASSERT_TRUE(op.run(t));
    EXPECT_EQ(t->ctl->jnl_rollbacks, 1);
    ASSERT_EQ(cbclose(t), 1);
    EXPECT_EQ(look(path()), serialise(before));
  }
}

// Every write of a change refused in turn, once or from there on (the device full): the change
// fails and the file reads as before in every process, or the change is whole.
TEST_F(Journal, AChangeWhoseWriteFailsIsRolledBackBeforeItReturns) {
  for (const Change &c : changes()) {
    const Pairs before = pairs_of(c), after = with(before, c.added, c.removed);
    for (bool onward : {false, true}) {
      for (int n = 1; n < 100; ++n) {
        SCOPED_TRACE(std::string(c.what) + ", write " + std::to_string(n) +
                     (onward ? " and after" : " once"));
        fresh(c);
        int st = writer(
            c, 1, [&](FaultIO &io) { io.fail_group(kWrites, n, onward ? -1 : 1); }, n);
        if (st & kNotReached) break;  // every write of the change has been failed
        ASSERT_TRUE(st == 0 || st == 1) << st;
        std::string seen = look(path());
        ASSERT_EQ(seen, serialise(st == 1 ? before : after));
      }
    }
  }
}

// At the full durability level a change survives a power loss at any point: the writes since
// each file's last commit are lost (all of them, a random subset, or the last one torn).
TEST_F(Journal, AtTheFullLevelAPowerLossLeavesTheFileAsBeforeOrAfter) {
  const Change &first = changes()[0], &second = changes()[1];
  const Pairs before = pairs_of(first), after1 = with(before, first.added, first.removed),
              after2 = with(after1, second.added, second.removed);
  for (PowerLossIO::Mode mode :
       {PowerLossIO::kDropAll, PowerLossIO::kRandomSubset, PowerLossIO::kTornLast}) {
    for (int n = 1; n < 200; ++n) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", power lost at write " + std::to_string(n));
      fresh(first);
      int fd[2];
      ASSERT_EQ(pipe(fd), 0);
      testsupport::Child w([&] {
        close(fd[0]);
        filetest::fresh_library(6, 4096);
        cb_set_durability(CB_DURABLE_POWER);
        cbtree *t = cbopen_shared(path().c_str(), nullptr, 1, 0);
        if (t == nullptr) return 3;
        PowerLossIO power(n, mode, static_cast<unsigned>(n * 31 + mode));
        if (first.run(t) != 1) return 1;
        if (write(fd[1], "1", 1) != 1) return 4;  // the first change has returned
        return second.run(t) == 1 ? 0 : 1;
      });
      close(fd[1]);
      char returned = 0;
      bool first_done = read(fd[0], &returned, 1) == 1;
      close(fd[0]);
      int st = w.wait();
      ASSERT_TRUE(st == 0 || st == kKilled) << st;
      std::string seen = look(path());
      if (st == 0) {
        ASSERT_EQ(seen, serialise(after2));
        break;
      }
      if (first_done) {
        ASSERT_TRUE(seen == serialise(after1) || seen == serialise(after2)) << seen;
      } else {
        ASSERT_TRUE(seen == serialise(before) || seen == serialise(after1)) << seen;
      }
    }
  }
}

// What other processes see is what they saw before the journal existed: the same changes leave
// the same bytes in the file with it and without it.
TEST_F(Journal, AJournalledFileIsByteForByteTheFileWithoutAJournal) {
  std::string bytes[2];
  for (int journalled : {1, 0}) {
    for (int shared : {1, 0}) {
      const Change &c = changes()[0];
      fresh(c);
      if (!journalled) cbjournal_use(path().c_str(), nullptr);
      cbtree *t = cbopen_shared(path().c_str(), nullptr, shared, 0);
      ASSERT_NE(t, nullptr);
      for (const Change &x : changes()) {
        if (!x.small_tree) {
          ASSERT_EQ(x.run(t), 1) << x.what;
        }
      }
      ASSERT_EQ(cbclose(t), 1);
      EXPECT_EQ(::access(jnl().c_str(), F_OK) == 0, journalled == 1);
      if (shared) bytes[journalled] = read_all(path());
    }
  }
  EXPECT_EQ(bytes[0], bytes[1]);
}

}  // namespace
