// SPDX-License-Identifier: MIT
// matchclean run as a process on fixture BBS directories: its standard output byte for byte, its
// exit status, and the matchmaker entries left afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bbsfixture.h"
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

const std::vector<User> kUsers = {{"Ann Lee", "annie"},
                                  {"Bert Ray", "bertie", kRemoved},
                                  {"Cleo Park", "cleo"},
                                  {"Dan Moe", "dano", kRemoved},
                                  {"Eve Sol", "evie"}};

struct WalkCase {
  const char *what;
  Handles entries;
  Handles deleted;  // in the order reported
};

TEST_F(MatchcleanTest, DeletesExactlyTheEntriesWhoseAccountIsGone) {
  const WalkCase cases[] = {
      {"empty database", {}, {}},
      {"only live accounts", {"annie", "cleo", "evie"}, {}},
      {"first, consecutive and last entries gone",
       {"aaron", "annie", "bertie", "cleo", "dano", "evie", "xavier", "yolanda"},
       {"aaron", "bertie", "dano", "xavier", "yolanda"}},
      {"handles naming accounts by record number",
       {"1", "2", "3rd", "5", "9", "4x"},
       {"2", "4x", "9"}},
      {"names and handles in another case",
       {"ANNIE", "cleo park", "Eve SOL", "Bert Ray", "DANO"},
       {"Bert Ray", "DANO"}},
      {"removed accounts that match", {"bertie", "Dan Moe"}, {"bertie", "Dan Moe"}},
  };
  users(kUsers);
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.what);
    make_db(c.entries);
    std::string expected = kProgress;
    for (const std::string &h : c.deleted) expected += gone(h);
    expected += summary(int(c.entries.size()), int(c.deleted.size()));
    EXPECT_EQ(run(), expected);

    Handles kept;
    for (const std::string &h : c.entries)
      if (std::find(c.deleted.begin(), c.deleted.end(), h) == c.deleted.end()) kept.push_back(h);
    Handles left = entries();
    std::sort(kept.begin(), kept.end(),
              [](auto &a, auto &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    EXPECT_EQ(left, kept);
    EXPECT_EQ(run(), kProgress + summary(int(kept.size()), 0)) << "a second run deletes nothing";
  }
}

TEST_F(MatchcleanTest, FindsTheDatabaseByDefaultNameOrArgumentAndTheBaseWithOrWithoutSlash) {
  users(kUsers);
  struct Case {
    const char *what;
    std::string torvimdir;
    std::vector<std::string> args;
    std::string name;  // database name relative to the working directory
  };
  const Case cases[] = {
      {"no argument", bbs_, {}, "matchmkr.dat"},
      {"trailing slash", bbs_ + "/", {}, "matchmkr.dat"},
      {"named database", bbs_, {"named.dat"}, "named.dat"},
      {"named database in a directory, further arguments ignored",
       bbs_ + "/",
       {"sub/club.dat", "ignored.dat"},
       "sub/club.dat"},
  };
  mkdir((work_ + "/sub").c_str(), 0755);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make_db({"annie", "ghost"}, c.name);
    EXPECT_EQ(run_with(c.torvimdir.c_str(), c.args), kProgress + gone("ghost") + summary(2, 1));
    EXPECT_EQ(entries(c.name), Handles{"annie"});
  }
  // The default name is stored as matchmkr.db and matchmkr.idx.
  EXPECT_EQ(access((work_ + "/matchmkr.db").c_str(), F_OK), 0);
  EXPECT_EQ(access((work_ + "/matchmkr.idx").c_str(), F_OK), 0);
}

