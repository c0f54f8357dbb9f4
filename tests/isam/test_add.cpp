// SPDX-License-Identifier: MIT
// Adding records: slot layout, keys in every index, the undo when an index refuses, where the
// cursors stand afterwards, and the refusals that write nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "isam_fixture.h"

namespace {

TEST(Add, MatchmakerEntryIsAppendedRightAfterTheHeader) {
  isamtest::IsamDb d({"handle,S", "record,B5116"}, {{"handle_index,U", {"handle,S"}}});
  db_obj *db = d.db();
  ASSERT_NE(db, nullptr);
  std::vector<char> body(5116, 'x');
  const void *v[] = {"Bob", body.data()};
  ASSERT_EQ(iaddrec(db, nullptr, v), 1);
  ASSERT_EQ(db->data_start, 26);
  EXPECT_EQ(isamtest::data_size(db), 26 + 2 + 4 + 5116);
  EXPECT_EQ(isamtest::len_word(db, 26), 4 + 5116);
  char head[6];
  ASSERT_EQ(_cb_read(db->data_fd, 28, 5, head), 1);
  EXPECT_EQ(std::string(head, 5), std::string("Bob\0x", 5));
  // Its key: the index number, then the handle and its NUL; the item is the slot's offset.
  std::vector<isamtest::TreeEntry> entries = isamtest::tree_entries(db);
  bool found = false;
  for (const auto &e : entries)
    found = found || (e.key == std::string("\x01"
                                           "Bob\0",
                                           5) &&
                      e.item == 26);
  EXPECT_TRUE(found);
  EXPECT_TRUE(isamtest::sound(db));
}

class AddThree : public ::testing::Test {
 protected:
  // Indexes made in this order stand in the list newest first: bycity, byname (unique), bynum.
  void SetUp() override {
    db_ = d_.db();
    ASSERT_NE(db_, nullptr);
    bynum_ = ihandle(db_, "bynum");
    byname_ = ihandle(db_, "byname,U");
    bycity_ = ihandle(db_, "bycity");
    phys_ = ihandle(db_, iphysical);
  }
  void TearDown() override { EXPECT_TRUE(isamtest::sound(db_)); }
  int add(index_obj *ix, const char *name, const char *city, int32_t num) {
    const void *v[] = {name, city, &num};
    return iaddrec(db_, ix, v);
  }
  std::string name_under(index_obj *ix) {
    char *ptrs[4];
    char rec[256];
    if (igetrec(db_, ix, ptrs, rec, sizeof rec) != 1) return "?";
    return ptrs[0];
  }

  isamtest::IsamDb d_{{"name,S", "city,C", "num,L"},
                      {{"bynum", {"num,L"}}, {"byname,U", {"name,S"}}, {"bycity", {"city,C:2"}}}};
  db_obj *db_ = nullptr;
  index_obj *bynum_, *byname_, *bycity_, *phys_;
};

TEST_F(AddThree, ARefusedKeyIsTakenOutOfTheOtherIndexesAndItsSlotFreed) {
  ASSERT_EQ(add(nullptr, "bob", "Oslo", 1), 1);
  int32_t size = isamtest::data_size(db_);
  EXPECT_EQ(add(nullptr, "BOB", "Rome", 2), -1);
  EXPECT_EQ(isam_errno, IE_INDEX_FILE);
  EXPECT_EQ(cberrcode, CBE_DUP_KEY);
  // The refused record's slot is a hole now; bycity, which took its key first, lost it again.
  auto holes = isamtest::holes_of(db_);
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_EQ(holes[0].first, size);
  EXPECT_EQ(ifindhead(db_, bycity_), 1);
  EXPECT_EQ(name_under(bycity_), "bob");
  EXPECT_EQ(ifindnext(db_, bycity_), I_AFTER);
  // The hole is reused by the next record that fits.
  ASSERT_EQ(add(phys_, "cal", "Rome", 2), 1);
  EXPECT_EQ(db_->phys_offset, size);
}

TEST_F(AddThree, TheNamedIndexStandsOnTheNewRecordAndTheOthersStayPut) {
  ASSERT_EQ(add(nullptr, "bob", "Oslo", 5), 1);
  ASSERT_EQ(add(nullptr, "dan", "Oslo", 7), 1);
  ASSERT_EQ(ifindhead(db_, byname_), 1);  // on bob
  ASSERT_EQ(add(bynum_, "carl", "Lima", 6), 1);
  EXPECT_EQ(bynum_->status, 1);
  EXPECT_EQ(name_under(bynum_), "carl");
  EXPECT_EQ(name_under(byname_), "bob");
  EXPECT_EQ(ifindnext(db_, bynum_), 1);
  EXPECT_EQ(name_under(bynum_), "dan");
  ASSERT_EQ(add(phys_, "abe", "Bern", 1), 1);
  EXPECT_EQ(name_under(phys_), "abe");
  EXPECT_EQ(ifindnext(db_, phys_), I_AFTER);  // the new record is the last slot
  EXPECT_EQ(bycity_->status, I_AFTER);        // as made on the empty database: adds leave it
  EXPECT_EQ(name_under(byname_), "bob");
}

TEST_F(AddThree, RefusalsWriteNothing) {
  ASSERT_EQ(add(nullptr, "bob", "Oslo", 5), 1);
  // Long cities: the city index keys on two characters only.
  std::string huge(40000, 'h');
  std::string big(32768 - 3 - 1 - 4, 'b');  // with "x1" and the number: 32768 bytes
  int32_t num = 1;
  const void *too_long[] = {"x1", huge.c_str(), &num};
  const void *one_over[] = {"x1", big.c_str(), &num};
  index_obj stranger;
  struct Case {
    const char *what;
    db_obj *db;
    index_obj *ix;
    const void *const *values;
    int code;
  } cases[] = {
      {"bad database", reinterpret_cast<db_obj *>(&stranger), nullptr, too_long, IE_BAD_DB},
      {"bad index", db_, &stranger, too_long, IE_BAD_INDEX},
      {"no values", db_, nullptr, nullptr, IE_ARGUMENT},
      {"fields beyond 32767 bytes", db_, nullptr, too_long, IE_REC_TOO_LONG},
      {"one byte beyond", db_, byname_, one_over, IE_REC_TOO_LONG},
  };
  int32_t size = isamtest::data_size(db_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(iaddrec(c.db, c.ix, c.values), -1);
    EXPECT_EQ(isam_errno, c.code);
    EXPECT_EQ(isamtest::data_size(db_), size);
  }
  std::string fits(32767 - 3 - 1 - 4, 'f');
  const void *largest[] = {"x1", fits.c_str(), &num};
  EXPECT_EQ(iaddrec(db_, nullptr, largest), 1) << isam_errno;
  EXPECT_EQ(isamtest::len_word(db_, size), 32767);
}

TEST(AddReadOnly, IsRefusedWithThirtyOne) {
  isamtest::IsamDb d({"name,S"}, {});
  db_obj *db = d.reopen(1, 1);
  ASSERT_NE(db, nullptr);
  int32_t size = isamtest::data_size(db);
  const void *v[] = {"x"};
  EXPECT_EQ(iaddrec(db, nullptr, v), -1);
  EXPECT_EQ(isam_errno, IE_READ_ONLY);
  EXPECT_EQ(isamtest::data_size(db), size);
}

}  // namespace
