// SPDX-License-Identifier: MIT
// The matchmaker database access: results and copies of every function on a small database,
// entries in reused larger slots, and the guarantees against other processes that change
// entries meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "blockio/fileio.h"
#include "btree/cbtree.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "support/testsupport.h"

extern "C" int matchdb_first_from_c(char *dst);

namespace {

class IsamEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(isaminit(0, 4096), 1); }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new IsamEnvironment);

// An entry body: the handle and its NUL, then profile bytes that depend on the handle and on
// `version`, so that copies of different entries or versions never compare equal.
std::vector<char> body(const std::string &handle, int version = 0) {
  std::vector<char> b(MATCH_BODY_SIZE);
  for (size_t i = 0; i < b.size(); ++i) b[i] = char('a' + (i * 7 + handle.size() + version) % 26);
  memcpy(b.data(), handle.c_str(), handle.size() + 1);
  return b;
}

// Every handle in index order, read through the module's own walk.
std::vector<std::string> handles() {
  std::vector<std::string> out;
  std::vector<char> dst(MATCH_BODY_SIZE);
  for (int r = getlow_match_db(dst.data()); r == 1; r = getnext_match_db(dst.data()))
    out.emplace_back(dst.data());
  return out;
}

class MatchDbTest : public ::testing::Test {
 protected:
  void TearDown() override { close_match_db(); }
  // A new database holding entries with these handles, open shared.
  void create(const std::vector<std::string> &entries) {
    ASSERT_EQ(create_match_db(name_.c_str()), 1);
    for (const std::string &h : entries) ASSERT_EQ(insert_match_db(body(h).data()), 1) << h;
  }
  // Closes and opens the database again: every cursor before the first entry.
  int reopen() {
    close_match_db();
    return open_match_db(name_.c_str());
  }
  testsupport::TempDir dir_;
  std::string name_ = dir_.file("matchmkr.dat");
};

struct Case {
  const char *what;
  std::vector<std::string> entries;
  std::function<int(char *dst)> call;
  int result;
  const char *copied;  // handle whose body must be in dst afterwards; nullptr: dst untouched
  std::vector<std::string> after;
  int code = IE_NONE;  // isam_errno after a failure
};

