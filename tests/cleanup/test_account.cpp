// SPDX-License-Identifier: MIT
// The account lookup on fixture account files: both lookup rules, removed accounts, files that
// cannot be read (which must never pass for "no such account"), and the flock wait against a
// real second process. The account index: the same answers as the lookup on every rule and on
// random files, when it counts as current, and what it refuses.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>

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
  // These globals outlive the fixture. cfg points into record_, which is destroyed with the test,
  // so it is cleared here, and the lock settings go back to 10 and 1000 for the next test.
  void TearDown() override {
    cfg = nullptr;
    f_lock_tries = 10;
    f_lock_delay = 1000;
  }
  // The order matters: assigning record_ can move its buffer, so cfg is taken from it afterwards.
  // A test may call this again to redirect the lookups to another directory.
  void use_data_path(const std::string &data_path) {
    record_ = bbsfixture::config_record(data_path);
    cfg = record_.data();
  }
  std::string users() const { return dir_.file("users.dat"); }

  testsupport::TempDir dir_;
  std::vector<char> record_;
};

// One account file and one question about it. partial is the number of bytes of an incomplete
// record after the whole ones, and expected is the zero-based record index, or -1 for no live
// match.
struct LookupCase {
  const char *what;
  std::vector<User> users;
  size_t partial;
  const char *text;
  int expected;
};

// Number texts count from 1 while results count from 0, so with these three accounts the text "3"
// stands for Cleo at index 2.
const std::vector<User> kThree = {{"Ann", "annie"}, {"Bert", "bertie"}, {"Cleo", "cleo"}};

// Takes the list by value, so the shared kThree stays as it is. i is a zero-based index and must
// be within the list.
std::vector<User> with_status(std::vector<User> users, size_t i, int32_t status) {
  users[i].status = status;
  return users;
}

// The number rule reads leading digits and ignores the rest: "2xyz" gives index 1. If the number
// is not positive or names no live whole record, the name rule decides, so "2000AD" in a file of
// two finds the handle at index 1. There the first live record in file order wins, whether its
// name or its handle matches, and case is ignored.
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

// The name field is compared over at most 24 bytes and the handle over 32. A text of exactly that
// length matches a field without a terminator, while 30 letters n are longer than the name field
// can hold and match nothing.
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
    // Runs after the data path has been set, so an arrangement may also replace the path or
    // overwrite the configuration record. The long path has USER_PATH_SIZE - 9 characters; the 9
    // of users.dat fill the buffer and leave no room for the terminator.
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
         // Overwrites everything from the start of the path to the end of the record, terminator
         // included, so a search for the end of the string has to stop at the record's end.
         memset(record_.data() + CFG_DATA_PATH_OFFSET, 'd', CFG_RECORD_SIZE - CFG_DATA_PATH_OFFSET);
       },
       "ann"},
  };
  for (const Case &c : cases) {
    testsupport::TempDir data;
    use_data_path(data.path() + "/");
    c.arrange(data.file("users.dat"));
    // The distinct value matters because matchclean deletes entries whose handle is not in the
    // account file. A plain -1 here would make an unreadable file look like one without accounts.
    EXPECT_EQ(find_user_name(c.text), USER_FILE_UNREADABLE) << c.what;
  }
  // Has to come after the loop, since use_data_path sets cfg again in each round.
  cfg = nullptr;
  EXPECT_EQ(find_user_name("ann"), USER_FILE_UNREADABLE) << "no configuration record";
}

// The record index is zero-based here: 1 loads Bert, 3 hits the 100 trailing bytes and 4 lies
// beyond them. Unlike find_user_name, the result does not tell a missing file from a missing
// record; both give 0.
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

// The size counts bytes, so the 5 bytes of an incomplete record are included. A missing file gives
// 0, the same as an empty one would, so a caller cannot tell the two apart by size.
TEST_F(AccountTest, FileSizeIsZeroWhenTheStatusCannotBeHad) {
  bbsfixture::write_users(users(), kThree, 5);
  EXPECT_EQ(file_size(users().c_str()), 3u * USER_RECORD_SIZE + 5);
  EXPECT_EQ(file_size(dir_.file("absent").c_str()), 0u);
}

