// The account lookup on fixture account files: both lookup rules, removed accounts, files that
// cannot be read (which must never pass for "no such account"), and the flock wait against a
// real second process.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>

#include "bbsfixture.h"
#include "support/testsupport.h"

using bbsfixture::kLive;
using bbsfixture::kRemoved;
using bbsfixture::User;

namespace {

// A BBS data directory in a temporary directory, with cfg pointing at it.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override { use_data_path(dir_.path() + "/"); }
  void TearDown() override {
    cfg = nullptr;
    f_lock_tries = 10;
    f_lock_delay = 1000;
  }
  void use_data_path(const std::string &data_path) {
    record_ = bbsfixture::config_record(data_path);
    cfg = record_.data();
  }
  std::string users() const { return dir_.file("users.dat"); }

  testsupport::TempDir dir_;
  std::vector<char> record_;
};

struct LookupCase {
  const char *what;
  std::vector<User> users;
  size_t partial;
  const char *text;
  int expected;
};

const std::vector<User> kThree = {{"Ann", "annie"}, {"Bert", "bertie"}, {"Cleo", "cleo"}};

std::vector<User> with_status(std::vector<User> users, size_t i, int32_t status) {
  users[i].status = status;
  return users;
}

TEST_F(AccountTest, FindsLiveAccountsByRecordNumberOrByNameAndHandle) {
  const std::vector<User> six = {{"a", "a1"}, {"b", "b1"}, {"c", "c1"},
                                 {"d", "d1"}, {"e", "e1"}, {"Robert", "BOB"}};
  const LookupCase cases[] = {
      {"number names the last record", kThree, 0, "3", 2},
      {"number names a removed record", with_status(kThree, 2, kRemoved), 0, "3", -1},
      {"number beyond the file", kThree, 0, "4", -1},
      {"number names only a partial record", kThree, 700, "4", -1},
      {"number rule compares no text", kThree, 0, "2xyz", 1},
      {"leading blanks and sign", kThree, 0, "  +1", 0},
      {"handle in another case", six, 0, "Bob", 5},
      {"name in another case", six, 0, "robert", 5},
      {"only a removed account matches", with_status(six, 5, kRemoved), 0, "Bob", -1},
      {"a removed match is skipped for a later live one",
       {{"x", "bob", kRemoved}, {"y", "y1"}, {"Bob", "other"}},
       0,
       "BOB",
       2},
      {"earlier handle beats later name", {{"p", "q1"}, {"s", "Zed"}, {"Zed", "z9"}}, 0, "zed", 1},
      {"status other than 2 is live", {{"m", "mm", 7}}, 0, "mm", 0},
      {"empty account file", {}, 0, "ann", -1},
      {"zero uses the name rule", {{"a", "a1"}, {"b", "0"}}, 0, "0", 1},
      {"negative number uses the name rule", {{"a", "-1"}, {"b", "b1"}}, 0, "-1", 0},
      {"no match at all", kThree, 0, "nobody", -1},
      // A handle that merely begins with digits: the number names no live account, the handle
      // itself is live, so it must be found by the name rule.
      {"digits beyond the file, live handle", {{"x", "x1"}, {"y", "2000AD"}}, 0, "2000AD", 1},
      {"digits name a removed record, live handle",
       {{"x", "x1", kRemoved}, {"y", "1st"}},
       0,
       "1st",
       1},
  };
  for (const LookupCase &c : cases) {
    bbsfixture::write_users(users(), c.users, c.partial);
    EXPECT_EQ(find_user_name(c.text), c.expected) << c.what;
  }
}

TEST_F(AccountTest, UnterminatedFieldsAreComparedWithinTheirWidth) {
  User u{std::string(30, 'n'), std::string(40, 'h')};
  std::vector<char> rec = bbsfixture::user_record(u);  // both fields overrun their widths
  bbsfixture::write_bytes(users(), rec);
  EXPECT_EQ(find_user_name(std::string(24, 'n').c_str()), 0);
  EXPECT_EQ(find_user_name(std::string(32, 'h').c_str()), 0);
  EXPECT_EQ(find_user_name(std::string(30, 'n').c_str()), -1);
}