TEST_F(MatchDbTest, ResultsCopiesAndEntriesOfEveryCall) {
  const std::vector<std::string> three = {"alice", "carol", "erin"};
  const std::string too_long(MATCH_HANDLE_SIZE, 'x');
  const Case cases[] = {
      {"open twice does nothing", three, [&](char *) { return open_match_db(name_.c_str()); }, 1,
       nullptr, three},
      {"delete an absent handle", three, [](char *d) { return delete_match_db(d, "bob"); }, 3,
       nullptr, three},
      {"delete in another case",
       three,
       [](char *d) { return delete_match_db(d, "CAROL"); },
       1,
       nullptr,
       {"alice", "erin"}},
      {"find an absent handle", three, [](char *d) { return find_match_db(d, "bob"); }, 3, nullptr,
       three},
      {"find in another case", three, [](char *d) { return find_match_db(d, "Erin"); }, 1, "erin",
       three},
      {"search reads the next greater", three, [](char *d) { return search_match_db(d, "bob"); }, 1,
       "carol", three},
      {"search reads an exact match", three, [](char *d) { return search_match_db(d, "carol"); }, 1,
       "carol", three},
      {"search past the last", three, [](char *d) { return search_match_db(d, "zed"); }, -3,
       nullptr, three},
      {"first of an empty database",
       {},
       [](char *d) { return getlow_match_db(d); },
       -3,
       nullptr,
       {}},
      {"last of an empty database", {}, [](char *d) { return gethi_match_db(d); }, -2, nullptr, {}},
      {"first", three, [](char *d) { return getlow_match_db(d); }, 1, "alice", three},
      {"last", three, [](char *d) { return gethi_match_db(d); }, 1, "erin", three},
      {"next on a fresh cursor is the first", three,
       [&](char *d) { return reopen() == 1 ? getnext_match_db(d) : -99; }, 1, "alice", three},
      {"previous on a fresh cursor", three,
       [&](char *d) { return reopen() == 1 ? getprev_match_db(d) : -99; }, -2, nullptr, three},
      {"next after the last insertion", three, [](char *d) { return getnext_match_db(d); }, -3,
       nullptr, three},
      {"insert an existing handle in another case", three,
       [](char *) { return insert_match_db(body("Alice").data()); }, -1, nullptr, three,
       IE_INDEX_FILE},
      {"insert a handle too long for its field", three,
       [&](char *) { return insert_match_db(body(too_long).data()); }, -1, nullptr, three,
       IE_KEY_SIZE},
      {"update with no entry read since the open", three,
       [&](char *) { return reopen() == 1 ? update_match_db(body("alice", 1).data()) : -99; }, -1,
       nullptr, three, IE_NO_CURRENT},
      {"update after a move that read nothing", three,
       [](char *) {
         getnext_match_db(nullptr);  // past the last insertion: -3
         return update_match_db(body("alice", 1).data());
       },
       -1, nullptr, three, IE_NO_CURRENT},
      {"insert with no body", three, [](char *) { return insert_match_db(nullptr); }, -1, nullptr,
       three, IE_ARGUMENT},
      {"update with no body", three,
       [](char *d) { return find_match_db(d, "carol") == 1 ? update_match_db(nullptr) : -99; }, -1,
       "carol", three, IE_ARGUMENT},
      {"delete with no handle", three, [](char *d) { return delete_match_db(d, nullptr); }, -1,
       nullptr, three, IE_ARGUMENT},
      {"find with no handle", three, [](char *d) { return find_match_db(d, nullptr); }, -1, nullptr,
       three, IE_ARGUMENT},
      {"search with no handle", three, [](char *d) { return search_match_db(d, nullptr); }, -1,
       nullptr, three, IE_ARGUMENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir fresh;
    name_ = fresh.file("matchmkr.dat");
    create(c.entries);
    const std::vector<char> sentinel(MATCH_BODY_SIZE, '#');
    std::vector<char> dst = sentinel;
    EXPECT_EQ(c.call(dst.data()), c.result);
    if (c.result == -1) {
      EXPECT_EQ(iget_errno(), c.code);
    }
    EXPECT_EQ(dst, c.copied ? body(c.copied) : sentinel);
    EXPECT_EQ(handles(), c.after);
    close_match_db();
  }
}

TEST_F(MatchDbTest, CallsWithNoDatabaseOpenAreRejected) {
  std::vector<char> dst(MATCH_BODY_SIZE);
  EXPECT_EQ(getlow_match_db(dst.data()), -1);
  EXPECT_EQ(iget_errno(), IE_BAD_DB);
  EXPECT_EQ(matchdb_first_from_c(dst.data()), -1);
  EXPECT_EQ(delete_match_db(nullptr, "alice"), -1);
  EXPECT_EQ(iget_errno(), IE_BAD_DB);
  EXPECT_EQ(update_match_db(body("alice").data()), -1);
  EXPECT_EQ(iget_errno(), IE_BAD_DB);
  close_match_db();  // nothing open: nothing happens
  EXPECT_EQ(open_match_db(name_.c_str()), -1) << "the database does not exist";
}

TEST_F(MatchDbTest, CreateWhileOpenDoesNothing) {
  create({"alice"});
  EXPECT_EQ(create_match_db(dir_.file("other.dat").c_str()), 1);
  EXPECT_NE(access(dir_.file("other.db").c_str(), F_OK), 0);
  EXPECT_EQ(handles(), std::vector<std::string>{"alice"});
}

TEST_F(MatchDbTest, ReadingWithoutADestinationStillMovesTheCursor) {
  create({"alice", "carol", "erin"});
  std::vector<char> dst(MATCH_BODY_SIZE);
  ASSERT_EQ(getlow_match_db(nullptr), 1);
  ASSERT_EQ(getnext_match_db(nullptr), 1);
  ASSERT_EQ(getnext_match_db(dst.data()), 1);
  EXPECT_EQ(dst, body("erin"));
}

// key_match_db gives the stored handle field of the entry just read, even when its body begins
// with another handle, and nothing once a call has read no entry.
TEST_F(MatchDbTest, TheKeyIsTheHandleFieldOfTheEntryLastRead) {
  create({"alice", "carol"});
  db_obj *db = idbhandle(name_.c_str());
  std::vector<char> zed = body("zed");
  const void *values[3] = {"bob", zed.data(), nullptr};
  ASSERT_EQ(iaddrec(db, ihandle(db, "handle_index,U"), values), 1);
  auto key = [] { return std::string(key_match_db() ? key_match_db() : "<none>"); };
  std::vector<char> dst(MATCH_BODY_SIZE);
  EXPECT_EQ(key(), "<none>") << "nothing read yet";
  ASSERT_EQ(getlow_match_db(dst.data()), 1);
  EXPECT_EQ(key(), "alice");
  ASSERT_EQ(getnext_match_db(dst.data()), 1);
  EXPECT_EQ(dst, zed);
  EXPECT_EQ(key(), "bob");
  ASSERT_EQ(getnext_match_db(nullptr), 1);
  EXPECT_EQ(key(), "carol");
  EXPECT_EQ(getnext_match_db(dst.data()), -3);
  EXPECT_EQ(key(), "<none>");
  ASSERT_EQ(search_match_db(dst.data(), "b"), 1);
  EXPECT_EQ(key(), "bob");
  EXPECT_EQ(find_match_db(dst.data(), "dan"), 3);
  EXPECT_EQ(key(), "<none>");
  const std::function<int()> changes[] = {
      [] { return delete_match_db(nullptr, "alice"); },
      [] { return insert_match_db(body("dan").data()); },
      [] { return update_match_db(body("bob", 1).data()); },
  };
  for (const auto &change : changes) {
    ASSERT_EQ(find_match_db(dst.data(), "bob"), 1);
    EXPECT_EQ(change(), 1);
    EXPECT_EQ(key(), "<none>");
  }
}

TEST_F(MatchDbTest, UpdateLeavesTheCursorOnTheChangedEntry) {
  create({"alice", "carol", "erin"});
  std::vector<char> dst(MATCH_BODY_SIZE);
  ASSERT_EQ(find_match_db(dst.data(), "carol"), 1);
  ASSERT_EQ(update_match_db(body("carol", 1).data()), 1);
  ASSERT_EQ(getnext_match_db(dst.data()), 1);
  EXPECT_EQ(dst, body("erin"));
  ASSERT_EQ(getprev_match_db(dst.data()), 1);
  EXPECT_EQ(dst, body("carol", 1));

  // A new handle in the body renames the entry.
  ASSERT_EQ(update_match_db(body("dave", 2).data()), 1);
  EXPECT_EQ(handles(), (std::vector<std::string>{"alice", "dave", "erin"}));
  ASSERT_EQ(find_match_db(dst.data(), "dave"), 1);
  EXPECT_EQ(dst, body("dave", 2));
}

// A program that walks the entries and renames one goes on with the entry that followed the
// old handle: none is skipped. An update right after it changes the renamed entry again.
TEST_F(MatchDbTest, ARenameDuringAWalkSkipsNoEntry) {
  create({"alice", "bob", "carol", "dave"});
  std::vector<char> dst(MATCH_BODY_SIZE);
  ASSERT_EQ(getlow_match_db(dst.data()), 1);
  ASSERT_EQ(getnext_match_db(dst.data()), 1);
  ASSERT_EQ(update_match_db(body("zed", 1).data()), 1);
  std::vector<std::string> rest;
  for (int r = getnext_match_db(dst.data()); r == 1; r = getnext_match_db(dst.data()))
    rest.emplace_back(dst.data());
  EXPECT_EQ(rest, (std::vector<std::string>{"carol", "dave", "zed"}));

  ASSERT_EQ(find_match_db(dst.data(), "carol"), 1);
  ASSERT_EQ(update_match_db(body("ann", 1).data()), 1);
  ASSERT_EQ(update_match_db(body("ann", 2).data()), 1);
  EXPECT_EQ(handles(), (std::vector<std::string>{"alice", "ann", "dave", "zed"}));
  ASSERT_EQ(find_match_db(dst.data(), "ann"), 1);
  EXPECT_EQ(dst, body("ann", 2));
  ASSERT_EQ(find_match_db(dst.data(), "alice"), 1);
  EXPECT_EQ(dst, body("alice"));
}

// A record of 5148 bytes (31-character handle) placed in a free slot 31 bytes larger than
// itself, the largest slack a reused slot can have, is read like any other entry.
TEST_F(MatchDbTest, AnEntryInAReusedLargerSlotIsRead) {
  const std::string a(31, 'a'), b(31, 'b'), d(31, 'd');
  create({a, b});
  ASSERT_EQ(delete_match_db(nullptr, a.c_str()), 1);
  ASSERT_EQ(delete_match_db(nullptr, b.c_str()), 1);  // one hole of 2 * 5150 - 2 bytes
  ASSERT_EQ(insert_match_db(body("").data()), 1);     // takes 5119 bytes of its front
  ASSERT_EQ(insert_match_db(body(d).data()), 1);      // takes the whole 5179-byte rest
  close_match_db();

  // The data file: a 26-byte header, the empty handle's slot, then d's slot.
  const int32_t d_slot = 26 + 2 + 1 + MATCH_BODY_SIZE;
  int fd = open(dir_.file("matchmkr.db").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int16_t len = 0;
  ASSERT_EQ(pread(fd, &len, 2, d_slot), 2);
  close(fd);
  ASSERT_EQ(len, MATCH_RECORD_SIZE + 31);

  ASSERT_EQ(open_match_db(name_.c_str()), 1);
  std::vector<char> dst(MATCH_BODY_SIZE);
  EXPECT_EQ(find_match_db(dst.data(), d.c_str()), 1);
  EXPECT_EQ(dst, body(d));
  EXPECT_EQ(handles(), (std::vector<std::string>{"", d}));
}

// Reading only the handles gives, entry by entry, what the whole read gives: the same result and
// code, the same key, the body's leading text, and an entry that update_match_db can change.
// Shapes: a body that begins with its handle, with another, with a text that reaches past the
// part read (longer than a handle, or no NUL at all), a key field of the longest handle, and
// slots that fail the whole read (too large for the module's buffer, shorter than the fields).
TEST_F(MatchDbTest, ReadingOnlyTheHandlesGivesWhatTheWholeReadGives) {
  const std::string longest(31, 'l');
  create({"alice", longest});
  db_obj *db = idbhandle(name_.c_str());
  auto add = [&](const char *key, const std::vector<char> &b) {
    const void *values[3] = {key, b.data(), nullptr};
    ASSERT_EQ(iaddrec(db, ihandle(db, "handle_index,U"), values), 1) << key;
  };
  std::vector<char> other = body("zed"), long_text = body("x"), no_nul(MATCH_BODY_SIZE, 'n');
  std::vector<char> longest_body = body(longest);
  memset(long_text.data(), 't', 70);
  long_text[70] = '\0';
  add("bob", other);
  add("carl", long_text);
  add("dora", no_nul);
  add("edna", body(std::string(31, 'e')));
  // Walks the entries with the whole reads and with the handle reads; each step's outcome.
  auto walk = [&](bool handles_only) {
    std::vector<std::string> steps;
    std::vector<char> dst(MATCH_BODY_SIZE + 1, '\0');
    int r = handles_only ? getlow_match_db_handle(dst.data()) : getlow_match_db(dst.data());
    for (;; r = handles_only ? getnext_match_db_handle(dst.data()) : getnext_match_db(dst.data())) {
      std::string key = key_match_db() ? key_match_db() : "<none>";
      steps.push_back(std::to_string(r) + "/" + std::to_string(iget_errno()) + " " + key + " " +
                      (r == 1 ? std::string(dst.data()) : "-"));
      if (r != 1) break;
    }
    return steps;
  };
  const std::vector<std::string> whole = walk(false);
  EXPECT_TRUE(walk(true) == whole);
  EXPECT_EQ(whole.size(), 7u);
  EXPECT_TRUE(whole[2] == "1/0 carl " + std::string(70, 't'));
  EXPECT_TRUE(whole[3] == "1/0 dora " + std::string(MATCH_BODY_SIZE, 'n'));

  ASSERT_EQ(getlow_match_db_handle(nullptr), 1);  // no destination: the cursor moves all the same
  ASSERT_EQ(getnext_match_db_handle(nullptr), 1);
  EXPECT_STREQ(key_match_db(), "bob");
  ASSERT_EQ(update_match_db(body("bob", 1).data()), 1) << "the entry read is the current one";
  std::vector<char> dst(MATCH_BODY_SIZE);
  ASSERT_EQ(find_match_db(dst.data(), "bob"), 1);
  EXPECT_EQ(dst, body("bob", 1));
  ASSERT_EQ(find_match_db(nullptr, longest.c_str()), 1);
  ASSERT_EQ(getnext_match_db_handle(nullptr), I_AFTER);
  EXPECT_EQ(key_match_db(), nullptr);

  // Slots that the whole read refuses: larger than the buffer (34), shorter than the fields (7).
  close_match_db();
  for (int16_t bad : {int16_t{6000}, int16_t{10}}) {
    int fd = open(dir_.file("matchmkr.db").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int16_t len = 0;
    ASSERT_EQ(pread(fd, &len, 2, 26), 2);  // the first slot: "alice"
    ASSERT_EQ(pwrite(fd, &bad, 2, 26), 2);
    ASSERT_EQ(open_match_db(name_.c_str()), 1);
    std::vector<char> part(MATCH_BODY_SIZE + 1, '#');
    int whole_r = getlow_match_db(dst.data());
    int whole_code = iget_errno();
    EXPECT_EQ(getlow_match_db_handle(part.data()), whole_r) << bad;
    EXPECT_EQ(iget_errno(), whole_code) << bad;
    EXPECT_EQ(whole_r, -1) << bad;
    EXPECT_EQ(key_match_db(), nullptr) << bad;
    close_match_db();
    ASSERT_EQ(pwrite(fd, &len, 2, 26), 2);
    close(fd);
  }
}

// A damaged slot whose body ends inside the entry body: the read fails with the data-file code
// and copies nothing, rather than copying from a field that is not there.
TEST_F(MatchDbTest, AnEntryShorterThanItsFieldsIsAFailedRead) {
  create({"alice"});
  close_match_db();
  int fd = open(dir_.file("matchmkr.db").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const int16_t cut = 10;  // "alice" and its NUL, then 4 of the 5116 body bytes
  ASSERT_EQ(pwrite(fd, &cut, 2, 26), 2);
  close(fd);
  ASSERT_EQ(open_match_db(name_.c_str()), 1);
  const std::vector<char> sentinel(MATCH_BODY_SIZE, '#');
  std::vector<char> dst = sentinel;
  EXPECT_EQ(getlow_match_db(dst.data()), -1);
  EXPECT_EQ(iget_errno(), IE_DATA_FILE);
  EXPECT_EQ(dst, sentinel);
  EXPECT_EQ(update_match_db(body("alice", 1).data()), -1) << "nothing was read: no current entry";
  EXPECT_EQ(iget_errno(), IE_NO_CURRENT);
}

// Another process deletes the entry this process stands on; the update must not overwrite the
// entry that the cursor slid to.
TEST_F(MatchDbTest, UpdateNeverOverwritesTheEntryAfterOneDeletedMeanwhile) {
  create({"alice", "carol"});
  close_match_db();
  testsupport::Gate positioned;
  testsupport::Child other([&] {
    positioned.wait();
    if (open_match_db(name_.c_str()) != 1) return 1;
    int r = delete_match_db(nullptr, "alice");
    close_match_db();
    return r == 1 ? 0 : 2;
  });
  EXPECT_EQ(open_match_db(name_.c_str()), 1);
  std::vector<char> dst(MATCH_BODY_SIZE);
  EXPECT_EQ(find_match_db(dst.data(), "alice"), 1);
  positioned.open();  // before any assertion can return: the child waits for it
  ASSERT_EQ(other.wait(), 0);

  EXPECT_EQ(update_match_db(body("alice", 1).data()), 3);
  EXPECT_EQ(handles(), std::vector<std::string>{"carol"});
  ASSERT_EQ(find_match_db(dst.data(), "carol"), 1);
  EXPECT_EQ(dst, body("carol"));
}

// Lets another process change the database at the moment this process first asks for the
// index file's write range (a lock of more than one read slot), before the request is made.
namespace interleave {
testsupport::Gate *go = nullptr;
testsupport::Gate *done = nullptr;
cb_lock_area_fn saved = nullptr;

int lock_area(int fd, int32_t start, int32_t len, int tries, int delay_ms, int timeout_ms) {
  if (len > 4 && go != nullptr) {
    go->open();
    done->wait();
    go = nullptr;
  }
  return saved(fd, start, len, tries, delay_ms, timeout_ms);
}
}  // namespace interleave

// Another process deletes the entry between this process's first write-lock request and the
// rest of the change. Finding the handle and changing its entry are one step under the
// whole-database write lock, so the change never falls on the entry that followed it.
TEST_F(MatchDbTest, AnEntryDeletedMeanwhileIsNeverTakenForTheNextOne) {
  struct Case {
    const char *what;
    std::function<int()> change;
  };
  const Case cases[] = {
      {"delete", [] { return delete_match_db(nullptr, "alice"); }},
      {"update", [] { return update_match_db(body("alice", 1).data()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir fresh;
    name_ = fresh.file("matchmkr.dat");
    create({"alice", "carol"});
    close_match_db();
    testsupport::Gate go, done;
    testsupport::Child other([&] {
      go.wait();
      int r = open_match_db(name_.c_str()) == 1 ? delete_match_db(nullptr, "alice") : -99;
      close_match_db();
      done.open();
      return r == 1 ? 0 : 1;
    });
    ASSERT_EQ(open_match_db(name_.c_str()), 1);
    std::vector<char> dst(MATCH_BODY_SIZE);
    ASSERT_EQ(find_match_db(dst.data(), "alice"), 1);
    interleave::saved = _cb_lock_area;
    interleave::go = &go;
    interleave::done = &done;
    _cb_lock_area = interleave::lock_area;
    int r = c.change();
    _cb_lock_area = interleave::saved;
    if (interleave::go != nullptr) {  // the change never asked: let the other process finish
      interleave::go = nullptr;
      go.open();
      done.wait();
    }
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(handles(), std::vector<std::string>{"carol"});
    ASSERT_EQ(find_match_db(dst.data(), "carol"), 1);
    EXPECT_EQ(dst, body("carol"));
    close_match_db();
  }
}

// Deleting and updating take the whole-database write lock and give it back: another process
// can take it right afterwards without waiting.
TEST_F(MatchDbTest, ChangesReleaseTheWholeDatabaseLock) {
  testsupport::Gate changed;
  testsupport::Child other([&] {  // forked before this process opens anything
    changed.wait();
    cblock_timeout(2, 1, 2);
    db_obj *db = iopen_db_shared(name_.c_str(), 1, 0);
    if (db == nullptr) return 1;
    int r = ilock_all(db, 2);
    iunlock_all(db, 2);
    iclose_db(db);
    return r == 1 ? 0 : 2;
  });
  EXPECT_EQ(create_match_db(name_.c_str()), 1);
  EXPECT_EQ(insert_match_db(body("alice").data()), 1);
  EXPECT_EQ(insert_match_db(body("carol").data()), 1);
  std::vector<char> dst(MATCH_BODY_SIZE);
  EXPECT_EQ(delete_match_db(nullptr, "alice"), 1);
  EXPECT_EQ(find_match_db(dst.data(), "carol"), 1);
  EXPECT_EQ(update_match_db(body("carol", 1).data()), 1);
  changed.open();  // before any assertion can return: the child waits for it
  EXPECT_EQ(other.wait(), 0);
}

}  // namespace
