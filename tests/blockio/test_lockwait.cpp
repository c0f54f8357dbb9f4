// SPDX-License-Identifier: MIT
// Waiting for a lock another process holds: the default delay function probes the waiting
// request at short, growing intervals, so a lock given up soon is taken soon, while the number
// of attempts and the total wait stay those of the caller's settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "blockio/fileio.h"
#include "support/testsupport.h"

namespace {

using testsupport::Child;
using testsupport::Gate;
using testsupport::TempDir;

long long now_us() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Far below the 400 ms that a wait of the default settings sleeps at once, far above the 2 ms
// between probes: a loaded machine never reaches it, a wait that sleeps its whole delay does.
constexpr long long kGenerousLagUs = 150000;

// A child that write-locks [start, start + len) of the file, lets the parent know, gives the
// lock up after hold_ms and reports the moment it did (CLOCK_MONOTONIC is shared by processes).
class BriefHolder {
  struct Pipe {
    Pipe() {
      if (pipe(fd) != 0) std::abort();
    }
    ~Pipe() {
      ::close(fd[0]);
      ::close(fd[1]);
    }
    int fd[2];
  };

 public:
  BriefHolder(const std::string &path, int32_t start, int32_t len, int hold_ms)
      : child_([=, this] {
          int fd = ::open(path.c_str(), O_RDWR);
          if (fd < 0 || cb_lock_area(fd, start, len, 1, 0, 0) != 1) return 1;
          ready_.open();
          usleep(static_cast<useconds_t>(hold_ms) * 1000);
          long long released = now_us();
          if (cb_unlock_area(fd, start, len) != 1) return 2;
          if (::write(report_.fd[1], &released, sizeof released) != sizeof released) return 3;
          return ::close(fd) == 0 ? 0 : 4;
        }) {
    ready_.wait();
  }
  ~BriefHolder() { child_.wait(); }
  // When the child gave the lock up; -1 when it failed.
  long long released() {
    long long t = -1;
    if (child_.wait() != 0 || ::read(report_.fd[0], &t, sizeof t) != sizeof t) return -1;
    return t;
  }

 private:
  Pipe report_;  // both made before the child: it forks as it is constructed
  Gate ready_;
  Child child_;
};

class LockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    cb_set_default_io();
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ::close(fd);
  }
  TempDir dir_;
  std::string path_ = dir_.file("f.dat");
};

struct WaitCase {
  const char *name;
  // Waits for the lock on bytes 0..3 that the holder has; true when it got it.
  std::function<bool(const std::string &path)> wait;
};

void PrintTo(const WaitCase &c, std::ostream *os) {
  *os << c.name;
}

class ReleasedSoon : public LockWait, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ReleasedSoon, ALockGivenUpAfterFiveMillisecondsIsTakenWithinAFewMore) {
  long long asked = 0, got = 0, released = 0;
  {
    BriefHolder holder(path_, 0, 4, 5);
    asked = now_us();
    EXPECT_TRUE(GetParam().wait(path_));
    got = now_us();
    released = holder.released();
  }
  ASSERT_GT(released, 0) << "the holder failed";
  EXPECT_GE(got, released);  // it did wait for the holder
  EXPECT_LT(got - released, kGenerousLagUs) << "waited " << (got - asked) << " us in all";
}

bool lock_area_with_the_defaults(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR);
  bool ok = cb_lock_area(fd, 2, 1, _cb_lock_tries, _cb_lock_delay, _cb_lock_timeout) == 1;
  ::close(fd);
  return ok;
}

// Open-time retries wait the delay unstretched: a second makes a wait that is not probed plain.
bool shared_open_with_second_long_waits(const std::string &path) {
  int saved = _cb_lock_delay;
  _cb_lock_delay = 1000;
  int fd = cb_openfile(path.c_str(), 2, 1);
  _cb_lock_delay = saved;
  return fd >= 0 && cb_closeblk(fd) == 0;
}

INSTANTIATE_TEST_SUITE_P(Requests, ReleasedSoon,
                         ::testing::Values(WaitCase{"LockAreaWithTheDefaultSettings",
                                                    lock_area_with_the_defaults},
                                           WaitCase{"SharedOpenWithSecondLongWaits",
                                                    shared_open_with_second_long_waits}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LockWait, ARequestStillRefusedAfterItsAttemptsWaitsOutItsWholeDelay) {
  BriefHolder holder(path_, 0, 4, 200);
  int fd = ::open(path_.c_str(), O_RDWR);
  long long t0 = now_us();
  EXPECT_EQ(cb_lock_area(fd, 0, 1, 3, 40, 0), -1);  // 2 waits of 40 ms, probed meanwhile
  long long waited = now_us() - t0;
  EXPECT_GE(waited, 80000);
  EXPECT_LT(waited, 80000 + kGenerousLagUs);
  ::close(fd);
}

// The delay function itself: probes at growing intervals, ends the wait at the first success.
struct ProbeLog {
  int calls = 0;
  int succeed_at = 0;  // 0: never
  long long first = 0, last = 0;
};

int record_probe(void *ctx) {
  ProbeLog *log = static_cast<ProbeLog *>(ctx);
  long long t = now_us();
  if (log->calls++ == 0) log->first = t;
  log->last = t;
  return log->calls == log->succeed_at ? 1 : 0;
}

// A loaded machine wakes a sleeper late, by tens of milliseconds at times, so the two tests
// below wait a second: long enough that such lateness, however often it comes, does not make a
// probing wait look like one that sleeps its delay at once (or in ever longer sleeps).
TEST(DelayProbe, TheWaitEndsAtTheFirstProbeThatSucceeds) {
  ProbeLog log;
  log.succeed_at = 3;
  cb_set_wait_probe(record_probe, &log);
  long long t0 = now_us();
  EXPECT_EQ(cb_delay(1000), 1);
  long long waited = now_us() - t0;
  cb_set_wait_probe(nullptr, nullptr);
  EXPECT_EQ(log.calls, 3);
  EXPECT_GE(waited, 50 + 100 + 200);  // the first three sleeps
  EXPECT_LT(waited, 500000);          // three short sleeps, however late, not the second
}

TEST(DelayProbe, AProbeThatNeverSucceedsIsCalledOftenAndTheWholeDelayIsSlept) {
  ProbeLog log;
  cb_set_wait_probe(record_probe, &log);
  long long t0 = now_us();
  EXPECT_EQ(cb_delay(1000), 1);
  long long waited = now_us() - t0;
  cb_set_wait_probe(nullptr, nullptr);
  EXPECT_GE(waited, 1000000);
  EXPECT_LT(waited, 1000000 + kGenerousLagUs);
  // Sleeps of 50, 100, ... 1600 us, then 2 ms each: about 500 probes in a second, the first
  // soon. At least 20 holds while the sleeps average up to 50 ms with lateness, and fails a
  // wait that sleeps the delay at once (1 probe) or in sleeps that keep doubling (15 probes).
  EXPECT_GE(log.calls, 20);
  EXPECT_LT(log.first - t0, 250000);
  EXPECT_LE(log.last - t0, waited);

  int calls = log.calls;  // cleared: a plain sleep, no probe
  EXPECT_EQ(cb_delay(2), 1);
  EXPECT_EQ(log.calls, calls);
}

}  // namespace
