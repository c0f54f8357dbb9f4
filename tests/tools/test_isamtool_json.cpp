// SPDX-License-Identifier: MIT
// isamtool info --json and check --json: one JSON object per line, with the figures and findings
// the library reports, for a sound database, a damaged one and one that does not open.
#include "cli_fixture.h"
#include "isam/maint/json.h"

namespace {

using namespace tooltest;
using namespace clitest;
using ijson::Value;

// Every line of the output as a parsed JSON object.
std::vector<Value> lines(const std::string &out) {
  // Splits at each newline. Text after the last one is not parsed: "{}\n{}" yields one value and
  // leaves `at` at 3 of 5, which the final expectation reports. A line that fails to parse is
  // still pushed, so positions keep matching the output. Empty output passes here and gives an
  // empty vector, so callers check the size before they index.
  std::vector<Value> v;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    Value line;
    std::string why;
    EXPECT_TRUE(ijson::parse(out.substr(at, nl - at), &line, &why)) << why;
    EXPECT_TRUE(line.is(Value::Kind::object)) << out.substr(at, nl - at);
    v.push_back(line);
  }
  EXPECT_EQ(at, out.size()) << "the output ends with a whole line";
  return v;
}

// Records a failure itself when the member is missing or no number; -1 merely lets the caller go
// on, since a fatal ASSERT cannot be used in a function that returns a value.
long long num(const Value &v, const char *name) {
  const Value *m = v.get(name);
  EXPECT_TRUE(m != nullptr && m->is(Value::Kind::number)) << name;
  return m && m->is(Value::Kind::number) ? std::stoll(m->text) : -1;
}

std::string str(const Value &v, const char *name) {
  const Value *m = v.get(name);
  EXPECT_TRUE(m != nullptr && m->is(Value::Kind::string)) << name;
  return m ? m->text : "";
}

// A missing member also reads as false, but the expectation inside has failed by then, so
// EXPECT_FALSE(flag(...)) cannot pass on an absent key.
bool flag(const Value &v, const char *name) {
  const Value *m = v.get(name);
  EXPECT_TRUE(m != nullptr && m->is(Value::Kind::boolean)) << name;
  return m && m->flag;
}

// Unlike the helpers above, records no failure of its own: an absent member gives false, so a key
// left out is told apart from one written as null.
bool is_null(const Value &v, const char *name) {
  const Value *m = v.get(name);
  return m != nullptr && m->is(Value::Kind::null);
}

