// SPDX-License-Identifier: MIT
// A null where a public call needs a value list, a buffer list, a buffer or a name is refused
// with code 35 before anything is read or changed: never a crash, never a partial change.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "isam/isam.h"
#include "isam/isamutil.h"
#include "isam_fixture.h"

namespace {

using isamtest::IsamDb;
using isamtest::Rec;

// A database of three fields (text, number, exact text) with a unique index on the first, one
// record in it, and the index standing on that record.
class NullArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(db_, nullptr);
    ix_ = d_.index("handle_index,U");
    ASSERT_NE(ix_, nullptr);
    int16_t age = 30;
    ASSERT_EQ(iaddrec(db_, ix_, Rec().str("alice").num(age).str("note").values()), 1);
    ASSERT_EQ(ifindhead(db_, ix_), 1);
  }

  // What a refusal must leave as it was: every index-file entry and the data file's bytes.
  std::string state() {
    std::string s = testsupport::read_file(d_.data_file());
    for (const isamtest::TreeEntry &e : isamtest::tree_entries(db_))
      s += "|" + e.key + "/" + std::to_string(e.item);
    return s;
  }

  IsamDb d_{{"handle,S", "age,I", "note,C"}, {{"handle_index,U", {"handle,S"}}}};
  db_obj *db_ = d_.db();
  index_obj *ix_ = nullptr;
};

TEST_F(NullArguments, EveryCallRefusesAMissingListOrBufferWithCode35) {
  int16_t age = 31;
  const void *hole_first[] = {nullptr, &age, "n", nullptr};
  const void *hole_middle[] = {"bob", nullptr, "n", nullptr};
  const void *hole_last[] = {"bob", &age, nullptr, nullptr};
  char buf[64], b1[16], b2[16], b3[16];
  char *field_ptrs[4];
  int sizes[] = {16, 16, 16};
  void *bufs[] = {b1, b2, b3};
  void *buf_gap[] = {b1, nullptr, b3};
  const char *specs[] = {"note,C", nullptr};
  const std::string other = d_.dir().file("other");
  const char *fields[] = {"x,S", nullptr};
  FILE *devnull = std::fopen("/dev/null", "r");
  ASSERT_NE(devnull, nullptr);

  struct Case {
    const char *call;
    std::function<int()> run;
  } cases[] = {
      {"iaddrec, no values", [&] { return iaddrec(db_, nullptr, nullptr); }},
      {"iaddrec, first value null", [&] { return iaddrec(db_, ix_, hole_first); }},
      {"iaddrec, middle value null", [&] { return iaddrec(db_, nullptr, hole_middle); }},
      {"iaddrec, last value null", [&] { return iaddrec(db_, nullptr, hole_last); }},
      {"imodrec, no values", [&] { return imodrec(db_, ix_, nullptr); }},
      {"imodrec, a value null", [&] { return imodrec(db_, ix_, hole_middle); }},
      {"ifindkey, no values", [&] { return ifindkey(db_, ix_, nullptr); }},
      {"igetrec, no field pointers", [&] { return igetrec(db_, ix_, nullptr, buf, 64); }},
      {"igetrec, no record buffer", [&] { return igetrec(db_, ix_, field_ptrs, nullptr, 64); }},
      {"igetrec2, no buffers", [&] { return igetrec2(db_, ix_, nullptr, sizes); }},
      {"igetrec2, a buffer null", [&] { return igetrec2(db_, ix_, buf_gap, sizes); }},
      {"igetrec3, no buffers", [&] { return igetrec3(db_, ix_, nullptr, sizes); }},
      {"igetrec3, no sizes", [&] { return igetrec3(db_, ix_, bufs, nullptr); }},
      {"igetreclen, no length", [&] { return igetreclen(db_, ix_, nullptr); }},
      {"icreate_db, no descriptors",
       [&] { return icreate_db(other.c_str(), 1024, nullptr) ? 1 : -1; }},
      {"icreate_db, no name", [&] { return icreate_db(nullptr, 1024, fields) ? 1 : -1; }},
      {"iopen_db, no name", [&] { return iopen_db(nullptr) ? 1 : -1; }},
      {"idbhandle, no name", [&] { return idbhandle(nullptr) ? 1 : -1; }},
      {"imkindex, no specs", [&] { return imkindex(db_, "by_note", nullptr); }},
      {"imkindex, no name", [&] { return imkindex(db_, nullptr, specs); }},
      {"irmindex, no name", [&] { return irmindex(db_, nullptr); }},
      {"istat_db, no record", [&] { return istat_db(db_, nullptr); }},
      {"istat_index, no record", [&] { return istat_index(db_, ix_, nullptr); }},
      {"idump_db, no output",
       [&] { return static_cast<int>(idump_db(db_, ix_, nullptr, nullptr, nullptr)); }},
      {"iload_db, no input",
       [&] { return static_cast<int>(iload_db(other.c_str(), nullptr, nullptr)); }},
      {"iload_db, no name", [&] { return static_cast<int>(iload_db(nullptr, devnull, nullptr)); }},
      {"irebuild_db, no name", [&] { return irebuild_db(nullptr, nullptr, nullptr); }},
      {"icompact_db, no name", [&] { return icompact_db(nullptr, nullptr, nullptr); }},
      {"icheck_unopened, no name", [&] { return icheck_unopened(nullptr, nullptr); }},
      {"iopen_db_exclusive, no name", [&] { return iopen_db_exclusive(nullptr) ? 1 : -1; }},
      {"iis_index_file, no path", [&] { return iis_index_file(nullptr); }},
  };
  const std::string before = state();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    isam_errno = 0;
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(isam_errno, IE_ARGUMENT);
    EXPECT_EQ(state(), before);
  }
  std::fclose(devnull);
  struct stat st;
  EXPECT_NE(stat((other + ".db").c_str(), &st), 0) << "a refused create left a data file";
  // Still on its record, which reads as it was stored.
  ASSERT_EQ(igetrec(db_, ix_, field_ptrs, buf, 64), 1);
  EXPECT_STREQ(field_ptrs[0], "alice");
  EXPECT_STREQ(field_ptrs[2], "note");
}

// The empty lists the refusals point to still work: {NULL} as a search key is the empty
// partial key, which stands before every key of the index.
TEST_F(NullArguments, AnEmptyListIsNotANullOne) {
  const void *none[] = {nullptr};
  EXPECT_EQ(ifindkey(db_, ix_, none), I_NEXT_KEY);
  char buf[64];
  char *field_ptrs[4];
  ASSERT_EQ(igetrec(db_, ix_, field_ptrs, buf, 64), 1);
  EXPECT_STREQ(field_ptrs[0], "alice");
}

}  // namespace
