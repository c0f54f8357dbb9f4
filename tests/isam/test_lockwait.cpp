// SPDX-License-Identifier: MIT
// A shared database whose whole-database write lock another process gives up after 5 ms: a
// waiting reader (its read-slot search) and a waiting writer (its write range) get in within a
// few milliseconds of the release, not after the delay between their attempts.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "btree/cbtree.h"
#include "isam_fixture.h"

namespace {

using isamtest::IsamDb;
using isamtest::Rec;

long long now_us() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Every wait between attempts is a second long here, so a wait that sleeps it at once lags by
// far more than this, while a loaded machine taking the freed lock never does.
constexpr long long kGenerousLagUs = 150000;
constexpr const char *kIndex = "handle_index,U";

struct Case {
  const char *name;
  std::function<int(db_obj *db)> op;  // 1 when it succeeded
};
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class HeldElsewhere : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    cblock_timeout(10, 1000, 0);
    ASSERT_NE(db_.db(), nullptr);
    for (const char *h : {"alice", "bob", "carol"})
      ASSERT_EQ(iaddrec(db_.db(), nullptr, Rec().str(h).raw(std::string(64, 'x')).values()), 1);
    ASSERT_NE(db_.reopen(1), nullptr);
  }
  void TearDown() override { cblock_timeout(25, 50, 10000); }
  IsamDb db_{{"handle,S", "record,B64"}, {{kIndex, {"handle,S"}}}, 4096};
};

TEST_P(HeldElsewhere, AnOperationGetsInWithinAFewMillisecondsOfTheRelease) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  testsupport::Gate locked;
  testsupport::Child holder([&] {
    isamtest::child_layer();
    db_obj *db = iopen_db_shared(db_.name().c_str(), 1, 0);
    if (db == nullptr || ilock_all(db, 2) != 1) return 1;
    locked.open();
    usleep(5000);
    long long released = now_us();
    if (iunlock_all(db, 2) != 1) return 2;
    if (write(report[1], &released, sizeof released) != sizeof released) return 3;
    return iclose_db(db) == 1 ? 0 : 4;
  });
  ASSERT_TRUE(locked.wait_for(10000));
  long long asked = now_us();
  EXPECT_EQ(GetParam().op(db_.db()), 1) << "isam_errno " << isam_errno;
  long long got = now_us();
  long long released = -1;
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_EQ(read(report[0], &released, sizeof released), static_cast<ssize_t>(sizeof released));
  close(report[0]);
  close(report[1]);
  EXPECT_GE(got, released);
  EXPECT_LT(got - released, kGenerousLagUs) << "waited " << (got - asked) << " us in all";
}

int find_bob(db_obj *db) {
  return ifindkey(db, ihandle(db, kIndex), Rec().str("BOB").values()) == 2 ? 1 : -1;
}

int add_dave(db_obj *db) {
  return iaddrec(db, nullptr, Rec().str("dave").raw(std::string(64, 'd')).values());
}

INSTANTIATE_TEST_SUITE_P(Waiters, HeldElsewhere,
                         ::testing::Values(Case{"AReaderSearchingForASlot", find_bob},
                                           Case{"AWriterAskingForTheWriteRange", add_dave}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
