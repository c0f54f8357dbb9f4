// SPDX-License-Identifier: MIT
// Dump and load: a dump read back gives the same dump, for every field type and its awkward
// values, several indexes with key parts, and holes; a load that cannot finish leaves nothing
// under the final name and any database there untouched.
#include <cmath>
#include <cstring>
#include <limits>

#include "test_isamtool_fixture.h"

namespace {

using namespace tooltest;

// The order here is a contract: add() fills the record in it, the hand-written JSON rows follow
// it, and a later test reads the fields back by position (5 is ratio, 6 precise, 7 raw). "raw,B4"
// holds exactly four bytes, so each raw value below is four bytes long.
const std::vector<std::string> kFields = {"name,S",  "exact,C", "small,I",   "word,U",
                                          "count,L", "ratio,F", "precise,D", "raw,B4"};
const std::vector<IndexSpec> kIndexes = {{"name_index,U", {"name,S"}},
                                         {"multi", {"count,L", "exact,C:1,3"}},
                                         {"ratio_index", {"ratio,F"}}};

// Copies the bit pattern instead of converting the number, so that a test can choose the sign and
// payload of a NaN: 0x7fc00123 gives a NaN that carries 0x123.
float float_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
double double_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

struct Row {
  std::string name, exact;
  int16_t small;
  uint16_t word;
  int32_t count;
  float ratio;
  double precise;
  std::string raw;
};

// The 255 bytes 01 to ff. Zero is left out because a text field ends at its first NUL.
std::string every_byte() {
  std::string s;
  for (int c = 1; c < 256; ++c) s.push_back(static_cast<char>(c));
  return s;
}

// Every name differs, as the unique index on name would refuse a repeat. Raw values with NUL bytes
// are built with an explicit length, since a plain literal would stop at the first one. The "e"
// after \x9f is a literal of its own because a hex escape takes in every hex digit that follows.
std::vector<Row> awkward_rows() {
  const float inf = std::numeric_limits<float>::infinity();
  return {
      {"alice",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       -32768, 0, INT32_MIN, float_bits(0x7fc00123), -0.0, std::string("\x00\xff\x00\xff", 4)},
      {"", "", 32767, 65535, INT32_MAX, -0.0f, double_bits(0xfff0000000000001ull),
       std::string("\xff\xff\xff\xff", 4)},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xff\xfe bad \xc3", 0, 1, 0, inf, -HUGE_VAL,
       std::string(4, '\0')},
      {"quote\"back\\slash\ttab\x01", "\xed\xa0\x80 surrogate bytes", 1, 2, 3, 1e-45f, 5e-324,
       "\x01\x02\x03\x04"},
      {"bytes", every_byte(), -1, 40000, -7, 3.14159f, 0.1, "abcd"},
      {"nan", "x", 5, 5, 5, float_bits(0xffffffff), double_bits(0x7ff8000000000000ull), "nnnn"},
  };
}

void add(IsamDb &db, const Row &r) {
  Rec rec;
  rec.str(r.name)
      .str(r.exact)
      .num(r.small)
      .num(r.word)
      .num(r.count)
      .num(r.ratio)
      .num(r.precise)
      .raw(r.raw);
  ASSERT_EQ(iaddrec(db.db(), nullptr, rec.values()), 1) << r.name;
}

// A database of every field type: the awkward rows among plain ones, some of which are deleted
// again to leave holes.
void fill(IsamDb &db) {
  // 40 plain rows and 6 awkward ones, less the 4 deleted below, leave the 42 records the tests
  // expect. Only four values of count occur in the plain rows, so the "multi" index often has to
  // order by its second key part.
  for (int i = 0; i < 40; ++i) {
    Row r{"r" + std::to_string(i),
          "plain " + std::to_string(i % 7),
          int16_t(i),
          uint16_t(i * 3),
          i % 4,
          i * 0.5f,
          i / 3.0,
          "wxyz"};
    add(db, r);
    if (i == 20)
      for (const Row &a : awkward_rows()) add(db, a);
  }
  index_obj *ix = db.index("name_index,U");
  // Deleting starts only after the last add, so no later record can take up the space. The awkward
  // rows went in after r20, which puts deleted rows on both sides of them.
  for (int i : {2, 3, 11, 30}) {
    Rec k;
    k.str("r" + std::to_string(i));
    // idelrec is given no key: it deletes the record at which this search left the index, so the
    // search has to succeed first.
    ASSERT_EQ(ifindkey(db.db(), ix, k.values()), I_FOUND);
    ASSERT_EQ(idelrec(db.db(), ix), 1);
  }
}

// Loads dump text into the database `name`: the result of iload_db.
int64_t load(const std::string &name, const std::string &text, bool replace = false) {
  FILE *f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  // The stream was just written; it must be repositioned before it may be read, and the load has
  // to start at the first byte.
  std::rewind(f);
  isam_load_opts o{replace ? 1 : 0, nullptr, nullptr};
  int64_t n = iload_db(name.c_str(), f, &o);
  std::fclose(f);
  return n;
}

