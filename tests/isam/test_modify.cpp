// SPDX-License-Identifier: MIT
// Changing records: in place or into a new slot, keys moved in every index, the undo when a
// unique index refuses, and where cursors and locks stand afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "isam_fixture.h"
#include "support/faultio.h"

namespace {

// Records {name, 30 raw bytes, text}: body = name + 1 + 30 + text + 1; min_reclen 32.
class Modify : public ::testing::Test {
 protected:
  void SetUp() override { open_new(true); }
  void TearDown() override {
    if (db_ != nullptr) {
      EXPECT_TRUE(isamtest::sound(db_));
    }
    d_.reset();
    db_ = nullptr;
  }
  void open_new(bool with_index_file) {
    d_ = std::make_unique<isamtest::IsamDb>(
        std::vector<std::string>{"name,S", "pad,B30", "text,S"},
        std::vector<isamtest::IndexSpec>{{"byname,U", {"name,S"}}, {"bytext", {"text,S:0,1"}}});
    db_ = d_->db();
    ASSERT_NE(db_, nullptr);
    if (!with_index_file) {
      ASSERT_EQ(d_->close(), 1);
      ASSERT_EQ(unlink(d_->index_file().c_str()), 0);
      db_ = d_->reopen();
      ASSERT_NE(db_, nullptr);
    }
    byname_ = ihandle(db_, "byname,U");
    bytext_ = ihandle(db_, "bytext");
    phys_ = ihandle(db_, iphysical);
  }
  // Values of a record named `name` whose body is `body` bytes (names of two characters).
  std::vector<const void *> rec(const char *name, int body) {
    texts_.emplace_back(static_cast<size_t>(body - 34), 'a' + static_cast<char>(texts_.size()));
    return {name, pad_, texts_.back().c_str()};
  }
  int32_t add(const char *name, int body) {
    auto v = rec(name, body);
    EXPECT_EQ(iaddrec(db_, phys_, v.data()), 1) << isam_errno;
    return db_->phys_offset;
  }
  int find(const char *name) {
    const void *v[] = {name, nullptr};
    return ifindkey(db_, byname_, v);
  }
  std::string text_of(const char *name) {
    if (find(name) != I_FOUND) return "?";
    char *ptrs[4];
    std::vector<char> buf(40000);
    if (igetrec(db_, byname_, ptrs, buf.data(), static_cast<int>(buf.size())) != 1) return "?";
    return ptrs[2];
  }