TEST_F(AccountTest, AnAccountFileThatCannotBeReadIsNeverNotFound) {
  // Each arrangement gets a fresh data directory; `users` is the account file's path in it.
  struct Case {
    const char *what;
    std::function<void(const std::string &users)> arrange;
    const char *text;
  };
  const Case cases[] = {
      {"missing account file", [](const std::string &) {}, "ann"},
      {"missing account file, number rule", [](const std::string &) {}, "1"},
      {"a directory: measured but unreadable, name rule",
       [](const std::string &users) { mkdir(users.c_str(), 0755); }, "ann"},
      {"a directory: measured but unreadable, number rule",
       [](const std::string &users) { mkdir(users.c_str(), 0755); }, "1"},
      {"a dangling link cannot be measured",
       [](const std::string &users) { symlink("nowhere", users.c_str()); }, "ann"},
      {"data path too long for the path buffer",
       [&](const std::string &) { use_data_path(std::string(USER_PATH_SIZE - 9, 'd')); }, "ann"},
      {"data path not terminated in the record",
       [&](const std::string &) {
         memset(record_.data() + CFG_DATA_PATH_OFFSET, 'd', CFG_RECORD_SIZE - CFG_DATA_PATH_OFFSET);
       },
       "ann"},
  };
  for (const Case &c : cases) {
    testsupport::TempDir data;
    use_data_path(data.path() + "/");
    c.arrange(data.file("users.dat"));
    EXPECT_EQ(find_user_name(c.text), USER_FILE_UNREADABLE) << c.what;
  }
  cfg = nullptr;
  EXPECT_EQ(find_user_name("ann"), USER_FILE_UNREADABLE) << "no configuration record";
}

TEST_F(AccountTest, LoadReportsSuccessOnlyForAWholeRecord) {
  bbsfixture::write_users(users(), kThree, 100);
  std::vector<char> buf(USER_RECORD_SIZE);
  ASSERT_EQ(load_user_account(buf.data(), 1), 1);
  EXPECT_EQ(buf, bbsfixture::user_record(kThree[1]));
  EXPECT_EQ(load_user_account(buf.data(), 3), 0) << "partial record";
  EXPECT_EQ(load_user_account(buf.data(), 4), 0) << "beyond the end";
  unlink(users().c_str());
  EXPECT_EQ(load_user_account(buf.data(), 0), 0) << "missing file";
}

TEST_F(AccountTest, FileSizeIsZeroWhenTheStatusCannotBeHad) {
  bbsfixture::write_users(users(), kThree, 5);
  EXPECT_EQ(file_size(users().c_str()), 3u * USER_RECORD_SIZE + 5);
  EXPECT_EQ(file_size(dir_.file("absent").c_str()), 0u);
}

TEST_F(AccountTest, OpenWithoutLockStoresNoDescriptor) {
  bbsfixture::write_users(users(), kThree);
  int fd = 12345;
  FILE *f = f_open(users().c_str(), "rb", 0, &fd);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fd, -1);
  f_close(f, fd);
  fd = 12345;
  EXPECT_EQ(f_open(dir_.file("absent").c_str(), "rb", 1, &fd), nullptr);
  EXPECT_EQ(fd, 12345) << "a failed open leaves fd_out alone";
}

// A lookup waits while another process holds the account file's lock and goes on afterwards.
TEST_F(AccountTest, LookupWaitsForAnotherProcesssLock) {
  bbsfixture::write_users(users(), kThree);
  const std::string released = dir_.file("released");
  testsupport::Gate locked, go;
  testsupport::Child holder([&] {
    int fd = open(users().c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
    locked.open();
    go.wait();
    usleep(100 * 1000);  // let the parent block in its lock call
    close(open(released.c_str(), O_CREAT | O_WRONLY, 0644));
    flock(fd, LOCK_UN);
    return 0;
  });
  locked.wait();
  go.open();
  EXPECT_EQ(find_user_name("cleo"), 2);
  EXPECT_EQ(access(released.c_str(), F_OK), 0) << "the lookup did not wait for the lock";
  EXPECT_EQ(holder.wait(), 0);
}

// Makes every flock call of this process fail with ENOLCK: a lock call that fails with an error
// rather than waiting.
bool fail_every_flock() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(AccountTest, ALockCallThatKeepsFailingGivesUpAndCountsAsUnreadable) {
  bbsfixture::write_users(users(), kThree);
  constexpr int kNoSeccomp = 77;
  testsupport::Child child([&] {
    if (!fail_every_flock()) return kNoSeccomp;
    f_lock_tries = 3;
    f_lock_delay = 1;
    if (find_user_name("cleo") != USER_FILE_UNREADABLE) return 1;
    if (find_user_name("2") != USER_FILE_UNREADABLE) return 2;
    std::vector<char> buf(USER_RECORD_SIZE);
    if (load_user_account(buf.data(), 0) != 0) return 3;
    return 0;
  });
  int rc = child.wait();
  if (rc == kNoSeccomp) GTEST_SKIP() << "seccomp filters are not available";
  EXPECT_EQ(rc, 0);
}

}  // namespace
