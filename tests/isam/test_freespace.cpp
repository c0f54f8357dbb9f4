// SPDX-License-Identifier: MIT
// Free-space manager: where new slots go (worst fit, whole hole or split), how freed slots join
// their neighbours, and the two free-space lists that mirror the holes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "isam_fixture.h"

namespace {

using Holes = std::vector<std::pair<int32_t, int16_t>>;

// A database whose records are {name, 30 raw bytes, text}: body = 3 + 30 + text + 1 for the
// two-character names used here, and min_reclen 32.
class FreeSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<isamtest::IsamDb>(std::vector<std::string>{"name,S", "pad,B30", "text,S"},
                                            std::vector<isamtest::IndexSpec>{});
    db_ = d_->db();
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(db_->min_reclen, 32);
    phys_ = ihandle(db_, iphysical);
  }
  void TearDown() override {
    if (db_ != nullptr) {
      EXPECT_TRUE(isamtest::sound(db_));
    }
    d_.reset();
    db_ = nullptr;
  }

  // Adds a record of exactly `body` bytes (at least 34); returns its slot offset.
  int32_t add(int body) {
    std::string text(static_cast<size_t>(body - 34), 't');
    const void *v[] = {"rr", pad_, text.c_str()};
    EXPECT_EQ(iaddrec(db_, phys_, v), 1) << isam_errno;
    return db_->phys_offset;
  }

  void free_at(int32_t offset) {
    int r = ifindhead(db_, phys_);
    while (r == 1 && db_->phys_offset != offset) r = ifindnext(db_, phys_);
    ASSERT_EQ(r, 1);
    ASSERT_EQ(idelrec(db_, phys_), 1) << isam_errno;
  }

  std::unique_ptr<isamtest::IsamDb> d_;
  db_obj *db_ = nullptr;
  index_obj *phys_ = nullptr;
  char pad_[30] = {};
};

struct SlotCase {
  const char *what;
  std::vector<int> bodies;  // records added first, in this order
  std::vector<int> freed;   // then these of them deleted, in this order
  int new_body;             // then one more record of this body (0: none)
  int at;                   // where it goes: the slot of that earlier record, -1 the file's end
  int slot_len;             // and the slot's length word
  // The holes left: {slot number, offset from that slot's offset, body length}.
  std::vector<std::tuple<int, int, int>> holes;
};

const SlotCase kSlotCases[] = {
    {"no hole: appended", {40}, {}, 50, -1, 50, {}},
    {"80 + 32 > 100: whole hole", {100, 40}, {0}, 80, 0, 100, {}},
    {"60 + 32 <= 100: front of the hole", {100, 40}, {0}, 60, 0, 60, {{0, 62, 38}}},
    {"largest hole too small: appended", {50, 40}, {0}, 51, -1, 51, {{0, 0, 50}}},
    {"equal largest holes: the higher one", {100, 40, 100, 40}, {0, 2}, 90, 2, 100, {{0, 0, 100}}},
    {"freed between two holes: one hole", {50, 60, 70, 40}, {0, 2, 1}, 0, 0, 0, {{0, 0, 184}}},
    {"freed after a hole: it grows", {50, 60, 40}, {0, 1}, 0, 0, 0, {{0, 0, 112}}},
    {"freed before a hole: it moves back", {50, 60, 40}, {1, 0}, 0, 0, 0, {{0, 0, 112}}},
    {"freed at the end: a hole there", {50, 60}, {1}, 0, 0, 0, {{1, 0, 60}}},
    {"join would pass 32767: apart",
     {20000, 15000, 40},
     {0, 1},
     0,
     0,
     0,
     {{0, 0, 20000}, {1, 0, 15000}}},
    {"split rest joins the hole after it",
     {20000, 15000, 40},
     {0, 1},
     5000,
     0,
     5000,
     {{0, 5002, 30000}}},
};

