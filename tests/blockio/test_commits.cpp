// SPDX-License-Identifier: MIT
// The default commit at the power level syncs only what needs it: a descriptor written since its
// last commit (through the table's write functions, or a store that went round them), never one
// whose commits a journal session holds until its end, and a descriptor closed is forgotten, so
// that a number that comes back for another file syncs at its first commit. At the default level
// a commit never syncs. Counted with the process's real fdatasync calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blockio/commits.h"
#include "blockio/fileio.h"
#include "support/syncs.h"
#include "support/testsupport.h"

namespace {

using testsupport::synced;

class Commits : public ::testing::Test {
 protected:
  void SetUp() override {
    cb_set_default_io();
    level_ = cb_set_durability(CB_DURABLE_POWER);
    fd_ = cb_create(dir_.file("f").c_str());
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(cb_write(fd_, 0, 4, "abcd"), 1);
  }
  void TearDown() override {
    if (fd_ >= 0) cb_closeblk(fd_);
    cb_set_durability(level_);
  }
  // The fdatasync calls `step` makes.
  size_t syncs_of(const std::function<void()> &step) {
    synced().clear();
    step();
    return synced().size();
  }

  testsupport::TempDir dir_;
  int level_ = CB_DURABLE_PROCESS;
  int fd_ = -1;
};

TEST_F(Commits, APowerLevelCommitSyncsOnlyWhatWasWrittenSinceTheLast) {
  const char block[512] = {};
  struct Case {
    const char *what;
    std::function<void(int)> between;  // done between two commits
    size_t syncs;                      // of the second commit
  };
  const std::vector<Case> cases = {
      {"nothing", [](int) {}, 0},
      {"a write", [](int fd) { cb_write(fd, 4, 2, "ef"); }, 1},
      {"a block write", [&](int fd) { cb_writeblk(fd, 1, 512, block); }, 1},
      {"a sequential write", [](int fd) { cb_writeseq(fd, 2, "gh"); }, 1},
      {"a truncation", [](int fd) { cb_truncate(fd, 2); }, 1},
      {"a store round the table", [](int fd) { cb_note_written(fd); }, 1},
      {"a read",
       [](int fd) {
         char b[2];
         cb_read(fd, 0, 2, b);
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(cb_write(fd_, 0, 1, "z"), 1);
    EXPECT_EQ(syncs_of([&] { EXPECT_EQ(cb_commitblk(fd_), 1); }), 1u);
    c.between(fd_);
    EXPECT_EQ(syncs_of([&] { EXPECT_EQ(cb_commitblk(fd_), 1); }), c.syncs);
  }
}

TEST_F(Commits, AHeldDescriptorIsSyncedByTheFirstCommitAfterTheHold) {
  cb_hold_commits(fd_, true);
  EXPECT_TRUE(cb_commits_held(fd_));
  EXPECT_EQ(syncs_of([&] {
              EXPECT_EQ(cb_write(fd_, 4, 2, "ef"), 1);
              EXPECT_EQ(cb_commitblk(fd_), 1);
              EXPECT_EQ(cb_commitblk(fd_), 1);
            }),
            0u);
  cb_hold_commits(fd_, false);
  EXPECT_FALSE(cb_commits_held(fd_));
  EXPECT_EQ(syncs_of([&] { EXPECT_EQ(cb_commitblk(fd_), 1); }), 1u);
}

TEST_F(Commits, AClosedDescriptorIsForgotten) {
  ASSERT_EQ(cb_commitblk(fd_), 1);  // known clean
  cb_hold_commits(fd_, true);
  int old = fd_;
  ASSERT_EQ(cb_closeblk(fd_), 0);
  fd_ = cb_create(dir_.file("g").c_str());
  ASSERT_EQ(fd_, old);  // the lowest free number comes back
  EXPECT_FALSE(cb_commits_held(fd_));
  EXPECT_EQ(syncs_of([&] { EXPECT_EQ(cb_commitblk(fd_), 1); }), 1u);
}

TEST_F(Commits, AtTheDefaultLevelACommitNeverSyncs) {
  cb_set_durability(CB_DURABLE_PROCESS);
  EXPECT_EQ(syncs_of([&] {
              EXPECT_EQ(cb_write(fd_, 4, 2, "ef"), 1);
              EXPECT_EQ(cb_commitblk(fd_), 1);
            }),
            0u);
}

}  // namespace