class DumpLoad : public ::testing::Test {
 protected:
  // The database is closed before each test because the tests open it again by name, and one of
  // them replaces it, which is refused while it is in use.
  void SetUp() override {
    fill(db_);
    db_.close();
  }
  std::string copy(const char *n) const { return db_.dir().file(n); }
  IsamDb db_{kFields, kIndexes, 512};
};

TEST_F(DumpLoad, ADumpLoadedAndDumpedAgainIsTheSameText) {
  std::string first = dump_of(db_.name());
  ASSERT_EQ(load(copy("copy"), first), 42) << imaint_message();
  EXPECT_TRUE(sound(copy("copy")));
  EXPECT_EQ(dump_of(copy("copy")), first);

  std::string by_index = dump_of(db_.name(), "multi");
  ASSERT_EQ(load(copy("again"), by_index), 42) << imaint_message();
  EXPECT_EQ(dump_of(copy("again"), "multi"), by_index);
  // Shows that the index order really differs from the file order; otherwise the second round trip
  // would only repeat the first.
  EXPECT_NE(by_index, first);
}

TEST_F(DumpLoad, AwkwardValuesAreWrittenExactly) {
  std::string d = dump_of(db_.name());
  for (const char *want : {
           "\"bits:7fc00123\"",                          // a float NaN with a payload
           "\"bits:fff0000000000001\"",                  // a signalling double NaN with its sign
           "\"bits:ffffffff\"",                          // a negative float NaN
           ",-0,",                                       // negative zero
           "\"inf\"", "\"-inf\"",                        // infinities
           "1e-45",                                      // the smallest float, shortest form
           "5e-324",                                     // the smallest double
           "\"\\udcff\\udcfe bad \\udcc3\"",             // bytes that are not UTF-8
           "\"\\udced\\udca0\\udc80 surrogate bytes\"",  // encoded surrogates are not UTF-8
           "\"Gr\u00fc\u00dfe\"",                        // UTF-8 as itself
           "\"quote\\\"back\\\\slash\\ttab\\u0001\"",    // escapes
           "\"AP8A/w==\"",                               // raw bytes 00 ff 00 ff
           "[\"\",\"\",32767,65535,2147483647,",         // empty texts, largest numbers
       })
    EXPECT_NE(d.find(want), std::string::npos) << want;
  // The closing line is 15 characters with its newline, so a match at size - 15 means that it ends
  // the dump.
  EXPECT_EQ(d.rfind("{\"records\":42}\n"), d.size() - 15);
  EXPECT_EQ(d.find("{\"isamtool_dump\":1,\"fields\":[\"name,S\",\"exact,C\""), 0u);
  EXPECT_NE(d.find("{\"name\":\"multi\",\"keys\":[\"count,L\",\"exact,C:1,3\"]}"),
            std::string::npos);
  EXPECT_NE(d.find("\"index_block_size\":512}"), std::string::npos);
}

TEST_F(DumpLoad, ARecordAUniqueIndexRefusesFailsTheLoadAndLeavesNothing) {
  std::string d = dump_of(db_.name());
  // Offset of the third line, just past the schema line and the record of r0.
  size_t second = d.find('\n', d.find('\n') + 1) + 1;
  // The third line again, its name in capitals: equal to it under the S field's compare.
  std::string line = d.substr(d.find('\n') + 1, second - d.find('\n') - 1);
  std::string dup = line;
  dup.replace(2, 2, "R0");
  std::string bad = d.substr(0, second) + dup + d.substr(second);
  EXPECT_EQ(load(copy("copy"), bad), -1);
  EXPECT_EQ(isam_errno, IME_REFUSED);
  EXPECT_NE(std::string(imaint_message()).find("line 3"), std::string::npos) << imaint_message();
  EXPECT_NE(std::string(imaint_message()).find("name_index,U"), std::string::npos);
  EXPECT_EQ(files_in(db_.dir().path()), (std::vector<std::string>{"db.db", "db.idx", "db.jnl"}));
}

