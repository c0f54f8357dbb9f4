// SPDX-License-Identifier: MIT
// isamtool and cbcheck as a user runs them: help and version, usage errors in words with status
// 2, the exit status of each command, reports on standard output and errors on standard error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bbsmatch/version.h"
#include "isam/test_isamtool_fixture.h"

extern "C" int c_check_and_dump(const char *name, FILE *out);

namespace {

using namespace tooltest;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs a program with arguments; standard input from `in_file` (or /dev/null).
Outcome run(const char *prog, const std::vector<std::string> &args,
            const std::string &in_file = "") {
  testsupport::TempDir tmp;
  std::string out = tmp.file("out"), err = tmp.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int i = ::open(in_file.empty() ? "/dev/null" : in_file.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> argv{const_cast<char *>(prog)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    alarm(60);
    execv(prog, argv.data());
    _exit(127);
  }
  Outcome r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(::open(out.c_str(), O_RDONLY));
  r.err = slurp(::open(err.c_str(), O_RDONLY));
  return r;
}

Outcome tool(const std::vector<std::string> &args, const std::string &in = "") {
  return run(ISAMTOOL_PATH, args, in);
}

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

void save(const std::string &path, const std::string &text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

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
  EXPECT_EQ(tool({"check", "--help"}).status, 0);
}

TEST(Cli, UsageErrorsSayWhatIsWrongAndExit2) {
  const struct {
    const char *prog;
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {ISAMTOOL_PATH, {}, "a command is missing"},
      {ISAMTOOL_PATH, {"frob", "db"}, "unknown command frob"},
      {ISAMTOOL_PATH, {"check"}, "the database name is missing"},
      {ISAMTOOL_PATH, {"check", "a", "b"}, "give exactly one database name"},
      {ISAMTOOL_PATH, {"check", "--bogus", "db"}, "unknown option --bogus"},
      {ISAMTOOL_PATH, {"dump", "db", "--index"}, "--index needs a value"},
      {CBCHECK_PATH, {"--frob"}, "unknown option --frob"},
      {CBCHECK_PATH, {}, "no file to check"},
  };
  for (const auto &c : cases) {
    Outcome r = run(c.prog, c.args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

class CliDb : public ::testing::Test {
 protected:
  Sample s_;
  std::string file(const char *n) const { return s_.dir().file(n); }
};

TEST_F(CliDb, CheckExitsZeroWhenSoundOneOnDamageTwoWhenItCannotOpen) {
  Outcome ok = tool({"check", s_.name()});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  for (const char *line :
       {"under its whole-database read lock", "Checking data file\n", "Checking index file\n",
        "Checking index handle_index,U\n", "Checking free-space lists\n", ": sound\n"})
    EXPECT_TRUE(contains(ok.out, line)) << line;

  Outcome missing = tool({"check", file("nothere")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(contains(missing.err,
                       "nothere: cannot open the database: the data file cannot be "
                       "opened"))
      << missing.err;

  int32_t off = s_.offset_of(12);
  write_at(s_.data(), off, le16(30000));
  Outcome bad = tool({"check", s_.name()});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_TRUE(contains(bad.out, "slot at offset " + std::to_string(off))) << bad.out;
  EXPECT_TRUE(contains(bad.out, "problems found\n")) << bad.out;
}

TEST_F(CliDb, NoLockIsRefusedWhileAnotherProcessHasTheDatabaseOpen) {
  Outcome alone = tool({"check", "--no-lock", s_.name()});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_TRUE(contains(alone.out, "without locks")) << alone.out;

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
  Outcome l = tool({"load", file("copy")}, file("dump.jsonl"));
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(contains(l.out, "21 records loaded")) << l.out;
  EXPECT_EQ(tool({"dump", file("copy")}).out, d.out);

  Outcome again = tool({"load", "--input", file("dump.jsonl"), file("copy")});
  EXPECT_EQ(again.status, 2);
  EXPECT_TRUE(contains(again.err, "give --replace")) << again.err;
  EXPECT_EQ(tool({"load", "--replace", "--input", file("dump.jsonl"), file("copy")}).status, 0);

  save(file("bad.jsonl"), d.out.substr(0, d.out.find('\n') + 1) + "[\"x\"]\n");
  Outcome bad = tool({"load", "--input", file("bad.jsonl"), file("other")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "line 2")) << bad.err;

  Outcome no_index = tool({"dump", "--index", "nosuch", s_.name()});
  EXPECT_EQ(no_index.status, 2);
  EXPECT_TRUE(contains(no_index.err, "no index \"nosuch\"; its indexes are")) << no_index.err;
  EXPECT_TRUE(contains(no_index.err, "\"age_index\"")) << no_index.err;
}

TEST_F(CliDb, RebuildSaysWhatItNeedsAndWhatItDid) {
  save(file("dump.jsonl"), tool({"dump", s_.name()}).out);
  ASSERT_EQ(::unlink(s_.index().c_str()), 0);
  Outcome need = tool({"rebuild", s_.name()});
  EXPECT_EQ(need.status, 2);
  EXPECT_TRUE(contains(need.err, "--schema FILE")) << need.err;
  Outcome with = tool({"rebuild", "--schema", file("dump.jsonl"), s_.name()});
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_TRUE(contains(with.out, "index file rebuilt: 21 records, 3 holes")) << with.out;
  EXPECT_EQ(tool({"check", s_.name()}).status, 0);

  int32_t off = s_.offset_of(7);
  write_at(s_.data(), off, le16(29999));
  Outcome damaged = tool({"rebuild", s_.name()});
  EXPECT_EQ(damaged.status, 2);
  EXPECT_TRUE(contains(damaged.err, "--salvage")) << damaged.err;
  Outcome salvaged = tool({"rebuild", "--salvage", s_.name()});
  EXPECT_EQ(salvaged.status, 1) << salvaged.err;
  EXPECT_TRUE(contains(salvaged.out, "at offset " + std::to_string(off))) << salvaged.out;
  EXPECT_TRUE(contains(salvaged.out, "1 damaged length word mended")) << salvaged.out;
  EXPECT_TRUE(contains(salvaged.out, "index file rebuilt: 21 records")) << salvaged.out;
  EXPECT_EQ(tool({"check", s_.name()}).status, 0);

  Outcome compact = tool({"compact", s_.name()});
  EXPECT_EQ(compact.status, 0) << compact.err;
  EXPECT_TRUE(contains(compact.out, "compacted: 21 records, no holes")) << compact.out;
  EXPECT_TRUE(contains(tool({"info", s_.name()}).out, "Holes: 0 "));
}

TEST_F(CliDb, InfoCheckAndDumpChangeNoByteOfTheFiles) {
  std::string data = read_file(s_.data()), index = read_file(s_.index());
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
  ASSERT_EQ(::unlink(s_.index().c_str()), 0);
  Outcome bare = tool({"info", s_.name()});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_TRUE(contains(bare.out, "Index file: missing")) << bare.out;
  EXPECT_TRUE(contains(bare.out, "Records: 21")) << bare.out;
}

TEST_F(CliDb, CbcheckChecksAnIsamIndexFileUnderItsOwnCompare) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{s_.index()}, {"--isam", s_.name()}, {"--binary", s_.index()}}) {
    Outcome r = run(CBCHECK_PATH, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, ": sound\n")) << r.out;
  }
  Outcome missing = run(CBCHECK_PATH, {file("nothere.idx")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(contains(missing.out,
                       "cannot open: the file cannot be opened or locked: No such "
                       "file or directory"))
      << missing.out;
  // A plain B-tree file is still checked under the default compare.
  cbtree *t = cbcreate(file("plain.cb").c_str(), nullptr, 512);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 200; ++i) {
    std::string k = "Key" + std::to_string(i);
    ASSERT_EQ(cbinsert(t, k.data(), static_cast<int>(k.size()), i, 0), 1);
  }
  ASSERT_EQ(cbclose(t), 1);
  Outcome plain = run(CBCHECK_PATH, {file("plain.cb")});
  EXPECT_EQ(plain.status, 0) << plain.out;
}

}  // namespace
