// SPDX-License-Identifier: MIT
// Navigation through keyed indexes and the physical index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "isam_fixture.h"
#include "support/faultio.h"

using isamtest::IsamDb;
using isamtest::Rec;

namespace {

// A database of handles under a unique index ignoring case, plus a second index numbered
// after it so that keys of another index follow the first one's.
class Handles : public ::testing::Test {
 protected:
  Handles() : t_({"handle,S", "n,L"}, {{"handle_index,U", {"handle,S"}}, {"by_n", {"n,L"}}}) {}
  void add(const std::vector<std::string> &names) {
    int32_t n = 0;
    for (const std::string &s : names) {
      Rec r;
      r.str(s).num<int32_t>(n++);
      ASSERT_EQ(iaddrec(t_.db(), nullptr, r.values()), 1);
    }
    // Indexes of a database just opened stand before their first record.
    ASSERT_NE(t_.reopen(), nullptr);
  }
  std::string current(index_obj *ix) {
    char buf[64];
    char *fp[3];
    int r = igetrec(t_.db(), ix, fp, buf, sizeof buf);
    return r == 1 ? std::string(fp[0]) : "<" + std::to_string(r) + ">";
  }
  IsamDb t_;
};

}  // namespace

TEST_F(Handles, ForwardAndBackwardWalks) {
  add({"carol", "alice", "bob"});
  db_obj *db = t_.db();
  index_obj *ix = t_.index("handle_index,U");
  EXPECT_EQ(ifindnext(db, ix), 1);  // fresh index: the first record
  EXPECT_EQ(current(ix), "alice");
  EXPECT_EQ(ifindhead(db, ix), 1);
  std::vector<std::string> seen{current(ix)};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ifindnext(db, ix), 1);
    seen.push_back(current(ix));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(ifindnext(db, ix), I_AFTER);
  EXPECT_EQ(ifindnext(db, ix), I_AFTER);
  EXPECT_EQ(ifindprev(db, ix), 1);  // back from past the end: the last record
  EXPECT_EQ(current(ix), "carol");
  EXPECT_EQ(ifindtail(db, ix), 1);
  seen = {current(ix)};
  while (ifindprev(db, ix) == 1) seen.push_back(current(ix));
  EXPECT_EQ(seen, (std::vector<std::string>{"carol", "bob", "alice"}));
  EXPECT_EQ(ix->status, I_BEFORE);
  EXPECT_EQ(ifindprev(db, ix), I_BEFORE);
}

TEST_F(Handles, SearchesByKey) {
  add({"BOB", "dave"});
  db_obj *db = t_.db();
  index_obj *ix = t_.index("handle_index,U");
  Rec bob;
  bob.str("bob");
  EXPECT_EQ(ifindkey(db, ix, bob.values()), I_FOUND);
  EXPECT_EQ(current(ix), "BOB");
  Rec c;
  c.str("c");
  EXPECT_EQ(ifindkey(db, ix, c.values()), I_NEXT_KEY);
  EXPECT_EQ(current(ix), "dave");
  Rec z;
  z.str("zzz");  // after every key of this index, before those of by_n
  EXPECT_EQ(ifindkey(db, ix, z.values()), I_NEXT_KEY);
  EXPECT_EQ(ix->status, I_AFTER);
  EXPECT_EQ(ifindprev(db, ix), 1);
  EXPECT_EQ(current(ix), "dave");
  EXPECT_EQ(ifindkey(db, t_.physical(), z.values()), -1);
  EXPECT_EQ(isam_errno, IE_PHYSICAL);
  EXPECT_EQ(ifindtail(db, t_.physical()), -1);
  EXPECT_EQ(ifindprev(db, t_.physical()), -1);
  EXPECT_EQ(isam_errno, IE_PHYSICAL);
}

TEST_F(Handles, EmptyIndexAndHandleLookup) {
  db_obj *db = t_.db();
  index_obj *ix = t_.index("handle_index,U");
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ifindhead(db, ix), I_AFTER);
  EXPECT_EQ(ifindtail(db, ix), I_BEFORE);
  EXPECT_EQ(ihandle(db, "HANDLE_INDEX,u"), ix);
  EXPECT_EQ(ihandle(db, "handle_index"), nullptr);
  EXPECT_EQ(isam_errno, IE_NO_INDEX);
  EXPECT_EQ(ihandle(db, "physical index"), t_.physical());
  EXPECT_EQ(ifindnext(db, nullptr), -1);
  EXPECT_EQ(isam_errno, IE_BAD_INDEX);
  EXPECT_EQ(ifindnext(nullptr, ix), -1);
  EXPECT_EQ(isam_errno, IE_BAD_DB);
}