  std::unique_ptr<isamtest::IsamDb> d_;
  db_obj *db_ = nullptr;
  index_obj *byname_ = nullptr, *bytext_ = nullptr, *phys_ = nullptr;
  char pad_[30] = {};
  std::deque<std::string> texts_;  // stable addresses for the values handed out
};

TEST_F(Modify, ShorterRecordsKeepTheSlotOrLeaveItsTailAsAHole) {
  struct Case {
    int new_body, slot_len;
    int hole_at, hole_len;  // hole_len 0: no hole
  } cases[] = {{75, 100, 0, 0}, {60, 60, 62, 38}, {100, 100, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.new_body);
    TearDown();
    texts_.clear();
    SetUp();
    int32_t slot = add("ab", 100);
    add("zz", 40);
    ASSERT_EQ(find("ab"), I_FOUND);
    auto v = rec("ab", c.new_body);
    ASSERT_EQ(imodrec(db_, byname_, v.data()), 1) << isam_errno;
    EXPECT_EQ(isamtest::len_word(db_, slot), c.slot_len);
    auto holes = isamtest::holes_of(db_);
    if (c.hole_len == 0) {
      EXPECT_TRUE(holes.empty());
    } else {
      ASSERT_EQ(holes.size(), 1u);
      EXPECT_EQ(holes[0].first, slot + c.hole_at);
      EXPECT_EQ(holes[0].second, c.hole_len);
    }
    EXPECT_EQ(text_of("ab"), texts_.back());
  }
}

TEST_F(Modify, ALongerRecordMovesToTheLargestHoleOrTheEnd) {
  int32_t a = add("ab", 40);
  int32_t b = add("bc", 200);
  add("cd", 40);
  ASSERT_EQ(ifindhead(db_, phys_), 1);
  ASSERT_EQ(ifindnext(db_, phys_), 1);
  ASSERT_EQ(idelrec(db_, phys_), 1);  // a hole of 200 at b
  ASSERT_EQ(find("ab"), I_FOUND);
  auto v = rec("ab", 150);
  ASSERT_EQ(imodrec(db_, byname_, v.data()), 1) << isam_errno;
  EXPECT_EQ(text_of("ab"), texts_.back());
  auto recs = isamtest::records_of(db_);
  EXPECT_EQ(recs[0].first, b);  // moved into the hole, whose rest (48) is kept after it
  EXPECT_EQ(isamtest::holes_of(db_).front().first, a);
  int32_t size = isamtest::data_size(db_);
  ASSERT_EQ(find("cd"), I_FOUND);
  v = rec("cd", 1000);
  ASSERT_EQ(imodrec(db_, byname_, v.data()), 1) << isam_errno;
  ASSERT_EQ(find("cd"), I_FOUND);
  int32_t where = 0;
  ASSERT_EQ(cbcurr(byname_->tree, &where), 1);
  EXPECT_EQ(where, size);
}

TEST_F(Modify, CursorsStandOnWhatFollowedTheChangedRecord) {
  add("ab", 40);
  add("bc", 40);
  add("cd", 40);
  ASSERT_EQ(find("bc"), I_FOUND);
  auto v = rec("bc", 300);  // moves
  ASSERT_EQ(imodrec(db_, byname_, v.data()), 1);
  EXPECT_EQ(byname_->status, 1);
  char *ptrs[4];
  char buf[512];
  ASSERT_EQ(igetrec(db_, byname_, ptrs, buf, sizeof buf), 1);
  EXPECT_STREQ(ptrs[0], "cd");
  ASSERT_EQ(ifindhead(db_, phys_), 1);  // ab
  v = rec("ab", 40);                    // in place
  ASSERT_EQ(imodrec(db_, phys_, v.data()), 1);
  ASSERT_EQ(igetrec(db_, phys_, ptrs, buf, sizeof buf), 1);
  EXPECT_STREQ(ptrs[0], "cd");  // bc's old slot is a hole now
  // An index made on the empty database stands after its last record: that is the result.
  EXPECT_EQ(imodrec(db_, bytext_, v.data()), I_AFTER);
  EXPECT_EQ(isam_errno, IE_NONE);
}

TEST_F(Modify, AUniqueClashLeavesTheOldRecordUnderItsOldKeys) {
  add("ab", 40);
  add("cd", 40);
  for (int body : {40, 500}) {  // in place, and moved
    SCOPED_TRACE(body);
    std::string before = text_of("ab");
    ASSERT_EQ(find("ab"), I_FOUND);
    auto v = rec("CD", body);
    EXPECT_EQ(imodrec(db_, byname_, v.data()), -1);
    EXPECT_EQ(isam_errno, IE_INDEX_FILE);
    EXPECT_EQ(cberrcode, CBE_DUP_KEY);
    EXPECT_EQ(text_of("ab"), before);
    EXPECT_EQ(isamtest::records_of(db_).size(), 2u);
    EXPECT_TRUE(isamtest::sound(db_));
  }
}

TEST_F(Modify, RefusalsChangeNothing) {
  add("ab", 40);
  ASSERT_EQ(find("ab"), I_FOUND);
  auto v = rec("zz", 40);
  index_obj stranger;
  EXPECT_EQ(imodrec(reinterpret_cast<db_obj *>(&stranger), byname_, v.data()), -1);
  EXPECT_EQ(isam_errno, IE_BAD_DB);
  EXPECT_EQ(imodrec(db_, &stranger, v.data()), -1);
  EXPECT_EQ(isam_errno, IE_BAD_INDEX);
  EXPECT_EQ(imodrec(db_, byname_, nullptr), -1);
  EXPECT_EQ(isam_errno, IE_ARGUMENT);
  // One byte over the largest body: refused before anything is written.
  int32_t size = isamtest::data_size(db_);
  auto huge = rec("ab", 32768);
  ASSERT_EQ(find("ab"), I_FOUND);
  EXPECT_EQ(imodrec(db_, byname_, huge.data()), -1);
  EXPECT_EQ(isam_errno, IE_REC_TOO_LONG);
  EXPECT_EQ(isamtest::data_size(db_), size);
  EXPECT_EQ(text_of("ab"), texts_[0]);
  db_ = d_->reopen(0, 1);
  ASSERT_NE(db_, nullptr);
  byname_ = ihandle(db_, "byname,U");
  ASSERT_EQ(find("ab"), I_FOUND);
  EXPECT_EQ(imodrec(db_, byname_, v.data()), -1);
  EXPECT_EQ(isam_errno, IE_READ_ONLY);
  EXPECT_EQ(find("ab"), I_FOUND);
}

TEST_F(Modify, ACallersRecordLockMovesWithTheRecord) {
  db_ = d_->reopen(1, 0);
  ASSERT_NE(db_, nullptr);
  byname_ = ihandle(db_, "byname,U");
  phys_ = ihandle(db_, iphysical);
  add("ab", 40);
  add("cd", 40);
  ASSERT_EQ(find("ab"), I_FOUND);
  int id = 0;
  ASSERT_EQ(ilock_rec(db_, byname_, &id), 1);
  // A change that moves the record, then one that moves it and is undone (CD clashes with cd):
  // either way the lock guards the slot the record ends up in, and the layer holds none.
  struct Step {
    const char *name;
    int body, result;
  } steps[] = {{"ab", 400, 1}, {"CD", 2000, -1}};
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_EQ(find("ab"), I_FOUND);
    auto v = rec(st.name, st.body);
    ASSERT_EQ(imodrec(db_, byname_, v.data()), st.result) << isam_errno;
    ASSERT_EQ(find("ab"), I_FOUND);
    int32_t where = 0;
    ASSERT_EQ(cbcurr(byname_->tree, &where), 1);
    EXPECT_EQ(db_->reclock_offset, where);
    EXPECT_EQ(db_->liblock_offset, 0);
  }
  EXPECT_EQ(iunlock_rec(db_, id), 1);
}