// Inputs that are not a dump of this database, each refused with the line that is wrong.
TEST_F(DumpLoad, MalformedInputIsRefusedWithItsLineNumber) {
  std::string d = dump_of(db_.name());
  std::string schema = d.substr(0, d.find('\n') + 1);
  const std::string row = R"(["n","e",1,2,3,1.5,2.5,"YWJjZA=="])";
  const struct {
    std::string text;
    const char *line;
  } cases[] = {
      {"", "line 1"},
      {"{\"fields\":[]}\n", "line 1"},
      {schema + row + "\n", "cut short"},
      {schema + "[\"n\",\"e\",1,2,3\n{\"records\":0}\n", "line 2"},
      {schema + R"(["n","e",40000,2,3,1.5,2.5,"YWJjZA=="])" + "\n", "line 2"},
      {schema + R"(["n","e",1,-1,3,1.5,2.5,"YWJjZA=="])" + "\n", "line 2"},
      {schema + R"(["n","e",1,2,3.5,1.5,2.5,"YWJjZA=="])" + "\n", "line 2"},
      {schema + R"(["n","e",1,2,3,"1.5",2.5,"YWJjZA=="])" + "\n", "line 2"},
      {schema + R"(["n","e",1,2,3,1.5,2.5,"YWJj"])" + "\n", "line 2"},
      {schema + R"(["n\u0000","e",1,2,3,1.5,2.5,"YWJjZA=="])" + "\n", "line 2"},
      {schema + R"(["n","e",1,2,3,1.5,2.5])" + "\n", "line 2"},
      {schema + row + "\n" + R"(["m","e",1,2,3,1.5,2.5,"YWJjZA=="])" + "\n{\"records\":1}\n",
       "line 4"},
      {schema + row + "\n{\"records\":1}\n" + row + "\n", "line 4"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(load(copy("copy"), c.text), -1) << c.text;
    EXPECT_NE(std::string(imaint_message()).find(c.line), std::string::npos) << c.text << "\n"
                                                                             << imaint_message();
    // The cases share one target name, so this is checked after each of them: a file left by one
    // would also disturb the next.
    EXPECT_EQ(files_in(db_.dir().path()), (std::vector<std::string>{"db.db", "db.idx", "db.jnl"}));
  }
}

TEST_F(DumpLoad, HandWrittenValuesInEveryAcceptedForm) {
  std::string d = dump_of(db_.name());
  std::string text = d.substr(0, d.find('\n') + 1) +
                     R"(["a\u00e9\ud83d\ude00\udc80","\/",-5,7,-9,"nan",1.5e3,"AAECAw=="])"
                     "\n"
                     R"(["b","",0,0,0,"-inf","inf","/////w=="])"
                     "\n"
                     "{\"records\":2}\n";
  ASSERT_EQ(load(copy("copy"), text), 2) << imaint_message();
  db_obj *db = iopen_db(copy("copy").c_str());
  ASSERT_NE(db, nullptr);
  index_obj *ix = ihandle(db, "name_index,U");
  // The first entry in name order is the row that starts with "a", so the values below are those
  // of the first row.
  ASSERT_EQ(ifindhead(db, ix), 1);
  char *f[9];
  char buf[256];
  ASSERT_EQ(igetrec(db, ix, f, buf, sizeof buf), 1);
  EXPECT_STREQ(f[0], "a\xc3\xa9\xf0\x9f\x98\x80\x80");
  EXPECT_STREQ(f[1], "/");
  float r;
  double p;
  std::memcpy(&r, f[5], 4);
  std::memcpy(&p, f[6], 8);
  EXPECT_TRUE(std::isnan(r));
  EXPECT_EQ(p, 1500.0);
  // Compared by length, because the value starts with a NUL byte.
  EXPECT_EQ(std::string(f[7], 4), std::string("\x00\x01\x02\x03", 4));
  iclose_db(db);
}

TEST_F(DumpLoad, AnExistingDatabaseIsReplacedOnlyWhenAskedAndWhenNoOneUsesIt) {
  std::string d = dump_of(db_.name());
  std::string before = read_file(db_.data_file());
  // Spelled just as a dump would write it, since the dump taken after the replacement is compared
  // with this text byte for byte.
  std::string small = d.substr(0, d.find('\n') + 1) + R"(["only","e",1,2,3,1.5,2.5,"YWJjZA=="])"
                                                      "\n{\"records\":1}\n";
  EXPECT_EQ(load(db_.name(), small), -1);
  EXPECT_EQ(isam_errno, IME_EXISTS);
  // The message must not name command-line options.
  EXPECT_EQ(std::string(imaint_message()).find("--"), std::string::npos) << imaint_message();
  EXPECT_EQ(read_file(db_.data_file()), before);

  // Another process has it open: not replaced.
  {
    // The constructor waits until the other process reports the database open, so the load below
    // cannot run too early.
    OpenElsewhere holder(db_.name());
    EXPECT_EQ(load(db_.name(), small, true), -1);
    EXPECT_EQ(isam_errno, IME_IN_USE) << imaint_message();
    EXPECT_EQ(holder.let_go(), 0);
  }
  EXPECT_EQ(read_file(db_.data_file()), before);

  ASSERT_EQ(load(db_.name(), small, true), 1) << imaint_message();
  EXPECT_TRUE(sound(db_.name()));
  EXPECT_EQ(dump_of(db_.name()), small);
  EXPECT_EQ(files_in(db_.dir().path()), (std::vector<std::string>{"db.db", "db.idx", "db.jnl"}));
}

TEST(Dump, ADumpThatCannotBeWrittenFails) {
  IsamDb db({"a,S"}, {});
  Rec r;
  r.str("x");
  ASSERT_EQ(iaddrec(db.db(), nullptr, r.values()), 1);
  // On Linux each write to this device fails for lack of space. One short record may fit in the
  // stream's buffer, so the error may appear only on a flush, and idump_db has to notice it before
  // it returns.
  FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(idump_db(db.db(), nullptr, full, nullptr, nullptr), -1);
  EXPECT_EQ(isam_errno, IME_OUTPUT);
  std::fclose(full);
}

}  // namespace
