// SPDX-License-Identifier: MIT
// matchclean's safety guards and long-run behaviour: account and configuration files that are
// not what they should be, a damaged database, a walk over many batches, standard output
// flushed after each discard line, and the progress line on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "bbsfixture.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "matchclean_fixture.h"
#include "support/testsupport.h"

using bbsfixture::kRemoved;
using bbsfixture::User;
using namespace matchclean_fixture;

namespace {

const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new IsamEnvironment);

constexpr int kWaitMs = 10000;  // bound of every wait for another process
const std::vector<User> kUsers = {{"Ann Lee", "annie"}, {"Bert Ray", "bertie", kRemoved}};

std::string stopped(const std::string &users_path) {
  return "Account file " + users_path +
         " cannot be read: clean-up stopped, no further entries deleted.\n";
}

// An account file with no whole record, or with a partial one, or that is not a regular file,
// is taken as unreadable: the walk stops at its first entry and deletes nothing.
TEST_F(MatchcleanTest, AnAccountFileWithoutWholeRecordsDeletesNothing) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
    bool regular = true;  // else standard error says it is not a regular file
  };
  const Case cases[] = {
      {"empty", [](const std::string &p) { bbsfixture::write_users(p, {}); }},
      {"a link to /dev/null", [](const std::string &p) { symlink("/dev/null", p.c_str()); }, false},
      {"only a partial record", [](const std::string &p) { bbsfixture::write_users(p, {}, 700); }},
      {"whole records and a partial one",
       [](const std::string &p) { bbsfixture::write_users(p, kUsers, 1); }},
      {"a FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0644); }, false},
      {"a link to /dev/zero", [](const std::string &p) { symlink("/dev/zero", p.c_str()); }, false},
  };
  make_db({"annie", "ghost"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(users_path().c_str());
    c.make(users_path());
    Outcome r = run_stopped();
    EXPECT_EQ(r.out, kProgress + stopped(users_path()) + summary(1, 0));
    EXPECT_EQ(r.err, c.regular ? account_stop(users_path())
                               : account_stop(users_path(), "is not a regular file"));
    EXPECT_EQ(entries(), (Handles{"annie", "ghost"}));
  }
}

TEST_F(MatchcleanTest, AConfigurationThatIsNotARegularFileIsRefused) {
  users(kUsers);
  make_db({"ghost"});
  const std::string cfg = bbs_ + "/bbscfg.dat";
  const std::function<void()> makes[] = {
      [&] { mkfifo(cfg.c_str(), 0644); },
      [&] { symlink("/dev/zero", cfg.c_str()); },
      [&] { symlink("/dev/null", cfg.c_str()); },
  };
  for (const auto &make : makes) {
    unlink(cfg.c_str());
    make();
    Outcome r = run_stopped();
    EXPECT_EQ(r.out, "\nError reading " + cfg + ": not a regular file.\n");
    EXPECT_EQ(r.err, cfg + ": not a regular file");
  }
  EXPECT_EQ(entries(), Handles{"ghost"});
}

// A step that fails on damage stops the run at once, deletes nothing more (not even the entries
// already judged gone) and says to check the database.
TEST_F(MatchcleanTest, ADamagedDatabaseStopsTheRunAndNamesTheDatabase) {
  users(kUsers);
  make_db({"mid", "annie", "ghost"});  // "mid" fills the first slot, right after the header
  int fd = open((work_ + "/matchmkr.db").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int16_t len = 0;
  ASSERT_EQ(pread(fd, &len, 2, 26), 2);
  const int16_t negative = -5;  // a record slot whose length word says free: damage
  ASSERT_EQ(pwrite(fd, &negative, 2, 26), 2);
  Outcome r = run_stopped();
  EXPECT_EQ(r.out, kProgress + "Matchmaker clean-up stopped early: ISAM error " +
                       std::to_string(IE_DATA_FILE) +
                       ". The matchmaker database matchmkr.dat may be damaged: check it before "
                       "running again.\n" +
                       summary(2, 0));
  EXPECT_EQ(r.err,
            "matchmkr.dat: clean-up stopped early: ISAM error 7 (the data file cannot be read or "
            "written, or is damaged); the database may be damaged: check it before running again");
  ASSERT_EQ(pwrite(fd, &len, 2, 26), 2);
  close(fd);
  EXPECT_EQ(entries(), (Handles{"annie", "ghost", "mid"}));
}

void make_big_db(const std::string &name, const Handles &handles) {
  make_raw_db(name, handles, entry_body);
}

std::string numbered(const char *prefix, int i) {
  char h[16];
  snprintf(h, sizeof h, "%s%05d", prefix, i);
  return h;
}

// Enough entries for several batches: one that ends on a gone entry (the batch is full), one
// that ends on a live one (the walk has gone far enough), and the rest at the end of the index.
TEST_F(MatchcleanTest, AWalkOverManyBatchesExaminesAndDeletesEachEntryOnce) {
  constexpr int kEntries = 12000;
  auto gone_entry = [](int i) { return i < 3100 ? i % 3 == 0 : i % 10 == 0; };
  std::vector<User> accounts;
  Handles all, live;
  std::string deleted, would_delete;
  int dead = 0;
  for (int i = 0; i < kEntries; ++i) {
    std::string h = numbered("u", i);
    all.push_back(h);
    if (gone_entry(i)) {
      deleted += gone(h);
      would_delete +=
          std::string("Matchmaker entry for ") + h + " would be deleted : not in account file.\n";
      ++dead;
    } else {
      accounts.push_back({"User " + h, h});
      live.push_back(h);
    }
  }
  users(accounts);
  make_big_db(db_name(), all);
  EXPECT_EQ(run({"--dry-run"}), kProgress + would_delete +
                                    "Matchmaker clean-up complete (dry run, nothing deleted).  " +
                                    std::to_string(kEntries) + " records processed, " +
                                    std::to_string(dead) + " would be discarded.\n\n");
  EXPECT_EQ(run(), kProgress + deleted + summary(kEntries, dead));
  EXPECT_EQ(entries(), live);
}

// A --max-delete limit reached inside a batch: the dry run and the real run stop at the same
// entry, and both count the entries walked up to and including it, not those the batch had
// walked ahead.
TEST_F(MatchcleanTest, ALimitInsideABatchCountsTheEntriesUpToTheStop) {
  constexpr int kEntries = 3000, kLimit = 700;  // the first batch holds 1024 gone entries
  std::vector<User> accounts;
  Handles all;
  std::string deleted, would_delete;
  int stop_at = 0, dead = 0;
  for (int i = 0; i < kEntries; ++i) {
    std::string h = numbered("u", i);
    all.push_back(h);
    if (i % 2 == 1) {
      accounts.push_back({"User " + h, h});
    } else if (dead++ < kLimit) {
      deleted += gone(h);
      would_delete += "Matchmaker entry for " + h + " would be deleted : not in account file.\n";
    } else if (stop_at == 0) {
      stop_at = i + 1;
    }
  }
  users(accounts);
  make_big_db(db_name(), all);
  const std::string limit_line = "Matchmaker clean-up stopped before deleting the entry for " +
                                 numbered("u", stop_at - 1) + ": --max-delete allows " +
                                 std::to_string(kLimit) + " deletions.\n";
  const std::string limit = "--max-delete=" + std::to_string(kLimit);
  const std::string said = "matchmkr.dat: clean-up stopped before deleting the entry for " +
                           numbered("u", stop_at - 1) + ": --max-delete allows " +
                           std::to_string(kLimit) + " deletions";
  Outcome dry = run_stopped({limit, "--dry-run"});
  EXPECT_EQ(dry.out, kProgress + would_delete + limit_line +
                         "Matchmaker clean-up complete (dry run, nothing deleted).  " +
                         std::to_string(stop_at) + " records processed, " + std::to_string(kLimit) +
                         " would be discarded.\n\n");
  EXPECT_EQ(dry.err, said);
  Outcome real = run_stopped({limit});
  EXPECT_EQ(real.out, kProgress + deleted + limit_line + summary(stop_at, kLimit));
  EXPECT_EQ(real.err, said);
  EXPECT_EQ(entries().size(), size_t(kEntries - kLimit));
}

// Reads what fd delivers until it has been quiet for quiet_ms, or has ended, or kWaitMs pass.
std::string read_until_quiet(int fd, int quiet_ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) != 1) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// Starts matchclean in the fixture's BBS with its standard output on the pipe out[1] and its
// standard error on err_fd (-1: the test's own).
pid_t start_matchclean(const MatchcleanTest *, const std::string &work, const std::string &bbs,
                       int out[2], int err_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    close(out[0]);
    close(out[1]);
    if (chdir(work.c_str()) == 0 && setenv("TORVIMDIR", bbs.c_str(), 1) == 0)
      execl(MATCHCLEAN_PATH, MATCHCLEAN_PATH, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  return pid;
}

// Standard output is flushed after each discard line: while the run waits in the middle of its
// walk, after it has deleted a first batch of entries, every deletion made so far is in the log
// as a whole line, and nothing else is.
TEST_F(MatchcleanTest, EachDiscardLineIsInTheLogAsSoonAsTheEntryIsDeleted) {
  users({{"Ann Lee", "annie"}, {"Eve Hold", "ehold"}});
  Handles all = {"annie", "ehold"};
  for (int i = 0; i < 2100; ++i) all.push_back(numbered("d", i));  // more than one batch
  make_big_db(db_name(), all);
  EntryHolder node(db_name(), "ehold");  // after every d entry in handle order
  ASSERT_TRUE(node.locked());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = start_matchclean(this, work_, bbs_, out, -1);
  std::string log = read_until_quiet(out[0], 500);
  bool running = waitpid(pid, nullptr, WNOHANG) == 0;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  EXPECT_EQ(node.release(), 0);
  ASSERT_TRUE(running) << "the run did not wait for ehold's record lock";

  std::string want = kProgress;
  int lines = 0;
  while (want.size() < log.size() && lines < 2100) want += gone(numbered("d", lines++));
  EXPECT_GT(lines, 0);
  EXPECT_EQ(log, want) << "not whole lines, or not in handle order";
  Handles left = entries();
  EXPECT_EQ(left.size(), all.size() - size_t(lines)) << "deleted without its line in the log";
}

// Waits at most kWaitMs for process pid to end, then kills it; its exit status, or 128 + the
// signal that ended it.
int finish_within(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    usleep(10 * 1000);
  if (r == 0) {
    kill(pid, SIGKILL);
    r = waitpid(pid, &st, 0);
  }
  if (r != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// On a terminal, a run that takes more than a second shows its progress on standard error and
// clears it at the end; standard output is unchanged.
TEST_F(MatchcleanTest, ALongRunShowsProgressOnATerminal) {
  if (access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks to see the wait";
  users({{"Ann Lee", "annie"}, {"Mid Way", "mid"}});
  make_db({"annie", "ghost", "mid", "zed"});
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // The run is made long by the account file's lock, held here: matchclean waits for it at its
  // first entry, once its walk (and the clock of its progress line) has begun. Seeing it wait
  // and then holding on for more than a second makes the run longer than a second however
  // slowly a loaded machine starts it.
  int accounts = open(users_path().c_str(), O_RDONLY | O_CLOEXEC);  // matchclean does not share it
  ASSERT_GE(accounts, 0);
  ASSERT_EQ(flock(accounts, LOCK_EX), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = start_matchclean(this, work_, bbs_, out, slave);
  close(slave);
  bool waited = false;
  for (int i = 0; i < kWaitMs / 10 && !(waited = waits_for_flock(pid)); ++i) usleep(10 * 1000);
  if (waited) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  flock(accounts, LOCK_UN);  // on every path: the run waits for it
  close(accounts);
  EXPECT_TRUE(waited) << "matchclean never waited for the account file's lock";
  std::string log = read_until_quiet(out[0], kWaitMs);  // to the end of the output
  int status = finish_within(pid);
  close(out[0]);
  std::string tty = read_until_quiet(master, 100);
  close(master);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log, kProgress + gone("ghost") + gone("zed") + summary(4, 2));
  // One line, redrawn in place: "\rmatchclean: N of about M entries walked, D deleted", then
  // blanked out and the cursor back at its start.
  size_t at = tty.rfind("\rmatchclean: ");
  ASSERT_NE(at, std::string::npos) << tty;
  size_t end = tty.find('\r', at + 1);
  ASSERT_NE(end, std::string::npos) << tty;
  EXPECT_NE(tty.substr(at, end - at).find(" entries walked, 0 deleted"), std::string::npos) << tty;
  EXPECT_EQ(tty.substr(end), "\r" + std::string(end - at - 1, ' ') + "\r")
      << "not cleared: " << tty;
}

}  // namespace
