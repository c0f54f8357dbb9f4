// SPDX-License-Identifier: MIT
// isamtool and cbcheck as a user runs them: help and version, usage errors in words with status
// 2, the exit status of each command, reports on standard output and errors on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "bbsmatch/version.h"
#include "cli_fixture.h"

// Runs isamtool and cbcheck in child processes on small databases and files in temporary
// directories, and compares exit status, standard output and standard error with what is expected.
// Most tests get a new sample database from the CliDb fixture, then damage, remove or hold open
// its files and run several commands in a row, so a later step depends on the files an earlier one
// left. Status 0 means success, 1 means findings or bad content, 2 means a refusal. The C function
// declared here runs in the test process itself, and its dump is compared with the tool's.
extern "C" int c_check_and_dump(const char *name, FILE *out);

namespace {

using namespace tooltest;
using namespace clitest;

TEST(Cli, HelpAndVersionOnEveryProgram) {
  for (const char *prog : {ISAMTOOL_PATH, CBCHECK_PATH}) {
    Outcome h = run(prog, {"--help"});
    EXPECT_EQ(h.status, 0) << prog;
    EXPECT_TRUE(contains(h.out, "Usage:")) << h.out;
    EXPECT_EQ(h.err, "");
    Outcome v = run(prog, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(contains(v.out, std::string("(bbsmatch) ") + BBSMATCH_VERSION + "\n")) << v.out;
  }
  // Help asked for after a command succeeds although the database name is missing, which without
  // --help is a usage error.
  EXPECT_EQ(tool({"check", "--help"}).status, 0);
}

// One line naming the problem as the user typed it, one pointer to --help, status 2, nothing on
// standard output.
TEST(Cli, UsageErrorsSayWhatIsWrongAndExit2) {
  // An option of one command is unknown to another, as --salvage is to check. In -bq the b is
  // accepted and only q is named, and --s fits both --salvage and --schema, so both are listed.
  const struct {
    const char *prog;
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {ISAMTOOL_PATH, {}, "a command is missing"},
      {ISAMTOOL_PATH, {"frob", "db"}, "unknown command frob"},
      {ISAMTOOL_PATH, {"--bogus"}, "unknown option --bogus"},
      {ISAMTOOL_PATH, {"--version=2"}, "option --version takes no value"},
      {ISAMTOOL_PATH, {"check"}, "check: the database name is missing"},
      {ISAMTOOL_PATH, {"check", "a", "b"}, "check takes DB only"},
      {ISAMTOOL_PATH, {"check", "--bogus", "db"}, "unknown option --bogus"},
      {ISAMTOOL_PATH, {"check", "--salvage", "db"}, "unknown option --salvage"},
      {ISAMTOOL_PATH, {"info", "--json=yes", "db"}, "option --json takes no value"},
      {ISAMTOOL_PATH, {"dump", "db", "--index"}, "option --index needs a value"},
      {ISAMTOOL_PATH, {"rebuild", "--s", "db"}, "option --s is ambiguous (--salvage, --schema)"},
      {ISAMTOOL_PATH, {"backup"}, "backup: DB and DEST are missing"},
      {ISAMTOOL_PATH, {"backup", "db"}, "backup: DEST is missing"},
      {ISAMTOOL_PATH, {"backup", "db", "a", "b"}, "backup takes DB and DEST only"},
      {CBCHECK_PATH, {"--frob"}, "unknown option --frob"},
      {CBCHECK_PATH, {"-bq", "x"}, "unknown option -q"},
      {CBCHECK_PATH, {"--isam=1", "x"}, "option --isam takes no value"},
      {CBCHECK_PATH, {}, "no file to check"},
  };
  for (const auto &c : cases) {
    Outcome r = run(c.prog, c.args);
    // Keeps what follows the last slash, the name the programs print before their messages. With
    // no slash rfind gives npos, and adding 1 wraps it to 0, so the whole string is kept.
    const std::string name = std::string(c.prog).substr(std::string(c.prog).rfind('/') + 1);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_EQ(r.err, name + ": " + c.says + "\nTry '" + name + " --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
}

// One database is checked twice, the second time after two bytes of a record's slot are
// overwritten. Damage is a finding, reported on standard output with status 1; a database that
// does not exist is a refusal, reported on standard error with status 2 and nothing on standard
// output.
TEST_F(CliDb, CheckExitsZeroWhenSoundOneOnDamageTwoWhenItCannotOpen) {
  Outcome ok = tool({"check", s_.name()});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  for (const char *line :
       {"under its whole-database read lock", "Checking data file\n", "Checking index file\n",
        "Checking index handle_index,U\n", "Checking free-space lists\n", ": sound\n"})
    EXPECT_TRUE(contains(ok.out, line)) << line;

  Outcome missing = tool({"check", file("nothere")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "isamtool: " + file("nothere.db") + ": does not exist\n");
  EXPECT_EQ(missing.out, "");

  int32_t off = s_.offset_of(12);
  write_at(s_.data(), off, le16(30000));
  Outcome bad = tool({"check", s_.name()});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_TRUE(contains(bad.out, "slot at offset " + std::to_string(off))) << bad.out;
  // The expression captures the count and the noun apart, because the test does not fix how many
  // problems one damaged slot leads to.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bad.out, m, std::regex(": ([0-9]+) (problems?) found\n")))
      << bad.out;
  // Compares two truth values, so it holds for whatever count is found: "1 problem" gives true and
  // true, "3 problems" false and false, while "1 problems" would fail.
  EXPECT_EQ(m[1] == "1", m[2] == "problem") << "the count and its noun agree";
}

TEST_F(CliDb, NoLockIsRefusedWhileAnotherProcessHasTheDatabaseOpen) {
  Outcome alone = tool({"check", "--no-lock", s_.name()});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_TRUE(contains(alone.out, "without locks")) << alone.out;

  // The three commands below all run while the other process has the database open, and let_go
  // comes after the last of them. The check with locks must succeed beside the holder; the check
  // without locks and the rebuild must both be refused.
  OpenElsewhere holder(s_.name());
  Outcome refused = tool({"check", "--no-lock", s_.name()});
  Outcome rebuild = tool({"rebuild", s_.name()});
  Outcome locked = tool({"check", s_.name()});
  EXPECT_EQ(holder.let_go(), 0);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "--no-lock needs the database to itself")) << refused.err;
  EXPECT_EQ(rebuild.status, 2);
  EXPECT_TRUE(contains(rebuild.err, "another process has the database open")) << rebuild.err;
  EXPECT_EQ(locked.status, 0) << locked.out << locked.err;
}

TEST_F(CliDb, DumpLoadAndTheirRefusals) {
  Outcome d = tool({"dump", s_.name()});
  ASSERT_EQ(d.status, 0) << d.err;
  save(file("dump.jsonl"), d.out);
  // The second argument becomes the tool's standard input, which load reads when no --input is
  // given.
  Outcome l = tool({"load", file("copy")}, file("dump.jsonl"));
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(contains(l.out, "21 records loaded")) << l.out;
  // The round trip is judged by text: dumping the loaded copy must give the very dump it was
  // loaded from, so a record that is lost, changed or moved shows up here.
  EXPECT_EQ(tool({"dump", file("copy")}).out, d.out);

  // The load above has already made this database, so a second load into it is refused until
  // --replace is given.
  Outcome again = tool({"load", "--input", file("dump.jsonl"), file("copy")});
  EXPECT_EQ(again.status, 2);
  EXPECT_TRUE(contains(again.err, "give --replace")) << again.err;
  EXPECT_EQ(tool({"load", "--replace", "--input", file("dump.jsonl"), file("copy")}).status, 0);

  save(file("bad.jsonl"), d.out.substr(0, d.out.find('\n') + 1) + "[\"x\"]\n");
  Outcome bad = tool({"load", "--input", file("bad.jsonl"), file("other")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "line 2")) << bad.err;

  // An unknown index is refused with status 2, and the message lists the names that would have
  // been accepted.
  Outcome no_index = tool({"dump", "--index", "nosuch", s_.name()});
  EXPECT_EQ(no_index.status, 2);
  EXPECT_TRUE(contains(no_index.err, "no index \"nosuch\"; its indexes are")) << no_index.err;
  EXPECT_TRUE(contains(no_index.err, "\"age_index\"")) << no_index.err;
}

TEST_F(CliDb, RebuildSaysWhatItNeedsAndWhatItDid) {
  // The dump has to be taken before the index file is removed: it is the only source of the schema
  // for the rebuild further down.
  save(file("dump.jsonl"), tool({"dump", s_.name()}).out);
  ASSERT_EQ(::unlink(s_.index().c_str()), 0);
  Outcome need = tool({"rebuild", s_.name()});
  EXPECT_EQ(need.status, 2);
  EXPECT_TRUE(contains(need.err,
                       "no schema was given; give a dump's schema with --schema FILE, "
                       "or --salvage to look for the definitions"))
      << need.err;
  // With the index file gone, salvage finds no definitions either. The advice now ends after
  // --schema, since --salvage has just been tried.
  Outcome none = tool({"rebuild", "--salvage", s_.name()});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(contains(none.err, "; give a dump's schema with --schema FILE\n")) << none.err;
  Outcome with = tool({"rebuild", "--schema", file("dump.jsonl"), s_.name()});
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_TRUE(contains(with.out, "index file rebuilt: 21 records, 3 holes")) << with.out;
  EXPECT_EQ(tool({"check", s_.name()}).status, 0);

  // The index file is back, so a rebuild no longer needs a schema. Overwriting one length word in
  // the data file makes the plain rebuild refuse and point to --salvage.
  int32_t off = s_.offset_of(7);
  write_at(s_.data(), off, le16(29999));
  Outcome damaged = tool({"rebuild", s_.name()});
  EXPECT_EQ(damaged.status, 2);
  EXPECT_TRUE(contains(damaged.err, "--salvage")) << damaged.err;
  Outcome salvaged = tool({"rebuild", "--salvage", s_.name()});
  // A salvage that had to mend something ends with 1 although it did its work. The same 21 records
  // are still counted afterwards, so the damaged slot cost none of them, and the check that
  // follows returns 0.
  EXPECT_EQ(salvaged.status, 1) << salvaged.err;
  EXPECT_TRUE(contains(salvaged.out, "at offset " + std::to_string(off))) << salvaged.out;
  EXPECT_TRUE(contains(salvaged.out, "1 damaged length word mended")) << salvaged.out;
  EXPECT_TRUE(contains(salvaged.out, "index file rebuilt: 21 records")) << salvaged.out;
  EXPECT_EQ(tool({"check", s_.name()}).status, 0);

  // Compacting removes the holes that the first rebuild counted as 3, while the number of records
  // stays the same; info must then agree.
  Outcome compact = tool({"compact", s_.name()});
  EXPECT_EQ(compact.status, 0) << compact.err;
  EXPECT_TRUE(contains(compact.out, "compacted: 21 records, no holes")) << compact.out;
  EXPECT_TRUE(contains(tool({"info", s_.name()}).out, "Holes: 0 "));
}

TEST_F(CliDb, InfoCheckAndDumpChangeNoByteOfTheFiles) {
  // Both files are read before any command runs and compared after the last, so a change made by
  // one of the four commands is caught, though not which one made it.
  std::string data = read_file(s_.data()), index = read_file(s_.index());
  // The first list spells out its type because the element type of the braced range is deduced
  // from it; the bare lists after it are converted to that type.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"info", s_.name()},
                                               {"check", s_.name()},
                                               {"check", "--no-lock", s_.name()},
                                               {"dump", "--index", "age_index", s_.name()}})
    EXPECT_EQ(tool(args).status, 0) << args[0];
  EXPECT_EQ(read_file(s_.data()), data);
  EXPECT_EQ(read_file(s_.index()), index);
}

TEST_F(CliDb, TheLibraryGivesTheSameFromC) {
  FILE *f = std::tmpfile();
  // Zero says more than that no problem was found: the function returns -1 when the callback's
  // count differs from icheck_db's result, or when the dump wrote another number of records than
  // istat_db counted.
  EXPECT_EQ(c_check_and_dump(s_.name().c_str(), f), 0);
  EXPECT_EQ(read_back(f), tool({"dump", s_.name()}).out);
}

TEST_F(CliDb, InfoDescribesFieldsIndexesRecordsHolesAndBlocks) {
  Outcome i = tool({"info", s_.name()});
  EXPECT_EQ(i.status, 0) << i.err;
  for (const char *line :
       {"Fields (3):", "handle,S", "text, compared ignoring case", "age,I", "16-bit integer",
        "handle_index,U", "unique, number 1, 21 keys", "note_index", "key fields: note,C:2,3",
        "Records: 21", "Holes: 3", "Index file: blocks of 512 bytes", "levels"})
    EXPECT_TRUE(contains(i.out, line)) << line << "\n" << i.out;
  // Without the index file info still succeeds, and it has to count the 21 records from the data
  // file alone.
  ASSERT_EQ(::unlink(s_.index().c_str()), 0);
  Outcome bare = tool({"info", s_.name()});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_TRUE(contains(bare.out, "Index file: missing")) << bare.out;
  EXPECT_TRUE(contains(bare.out, "Records: 21")) << bare.out;
}

TEST_F(CliDb, CbcheckChecksAnIsamIndexFileUnderItsOwnCompare) {
  // The same index file is reached in three ways: by its own path, through its database's name
  // with --isam, and with --binary, which must be reported as not applying. The comparison in the
  // loop works both ways, so that remark may not appear in the other two runs.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{s_.index()}, {"--isam", s_.name()}, {"--binary", s_.index()}}) {
    Outcome r = run(CBCHECK_PATH, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, ": sound\n")) << r.out;
    // --binary cannot apply to a file whose order is its database's: it says so.
    EXPECT_EQ(contains(r.out, "--binary does not apply"), args[0] == "--binary") << r.out;
  }
  // A plain B-tree file is still checked under the default compare.
  cbtree *t = cbcreate(file("plain.cb").c_str(), nullptr, 512);
  // The handle is asserted before the inserts, which could do nothing useful without a tree.
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 200; ++i) {
    std::string k = "Key" + std::to_string(i);
    ASSERT_EQ(cbinsert(t, k.data(), static_cast<int>(k.size()), i, 0), 1);
  }
  // The tree is closed before cbcheck starts, since the program opens the file from another
  // process and must find it complete.
  ASSERT_EQ(cbclose(t), 1);
  Outcome plain = run(CBCHECK_PATH, {file("plain.cb")});
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.err, "") << "no word on an ISAM order for a plain B-tree file";
}