TEST_F(Handles, PhysicalWalkSkipsHoles) {
  add({"a", "b", "c"});
  db_obj *db = t_.db();
  index_obj *ix = t_.index("handle_index,U");
  Rec b;
  b.str("b");
  ASSERT_EQ(ifindkey(db, ix, b.values()), I_FOUND);
  ASSERT_EQ(idelrec(db, ix), 1);
  index_obj *phys = t_.physical();
  std::vector<std::string> seen;
  for (int r = ifindhead(db, phys); r == 1; r = ifindnext(db, phys)) seen.push_back(current(phys));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(phys->status, I_AFTER);
  EXPECT_EQ(db->phys_offset, 0);
  EXPECT_EQ(ifindnext(db, phys), I_AFTER);
}

// The slot chain covers the file exactly. A length word that sends the walk past the end, into
// a lone trailing byte, or that no slot can have, stops the walk with code 7 on the slot it
// stands on; it is never taken for the end of the records. Unshared and shared alike.
TEST_F(Handles, PhysicalWalkStopsOnABrokenChain) {
  add({"aa", "bb", "cc"});
  db_obj *db = t_.db();
  index_obj *phys = t_.physical();
  ASSERT_EQ(ifindhead(db, phys), 1);
  const int32_t first = db->phys_offset;
  const int16_t len = isamtest::len_word(db, first);  // 3 + 4
  const int32_t second = first + 2 + len;
  const int32_t end = isamtest::data_size(db);
  const struct {
    const char *what;
    int32_t at;
    int16_t word;
    bool trailing_byte;
  } cases[] = {
      {"hole past the end", second, -500, false},
      {"hole into the next slot", second, static_cast<int16_t>(-(len - 1)), false},
      {"record shorter than its fields", second, 1, false},
      {"hole of 32768 bytes", second, INT16_MIN, false},
      {"a byte after the last slot", end, 0, true},
  };
  for (int shared : {0, 1}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (shared ? ", shared" : ""));
      db = t_.reopen(shared);
      ASSERT_NE(db, nullptr);
      phys = t_.physical();
      int16_t saved = isamtest::len_word(db, c.at);
      if (c.trailing_byte) {
        char z = 0;
        ASSERT_EQ(_cb_write(db->data_fd, end, 1, &z), 1);
      } else {
        ASSERT_EQ(I_putlen(db->data_fd, c.at, c.word), 1);
      }
      int r = ifindhead(db, phys);
      int steps = 0;
      for (; r == 1 && steps < 10; ++steps) r = ifindnext(db, phys);
      EXPECT_EQ(r, -1);
      EXPECT_EQ(isam_errno, IE_DATA_FILE);
      EXPECT_EQ(phys->status, 1);  // still on the last record it reached
      EXPECT_NE(db->phys_offset, 0);
      EXPECT_EQ(ifindnext(db, phys), -1);  // and it stays stopped
      if (c.trailing_byte) {
        ASSERT_EQ(::truncate(t_.data_file().c_str(), end), 0);
      } else {
        ASSERT_EQ(I_putlen(db->data_fd, c.at, saved), 1);
      }
    }
  }
}

// A length word that cannot be read inside the file is a failure of the file, not its end.
TEST_F(Handles, PhysicalWalkReportsAFailedReadInsideTheFile) {
  add({"aa", "bb"});
  db_obj *db = t_.db();
  index_obj *phys = t_.physical();
  ASSERT_EQ(ifindhead(db, phys), 1);
  const int32_t first = db->phys_offset;
  testsupport::FaultIO io;
  io.fail_if(testsupport::Op::Read, [&](int32_t where, int) { return where > first; });
  EXPECT_EQ(ifindnext(db, phys), -1);
  EXPECT_EQ(isam_errno, IE_DATA_FILE);
  EXPECT_EQ(db->phys_offset, first);
  io.heal();
  EXPECT_EQ(ifindnext(db, phys), 1);
  EXPECT_EQ(ifindnext(db, phys), I_AFTER);
}