TEST_F(FreeSpace, SlotChoiceAndJoiningFollowTheHoles) {
  for (const SlotCase &c : kSlotCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::vector<int32_t> at;
    for (int b : c.bodies) at.push_back(add(b));
    for (int i : c.freed) free_at(at[i]);
    int32_t size = isamtest::data_size(db_);
    if (c.new_body != 0) {
      int32_t off = add(c.new_body);
      EXPECT_EQ(off, c.at < 0 ? size : at[c.at]);
      EXPECT_EQ(isamtest::len_word(db_, off), c.slot_len);
    } else {
      EXPECT_EQ(isamtest::data_size(db_), size);  // the file never shrinks
    }
    Holes want;
    for (auto [slot, delta, len] : c.holes)
      want.push_back({at[slot] + delta, static_cast<int16_t>(len)});
    EXPECT_EQ(isamtest::holes_of(db_), want);
    EXPECT_TRUE(isamtest::sound(db_));
  }
}

TEST_F(FreeSpace, FreeSpaceKeysAreBigEndian) {
  int32_t a = add(300);
  add(40);
  free_at(a);
  std::vector<isamtest::TreeEntry> entries = isamtest::tree_entries(db_);
  ASSERT_GE(entries.size(), 2u);
  const isamtest::TreeEntry &size = entries.back();  // the largest hole sorts last
  EXPECT_EQ(size.key, std::string("\xff\x01\x2c", 3));
  EXPECT_EQ(size.item, a);
  const isamtest::TreeEntry &offset = entries[entries.size() - 2];
  char want[5] = {'\xfe', static_cast<char>(a >> 24), static_cast<char>(a >> 16),
                  static_cast<char>(a >> 8), static_cast<char>(a)};
  EXPECT_EQ(offset.key, std::string(want, 5));
  EXPECT_EQ(offset.item, 300);
}

// With min_reclen 2 a split could leave a hole of no bytes, whose length word would read as an
// empty record: the record takes the whole hole instead.
TEST(FreeSpaceTiny, ARestOfNoBytesGoesWithTheRecord) {
  isamtest::IsamDb d({"x,Q"}, {});
  db_obj *db = d.db();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->min_reclen, 2);
  index_obj *phys = ihandle(db, iphysical);
  const void *six[] = {"abcde"};  // body 6
  const void *other[] = {"zz"};
  const void *four[] = {"abc"};  // body 4: 4 + 2 fills the hole exactly
  ASSERT_EQ(iaddrec(db, phys, six), 1);
  int32_t hole = db->phys_offset;
  ASSERT_EQ(iaddrec(db, nullptr, other), 1);
  ASSERT_EQ(ifindhead(db, phys), 1);
  ASSERT_EQ(idelrec(db, phys), 1);
  ASSERT_EQ(iaddrec(db, phys, four), 1);
  EXPECT_EQ(db->phys_offset, hole);
  EXPECT_EQ(isamtest::len_word(db, hole), 6);
  EXPECT_TRUE(isamtest::holes_of(db).empty());
  EXPECT_TRUE(isamtest::sound(db));
}

TEST(FreeSpaceNoIndexFile, DeletingFailsWithNineAndChangesNothing) {
  isamtest::IsamDb d({"name,S"}, {});
  ASSERT_NE(d.db(), nullptr);
  const void *v[] = {"alpha"};
  ASSERT_EQ(iaddrec(d.db(), nullptr, v), 1);
  ASSERT_EQ(d.close(), 1);
  ASSERT_EQ(unlink(d.index_file().c_str()), 0);
  db_obj *db = d.reopen();
  ASSERT_NE(db, nullptr);
  index_obj *phys = ihandle(db, iphysical);
  ASSERT_EQ(ifindhead(db, phys), 1);
  auto before = isamtest::records_of(db);
  EXPECT_EQ(idelrec(db, phys), -1);
  EXPECT_EQ(isam_errno, IE_INDEX_FILE);
  EXPECT_EQ(isamtest::records_of(db), before);
  // New records are appended; none is lost.
  ASSERT_EQ(iaddrec(db, nullptr, v), 1);
  EXPECT_EQ(isamtest::records_of(db).size(), 2u);
}

}  // namespace