// An ISAM index file whose definitions cannot be walked is not recognised as one, and is checked
// in the default order, in which its keys need not be in order: before the findings, one line on
// standard error says what the file looks like and that --isam checks it, with --binary too (a
// recognised ISAM index file and a plain B-tree file get no such line: the test above).
TEST_F(CliDb, CbcheckSaysOnceThatAFileWhoseDefinitionsDoNotWalkLooksLikeAnIsamIndexFile) {
  // The first leaf, which holds the definitions, gets a key area that overlaps its header.
  LeafEntry physical = find_entry(s_.index(), std::string("\0Physical Index\0", 16));
  ASSERT_GE(physical.blk, 1);
  // The block size is read from the first two bytes of the index file, so the offset below follows
  // the file and not a fixed number. With blocks of 512 bytes, block 1 would be written at 1 * 512
  // + 14 = 526.
  const int bs = ld16(read_file(s_.index()).data());
  write_at(s_.index(), static_cast<off_t>(physical.blk) * bs + 14, le16(3));
  // The whole of standard error is compared with this one line, so a second copy of the note or
  // any other message fails the test. The damage itself is reported on standard output, as
  // key_base 3.
  const std::string note = "cbcheck: " + s_.index() +
                           ": looks like an ISAM index file whose definitions cannot be read: its "
                           "keys are in its database's order, which cbcheck --isam checks; in the "
                           "order checked here, order problems may be none\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{s_.index()}, {"--binary", s_.index()}}) {
    Outcome r = cbcheck(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, note);
    EXPECT_TRUE(contains(r.out, "block " + std::to_string(physical.blk) + ": key_base 3")) << r.out;
  }
  EXPECT_EQ(cbcheck({"--isam", s_.index()}).status, 2) << "the database does not open";
}

