// SPDX-License-Identifier: MIT
// matchclean's command line: options are never database names, usage errors go to standard
// error with status 2, --help and --version, the exit status under --exit-status, and
// --max-delete stopping exactly at its limit.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bbsfixture.h"
#include "bbsmatch/version.h"
#include "matchclean_fixture.h"

using bbsfixture::kRemoved;
using bbsfixture::User;
using namespace matchclean_fixture;

namespace {

// The initializer runs before main, so the environment is registered before the tests start.
// googletest takes ownership of the pointer, so nothing here may delete it.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new IsamEnvironment);

// annie is live and bertie is marked removed. Names such as ghost and zed match neither account,
// so entries under them count as gone.
const std::vector<User> kUsers = {{"Ann Lee", "annie"}, {"Bert Ray", "bertie", kRemoved}};
const std::string kTryHelp = "Try 'matchclean --help' for more information.\n";

std::string would(const std::string &handle) {
  return "Matchmaker entry for " + handle + " would be deleted : not in account file.\n";
}
std::string dry_summary(int processed, int discarded) {
  return "Matchmaker clean-up complete (dry run, nothing deleted).  " + std::to_string(processed) +
         " records processed, " + std::to_string(discarded) + " would be discarded.\n\n";
}
// Only a limit of 1 gives the singular "deletion"; 0 reads "0 deletions".
std::string limit_line(const std::string &handle, int limit) {
  return "Matchmaker clean-up stopped before deleting the entry for " + handle +
         ": --max-delete allows " + std::to_string(limit) + " deletion" + (limit == 1 ? "" : "s") +
         ".\n";
}

// One database serves all the runs below because none of them may delete anything; the entries()
// check near the end confirms that.
TEST_F(MatchcleanTest, OptionsAreNeverTakenForADatabaseName) {
  users(kUsers);
  make_db({"annie", "ghost", "zed"});
  // Three entries are processed and two discarded: annie has an account, ghost and zed have none.
  const std::string dry = kProgress + would("ghost") + would("zed") + dry_summary(3, 2);
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--dry-run"}, {"-n"}, {"--dry-run", "matchmkr.dat"}, {"matchmkr.dat", "-n"}})
    EXPECT_EQ(run(args), dry) << args[0];
  // An option after the name counts even where POSIXLY_CORRECT would end the options there.
  setenv("POSIXLY_CORRECT", "1", 1);
  EXPECT_EQ(run({"matchmkr.dat", "extra.dat", "--dry-run"}), dry);
  // The variable belongs to the whole test process, so leaving it set would change option parsing
  // for later runs. The check above is an EXPECT, which does not return on failure, so this line
  // is still reached.
  unsetenv("POSIXLY_CORRECT");

  std::string help = run({"--help"});
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(help.rfind("Usage: matchclean [OPTION]... [DATABASE]\n", 0), 0u) << help;
  for (const char *opt :
       {"--dry-run", "--max-delete=N", "--exit-status", "--skip-mismatched", "--help", "--version"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  EXPECT_EQ(run({"-h", "ignored.dat"}), help);
  const std::string version = std::string("matchclean (bbsmatch) ") + BBSMATCH_VERSION + "\n";
  EXPECT_EQ(run({"--version"}), version);
  EXPECT_EQ(run({"-V"}), version);

  // "--" ends the options: "-n" is then a database name, which does not exist.
  Outcome dashed = run_stopped({"--", "-n"});
  EXPECT_EQ(dashed.out, kProgress + kOpenMsg);
  EXPECT_EQ(dashed.err, "-n.db: does not exist");
  EXPECT_EQ(entries(), (Handles{"annie", "ghost", "zed"}));
  // A nonzero result from access means the file is absent: no option spelling may have left a
  // database file behind.
  for (const char *name : {"--help.db", "-h.db", "-n.db", "-n.idx"})
    EXPECT_NE(access((work_ + "/" + name).c_str(), F_OK), 0) << name;
}

// The database holds a gone entry, ghost, so a bad command line that was run anyway would show up
// as a missing entry in the last check.
TEST_F(MatchcleanTest, AUsageErrorGoesToStandardErrorWithStatusTwo) {
  users(kUsers);
  make_db({"annie", "ghost"});
  // err leaves out the "Try ..." hint, which the loop appends to every case.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The text stops after an opening quote; each case adds the rejected value and the closing
  // quote, as in "not '101%'".
  const std::string bad_limit =
      "matchclean: --max-delete needs a count or a percentage such as "
      "5%, not '";
  // Each problem in the words the user typed.
  const Case cases[] = {
      {{"--frobnicate", "matchmkr.dat"}, "matchclean: unknown option --frobnicate\n"},
      {{"--frobnicate=1"}, "matchclean: unknown option --frobnicate\n"},
      {{"-x"}, "matchclean: unknown option -x\n"},
      {{"-nx"}, "matchclean: unknown option -x\n"},
      {{"--dry-run", "-xn"}, "matchclean: unknown option -x\n"},
      {{"--exit-status=yes"}, "matchclean: option --exit-status takes no value\n"},
      {{"--dry=1"}, "matchclean: option --dry-run takes no value\n"},
      {{"--max-delete"}, "matchclean: option --max-delete needs a value\n"},
      {{"--max-delete=abc"}, bad_limit + "abc'\n"},
      {{"--max-delete=-1"}, bad_limit + "-1'\n"},
      {{"--max-delete=1.5"}, bad_limit + "1.5'\n"},
      {{"--max-delete=101%"}, bad_limit + "101%'\n"},
      {{"--max-delete=5%%"}, bad_limit + "5%%'\n"},
      {{"--max-delete="}, bad_limit + "'\n"},
      {{"--max-delete", "99999999999"}, bad_limit + "99999999999'\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = run_full(c.args);
    // None of the cases asks for --exit-status successfully, so status 2 must not depend on that
    // option.
    EXPECT_EQ(r.status, 2);
    // Not even the progress line may appear, so the arguments have to be rejected before the
    // clean-up starts its output.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + kTryHelp);
  }
  EXPECT_EQ(entries(), (Handles{"annie", "ghost"}));
}

// Without --exit-status every path exits 0; with it, 0 only when the walk went through.
TEST_F(MatchcleanTest, ExitStatusTellsACompleteRunFromAStoppedOne) {
  // The two flags default to false, so a case names them only to take something away; they are
  // positional, and no_users needs no_torvimdir written before it.
  struct Case {
    const char *what;
    std::vector<std::string> args;
    bool complete;
    bool no_torvimdir = false;
    bool no_users = false;
  };
  const Case cases[] = {
      {"complete", {}, true},
      {"complete dry run", {"-n"}, true},
      {"TORVIMDIR unset", {}, false, true},
      {"no such database", {"absent.dat"}, false},
      {"account file missing", {}, false, false, true},
      {"deletion limit reached", {"--max-delete=0"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The account file is settled anew for each case, because the deletion-limit case follows the
    // one that unlinks it.
    if (c.no_users)
      unlink(users_path().c_str());
    else
      users(kUsers);
    for (bool asked : {false, true}) {
      // A complete real run deletes ghost, so the second pass needs a fresh database to meet the
      // same entries as the first.
      make_db({"annie", "ghost"});
      std::vector<std::string> args = c.args;
      if (asked) args.insert(args.begin(), "--exit-status");
      Outcome r = run_full(args, c.no_torvimdir ? nullptr : bbs_.c_str());
      EXPECT_EQ(r.status, asked && !c.complete ? 1 : 0) << (asked ? "asked" : "not asked");
      // Standard error says why exactly when the run did not go through.
      if (c.complete)
        EXPECT_EQ(r.err, "");
      else
        EXPECT_EQ(r.err.rfind("matchclean: ", 0), 0u) << r.err;
    }
  }
}

TEST_F(MatchcleanTest, MaxDeleteStopsBeforeTheFirstDeletionPastTheLimit) {
  // Record numbers follow the order of this list from 1, so entries "1" and "3" belong to annie
  // and cat, while "2" is the removed bertie.
  users({{"Ann Lee", "annie"},
         {"Bert Ray", "bertie", kRemoved},
         {"Cat Sun", "cat"},
         {"Dee Fox", "dee"}});
  // Ten entries, five of them live (by handle, name and record number) and five gone.
  const Handles all = {"annie",  "Cat Sun",  "dee", "1",   "3",
                       "bertie", "Bert Ray", "2",   "eve", "zed"};
  const Handles dead = {"2", "Bert Ray", "bertie", "eve", "zed"};  // in handle order
  Handles walk_order = all;
  // The walk ignores letter case; a plain byte comparison would put "Bert Ray" and "Cat Sun" ahead
  // of "annie" and spoil the processed counts below.
  std::sort(walk_order.begin(), walk_order.end(),
            [](auto &a, auto &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  struct Case {
    std::string limit;
    int allowed;  // entries deleted before the stop; 5 or more: no stop
  };
  // A percentage is taken of all ten entries, not of the five gone ones, and rounded down: 29.9%
  // is 2.99, so 2, and 30.5% is 3.05, so 3.
  const Case cases[] = {{"0", 0},   {"1", 1},    {"2", 2},     {"5", 5},
                        {"9", 5},   {"0%", 0},   {"20%", 2},   {"29.9%", 2},
                        {"50%", 5}, {"100%", 5}, {"30.5%", 3}, {"10%", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    for (bool dry : {false, true}) {
      make_db(all);
      std::vector<std::string> args = {"--max-delete=" + c.limit};
      if (dry) args.push_back("--dry-run");
      std::string expected = kProgress;
      int done = std::min(c.allowed, int(dead.size()));
      for (int i = 0; i < done; ++i)
        expected += dry ? would(dead[size_t(i)]) : gone(dead[size_t(i)]);
      // A stop counts the entries walked up to and including the one not deleted.
      int processed = int(all.size());
      // Reaching the limit is not a stop; only a further gone entry is. With 5 or 50% the fifth
      // deletion is the last one needed, so the run completes.
      const bool stops = c.allowed < int(dead.size());
      if (stops) {
        // The message gives the limit as a count even when a percentage was passed: 20% is
        // reported as "2 deletions".
        expected += limit_line(dead[size_t(done)], c.allowed);
        // With a limit of 2 the stop is at bertie, sixth in the walk after 1, 2, 3, annie and Bert
        // Ray, so the summary says 6 processed and 2 discarded.
        processed = int(std::find(walk_order.begin(), walk_order.end(), dead[size_t(done)]) -
                        walk_order.begin()) +
                    1;
      }
      expected += dry ? dry_summary(processed, done) : summary(processed, done);
      Outcome r = stops ? run_stopped(args) : run_full(args);
      EXPECT_EQ(r.out, expected) << (dry ? "dry run" : "real run");
      if (stops)
        EXPECT_EQ(r.err, "matchmkr.dat: clean-up stopped before deleting the entry for " +
                             dead[size_t(done)] + ": --max-delete allows " +
                             std::to_string(c.allowed) +
                             (c.allowed == 1 ? " deletion" : " deletions"));
      else
        EXPECT_EQ(r.err, "");
      Handles left = entries();
      // The size and the absence of the deleted names together show that no other entry was lost;
      // after a dry run all ten must remain.
      EXPECT_EQ(left.size(), all.size() - (dry ? 0 : size_t(done)));
      for (int i = 0; i < done && !dry; ++i)
        EXPECT_EQ(std::count(left.begin(), left.end(), dead[size_t(i)]), 0);
    }
  }
}

}  // namespace
