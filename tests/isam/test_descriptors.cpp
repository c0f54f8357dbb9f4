// SPDX-License-Identifier: MIT
// Field and index descriptors: definition entries, their parsing into key descriptions, and
// the descriptor queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam_fixture.h"

using isamtest::IsamDb;

namespace {

// Parses a definition built from name and specs against the database's fields.
int pull(db_obj *db, const char *name, std::vector<const char *> specs, index_obj *ix) {
  // The null marks the end of the spec list for I_mkdesc. Since specs is a by-value copy, the
  // caller's table entry keeps its own length.
  specs.push_back(nullptr);
  char buf[512];
  int len = I_mkdesc(name, specs.data(), buf, sizeof buf);
  if (len < 0) return -1;
  // The number and database are filled in before parsing, so ix already names its owner when
  // I_pull_desc runs. The -1 above leaves ix untouched.
  ix->number = 1;
  ix->db = db;
  return I_pull_desc(db, buf, len, ix);
}

}  // namespace

TEST(Descriptors, DefinitionEntryLayout) {
  const char *specs[] = {"handle,S", "x:3", nullptr};
  char buf[64];
  int len = I_mkdesc("handle_index,U", specs, buf, sizeof buf);
  // One leading NUL, then each string with its own NUL: 1 + 15 + 9 + 4 = 29 bytes. The explicit
  // length keeps std::string from stopping at the first NUL.
  EXPECT_EQ(std::string(buf, len), std::string("\0handle_index,U\0handle,S\0x:3\0", 29));
  isam_errno = 0;
  EXPECT_EQ(I_mkdesc("handle_index,U", specs, buf, 20), -1);
  EXPECT_EQ(isam_errno, IE_KEY_SIZE);
  // With no specs the entry is the leading NUL, three letters and a NUL, so 5 bytes fit exactly
  // and 4 are one short.
  EXPECT_EQ(I_mkdesc("abc", nullptr, buf, 5), 5);
  EXPECT_EQ(I_mkdesc("abc", nullptr, buf, 4), -1);
}

TEST(Descriptors, ParsingKeyFieldSpecs) {
  IsamDb t({"handle,S", "age,I", "x,B:8"}, {});
  ASSERT_NE(t.db(), nullptr);
  // Names and type letters match in either case. Once one field of a key has a part, every field
  // gets an entry: "handle,S:10" with "age,I" gives {0, 10} and {0, 0}, where length 0 means the
  // whole field.
  const struct {
    const char *name;
    std::vector<const char *> specs;
    int result;
    int unique;
    std::vector<int> fields;
    std::vector<key_part> parts;  // empty: no key parts
  } cases[] = {
      {"handle_index,U", {"handle,S"}, 1, 1, {0}, {}},
      {"Handle_Index,u", {"HANDLE,s"}, 1, 1, {0}, {}},
      {"byname", {"handle,S"}, 1, 0, {0}, {}},
      {"a,U,u", {"age,I"}, 1, 2, {1}, {}},
      {"p", {"handle,S:10", "age,I"}, 1, 0, {0, 1}, {{0, 10}, {0, 0}}},
      {"q", {"age,I", "handle,S:2,5"}, 1, 0, {1, 0}, {{0, 0}, {2, 5}}},
      {"bad", {"handle"}, -1, 0, {}, {}},
      {"zero", {"handle,S:0"}, -1, 0, {}, {}},
      {"colon_raw", {"x,B:8"}, -1, 0, {}, {}},
  };
  for (const auto &c : cases) {
    index_obj ix;
    // Cleared for each case so that a code left by an earlier refusal cannot satisfy the check
    // below.
    isam_errno = 0;
    EXPECT_EQ(pull(t.db(), c.name, c.specs, &ix), c.result) << c.name;
    if (c.result != 1) {
      EXPECT_EQ(isam_errno, IE_INDEX_OPEN) << c.name;
      continue;
    }
    EXPECT_EQ(ix.unique, c.unique) << c.name;
    EXPECT_EQ(ix.keyfield, c.fields) << c.name;
    // Stops the test on a mismatch, because the loop below indexes ix.keypart by the expected
    // size.
    ASSERT_EQ(ix.keypart.size(), c.parts.size()) << c.name;
    for (size_t j = 0; j < c.parts.size(); ++j) {
      EXPECT_EQ(ix.keypart[j].start, c.parts[j].start) << c.name;
      EXPECT_EQ(ix.keypart[j].length, c.parts[j].length) << c.name;
    }
  }
}