// True when another process (this one, seen from a forked child) holds a lock on the file.
bool locked_elsewhere(const std::string &path) {
  testsupport::Child probe([&] {
    int fd = open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) return 2;
    return fl.l_type == F_UNLCK ? 0 : 1;
  });
  return probe.wait() != 0;
}

// A clash with another record's key in a unique index is found before anything is written: the
// refusal changes nothing, neither the data file nor any index (nor a lock).
TEST_F(Modify, AUniqueClashIsRefusedBeforeAnythingIsWritten) {
  for (const char *n : {"aa", "bc", "cd"}) add(n, 40);
  db_ = d_->reopen(1, 0);
  ASSERT_NE(db_, nullptr);
  byname_ = ihandle(db_, "byname,U");
  auto before = isamtest::tree_entries(db_);
  int32_t size = isamtest::data_size(db_);
  for (int body : {40, 300}) {  // in place, and moved
    SCOPED_TRACE(body);
    ASSERT_EQ(find("bc"), I_FOUND);
    auto v = rec("CD", body);
    testsupport::FaultIO io;
    ASSERT_EQ(imodrec(db_, byname_, v.data()), -1);
    EXPECT_EQ(isam_errno, IE_INDEX_FILE);
    EXPECT_EQ(cberrcode, CBE_DUP_KEY);
    EXPECT_EQ(io.calls(testsupport::Op::Write), 0);
    EXPECT_EQ(io.calls(testsupport::Op::WriteBlk), 0);
    EXPECT_EQ(isamtest::data_size(db_), size);
  }
  EXPECT_EQ(isamtest::tree_entries(db_).size(), before.size());
  EXPECT_EQ(text_of("bc"), texts_[1]);
  EXPECT_FALSE(locked_elsewhere(d_->data_file()));
}

