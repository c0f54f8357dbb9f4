// SPDX-License-Identifier: MIT
// Index creation and removal: numbers, definitions, keys built over stored records, the
// refusals, and the progress hook.
#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "isam_fixture.h"

namespace {

// note_progress is a plain function with no context argument, so the numbers it receives collect
// in this global; a test clears it before each operation it measures.
std::vector<int> g_progress;
void note_progress(int n) {
  g_progress.push_back(n);
}

class Index : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = d_.db();
    ASSERT_NE(db_, nullptr);
    phys_ = ihandle(db_, iphysical);
  }
  // The hook is cleared first so that it cannot outlast its test. db_ is null here when an open or
  // reopen failed, and the soundness check is then skipped.
  void TearDown() override {
    I_progress = nullptr;
    if (db_ != nullptr) {
      EXPECT_TRUE(isamtest::sound(db_));
    }
  }
  // The value array holds one pointer per field in declared order: the text itself, then the
  // address of the 16-bit age.
  void add(const char *handle, int16_t age) {
    const void *v[] = {handle, &age};
    ASSERT_EQ(iaddrec(db_, nullptr, v), 1);
  }
  // Takes specs by value because it appends the null pointer that ends the list; a caller's own
  // vector, such as one in a table of cases, stays unchanged.
  int mk(const char *name, std::vector<const char *> specs) {
    specs.push_back(nullptr);
    return imkindex(db_, name, specs.data());
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (char **n = igetindexnames(db_); n != nullptr && *n != nullptr; ++n) out.push_back(*n);
    return out;
  }
  // Returns the first field of the record under the index's cursor as a copy, since the buffers
  // are local, or "?" when the read fails.
  std::string handle_under(index_obj *ix) {
    char *ptrs[3];
    char rec[64];
    if (igetrec(db_, ix, ptrs, rec, sizeof rec) != 1) return "?";
    return ptrs[0];
  }

  isamtest::IsamDb d_{{"handle,S", "age,I"}, {}};
  db_obj *db_ = nullptr;
  index_obj *phys_ = nullptr;
};

TEST_F(Index, NumbersAreTheLowestFreeOnes) {
  ASSERT_EQ(mk("handle_index,U", {"handle,S"}), 1);
  ASSERT_EQ(mk("byage", {"age,I"}), 1);
  EXPECT_EQ(ihandle(db_, "handle_index,U")->number, 1);
  EXPECT_EQ(ihandle(db_, "byage")->number, 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"byage", "handle_index,U", "Physical Index"}));
  ASSERT_EQ(irmindex(db_, "HANDLE_INDEX,U"), 1);  // names compare ignoring case
  EXPECT_EQ(names(), (std::vector<std::string>{"byage", "Physical Index"}));
  // The removal freed number 1 while byage still holds 2, so the new index gets 1 rather than 3.
  ASSERT_EQ(mk("again", {"handle,S:3"}), 1);
  EXPECT_EQ(ihandle(db_, "again")->number, 1);
  // Definitions survive a reopen.
  db_ = d_.reopen();
  ASSERT_NE(db_, nullptr);
  ASSERT_NE(ihandle(db_, "again"), nullptr);
  EXPECT_EQ(igetdesc_fldlen(db_, ihandle(db_, "again"), 0), 3);
}