TEST(Descriptors, QueriesRebuildSpecsAndCheckPositions) {
  IsamDb t({"handle,S", "y,Q"}, {{"parts", {"handle,S:10", "handle,S:2,5", "handle,S"}},
                                 {"plain", {"handle,S", "y,Q"}}});
  ASSERT_NE(t.db(), nullptr);
  index_obj *parts = t.index("parts");
  index_obj *plain = t.index("plain");
  char **d = igetdesc(t.db(), parts);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d[0], "handle,S:10");
  EXPECT_STREQ(d[1], "handle,S:2,5");
  EXPECT_STREQ(d[2], "handle,S");
  EXPECT_EQ(d[3], nullptr);
  d = igetdesc(t.db(), plain);  // a smaller list reuses the buffer
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d[1], "y,Q");
  EXPECT_EQ(d[2], nullptr);
  EXPECT_EQ(igetdesc_count(t.db(), parts), 3);
  // Positions count from 0, so 1 is "handle,S:2,5": start 2, length 5.
  EXPECT_EQ(igetdesc_fldstart(t.db(), parts, 1), 2);
  EXPECT_EQ(igetdesc_fldlen(t.db(), parts, 1), 5);
  EXPECT_EQ(igetdesc_fldnbr(t.db(), plain, 1), 1);
  // An index without key parts answers 0 for start and length, which is why failure has to be -1.
  EXPECT_EQ(igetdesc_fldstart(t.db(), plain, 0), 0);
  EXPECT_EQ(igetdesc_fldlen(t.db(), plain, 1), 0);
  // Two key fields make 0 and 1 the valid positions; 2 is the first one past the end.
  EXPECT_EQ(igetdesc_fldlen(t.db(), plain, 2), -1);
  EXPECT_EQ(isam_errno, IE_KEY_POS);
  EXPECT_EQ(igetdesc_fldnbr(t.db(), plain, -1), -1);
  EXPECT_EQ(isam_errno, IE_KEY_POS);
  EXPECT_EQ(igetdesc_count(t.db(), nullptr), -1);
  EXPECT_EQ(isam_errno, IE_BAD_INDEX);
  EXPECT_EQ(igetdesc(nullptr, nullptr), nullptr);
  // The field is handled as a string, yet its spec still reads back as "y,Q" above.
  EXPECT_EQ(t.db()->field_type[1], FT_STRING);  // Q is no type letter
  char **f = igetfldnames(t.db());
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f[0], "handle,S");
  EXPECT_EQ(f[2], nullptr);
  EXPECT_EQ(std::string(igetfilename(t.db())), t.data_file());
  EXPECT_STREQ(iindexname(t.db(), plain), "plain");
}

TEST(Descriptors, IndexNamesListInOpenOrder) {
  IsamDb t({"handle,S", "record,B5116"}, {{"handle_index,U", {"handle,S"}}});
  ASSERT_NE(t.reopen(), nullptr);
  char **names = igetindexnames(t.db());
  ASSERT_NE(names, nullptr);
  // The physical index heads the list although the definition names only one index.
  EXPECT_STREQ(names[0], "Physical Index");
  EXPECT_STREQ(names[1], "handle_index,U");
  EXPECT_EQ(names[2], nullptr);
  EXPECT_EQ(igetindexnames(nullptr), nullptr);
  // A live pointer to something other than a database must be refused with a code, not just a null
  // one.
  EXPECT_EQ(igetindexnames(reinterpret_cast<db_obj *>(names)), nullptr);
  EXPECT_EQ(isam_errno, IE_BAD_DB);
}

TEST(Descriptors, ItoSWritesDecimalDigits) {
  // Zero must still give one digit, and the largest 32-bit int needs 11 bytes with its NUL. No
  // negative value is tried.
  const struct {
    int value;
    const char *text;
  } cases[] = {{0, "0"}, {7, "7"}, {5116, "5116"}, {2147483647, "2147483647"}};
  for (const auto &c : cases) {
    char buf[16];
    ItoS(c.value, buf);
    EXPECT_STREQ(buf, c.text);
  }
}
