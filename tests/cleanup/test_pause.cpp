// SPDX-License-Identifier: MIT
// The clean-up walk's pauses between its stretches under the read lock (and between stretches
// of deletions) are for other processes: taken while another process holds the database open,
// skipped while none does, the output and counts the same either way. The walk runs in this
// process so that every delay and every lock test goes through a file-access table the test
// sees; every read is slowed a little so that the walk spans many stretches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bbsfixture.h"
#include "cleanup/account.h"
#include "cleanup/cleanwalk.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "support/faultio.h"
#include "support/testsupport.h"

namespace {

using bbsfixture::User;
using testsupport::Child;
using testsupport::FaultIO;
using testsupport::Gate;
using testsupport::Op;

constexpr int kEntries = 60;
constexpr int kGapMs = 1;  // the walk's pause

cb_read_fn plain_read = nullptr;
int slow_read(int fd, int32_t offset, int len, void *buf) {
  usleep(200);
  return plain_read(fd, offset, len, buf);
}

// A BBS whose users are u0, u1, ...; every third entry names a user the BBS never had.
class PauseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(isaminit(0, 4096), 1); }
  void SetUp() override {
    std::vector<User> users;
    for (int i = 0; i < kEntries; ++i) users.push_back({"User " + std::to_string(i), handle(i)});
    bbsfixture::write_users(dir_.file("users.dat"), users);
    cfg_ = bbsfixture::config_record(dir_.path() + "/");
    cfg = cfg_.data();
    ASSERT_EQ(create_match_db(name_.c_str()), 1);
    for (int i = 0; i < kEntries; ++i) {
      std::vector<char> body(MATCH_BODY_SIZE, 'b');
      std::string h = i % 3 == 0 ? "ghost" + std::to_string(i) : handle(i);
      memcpy(body.data(), h.c_str(), h.size() + 1);
      ASSERT_EQ(insert_match_db(body.data()), 1);
    }
  }
  void TearDown() override {
    close_match_db();
    cfg = nullptr;
  }
  static std::string handle(int i) { return "u" + std::to_string(i); }
  // What the walk prints: a line for each ghost, in handle order.
  static std::string expected_out(bool dry_run) {
    std::vector<std::string> gone;
    for (int i = 0; i < kEntries; i += 3) gone.push_back("ghost" + std::to_string(i));
    std::sort(gone.begin(), gone.end());
    std::string out;
    for (const std::string &g : gone)
      out += "Matchmaker entry for " + g + (dry_run ? " would be" : "") +
             " deleted : not in account file.\n";
    return out;
  }

  // Runs the walk with slowed reads; what it printed, its counts, the delays it asked for and
  // the lock tests it made.
  struct Run {
    std::string out;
    int processed = 0, discarded = 0;
    clean_stop stop = CLEAN_END;
    int pauses = 0, other_delays = 0, tests = 0;
  };
  Run walk(bool dry_run) {
    Run run;
    plain_read = _cb_read;
    _cb_read = slow_read;
    {
      FaultIO io;
      clean_walk w{};
      w.dataname = name_.c_str();
      w.dry_run = dry_run;
      w.max_delete = -1;
      w.max_delete_share = -1;
      ::testing::internal::CaptureStdout();
      clean_walk_run(&w);
      fflush(stdout);
      run.out = ::testing::internal::GetCapturedStdout();
      run.processed = w.processed;
      run.discarded = w.discarded;
      run.stop = w.stop;
      for (int ms : io.delays) (ms == kGapMs ? run.pauses : run.other_delays) += 1;
      run.tests = io.calls(Op::LockTest);
    }
    _cb_read = plain_read;
    return run;
  }

  testsupport::TempDir dir_;
  std::string name_ = dir_.file("matchmkr.dat");
  std::vector<char> cfg_;
};

// Another process holds the database open for the whole walk: every stretch ends with a lock
// test that finds it, and a pause.
TEST_F(PauseTest, AnotherProcessHoldingTheDatabaseOpenGetsAPauseAfterEveryStretch) {
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "real run");
    Gate opened, done;
    Child other([&] {
      isamexit();
      isaminit(0, 4096);
      db_obj *db = iopen_db_shared(name_.c_str(), 1, 0);
      opened.open();
      done.wait();
      return db != nullptr && iclose_db(db) == 1 ? 0 : 1;
    });
    ASSERT_TRUE(opened.wait_for(10000));
    Run with = walk(dry_run);
    done.open();
    ASSERT_EQ(other.wait(), 0);
    EXPECT_EQ(with.stop, CLEAN_END);
    EXPECT_EQ(with.processed, kEntries);
    EXPECT_EQ(with.discarded, kEntries / 3);
    EXPECT_EQ(with.out, expected_out(dry_run));
    EXPECT_GE(with.tests, dry_run ? 3 : 5) << "the walk spans several stretches";
    EXPECT_EQ(with.pauses, with.tests);
    EXPECT_EQ(with.other_delays, 0);
  }
}

// Nobody else has the database open: the same walk tests at every stretch and never pauses,
// and prints and counts exactly what it prints and counts beside another process.
TEST_F(PauseTest, WithNoOtherProcessTheWalkTakesNoPauseAndDoesTheSame) {
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "real run");
    Run alone = walk(dry_run);
    EXPECT_GE(alone.tests, dry_run ? 3 : 5) << "the walk spans several stretches";
    EXPECT_EQ(alone.pauses, 0);
    EXPECT_EQ(alone.other_delays, 0);
    EXPECT_EQ(alone.stop, CLEAN_END);
    EXPECT_EQ(alone.processed, kEntries);
    EXPECT_EQ(alone.discarded, kEntries / 3);
    EXPECT_EQ(alone.out, expected_out(dry_run));
  }
}

}  // namespace