TEST_F(CliDb, InfoJsonIsOneLineWithTheLibrarysFigures) {
  Outcome r = tool({"info", "--json", s_.name()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Value> v = lines(r.out);
  ASSERT_EQ(v.size(), 1u);
  const Value &info = v[0];
  // The expected figures come from the library, and the handle is closed before the index file is
  // removed further down.
  db_obj *db = iopen_db_shared(s_.name().c_str(), 1, 1);
  ASSERT_NE(db, nullptr);
  isam_stats st;
  ASSERT_EQ(istat_db(db, &st), 1);
  iclose_db(db);
  EXPECT_EQ(str(info, "database"), s_.name());
  EXPECT_EQ(str(info, "data_file"), s_.data());
  EXPECT_EQ(str(info, "index_file"), s_.index());
  EXPECT_TRUE(flag(info, "index_file_open"));
  const struct {
    const char *name;
    long long want;
  } figures[] = {
      {"records", st.records},       {"record_bytes", st.record_bytes}, {"holes", st.holes},
      {"hole_bytes", st.hole_bytes}, {"largest_hole", st.largest_hole}, {"data_size", st.data_size},
      {"data_start", st.data_start}, {"chain_end", st.chain_end}};
  for (const auto &f : figures) EXPECT_EQ(num(info, f.name), f.want) << f.name;
  // A fixed count beside the comparison: tool and library agreeing on a wrong figure would still
  // fail here.
  EXPECT_EQ(num(info, "records"), 21);
  const Value *index = info.get("index");
  ASSERT_TRUE(index && index->is(Value::Kind::object));
  EXPECT_EQ(num(*index, "block_size"), 512);
  EXPECT_EQ(num(*index, "levels"), st.index_levels);
  EXPECT_EQ(num(*index, "entries"), st.index_entries);
  EXPECT_EQ(num(*index, "blocks"), st.index_blocks);
  EXPECT_EQ(num(*index, "damaged_blocks"), 0);

  const Value *fields = info.get("fields");
  ASSERT_TRUE(fields && fields->items.size() == 3);
  EXPECT_EQ(str(fields->items[0], "name"), "handle");
  EXPECT_EQ(str(fields->items[0], "descriptor"), "handle,S");
  EXPECT_EQ(str(fields->items[0], "type"), "S");
  EXPECT_TRUE(is_null(fields->items[0], "width"));
  EXPECT_EQ(str(fields->items[1], "type"), "I");
  EXPECT_EQ(num(fields->items[1], "width"), 2);
  EXPECT_EQ(str(fields->items[2], "type"), "C");

  const Value *indexes = info.get("indexes");
  ASSERT_TRUE(indexes && indexes->items.size() == 4);
  int keyed = 0;
  // The physical index has no keys of its own and must say null, not 0. The others are counted, so
  // the loop cannot pass by meeting too few of them.
  for (const Value &ix : indexes->items) {
    if (str(ix, "name") == "Physical Index") {
      EXPECT_EQ(num(ix, "number"), 0);
      EXPECT_TRUE(is_null(ix, "keys"));
      continue;
    }
    ++keyed;
    EXPECT_EQ(num(ix, "keys"), 21) << str(ix, "name");
    if (str(ix, "name") == "handle_index,U") {
      EXPECT_TRUE(flag(ix, "unique"));
      ASSERT_EQ(ix.get("key_fields")->items.size(), 1u);
      EXPECT_EQ(ix.get("key_fields")->items[0].text, "handle,S");
    }
    if (str(ix, "name") == "note_index") {
      EXPECT_FALSE(flag(ix, "unique"));
    }
  }
  EXPECT_EQ(keyed, 3);

  // Without its index file the database still opens for info with status 0: "index" turns null,
  // while the record count still comes out as 21.
  ASSERT_EQ(::unlink(s_.index().c_str()), 0);
  Outcome bare = tool({"info", "--json", s_.name()});
  ASSERT_EQ(bare.status, 0) << bare.err;
  v = lines(bare.out);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FALSE(flag(v[0], "index_file_open"));
  EXPECT_TRUE(is_null(v[0], "index"));
  EXPECT_EQ(num(v[0], "records"), 21);
}

TEST_F(CliDb, CheckJsonGivesAPhaseOrProblemALineAndTheVerdictLast) {
  for (const char *lock : {"", "--no-lock"}) {
    SCOPED_TRACE(lock);
    std::vector<std::string> args = {"check", "--json", s_.name()};
    // The empty string stands for no option; otherwise the arguments become check, --no-lock,
    // --json, name.
    if (*lock) args.insert(args.begin() + 1, lock);
    Outcome r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Value> v = lines(r.out);
    // Six phase lines and the verdict make seven, so v[5] is the last phase and v.back() is v[6].
    ASSERT_EQ(v.size(), 7u) << r.out;  // data file, index file, three indexes, free space
    EXPECT_EQ(str(v[0], "phase"), "Checking data file");
    EXPECT_EQ(str(v[5], "phase"), "Checking free-space lists");
    EXPECT_EQ(str(v.back(), "database"), s_.name());
    EXPECT_TRUE(flag(v.back(), "opened"));
    EXPECT_EQ(str(v.back(), "locks"), *lock ? "none" : "read");
    EXPECT_EQ(num(v.back(), "problems"), 0);
    EXPECT_TRUE(flag(v.back(), "sound"));
  }

  int32_t off = s_.offset_of(12);
  // Overwrites two bytes at the record's offset, after the sound runs because they share this
  // database.
  write_at(s_.data(), off, le16(30000));
  Outcome bad = tool({"check", "--json", s_.name()});
  EXPECT_EQ(bad.status, 1) << bad.err;
  std::vector<Value> v = lines(bad.out);
  int problems = 0;
  bool slot = false;
  for (const Value &line : v) {
    // Phase lines and the verdict are skipped: the verdict's key is "problems", not "problem".
    if (line.get("problem") == nullptr) continue;
    ++problems;
    EXPECT_FALSE(str(line, "text").empty());
    // The keys must be present, but a null value passes.
    ASSERT_NE(line.get("block"), nullptr);
    ASSERT_NE(line.get("index"), nullptr);
    if (num(line, "code") == ICHK_SLOT) {
      slot = true;
      EXPECT_EQ(str(line, "problem"), icheck_name(ICHK_SLOT));
      EXPECT_EQ(num(line, "offset"), off);
    }
  }
  EXPECT_TRUE(slot) << bad.out;
  // The damage may bring further findings, so the total is compared with the lines counted, not
  // with a fixed number.
  EXPECT_EQ(num(v.back(), "problems"), problems);
  EXPECT_FALSE(flag(v.back(), "sound"));

  // A header that does not parse: the database does not open, the verdict says so.
  write_at(s_.data(), 0, le16(30000));
  Outcome shut = tool({"check", "--json", s_.name()});
  // A database that does not open gives status 1 here, as found problems do, and its verdict
  // counts at least one.
  EXPECT_EQ(shut.status, 1) << shut.err;
  v = lines(shut.out);
  ASSERT_FALSE(v.empty());
  EXPECT_FALSE(flag(v.back(), "opened"));
  EXPECT_GE(num(v.back(), "problems"), 1);
}

}  // namespace