// Counts of one take the singular everywhere: a database of one level, one block, one leaf,
// one hole and one key.
TEST(Cli, InfoCountsOneOfAThingInTheSingular) {
  // Two records go in and the first in index order, "a", is deleted. That leaves one record, one
  // key and one hole, each of 2 bytes, which is what the expected lines count.
  IsamDb db({"name,S"}, {{"name_index", {"name,S"}}}, 512);
  for (const char *n : {"a", "b"}) {
    Rec r;
    r.str(n);
    ASSERT_EQ(iaddrec(db.db(), nullptr, r.values()), 1);
  }
  ASSERT_EQ(ifindhead(db.db(), db.index("name_index")), 1);
  ASSERT_EQ(idelrec(db.db(), db.index("name_index")), 1);
  // The database is closed before the tool is run on its files from another process.
  db.close();
  Outcome i = tool({"info", db.name()});
  EXPECT_EQ(i.status, 0) << i.err;
  for (const char *line :
       {"name_index               not unique, number 1, 1 key;", "Records: 1 (2 bytes)\n",
        "Holes: 1 (2 bytes), the largest 2 bytes\n", ", 1 level, ", "  1 block: 1 leaf ("})
    EXPECT_TRUE(contains(i.out, line)) << line << "\n" << i.out;
  // The check's own findings too: a data file of one byte.
  save(db.dir().file("one.db"), "x");
  Outcome c = tool({"check", db.dir().file("one")});
  EXPECT_EQ(c.status, 1) << c.err;
  EXPECT_TRUE(contains(c.out, "too short for a header (1 byte)\n")) << c.out;
  EXPECT_TRUE(contains(c.out, ": 1 problem found; the database cannot be opened\n")) << c.out;
}

