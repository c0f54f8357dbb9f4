// SPDX-License-Identifier: MIT
// After a crash a sysop needs no tool, but may look: isamtool info and check say that a change
// cut short waits to be rolled back (check does not call the database damaged for it), isamtool
// recover rolls it back and says so, and cbcheck --recover does the same for a B-tree file.
#include <signal.h>

#include "cli_fixture.h"
#include "support/faultio.h"

namespace {

using namespace tooltest;
using namespace clitest;

constexpr int kKilled = 128 + SIGKILL;

// Kills a writer of the sample in the middle of an add: its record written, its keys not, the
// journal left in progress.
void kill_an_add(const std::string &name) {
  testsupport::Child writer([&] {
    isamtest::child_layer();
    db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
    if (db == nullptr) return 3;
    testsupport::FaultIO io;
    io.kill_at({testsupport::Op::Write, testsupport::Op::WriteBlk}, 5);
    Rec r;
    r.str("newcomer").num<int16_t>(1).str("a note that is long enough");
    return iaddrec(db, nullptr, r.values()) == 1 ? 0 : 1;
  });
  ASSERT_EQ(writer.wait(), kKilled);
}

TEST_F(CliDb, AfterACrashInfoAndCheckSayARollbackWaitsAndRecoverDoesIt) {
  const std::string before = dump_of(s_.name());
  kill_an_add(s_.name());
  const std::string db = s_.name(), jnl = s_.name() + ".jnl";

  Outcome info = tool({"info", db});
  EXPECT_EQ(info.status, 2);
  EXPECT_EQ(info.err, "isamtool: " + jnl +
                          ": a change cut short by a crash waits to be rolled back, which needs "
                          "the database open for writing; isamtool recover " +
                          db + " rolls it back (so does any program that opens " + db +
                          " for writing)\n");
  Outcome check = tool({"check", db});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_TRUE(contains(check.out, db + ": not checked: a change cut short by a crash waits to "
                                       "be rolled back\n"))
      << check.out;
  EXPECT_FALSE(contains(check.out, "problem")) << check.out;
  Outcome json = tool({"check", "--json", db});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(contains(json.out, "\"sound\":false,\"rollback_waiting\":true}")) << json.out;

  Outcome recover = tool({"recover", db});
  EXPECT_EQ(recover.status, 0) << recover.err;
  EXPECT_EQ(recover.out,
            db + ": a change cut short by a crash was rolled back; the database is as before it\n");
  EXPECT_EQ(dump_of(db), before);
  Outcome again = tool({"recover", db});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, db + ": no change to roll back\n");
  EXPECT_EQ(tool({"check", db}).status, 0);
  Outcome now = tool({"info", db});
  EXPECT_EQ(now.status, 0);
  EXPECT_TRUE(contains(now.out, "Journal: " + jnl + ", no change in progress\n")) << now.out;
  Outcome now_json = tool({"info", "--json", db});
  EXPECT_TRUE(contains(now_json.out, "\"journal\":{\"file\":\"" + jnl +
                                         "\",\"in_progress\":false,\"records\":0,"
                                         "\"rolled_back\":0}}"))
      << now_json.out;
}

// Nothing to run after a crash: the next program that opens the database rolls it back itself.
TEST_F(CliDb, AnyWriterRollsBackAndCheckWithoutLocksSaysItDidSoFirst) {
  const std::string before = dump_of(s_.name());
  kill_an_add(s_.name());
  Outcome check = tool({"check", "--no-lock", s_.name()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(contains(check.out, "A change cut short by a crash was rolled back first\n"))
      << check.out;
  EXPECT_EQ(dump_of(s_.name()), before);
}

TEST_F(CliDb, CbcheckRecoverRollsBackABtreeFileAndItsDatabase) {
  // A B-tree file used on its own, its writer killed in the middle of an insertion.
  const std::string tree = file("t.cbt");
  testsupport::Child writer([&] {
    isamtest::child_layer();
    cbtree *t = cbcreate(tree.c_str(), nullptr, 512);
    if (t == nullptr) return 3;
    for (int i = 0; i < 40; ++i) {
      std::string k = "key " + std::to_string(i);
      if (cbinsert(t, k.data(), static_cast<int>(k.size()), i, 0) != 1) return 4;
    }
    if (cbflush(t) != 1) return 5;
    testsupport::FaultIO io;
    io.kill_at({testsupport::Op::WriteBlk}, 1);
    cbinsert(t, "new", 3, 99, 0);
    return cbflush(t) == 1 ? 0 : 1;
  });
  ASSERT_EQ(writer.wait(), kKilled);
  Outcome plain = cbcheck({tree});
  EXPECT_EQ(plain.status, 2);
  EXPECT_TRUE(contains(plain.err, "a change cut short by a crash must be rolled back"))
      << plain.err;
  Outcome r = cbcheck({"--recover", tree});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tree + ": a change cut short by a crash was rolled back\n" + tree + ": sound\n");

  kill_an_add(s_.name());
  Outcome isam = cbcheck({"--recover", "--isam", s_.name()});
  EXPECT_EQ(isam.status, 0) << isam.err;
  EXPECT_TRUE(contains(isam.out, s_.name() + ": a change cut short by a crash was rolled back\n"))
      << isam.out;
}

}  // namespace
