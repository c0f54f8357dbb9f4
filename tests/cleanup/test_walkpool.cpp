// SPDX-License-Identifier: MIT
// The walk's block pool (clean_walk_pool): a real run's deletions insert and remove free-space
// entries at places in no order, and with the pool isaminit gives they evicted and read the same
// index blocks again and again (here some 450 block reads of an 80-block file). With the walk's
// pool no block of the index file is read twice in a whole run; the walk prints and counts the
// same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bbsfixture.h"
#include "matchclean_fixture.h"
#include "btree/cbtree.h"
#include "cleanup/account.h"
#include "cleanup/cleanwalk.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "support/faultio.h"
#include "support/testsupport.h"

namespace {

using bbsfixture::User;
using testsupport::FaultIO;
using testsupport::Op;

// Enough entries that half of them, deleted, fill more free-space leaves than 16 buffers hold
// beside the handle index's path.
constexpr int kEntries = 12000;

class WalkPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(isaminit(0, 4096), 1); }
  // Every odd-numbered user has an account; the entries of the even-numbered ones are gone.
  void SetUp() override {
    std::vector<User> users;
    std::vector<std::string> handles;
    for (int i = 0; i < kEntries; ++i) {
      handles.push_back("u" + std::to_string(i));
      if (i % 2 == 1) users.push_back({"User " + std::to_string(i), handles.back()});
    }
    bbsfixture::write_users(dir_.file("users.dat"), users);
    cfg_ = bbsfixture::config_record(dir_.path() + "/");
    cfg = cfg_.data();
    matchclean_fixture::make_raw_db(name_, handles, matchclean_fixture::entry_body);
    ASSERT_EQ(open_match_db(name_.c_str()), 1);
  }
  void TearDown() override {
    close_match_db();
    cfg = nullptr;
  }
  testsupport::TempDir dir_;
  std::string name_ = dir_.file("matchmkr.dat");
  std::vector<char> cfg_;
};

TEST_F(WalkPoolTest, ARealRunReadsNoIndexBlockTwice) {
  clean_walk_pool();
  EXPECT_GE(cbbufcnt(), CLEAN_WALK_BUFFERS);
  int reads = 0;
  {
    FaultIO io;
    clean_walk w{};
    w.dataname = name_.c_str();
    w.max_delete = -1;
    w.max_delete_share = -1;
    ::testing::internal::CaptureStdout();
    clean_walk_run(&w);
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    reads = io.calls(Op::ReadBlk);
    EXPECT_EQ(w.stop, CLEAN_END);
    EXPECT_EQ(w.processed, kEntries);
    EXPECT_EQ(w.discarded, kEntries / 2);
    EXPECT_NE(out.find(matchclean_fixture::gone("u0")), std::string::npos);
  }
  struct stat st;
  ASSERT_EQ(stat(dir_.file("matchmkr.idx").c_str(), &st), 0);
  const long blocks = long(st.st_size / 4096);
  EXPECT_GT(blocks, 40) << "the index file spans more blocks than isaminit's pool holds";
  EXPECT_LE(reads, blocks);
  // The same pool again changes nothing.
  clean_walk_pool();
  EXPECT_EQ(cbbufcnt(), CLEAN_WALK_BUFFERS);
}

}  // namespace