// Every command names a database that is not one the same way: the data file and what it is
// instead, on standard error, status 2 (check reports a damaged header as its problem, 1, with
// --no-lock too, in the same words).
TEST_F(CliDb, EveryCommandSaysWhatADatabaseIsWhenItIsNotOne) {
  ASSERT_EQ(::mkdir(file("dir.db").c_str(), 0755), 0);
  save(file("text.db"), "no header here\n");
  const struct {
    const char *name;
    std::string says;
  } files[] = {
      {"nothere", file("nothere.db") + ": does not exist"},
      {"dir", file("dir.db") + ": is a directory, not an ISAM data file"},
      {"text", file("text.db") + ": not an ISAM data file, or its header is damaged: "},
  };
  const std::vector<std::vector<std::string>> commands = {{"info"},
                                                          {"info", "--json"},
                                                          {"check"},
                                                          {"check", "--no-lock"},
                                                          {"dump"},
                                                          {"rebuild"},
                                                          {"rebuild", "--salvage"},
                                                          {"compact"},
                                                          {"backup"}};
  // The finding for the text file is captured once and then serves as the expected output, so
  // check has to use the same words with locks and without.
  const std::string finding = tool({"check", file("text")}).out;
  EXPECT_TRUE(contains(finding, ": 1 problem found; the database cannot be opened\n")) << finding;
  for (const auto &f : files) {
    // The list is taken by value because the database name, and for backup a destination, are
    // added to it; the table must stay as it is for the next file.
    for (std::vector<std::string> args : commands) {
      // Nine commands on three files make 27 runs. Only the two forms of check on the text file
      // count as findings with status 1; the other 25 must be refusals with status 2.
      const bool damage_is_a_finding = args[0] == "check" && std::string(f.name) == "text";
      SCOPED_TRACE(args.back() + " " + f.name);
      args.push_back(file(f.name));
      if (args[0] == "backup") args.push_back(file("copy"));
      Outcome r = tool(args);
      if (damage_is_a_finding) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, finding);
        continue;
      }
      EXPECT_EQ(r.status, 2);
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. The rest is left open because the text file's message goes on with a reason.
      EXPECT_EQ(r.err.rfind("isamtool: " + f.says, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// A database whose index file's first leaf (where the definitions are) is damaged does not
// open, and every tool says so in the B-tree engine's words, never "no error".
TEST_F(CliDb, AnIndexFileThatDoesNotReadIsSaidToBeDamaged) {
  LeafEntry d = find_entry(s_.index(), std::string("\0Physical Index\0", 16));
  // The write below goes to the block number times 512. Block 0 would send it to the start of the
  // file, onto the file header, and test another kind of damage.
  ASSERT_GT(d.blk, 0);
  write_at(s_.index(), static_cast<off_t>(d.blk) * 512, std::string(8, '\xff'));
  // The engine's own text for CBE_DAMAGED is built into the expected message, so the test follows
  // the wording of cbstrerror.
  const std::string says =
      "isamtool: " + s_.index() + ": cannot be opened: " + cbstrerror(CBE_DAMAGED) + "\n";
  for (const char *cmd : {"info", "dump"}) {
    Outcome r = tool({cmd, s_.name()});
    EXPECT_EQ(r.status, 2) << cmd;
    EXPECT_EQ(r.err, says) << cmd;
  }
  // The same damage that makes info and dump refuse with 2 is a finding for check, with status 1
  // and the engine's words in parentheses on standard output.
  Outcome c = tool({"check", s_.name()});
  EXPECT_EQ(c.status, 1) << c.err;
  EXPECT_TRUE(contains(c.out, std::string("(") + cbstrerror(CBE_DAMAGED) + ")\n")) << c.out;
  Outcome alone = tool({"check", "--no-lock", s_.name()});
  EXPECT_EQ(alone.status, 1) << alone.err;
  EXPECT_EQ(alone.out, c.out) << "without locks, the same findings";
  Outcome cb = cbcheck({"--isam", s_.name()});
  EXPECT_EQ(cb.status, 2);
  // Cuts "isamtool" off the expected message and puts "cbcheck" in its place: apart from the
  // program's name, both must say exactly the same.
  EXPECT_EQ(cb.err, "cbcheck" + says.substr(std::string("isamtool").size()));
}

// The dump load reads and the schema rebuild is given are named in every message about them:
// the file (or standard input), the line; a file that cannot be read is refused before
// anything is done.
TEST_F(CliDb, LoadAndRebuildNameTheDumpTheyRead) {
  ASSERT_EQ(::mkdir(file("dumps").c_str(), 0755), 0);
  save(file("text.jsonl"), "not a dump\n");
  save(file("empty.jsonl"), "");
  // The second column is the file given as standard input, where an empty string means /dev/null.
  // A dump that is missing or is a directory is refused with 2; one that can be opened but holds
  // no good dump ends with 1 and names the line.
  const struct {
    std::vector<std::string> args;
    std::string in;
    int status;
    std::string err;
  } cases[] = {
      {{"load", "--input", file("nothere.jsonl"), file("new")},
       "",
       2,
       file("nothere.jsonl") + ": does not exist"},
      {{"load", "--input", file("dumps"), file("new")},
       "",
       2,
       file("dumps") + ": is a directory, not a dump"},
      {{"load", "--input", file("text.jsonl"), file("new")},
       "",
       1,
       file("text.jsonl") + ": line 1: not JSON at column 1"},
      {{"load", file("new")},
       file("empty.jsonl"),
       1,
       "standard input: line 1: the dump is empty or cannot be read"},
      {{"rebuild", "--schema", file("nothere.jsonl"), s_.name()},
       "",
       2,
       file("nothere.jsonl") + ": does not exist"},
      {{"compact", "--schema", file("dumps"), s_.name()},
       "",
       2,
       file("dumps") + ": is a directory, not a dump"},
  };
  // Two of the cases aim at the sample database itself, so its index file is read first and
  // compared once all cases have run.
  const std::string index = read_file(s_.index());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.err);
    Outcome r = tool(c.args, c.in);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "isamtool: " + c.err + "\n");
    // No case may leave a data file for the new database, not even those where load opened the
    // dump and failed on its first line.
    EXPECT_NE(::access(file("new.db").c_str(), F_OK), 0);
  }
  EXPECT_EQ(read_file(s_.index()), index) << "a refused rebuild changes nothing";
}