TEST_F(AccountTest, OpenWithoutLockStoresNoDescriptor) {
  bbsfixture::write_users(users(), kThree);
  // An arbitrary start value makes any write visible: a successful open without a lock must
  // replace it with -1, and a failed open must leave it.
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
    // The marker is made before the lock is released. A lookup that waited therefore finds it on
    // return, while one that ignored the lock would normally return during the 100 ms pause,
    // before it exists.
    close(open(released.c_str(), O_CREAT | O_WRONLY, 0644));
    flock(fd, LOCK_UN);
    return 0;
  });
  locked.wait();
  // Opened just before the lookup, so that the holder's pause begins about when the lookup reaches
  // the lock.
  go.open();
  EXPECT_EQ(find_user_name("cleo"), 2);
  EXPECT_EQ(access(released.c_str(), F_OK), 0) << "the lookup did not wait for the lock";
  EXPECT_EQ(holder.wait(), 0);
}

// Makes every flock call of this process fail with ENOLCK: a lock call that fails with an error
// rather than waiting.
bool fail_every_flock() {
  // The filter loads the system call number. On a match with flock the jump offset 0 goes on to
  // the ENOLCK return; otherwise the offset 1 skips that and reaches the allow return.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
  // An unprivileged process must give up new privileges before it may install a filter. The filter
  // cannot be removed again, so this has to be called in a child process and not in the test
  // itself.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(AccountTest, ALockCallThatKeepsFailingGivesUpAndCountsAsUnreadable) {
  bbsfixture::write_users(users(), kThree);
  // Differs from the failure codes 1 to 3 returned below, so the parent can skip the test where
  // filters are refused and still report real failures.
  constexpr int kNoSeccomp = 77;
  testsupport::Child child([&] {
    if (!fail_every_flock()) return kNoSeccomp;
    // Set in the child, so the parent's values stay. Three tries with a delay of 1 let the lookup
    // give up quickly.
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

// ---------------------------------------------------------------------------------------------
// The account index.

struct IndexFree {
  // Lets unique_ptr release the index through the library's own call, also when a failed ASSERT
  // leaves the test early.
  void operator()(account_index *ix) const { account_index_free(ix); }
};
using Index = std::unique_ptr<account_index, IndexFree>;

// Texts to ask about one account file: every name and handle as stored and in other cases,
// record numbers around the file's, and texts that match nothing.
std::vector<std::string> probes_for(const std::vector<User> &users) {
  std::vector<std::string> out = {
      "", "0", "-1", "+1", " 2", "2x", "nobody", "99999999999999999999", std::string(40, 'h')};
  // Runs two past the last record: for three accounts 0 to 5. That covers zero, each whole record,
  // the number a trailing partial record would have, and one beyond it.
  for (size_t n = 0; n <= users.size() + 2; ++n) out.push_back(std::to_string(n));
  for (const User &u : users)
    for (std::string t : {u.name, u.handle}) {
      out.push_back(t);
      // Swaps the case of each ASCII letter, so "Zed" also gives "zED". The cast is needed because
      // isupper does not accept the negative values that bytes above ASCII can have as char.
      for (char &c : t) c = char(isupper(static_cast<unsigned char>(c)) ? tolower(c) : toupper(c));
      out.push_back(t);
      out.push_back(t + " ");
    }
  return out;
}

// Every probe gets the answer find_user_name gives on the same file.
void expect_same_answers(account_index *ix, const std::vector<std::string> &probes,
                         const std::string &what) {
  // find_user_name serves as the reference and reads the current file, so the file must not change
  // between building the index and this call.
  for (const std::string &p : probes)
    EXPECT_EQ(account_index_find(ix, p.c_str()), find_user_name(p.c_str()))
        << what << ", text \"" << p << "\"";
}

TEST_F(AccountTest, TheIndexAnswersAsTheLookupDoesForEveryRule) {
  struct FileCase {
    const char *what;
    std::vector<User> users;
    size_t partial;
  };
  // No expected answers are listed: they come from the lookup, whose own rules an earlier test
  // pins down. The rows are the files where a shortcut in the index would most easily differ from
  // a scan in file order.
  const FileCase cases[] = {
      {"number rule: live, removed, out of range, partial record",
       {{"a", "a1"}, {"b", "b1", kRemoved}, {"c", "12abc"}, {"d", "d1", kRemoved}, {"e", "e1"}},
       700},
      {"names vs handles, first match in file order",
       {{"p", "q1"}, {"s", "Zed"}, {"Zed", "z9"}, {"Robert", "BOB"}, {"Bob", "other"}},
       0},
      {"removed accounts sharing a name with live ones",
       {{"Bob", "bob", kRemoved}, {"BOB", "x1"}, {"y", "Bob"}, {"x1", "Bob", kRemoved}},
       0},
      {"handles that begin with digits",
       {{"x", "x1", kRemoved}, {"y", "1st"}, {"z", "2000AD"}, {"w", "3"}},
       0},
      {"statuses other than 2 are live", {{"m", "mm", 7}, {"n", "nn", -1}, {"o", "oo", 2}}, 0},
      {"empty names and handles", {{"", "h1"}, {"n2", ""}, {"", "", kRemoved}}, 0},
      {"bytes above ASCII compare exactly",
       {{"\xc4xel", "\xe4xel"}, {"Mu\xdf", "MUSS"}, {"caf\xe9", "CAF\xc9"}},
       0},
      {"an empty file", {}, 0},
      {"only a partial record", {}, 700},
  };
  for (const FileCase &c : cases) {
    bbsfixture::write_users(users(), c.users, c.partial);
    Index ix(account_index_new());
    ASSERT_EQ(account_index_build(ix.get()), 1) << c.what;
    // Whole records and leftover bytes are reported apart. The last row, 700 bytes without a whole
    // record, must give 0 records and 700 partial bytes.
    EXPECT_EQ(account_index_records(ix.get()), long(c.users.size())) << c.what;
    EXPECT_EQ(account_index_partial(ix.get()), long(c.partial)) << c.what;
    expect_same_answers(ix.get(), probes_for(c.users), c.what);
  }
  // Unterminated fields count with their whole width, as the lookup compares them.
  std::vector<char> rec = bbsfixture::user_record({std::string(30, 'n'), std::string(40, 'h')});
  bbsfixture::write_bytes(users(), rec);
  Index ix(account_index_new());
  ASSERT_EQ(account_index_build(ix.get()), 1);
  expect_same_answers(ix.get(),
                      {std::string(24, 'n'), std::string(24, 'N'), std::string(30, 'n'),
                       std::string(32, 'h'), std::string(31, 'h'), std::string(33, 'h')},
                      "unterminated fields");
}

// Random account files over a small alphabet, so that names, handles, cases, numbers and
// removed accounts collide often; every probe is checked against the lookup.
TEST_F(AccountTest, TheIndexAnswersAsTheLookupDoesOnRandomFiles) {
  // The fixed seed makes each run produce the same files, so a failure named by its file number
  // can be repeated. Adding or reordering draws changes the files that follow.
  std::mt19937 rng(20240611);
  const char alphabet[] = "aAbB12 ";
  // Gives a length from 0 to max, so empty texts occur too. The - 1 keeps the string's terminator
  // out of the draw.
  auto text = [&](size_t max) {
    std::string t(rng() % (max + 1), ' ');
    for (char &c : t) c = alphabet[rng() % (sizeof alphabet - 1)];
    return t;
  };
  for (int file = 0; file < 150; ++file) {
    std::vector<User> us(rng() % 25);
    // A quarter of the accounts are removed outright, and rng() % 3 yields 2, the removed status,
    // for a third of the others: 1/4 + 3/4 * 1/3, about half in all.
    for (User &u : us) u = {text(3), text(3), int32_t(rng() % 4 == 0 ? kRemoved : rng() % 3)};
    // About one file in three may end in a partial record. The remainder is always below
    // USER_RECORD_SIZE, so it never adds a whole record to the expected count.
    size_t partial = rng() % 3 == 0 ? rng() % USER_RECORD_SIZE : 0;
    bbsfixture::write_users(users(), us, partial);
    Index ix(account_index_new());
    ASSERT_EQ(account_index_build(ix.get()), 1);
    std::vector<std::string> probes = probes_for(us);
    for (int i = 0; i < 30; ++i) probes.push_back(text(3));
    expect_same_answers(ix.get(), probes, "random file " + std::to_string(file));
  }
}

// account_index_current has three answers: 1 when the file is provably unchanged, 0 when that
// cannot be shown, and USER_FILE_UNREADABLE for a null index or a file that cannot be read. An
// index never built counts as not current, and asking it for an account reports unreadable, not
// -1.
TEST_F(AccountTest, TheIndexIsCurrentOnlyWhileTheFileIsProvablyUnchanged) {
  bbsfixture::write_users(users(), kThree);
  Index ix(account_index_new());
  EXPECT_EQ(account_index_current(ix.get()), 0) << "never built";
  EXPECT_EQ(account_index_find(ix.get(), "cleo"), USER_FILE_UNREADABLE) << "never built";
  EXPECT_EQ(account_index_build(nullptr), USER_FILE_UNREADABLE);
  EXPECT_EQ(account_index_find(nullptr, "cleo"), USER_FILE_UNREADABLE);
  EXPECT_EQ(account_index_current(nullptr), USER_FILE_UNREADABLE);
  EXPECT_EQ(account_index_records(nullptr), 0);
  account_index_free(nullptr);
  ASSERT_EQ(account_index_build(ix.get()), 1);
  EXPECT_EQ(account_index_current(ix.get()), 0)
      << "read within a clock tick of the file's last change: proves nothing";
  // The wait must come before the build: what counts is that the file was read long enough after
  // its last change. Waiting after the build would leave the index as unproven as before.
  bbsfixture::let_times_settle(users());
  ASSERT_EQ(account_index_build(ix.get()), 1);
  EXPECT_EQ(account_index_current(ix.get()), 1);
  EXPECT_EQ(account_index_current(ix.get()), 1) << "checking changes nothing";

  struct Change {
    const char *what;
    std::function<void()> apply;
  };
  const std::string other = dir_.file("other.dat");
  const Change changes[] = {
      {"a record rewritten in place, same size, modification time set back",
       [&] {
         struct stat st;
         ASSERT_EQ(stat(users().c_str(), &st), 0);
         int fd = open(users().c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         std::vector<char> rec = bbsfixture::user_record({"Bert", "bertie", kRemoved});
         // The offset of one record puts this over Bert, now removed. An index that still passed
         // as current would go on reporting him as live.
         ASSERT_EQ(pwrite(fd, rec.data(), rec.size(), USER_RECORD_SIZE), ssize_t(rec.size()));
         // With size and modification time as before, those two cannot reveal the change. The
         // change time can, since futimens itself updates it and offers no way to set it.
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(futimens(fd, times), 0);
         close(fd);
       }},
      {"an account appended", [&] { bbsfixture::write_users(users(), with_status(kThree, 0, 0)); }},
      {"the file replaced by another of the same contents",
       [&] {
         bbsfixture::write_users(other, kThree);
         // Equal contents do not keep the index current: the rename puts a different file, with
         // its own inode and times, under the name.
         ASSERT_EQ(rename(other.c_str(), users().c_str()), 0);
       }},
  };
  for (const Change &c : changes) {
    // Each round settles and rebuilds first, and asserts that the index is current. Without that,
    // a 0 after the change could be left over from the round before.
    bbsfixture::let_times_settle(users());
    ASSERT_EQ(account_index_build(ix.get()), 1);
    ASSERT_EQ(account_index_current(ix.get()), 1) << c.what;
    c.apply();
    EXPECT_EQ(account_index_current(ix.get()), 0) << c.what;
  }
  unlink(users().c_str());
  EXPECT_EQ(account_index_current(ix.get()), USER_FILE_UNREADABLE) << "file removed";
}

// A FIFO or a device is refused at once (a read would block or never end), and so is anything
// else that is not a regular file; the index is then empty.
TEST_F(AccountTest, TheIndexRefusesWhatIsNotARegularFile) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
  };
  const Case cases[] = {
      {"missing", [](const std::string &) {}},
      {"a FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0644); }},
      {"a link to /dev/zero", [](const std::string &p) { symlink("/dev/zero", p.c_str()); }},
      {"a link to /dev/null", [](const std::string &p) { symlink("/dev/null", p.c_str()); }},
      {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }},
  };
  for (const Case &c : cases) {
    testsupport::TempDir data;
    // Points cfg away from the fixture's directory, which is why the code after the loop sets the
    // path back before it writes an account file.
    use_data_path(data.path() + "/");
    c.make(data.file("users.dat"));
    // The calls run in a child because alarm ends the whole process by default. If one blocked on
    // the FIFO or read /dev/zero without end, the child would die and the parent would go on to
    // report the row.
    testsupport::Child child([&] {
      alarm(10);  // a call that blocks fails the test instead of hanging it
      Index ix(account_index_new());
      if (account_index_build(ix.get()) != USER_FILE_UNREADABLE) return 1;
      if (account_index_find(ix.get(), "1") != USER_FILE_UNREADABLE) return 2;
      if (account_index_current(ix.get()) != USER_FILE_UNREADABLE) return 3;
      return 0;
    });
    EXPECT_EQ(child.wait(), 0) << c.what;
  }
  // A file of more records than an index can number (sparse: nothing is read) is refused.
  use_data_path(dir_.path() + "/");
  bbsfixture::write_users(users(), kThree);
  // The first count above the limit of 50 million. Records are longer than 700 bytes, so the
  // product passes 35 billion and is computed as off_t. Where the file system refuses such a size,
  // the check is left out.
  if (truncate(users().c_str(), off_t(50'000'001) * USER_RECORD_SIZE) == 0) {
    Index ix(account_index_new());
    EXPECT_EQ(account_index_build(ix.get()), USER_FILE_UNREADABLE) << "over 50 million records";
  }
  // A failed rebuild empties an index that had been built.
  use_data_path(dir_.path() + "/");
  // Writing truncates the file first, so the huge sparse file is back to three records before the
  // next build.
  bbsfixture::write_users(users(), kThree);
  Index ix(account_index_new());
  ASSERT_EQ(account_index_build(ix.get()), 1);
  unlink(users().c_str());
  EXPECT_EQ(account_index_build(ix.get()), USER_FILE_UNREADABLE);
  // The old index would have answered 2 here. After the failed rebuild it must report unreadable
  // instead of serving stale accounts.
  EXPECT_EQ(account_index_find(ix.get(), "cleo"), USER_FILE_UNREADABLE);
  EXPECT_EQ(account_index_records(ix.get()), 0);
}

// Building and checking wait while another process holds the account file's lock.
TEST_F(AccountTest, TheIndexWaitsForAnotherProcesssLock) {
  bbsfixture::write_users(users(), kThree);
  const std::string released = dir_.file("released");
  for (bool build : {true, false}) {
    Index ix(account_index_new());
    // Built before the holder takes the lock, so this call does not wait for it and the second
    // round has a built index to check.
    ASSERT_EQ(account_index_build(ix.get()), 1);
    // The first round leaves its marker behind. Unless it is removed, the second round would pass
    // without any waiting.
    unlink(released.c_str());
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
    ASSERT_TRUE(locked.wait_for(10000));
    go.open();
    // The check may answer 0 or 1: the file was written moments ago, so the build may have come
    // too soon to prove anything. The point here is the wait, not which of the two comes back.
    if (build)
      EXPECT_EQ(account_index_build(ix.get()), 1);
    else
      EXPECT_GE(account_index_current(ix.get()), 0);
    EXPECT_EQ(access(released.c_str(), F_OK), 0) << (build ? "build" : "check") << " did not wait";
    EXPECT_EQ(holder.wait(), 0);
  }
}

}  // namespace
