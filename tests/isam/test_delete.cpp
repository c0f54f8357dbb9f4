// SPDX-License-Identifier: MIT
// Deleting records: the slot becomes a hole, the keys leave every index, and each index's
// cursor stands where deleting left it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam_fixture.h"

namespace {

class Delete : public ::testing::Test {
 protected:
  // byname is index 1, bynum index 2.
  void SetUp() override {
    db_ = d_.db();
    ASSERT_NE(db_, nullptr);
    byname_ = ihandle(db_, "byname,U");
    bynum_ = ihandle(db_, "bynum");
    phys_ = ihandle(db_, iphysical);
  }
  void TearDown() override { EXPECT_TRUE(isamtest::sound(db_)); }
  void add(const char *name, int32_t num) {
    const void *v[] = {name, &num};
    ASSERT_EQ(iaddrec(db_, nullptr, v), 1);
  }
  int find(const char *name) {
    const void *v[] = {name, nullptr};
    return ifindkey(db_, byname_, v);
  }
  std::string name_under(index_obj *ix) {
    char *ptrs[3];
    char rec[64];
    if (igetrec(db_, ix, ptrs, rec, sizeof rec) != 1) return "?";
    return ptrs[0];
  }

  isamtest::IsamDb d_{{"name,S", "num,L"}, {{"byname,U", {"name,S"}}, {"bynum", {"num,L"}}}};
  db_obj *db_ = nullptr;
  index_obj *byname_, *bynum_, *phys_;
};

TEST_F(Delete, AKeyedIndexMovesOnToTheNextKeyThenPastTheEnd) {
  add("ann", 3);
  add("bob", 2);
  add("cid", 1);
  ASSERT_EQ(find("bob"), I_FOUND);
  ASSERT_EQ(ifindhead(db_, bynum_), 1);  // on cid: another index's cursor stays put
  ASSERT_EQ(idelrec(db_, byname_), 1);
  EXPECT_EQ(byname_->status, 1);
  EXPECT_EQ(name_under(byname_), "cid");
  EXPECT_EQ(name_under(bynum_), "cid");
  ASSERT_EQ(idelrec(db_, byname_), 1);
  EXPECT_EQ(byname_->status, I_AFTER);
  EXPECT_EQ(name_under(bynum_), "ann");  // its key went: on to the next one
  EXPECT_EQ(idelrec(db_, byname_), -1);
  EXPECT_EQ(isam_errno, IE_NO_CURRENT);
  EXPECT_EQ(find("bob"), I_NEXT_KEY);
}

TEST_F(Delete, ThePhysicalCursorMovesToTheNextLiveRecord) {
  add("ann", 3);
  add("bob", 2);
  add("cid", 1);
  ASSERT_EQ(ifindhead(db_, phys_), 1);
  ASSERT_EQ(ifindnext(db_, phys_), 1);  // bob
  ASSERT_EQ(idelrec(db_, phys_), 1);
  EXPECT_EQ(name_under(phys_), "cid");
  ASSERT_EQ(idelrec(db_, phys_), 1);
  EXPECT_EQ(phys_->status, I_AFTER);
  EXPECT_EQ(db_->phys_offset, 0);
  ASSERT_EQ(ifindhead(db_, phys_), 1);
  EXPECT_EQ(name_under(phys_), "ann");
}

TEST_F(Delete, TheOnlyRecordLeavesOneHoleThatTheNextAddReuses) {
  add("ann", 3);
  ASSERT_EQ(ifindhead(db_, bynum_), 1);
  int32_t slot = db_->data_start;
  ASSERT_EQ(idelrec(db_, bynum_), 1);
  auto holes = isamtest::holes_of(db_);
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_EQ(holes[0].first, slot);
  EXPECT_EQ(ifindhead(db_, byname_), I_AFTER);
  EXPECT_EQ(ifindhead(db_, bynum_), I_AFTER);
  EXPECT_EQ(ifindhead(db_, phys_), I_AFTER);
  int32_t size = isamtest::data_size(db_);
  int32_t num = 4;
  const void *v[] = {"bea", &num};
  ASSERT_EQ(iaddrec(db_, phys_, v), 1);
  EXPECT_EQ(db_->phys_offset, slot);
  EXPECT_EQ(isamtest::data_size(db_), size);
}

// A cursor left on an earlier index's key reads -2 after another record's key is deleted
// under it, so that the next step starts from the index's first record.
TEST_F(Delete, ACursorOnAnEarlierIndexStaysBeforeTheFirstRecord) {
  add("ann", 2);
  add("bob", 1);
  ASSERT_EQ(ifindhead(db_, bynum_), 1);
  ASSERT_EQ(ifindprev(db_, bynum_), I_BEFORE);  // now on byname's last key (bob)
  ASSERT_EQ(ifindhead(db_, byname_), 1);        // ann
  ASSERT_EQ(idelrec(db_, byname_), 1);
  EXPECT_EQ(bynum_->status, I_BEFORE);
  ASSERT_EQ(ifindnext(db_, bynum_), 1);
  EXPECT_EQ(name_under(bynum_), "bob");
}

TEST_F(Delete, RefusalsChangeNothing) {
  add("ann", 2);
  index_obj stranger;
  EXPECT_EQ(idelrec(reinterpret_cast<db_obj *>(&stranger), byname_), -1);
  EXPECT_EQ(isam_errno, IE_BAD_DB);
  EXPECT_EQ(idelrec(db_, &stranger), -1);
  EXPECT_EQ(isam_errno, IE_BAD_INDEX);
  EXPECT_EQ(idelrec(db_, byname_), -1);  // fresh index: no current record
  EXPECT_EQ(isam_errno, IE_NO_CURRENT);
  db_ = d_.reopen(1, 1);
  ASSERT_NE(db_, nullptr);
  byname_ = ihandle(db_, "byname,U");
  ASSERT_EQ(ifindhead(db_, byname_), 1);
  EXPECT_EQ(idelrec(db_, byname_), -1);
  EXPECT_EQ(isam_errno, IE_READ_ONLY);
  EXPECT_EQ(isamtest::records_of(db_).size(), 1u);
}

}  // namespace