// A file that is not what cbcheck checks is named on standard error with what it is instead;
// the files that can be checked still are, and the exit status is the worst.
TEST_F(CliDb, CbcheckSaysWhatAFileIsWhenItIsNotABtreeFile) {
  save(file("text"), "These words are no B-tree at all, however long the line is.\n");
  save(file("empty"), "");
  save(file("tiny"), "hi");
  ASSERT_EQ(::mkdir(file("dir").c_str(), 0755), 0);
  std::string damaged = read_file(s_.index());
  // An exclusive or with a value other than zero changes the byte whatever it held, so the parity
  // check is sure to see a difference.
  damaged[24] ^= 0x5a;  // the header's parity word
  save(file("damaged.idx"), damaged);
  save(file("t.db"), "no header here\n");
  // The last expected message takes the first two bytes of the text, "no", as a little-endian
  // length: 110 for n plus 111 * 256 for o gives 28526, far more than the 15 bytes of the file.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{file("nothere.idx")}, file("nothere.idx") + ": does not exist"},
      {{file("text")}, file("text") + ": not a B-tree file"},
      {{file("empty")}, file("empty") + ": is empty, not a B-tree file"},
      {{file("tiny")}, file("tiny") + ": not a B-tree file"},
      {{file("dir")}, file("dir") + ": is a directory, not a B-tree file"},
      {{file("damaged.idx")},
       file("damaged.idx") +
           ": a B-tree file, but the file header is damaged (parity check failed)"},
      {{"--isam", file("nothere")}, file("nothere.db") + ": does not exist"},
      {{"--isam", file("t")},
       file("t.db") + ": not an ISAM data file, or its header is damaged: a descriptor block of " +
           std::to_string(static_cast<int>('n') | static_cast<int>('o') << 8) +
           " bytes does not fit the file (15 bytes)"},
  };
  for (const auto &c : cases) {
    Outcome r = cbcheck(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "cbcheck: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The good file comes first and is still reported on standard output, while the other appears
  // only on standard error. The status is 2, the higher of the two results.
  Outcome both = cbcheck({s_.index(), file("text")});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out, s_.index() + ": sound\n");
  EXPECT_EQ(both.err, "cbcheck: " + file("text") + ": not a B-tree file\n");
}