// Every way of refusing to start leaves the database untouched, with status 0.
TEST_F(MatchcleanTest, RefusesBadSettingsBeforeOpeningTheDatabase) {
  users(kUsers);
  make_db({"ghost"});
  ASSERT_LT(root_.path().size(), 80u);
  const std::string long_base = root_.file(std::string(88 - root_.path().size(), 'b'));
  mkdir(long_base.c_str(), 0755);  // 89 characters: with its "/" one too many
  const std::string short_cfg = root_.file("shortcfg");
  mkdir(short_cfg.c_str(), 0755);
  bbsfixture::write_bytes(short_cfg + "/bbscfg.dat", std::vector<char>(CFG_RECORD_SIZE - 1, 0));
  const std::string long_data = root_.file("longdata");
  mkdir(long_data.c_str(), 0755);
  bbsfixture::write_bytes(long_data + "/bbscfg.dat",
                          bbsfixture::config_record(std::string(USER_PATH_SIZE - 9, 'd')));
  // Standard output keeps the run's own words; standard error names the file or setting.
  struct Case {
    const char *what;
    const char *torvimdir;
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {"TORVIMDIR unset",
       nullptr,
       {},
       kTorvimMsg,
       "TORVIMDIR is not set: it names the BBS base directory, which holds bbscfg.dat"},
      {"TORVIMDIR without bbscfg.dat",
       work_.c_str(),
       {},
       kTorvimMsg,
       work_ + "/bbscfg.dat: does not exist"},
      {"database name too long",
       bbs_.c_str(),
       {std::string(90, 'n')},
       "\nError: matchmaker database name longer than 89 characters.\n",
       "the matchmaker database name is longer than 89 characters"},
      {"base directory too long",
       long_base.c_str(),
       {},
       "\nError: TORVIMDIR longer than 89 characters with its trailing /.\n",
       "TORVIMDIR is longer than 89 characters with its trailing /"},
      {"bbscfg.dat shorter than a record",
       short_cfg.c_str(),
       {},
       "\nError reading " + short_cfg +
           "/bbscfg.dat: not a whole 1124-byte configuration "
           "record.\n",
       short_cfg + "/bbscfg.dat: not a whole 1124-byte configuration record"},
      {"data path too long",
       long_data.c_str(),
       {},
       "\nError: the data path in bbscfg.dat is longer than 90 characters.\n",
       long_data + "/bbscfg.dat: its data path is longer than 90 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = run_stopped_with(c.torvimdir, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(entries(), Handles{"ghost"});
  }
}

TEST_F(MatchcleanTest, AMissingDatabaseIsReportedAndNeverCreated) {
  users(kUsers);
  Outcome r = run_stopped({"absent.dat"});
  EXPECT_EQ(r.out, kProgress + kOpenMsg);
  EXPECT_EQ(r.err, "absent.db: does not exist");
  // Not a matchmaker database: the file and what it lacks.
  const char *const fields[] = {"name,S", nullptr};
  db_obj *other = icreate_db(db_name("other.dat").c_str(), 512, fields);
  ASSERT_NE(other, nullptr);
  iclose_db(other);
  r = run_stopped({"other.dat"});
  EXPECT_EQ(r.out, kProgress + kOpenMsg);
  EXPECT_EQ(r.err, "other.dat: not a matchmaker database: it has no handle index");
  unlink((work_ + "/other.idx").c_str());
  r = run_stopped({"other.dat"});
  EXPECT_EQ(r.err, "other.idx: does not exist");
  EXPECT_NE(access((work_ + "/absent.db").c_str(), F_OK), 0);
  EXPECT_NE(access((work_ + "/absent.idx").c_str(), F_OK), 0);
}

// An account file that cannot be read stops the walk at the first entry looked up: nothing is
// deleted on its account, and the account file is named.
TEST_F(MatchcleanTest, AnUnreadableAccountFileDeletesNothing) {
  make_db({"annie", "ghost"});
  const std::string stopped = "Account file " + data_ +
                              "/users.dat cannot be read: clean-up "
                              "stopped, no further entries deleted.\n";
  for (const char *what : {"does not exist", "is a directory, not an account file"}) {
    if (std::string(what) != "does not exist") mkdir((data_ + "/users.dat").c_str(), 0755);
    Outcome r = run_stopped();
    EXPECT_EQ(r.out, kProgress + stopped + summary(1, 0)) << what;
    EXPECT_EQ(r.err, account_stop(data_ + "/users.dat", what)) << what;
  }
  EXPECT_EQ(entries(), (Handles{"annie", "ghost"}));
}

// The largest entry in a free slot 31 bytes larger than itself is read and looked up like any
// other; the walk goes on past it.
TEST_F(MatchcleanTest, AnEntryInAReusedLargerSlotIsProcessed) {
  const std::string a(31, 'a'), b(31, 'b'), d(31, 'd');
  users({{"Dee", d}});
  make_db({a, b});
  ASSERT_EQ(open_match_db(db_name().c_str()), 1);
  ASSERT_EQ(delete_match_db(nullptr, a.c_str()), 1);
  ASSERT_EQ(delete_match_db(nullptr, b.c_str()), 1);
  ASSERT_EQ(insert_match_db(entry_body("eve").data()), 1);  // the front of the merged hole
  ASSERT_EQ(insert_match_db(entry_body(d).data()), 1);      // the whole 5176-byte rest
  ASSERT_EQ(insert_match_db(entry_body("zed").data()), 1);
  close_match_db();
  EXPECT_EQ(run(), kProgress + gone("eve") + gone("zed") + summary(3, 2));
  EXPECT_EQ(entries(), Handles{d});
}

// A step that fails ends the walk with a line that gives the ISAM error code.
TEST_F(MatchcleanTest, AFailedStepStopsEarlyAndSaysWhy) {
  users(kUsers);
  make_db({"mid", "annie", "ghost"});  // "mid" fills the first slot, right after the header
  int fd = open((work_ + "/matchmkr.db").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int16_t len = 0;
  ASSERT_EQ(pread(fd, &len, 2, 26), 2);
  const int16_t huge = 6000;  // larger than any slot an entry can occupy
  ASSERT_EQ(pwrite(fd, &huge, 2, 26), 2);
  Outcome r = run_stopped();
  EXPECT_EQ(r.out, kProgress + gone("ghost") + "Matchmaker clean-up stopped early: ISAM error " +
                       std::to_string(IE_REC_BUF) + ".\n" + summary(2, 1));
  EXPECT_EQ(r.err,
            "matchmkr.dat: clean-up stopped early: ISAM error 34 (the record is larger "
            "than the buffer)");
  ASSERT_EQ(pwrite(fd, &len, 2, 26), 2);
  close(fd);
  EXPECT_EQ(entries(), (Handles{"annie", "mid"})) << "only the entry before the failure went";
}

// The BBS holds the account file's lock for a moment: the lookup waits, then goes on.
TEST_F(MatchcleanTest, WaitsWhileAnotherProcessHoldsTheAccountFile) {
  users(kUsers);
  make_db({"annie", "ghost"});
  testsupport::Gate locked, release;
  testsupport::Child holder([&] {
    int fd = open((data_ + "/users.dat").c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
    locked.open();
    release.wait();
    return flock(fd, LOCK_UN) == 0 ? 0 : 2;
  });
  locked.wait();
  Proc p(work_, {}, bbs_.c_str());
  usleep(300 * 1000);
  bool waited = p.running();
  release.open();
  EXPECT_EQ(p.finish(), kProgress + gone("ghost") + summary(2, 1));
  EXPECT_TRUE(waited) << "matchclean did not wait for the account file's lock";
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(entries(), Handles{"annie"});
}

// A BBS node deletes the entry that the clean-up has read and is looking up: the clean-up finds
// it gone, neither reports nor counts it as discarded, and goes on with the next handle.
TEST_F(MatchcleanTest, AnEntryDeletedMeanwhileIsNotCountedAndTheWalkGoesOn) {
  if (access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks to see the wait";
  users(kUsers);
  make_db({"ghost", "zed"});
  int fd = open((data_ + "/users.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Proc p(work_, {}, bbs_.c_str());
  bool waiting = false;
  for (int i = 0; i < 1000 && !(waiting = waits_for_flock(p.pid())); ++i) usleep(10 * 1000);
  bool deleted = open_match_db(db_name().c_str()) == 1 && delete_match_db(nullptr, "ghost") == 1;
  close_match_db();
  flock(fd, LOCK_UN);  // on every path: matchclean waits for it
  close(fd);
  EXPECT_TRUE(waiting) << "matchclean never waited for the account file's lock";
  EXPECT_TRUE(deleted);
  EXPECT_EQ(p.finish(), kProgress + gone("zed") + summary(2, 1));
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(entries(), Handles{});
}

// A BBS node holds the database open shared and adds and reads entries of live users while the
// clean-up runs: every gone entry goes, every live one stays, the node's included.
TEST_F(MatchcleanTest, RunsBesideANodeThatAddsAndReadsEntries) {
  constexpr int kEach = 20, kAdded = 30;
  std::vector<User> u;
  Handles initial, live, gone_ones, added;
  for (int i = 0; i < kEach; ++i) {
    char l[8], g[8];
    snprintf(l, sizeof l, "l%02d", i);
    snprintf(g, sizeof g, "g%02d", i);
    u.push_back({std::string("Live ") + l, l});
    initial.insert(initial.end(), {l, g});
    live.push_back(l);
    gone_ones.push_back(g);
  }
  for (int i = 0; i < kAdded; ++i) {
    char n[8];
    snprintf(n, sizeof n, "n%02d", i);
    u.push_back({std::string("New ") + n, n});
    added.push_back(n);
  }
  users(u);
  make_db(initial);

  testsupport::Gate opened, go, done;
  testsupport::Child node([&] {
    if (open_match_db(db_name().c_str()) != 1) return 1;
    opened.open();
    go.wait();  // the clean-up has been started
    std::vector<char> dst(MATCH_BODY_SIZE);
    for (const std::string &h : added) {
      if (insert_match_db(entry_body(h).data()) != 1) return 2;
      if (find_match_db(dst.data(), h.c_str()) != 1 || dst != entry_body(h)) return 3;
      if (getlow_match_db(dst.data()) != 1) return 4;
      usleep(1000);  // spread the changes over the clean-up's run
    }
    done.wait();  // stays open until the clean-up is over
    close_match_db();
    return 0;
  });
  opened.wait();
  std::string out;
  {
    Proc p(work_, {}, bbs_.c_str());
    go.open();
    out = p.finish();
    EXPECT_EQ(p.status(), 0);
  }
  done.open();
  ASSERT_EQ(node.wait(), 0);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("complete\\.  (\\d+) records processed, "
                                           "(\\d+) discarded\\.\n\n$")))
      << out;
  int processed = std::stoi(m[1]);
  EXPECT_GE(processed, 2 * kEach);
  EXPECT_LE(processed, 2 * kEach + kAdded);
  EXPECT_EQ(std::stoi(m[2]), kEach);
  std::string expected_lines = kProgress;
  for (const std::string &g : gone_ones) expected_lines += gone(g);
  EXPECT_EQ(out, expected_lines + summary(processed, kEach));

  Handles expected = live;
  expected.insert(expected.end(), added.begin(), added.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
}

}  // namespace
