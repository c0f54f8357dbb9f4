// SPDX-License-Identifier: MIT
// matchclean against an account file that the BBS changes during the run. The clean-up is
// stopped in the middle of its walk, after it has read its account index: a second process (a
// BBS node) holds the record lock of one entry, which the walk then waits for; meanwhile the
// test changes users.dat. No entry of a user who is live in the changed file may be deleted.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bbsfixture.h"
#include "btree/cbtree.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "matchclean_fixture.h"
#include "support/testsupport.h"

using bbsfixture::kLive;
using bbsfixture::kRemoved;
using bbsfixture::User;
using namespace matchclean_fixture;

namespace {

const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new IsamEnvironment);

constexpr int kWaitMs = 10000;  // bound of every wait for the other processes
constexpr const char *kHeld = "mid";
const std::string kStopped = "cannot be read: clean-up stopped, no further entries deleted.\n";

// Whether another process holds a read slot of the database's index file at this moment: a
// write lock request with a single attempt is refused.
bool read_slot_held(db_obj *db) {
  cblock_timeout(1, 1, 1);
  int r = ilock_all(db, 2);
  if (r == 1) iunlock_all(db, 2);
  cblock_timeout(25, 50, 10000);
  return r == I_LOCKED_OUT;
}

class StaleTest : public MatchcleanTest {
 protected:
  // Runs matchclean on the database of `entries` and users.dat of `before`. It reads its account
  // index from `before` while the test holds the account file's lock, then its walk stops at
  // kHeld, whose record lock a node holds; meanwhile `change` rewrites the account file (under
  // its lock, as the BBS does). Returns the output.
  std::string run_changing(const std::vector<User> &before, const Handles &entries,
                           const std::function<void()> &change) {
    users(before);
    make_db(entries);
    bbsfixture::let_times_settle(users_path());

    EntryHolder node(db_name(), kHeld);
    EXPECT_TRUE(node.locked()) << "the node could not lock " << kHeld;

    int fd = open(users_path().c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    Proc p(work_, {}, bbs_.c_str());
    bool waited = false;
    for (int i = 0; i < kWaitMs / 10 && !(waited = waits_for_flock(p.pid())); ++i)
      usleep(10 * 1000);
    EXPECT_TRUE(waited) << "matchclean never waited to read the account file";
    flock(fd, LOCK_UN);  // matchclean reads its index now, then walks on to kHeld

    // Once the account file is free, matchclean holds the database's read lock only after it
    // has read its index; it then keeps it while it waits for kHeld.
    db_obj *probe = iopen_db_shared(db_name().c_str(), 1, 0);
    EXPECT_NE(probe, nullptr);
    bool walking = false;
    for (int i = 0; i < kWaitMs / 5 && probe != nullptr && !(walking = read_slot_held(probe)); ++i)
      usleep(5 * 1000);
    EXPECT_TRUE(walking) << "matchclean never went on walking";
    if (probe != nullptr) iclose_db(probe);

    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    change();
    flock(fd, LOCK_UN);
    close(fd);
    EXPECT_EQ(node.release(), 0);
    std::string out = p.finish();
    EXPECT_EQ(p.status(), 0);
    return out;
  }

  // Rewrites record n of users.dat in place and sets its modification time back to what it was.
  void rewrite_in_place(int n, const User &u) {
    struct stat st;
    ASSERT_EQ(stat(users_path().c_str(), &st), 0);
    int fd = open(users_path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> rec = bbsfixture::user_record(u);
    ASSERT_EQ(pwrite(fd, rec.data(), rec.size(), off_t(n) * USER_RECORD_SIZE), ssize_t(rec.size()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
    ASSERT_EQ(stat(users_path().c_str(), &st), 0);
  }
};

const std::vector<User> kBefore = {
    {"Ann Lee", "annie"}, {"Bert Ray", "bertie", kRemoved}, {"Mid Way", kHeld}};

TEST_F(StaleTest, AnAccountAddedForHandlesJudgedDeadKeepsTheirEntries) {
  // ghost is judged dead before the walk stops, zed after it; both get accounts meanwhile.
  std::vector<User> after = kBefore;
  after.push_back({"Gus Host", "ghost"});
  after.push_back({"Zed Zero", "zed"});
  std::string out =
      run_changing(kBefore, {"annie", "ghost", kHeld, "nobody", "zed"}, [&] { users(after); });
  EXPECT_EQ(out, kProgress + gone("nobody") + summary(5, 1));
  EXPECT_EQ(entries(), (Handles{"annie", "ghost", kHeld, "zed"}));
}

TEST_F(StaleTest, ARemovedAccountRestoredKeepsItsEntry) {
  std::vector<User> after = kBefore;
  after[1].status = kLive;
  std::string out =
      run_changing(kBefore, {"annie", "bertie", kHeld, "nobody"}, [&] { users(after); });
  EXPECT_EQ(out, kProgress + gone("nobody") + summary(4, 1));
  EXPECT_EQ(entries(), (Handles{"annie", "bertie", kHeld}));
}

// The same size and the old modification time: only the change time tells that the file is not
// the one the index was read from.
TEST_F(StaleTest, ARecordRewrittenInPlaceWithItsOldTimesIsNoticed) {
  std::string out = run_changing(kBefore, {"annie", "bertie", kHeld, "nobody"}, [&] {
    rewrite_in_place(1, {"Bert Ray", "bertie", kLive});
  });
  EXPECT_EQ(out, kProgress + gone("nobody") + summary(4, 1));
  EXPECT_EQ(entries(), (Handles{"annie", "bertie", kHeld}));
}

TEST_F(StaleTest, AnAccountFileThatBecomesUnreadableStopsTheRun) {
  const Handles all = {"annie", "ghost", kHeld, "nobody"};
  struct Case {
    const char *what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"removed", [&] { unlink(users_path().c_str()); }},
      {"replaced by a directory",
       [&] {
         unlink(users_path().c_str());
         mkdir(users_path().c_str(), 0755);
       }},
      {"cut to a partial record", [&] { truncate(users_path().c_str(), USER_RECORD_SIZE + 10); }},
      {"emptied", [&] { truncate(users_path().c_str(), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = run_changing(kBefore, all, c.change);
    EXPECT_EQ(out, kProgress + "Account file " + users_path() + " " + kStopped + summary(4, 0));
    EXPECT_EQ(entries(), all);
    rmdir(users_path().c_str());
  }
}

}  // namespace