TEST_F(Index, KeysAreBuiltOverStoredRecordsWithoutMovingThePhysicalCursor) {
  add("Cid", 30);
  add("ann", 20);
  add("Bob", 40);
  ASSERT_EQ(ifindhead(db_, phys_), 1);
  ASSERT_EQ(ifindnext(db_, phys_), 1);  // on ann
  int32_t at = db_->phys_offset;
  g_progress.clear();
  I_progress = note_progress;
  ASSERT_EQ(mk("handle_index,U", {"handle,S"}), 1);
  // The hook runs once per stored record with a running count, so three records give 1, 2, 3.
  EXPECT_EQ(g_progress, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(db_->phys_offset, at);
  EXPECT_EQ(phys_->status, 1);
  // The records were stored as Cid, ann, Bob, but the keys sort without regard to case: ann, Bob,
  // Cid. An order by character code would put Bob first.
  index_obj *ix = ihandle(db_, "handle_index,U");
  EXPECT_EQ(ix->status, 1);  // on its first key
  EXPECT_EQ(handle_under(ix), "ann");
  ASSERT_EQ(ifindnext(db_, ix), 1);
  EXPECT_EQ(handle_under(ix), "Bob");
  // The physical cursor was on ann, the second record stored, so one step must reach Bob, the
  // third. A cursor disturbed by the build would land elsewhere.
  ASSERT_EQ(ifindnext(db_, phys_), 1);
  EXPECT_EQ(handle_under(phys_), "Bob");
  g_progress.clear();
  ASSERT_EQ(irmindex(db_, "handle_index,U"), 1);
  EXPECT_EQ(g_progress, (std::vector<int>{1, 2, 3}));
}

TEST_F(Index, AnIndexWithNoKeysCanBeRemoved) {
  ASSERT_EQ(mk("handle_index,U", {"handle,S"}), 1);
  EXPECT_EQ(ihandle(db_, "handle_index,U")->status, I_AFTER);  // empty index
  ASSERT_EQ(mk("byage", {"age,I"}), 1);
  ASSERT_EQ(irmindex(db_, "byage"), 1);  // nothing at all after its number
  add("ann", 1);
  ASSERT_EQ(mk("byage", {"age,I"}), 1);
  ASSERT_EQ(ifindhead(db_, phys_), 1);
  ASSERT_EQ(idelrec(db_, phys_), 1);  // keys gone, a hole's entries follow
  ASSERT_EQ(irmindex(db_, "handle_index,U"), 1);
  ASSERT_EQ(irmindex(db_, "byage"), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"Physical Index"}));
}

TEST_F(Index, RefusalsLeaveTheIndexesAsTheyWere) {
  ASSERT_EQ(mk("handle_index,U", {"handle,S"}), 1);
  add("bob", 1);
  add("BOB2", 1);
  add("ann", 1);
  // The first case differs from the existing name only in letter case. The third has a valid field
  // before the unknown one, so every spec must be checked. The last fails only once keys are
  // built: all the records have age 1, so the second key collides, and the unchanged name list
  // shows that the half-built index was taken out again.
  struct Case {
    const char *name;
    std::vector<const char *> specs;
    int code;
  } cases[] = {
      {"HANDLE_INDEX,u", {"handle,S"}, IE_INDEX_EXISTS},
      {"x", {"handle"}, IE_NO_FIELD},
      {"x", {"age,I", "nothing,S"}, IE_NO_FIELD},
      {"x", {"handle,S:0"}, IE_INDEX_OPEN},   // passes the name check, names no field parsed
      {"byage,U", {"age,I"}, IE_INDEX_FILE},  // two records share an age
  };
  std::vector<std::string> before = names();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mk(c.name, c.specs), -1);
    EXPECT_EQ(isam_errno, c.code);
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(isamtest::sound(db_));
  }
  EXPECT_EQ(irmindex(db_, iphysical), -1);
  EXPECT_EQ(isam_errno, IE_PHYSICAL);
  EXPECT_EQ(irmindex(db_, "nosuch"), -1);
  EXPECT_EQ(isam_errno, IE_NO_INDEX);
}

TEST_F(Index, SharedReadOnlyAndIndexlessDatabasesAreRefused) {
  ASSERT_EQ(mk("handle_index,U", {"handle,S"}), 1);
  struct Case {
    const char *what;
    int shared, read_only, mk_code, rm_code;
  } cases[] = {{"shared", 1, 0, IE_SHARED, IE_SHARED},
               {"read-only", 0, 1, IE_READ_ONLY, IE_READ_ONLY}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    db_ = d_.reopen(c.shared, c.read_only);
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(mk("byage", {"age,I"}), -1);
    EXPECT_EQ(isam_errno, c.mk_code);
    EXPECT_EQ(irmindex(db_, "handle_index,U"), -1);
    EXPECT_EQ(isam_errno, c.rm_code);
    EXPECT_EQ(names().size(), 2u);
  }
  // The database still opens once its index file is gone, but the two calls then fail with
  // different codes: creation with IE_INDEX_FILE, removal with IE_INDEX_OPEN.
  ASSERT_EQ(d_.close(), 1);
  ASSERT_EQ(unlink(d_.index_file().c_str()), 0);
  db_ = d_.reopen();
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(mk("byage", {"age,I"}), -1);
  EXPECT_EQ(isam_errno, IE_INDEX_FILE);
  EXPECT_EQ(irmindex(db_, "handle_index,U"), -1);
  EXPECT_EQ(isam_errno, IE_INDEX_OPEN);
}

}  // namespace