// A change that an index refuses to move the key for (here bytext already holds the new pair:
// a stale entry, as a damaged index might have) is undone without a second call on that index:
// moved, the record stays in its slot and the new one is cut off again; in place, the old
// values are written back. The data file is as it was, and no lock of this process is left.
TEST_F(Modify, AnUndoneChangeLeavesTheRecordAndNoLockBehind) {
  for (const char *n : {"aa", "h1", "bc", "h2", "cd"}) add(n, n[0] == 'h' ? 200 : 40);
  for (const char *n : {"h1", "h2"}) {
    ASSERT_EQ(find(n), I_FOUND);
    ASSERT_EQ(idelrec(db_, byname_), 1);
  }
  db_ = d_->reopen(1, 0);
  ASSERT_NE(db_, nullptr);
  byname_ = ihandle(db_, "byname,U");
  bytext_ = ihandle(db_, "bytext");
  for (int body : {300, 40}) {  // larger than either hole: to the end of the file; in place
    SCOPED_TRACE(body);
    ASSERT_EQ(find("bc"), I_FOUND);
    int32_t was = 0;
    ASSERT_EQ(cbcurr(byname_->tree, &was), 1);
    int32_t end = isamtest::data_size(db_);
    auto holes = isamtest::holes_of(db_);
    auto v = rec("bd", body);
    int32_t where = body == 40 ? was : end;
    std::vector<char> stale(static_cast<size_t>(I_db_key.size));
    int len = I_mkkey(bytext_, v.data(), stale.data(), static_cast<int>(stale.size()));
    ASSERT_EQ(cbinsert(bytext_->tree, stale.data(), len, where, 1), 1);
    ASSERT_EQ(find("bc"), I_FOUND);
    ASSERT_EQ(imodrec(db_, byname_, v.data()), -1);
    ASSERT_EQ(isam_errno, IE_INDEX_FILE);
    EXPECT_EQ(isamtest::data_size(db_), end);
    EXPECT_EQ(isamtest::holes_of(db_), holes);
    EXPECT_EQ(text_of("bc"), texts_[2]);
    int32_t slot = 0;
    ASSERT_EQ(cbcurr(byname_->tree, &slot), 1);
    EXPECT_EQ(slot, was);
    EXPECT_FALSE(locked_elsewhere(d_->data_file()));
    ASSERT_EQ(cbdelete(bytext_->tree, stale.data(), len, where), 1);  // mended
  }
}

TEST_F(Modify, WithoutIndexFileShorterKeepsTheSlotAndLongerChangesNothing) {
  TearDown();
  texts_.clear();
  open_new(false);
  int32_t slot = db_->data_start;
  std::string old = std::string(100 - 34, 'o');
  const void *ov[] = {"ab", pad_, old.c_str()};
  ASSERT_EQ(iaddrec(db_, phys_, ov), 1);
  ASSERT_EQ(db_->phys_offset, slot);
  auto v = rec("ab", 50);
  ASSERT_EQ(imodrec(db_, phys_, v.data()), 1) << isam_errno;
  EXPECT_EQ(isamtest::len_word(db_, slot), 100);  // no lists to hold a tail hole
  ASSERT_EQ(ifindhead(db_, phys_), 1);
  v = rec("ab", 300);
  EXPECT_EQ(imodrec(db_, phys_, v.data()), -1);
  EXPECT_EQ(isam_errno, IE_INDEX_FILE);
  // One live record, still the shortened one, and the appended slot is no second record.
  auto recs = isamtest::records_of(db_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].first, slot);
  ASSERT_EQ(ifindhead(db_, phys_), 1);
  char *ptrs[4];
  char buf[512];
  ASSERT_EQ(igetrec(db_, phys_, ptrs, buf, sizeof buf), 1);
  EXPECT_EQ(std::string(ptrs[2]), std::string(50 - 34, texts_[0][0]));
}

}  // namespace