// A caller's whole-database read lock survives the short lock of ifindtail and ifindprev: the
// index file stays read-locked for other processes.
TEST(NavigateShared, CallerLockSurvivesTailAndPrev) {
  IsamDb t({"handle,S"}, {{"h", {"handle,S"}}});
  for (const char *s : {"a", "b"}) {
    Rec r;
    r.str(s);
    ASSERT_EQ(iaddrec(t.db(), nullptr, r.values()), 1);
  }
  db_obj *db = t.reopen(1, 0);
  ASSERT_NE(db, nullptr);
  index_obj *ix = t.index("h");
  ASSERT_EQ(ilock_all(db, 1), 1);
  EXPECT_EQ(ifindtail(db, ix), 1);
  EXPECT_EQ(ifindprev(db, ix), 1);
  EXPECT_EQ(ifindnext(db, ix), 1);
  EXPECT_EQ(ifindnext(db, ix), I_AFTER);
  EXPECT_EQ(ifindprev(db, ix), 1);
  EXPECT_EQ(db->lock_state, LK_USER_READ);
  testsupport::Child writer([&] {
    isamtest::child_layer();
    cblock_timeout(2, 1, 2);
    db_obj *d = iopen_db_shared(t.name().c_str(), 1, 0);
    if (d == nullptr) return 100;
    return ilock_all(d, 2) == I_LOCKED_OUT ? 0 : 101;
  });
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(iunlock_all(db, 1), 1);
  EXPECT_EQ(db->lock_state, 0);
  EXPECT_EQ(ifindtail(db, ix), 1);
  EXPECT_EQ(db->lock_state, 0);
}

// Index numbers run up to 253; those of 128 and more are prefix bytes above any signed char and
// walk their own keys like any other, between their neighbours' keys and the free-space lists.
TEST(NavigateNumbers, IndexesNumberedAbove127WalkTheirOwnKeys) {
  IsamDb t({"name,S"}, {});
  ASSERT_NE(t.db(), nullptr);
  for (int number : {100, 200, 253}) {
    const char *specs[] = {"name,S", nullptr};
    std::string name = "n" + std::to_string(number);
    char entry[64];
    int len = I_mkdesc(name.c_str(), specs, entry, sizeof entry);
    ASSERT_EQ(cbinsert(t.db()->def_tree, entry, len, number, 0), 1);
  }
  db_obj *db = t.reopen();
  ASSERT_NE(db, nullptr);
  for (const char *s : {"b", "c", "a", "d"}) {
    Rec r;
    r.str(s);
    ASSERT_EQ(iaddrec(db, nullptr, r.values()), 1);
  }
  ASSERT_EQ(ifindhead(db, t.physical()), 1);
  ASSERT_EQ(idelrec(db, t.physical()), 1);  // "b" goes: a hole, so free-space entries follow
  for (const char *name : {"n100", "n200", "n253"}) {
    index_obj *ix = t.index(name);
    ASSERT_NE(ix, nullptr) << name;
    auto current = [&] {
      char buf[8];
      char *fp[2];
      return igetrec(db, ix, fp, buf, sizeof buf) == 1 ? std::string(fp[0]) : "?";
    };
    std::string fwd, back;
    for (int r = ifindhead(db, ix); r == 1; r = ifindnext(db, ix)) fwd += current();
    EXPECT_EQ(ix->status, I_AFTER) << name;
    for (int r = ifindtail(db, ix); r == 1; r = ifindprev(db, ix)) back += current();
    EXPECT_EQ(ix->status, I_BEFORE) << name;
    EXPECT_EQ(fwd, "acd") << name;
    EXPECT_EQ(back, "dca") << name;
    Rec z;
    z.str("z");
    EXPECT_EQ(ifindkey(db, ix, z.values()), I_NEXT_KEY) << name;
    EXPECT_EQ(ix->status, I_AFTER) << name;
    EXPECT_EQ(ifindprev(db, ix), 1) << name;
    EXPECT_EQ(current(), "d") << name;
  }
  EXPECT_TRUE(isamtest::sound(db));
}