// Each repair names the backup it wrote, and an earlier backup is never replaced.
TEST_F(CliDb, RepairsNameEachBackupAndNeverReplaceOne) {
  // Keeps the original index file's bytes, to be compared with the first backup after all four
  // repairs.
  const std::string first = read_file(s_.index());
  Outcome a = tool({"rebuild", s_.name()});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(contains(a.out, "the old index file is kept as " + s_.index() + ".bak\n")) << a.out;
  Outcome b = tool({"rebuild", s_.name()});
  EXPECT_TRUE(contains(b.out, "the old index file is kept as " + s_.index() + ".bak.1\n")) << b.out;
  // Backups are numbered for each file separately: this is the third of the index file, so it gets
  // .bak.2, but the first of the data file, which gets plain .bak.
  Outcome c = tool({"compact", s_.name()});
  EXPECT_TRUE(contains(c.out, "the old index file is kept as " + s_.index() + ".bak.2\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "the old data file is kept as " + s_.data() + ".bak\n")) << c.out;
  Outcome d = tool({"compact", s_.name()});
  EXPECT_TRUE(contains(d.out, "the old data file is kept as " + s_.data() + ".bak.1\n")) << d.out;
  // Three more repairs have run since this backup was written, and it must still hold the index
  // file as it was before the first one.
  EXPECT_EQ(read_file(s_.index() + ".bak"), first);
}

}  // namespace
