// SPDX-License-Identifier: MIT
// isamtool backup DB DEST as a sysop runs it, from cron or by hand: a checked copy named in the
// output, never over an existing file, made beside another process that keeps changing the
// database; a damaged database gives a copy with its problems and status 1.
#include <signal.h>

#include <random>

#include "cli_fixture.h"

namespace {

using namespace tooltest;
using namespace clitest;

// Runs the backup command on the sample database and compares the copies with the originals byte
// for byte. The first two tests cover a database at rest: a good copy, refused destinations, and a
// damaged source whose copy is kept with status 1. The last one starts a writer in a forked child,
// waits at a gate until the child has the database open, takes five backups while records come and
// go, then kills the child and reads its exit status.
TEST_F(CliDb, BackupMakesACheckedCopyAndNeverReplacesOne) {
  const std::string copy = file("copy");
  Outcome r = tool({"backup", s_.name(), copy});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string bytes =
      std::to_string(read_file(s_.data()).size() + read_file(s_.index()).size());
  EXPECT_EQ(r.out, "Backing up " + s_.name() + " to " + copy + "\n  " + copy + ".db and " + copy +
                       ".idx: 21 records, " + bytes + " bytes\n" + copy +
                       ": copied and checked: sound\n");
  EXPECT_EQ(read_file(copy + ".db"), read_file(s_.data()));
  EXPECT_EQ(read_file(copy + ".idx"), read_file(s_.index()));
  EXPECT_EQ(tool({"check", copy}).status, 0);

  for (const char *ext : {".db", ".idx"}) {
    const std::string other = file("other") + ext;
    save(other, "keep me");
    Outcome again = tool({"backup", s_.name(), file("other")});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "isamtool: " + other +
                             " exists: a backup never replaces a file; give another DEST, or "
                             "move the old copy away first\n");
    EXPECT_EQ(read_file(other), "keep me");
    ::unlink(other.c_str());
  }
  Outcome nowhere = tool({"backup", s_.name(), file("no/such/dir/copy")});
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_TRUE(contains(nowhere.err,
                       "isamtool: " + file("no/such/dir/copy.idx") + ": cannot be created (as "))
      << nowhere.err;
  EXPECT_TRUE(contains(nowhere.err, "): No such file or directory\n")) << nowhere.err;
  Outcome missing = tool({"backup", file("nothere"), file("x")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "isamtool: " + file("nothere.db") + ": does not exist\n");
  EXPECT_EQ(files_in(s_.dir().path()),
            (std::vector<std::string>{"copy.db", "copy.idx", "db.db", "db.idx", "db.jnl"}));
}

TEST_F(CliDb, ABackupOfADamagedDatabaseIsKeptWithItsProblems) {
  // Overwrites the first two bytes of one record's slot, so the copy carries the same damage. The
  // findings in the output therefore go together with a copy that still equals its source.
  write_at(s_.data(), s_.offset_of(12), le16(30000));
  Outcome r = tool({"backup", s_.name(), file("copy")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.out, "slot at offset " + std::to_string(s_.offset_of(12)))) << r.out;
  EXPECT_TRUE(contains(r.out, file("copy") + ": copied, but the check of the copy found "))
      << r.out;
  EXPECT_EQ(read_file(file("copy.db")), read_file(s_.data()));
}

// Another process adds and deletes records all the while: every backup is made, and sound.
TEST_F(CliDb, BackupsBesideAWriterAreSound) {
  // The gate opens only after the child has the database open, so no backup starts ahead of the
  // writer. If the open fails, the child returns 3 without opening the gate and wait_for gives
  // false after 20 seconds.
  testsupport::Gate opened;
  testsupport::Child writer([&] {
    alarm(60);
    isamtest::child_layer();
    db_obj *db = iopen_db_shared(s_.name().c_str(), 1, 0);
    if (db == nullptr) return 3;
    index_obj *ix = ihandle(db, "handle_index,U");
    opened.open();
    std::mt19937 rng(7);
    // The loop has no end of its own: the child leaves through a failed add (4), a failed delete
    // (5), the alarm or the parent's kill. The fixed seed gives the same choices of deletion in
    // each run.
    for (int id = 0;; ++id) {
      Rec r;
      r.str("w" + std::to_string(id)).num<int16_t>(static_cast<int16_t>(id)).str("note");
      if (iaddrec(db, nullptr, r.values()) != 1) return 4;
      if (rng() % 2 == 0 && ifindhead(db, ix) == 1 && idelrec(db, ix) != 1) return 5;
    }
  });
  ASSERT_TRUE(opened.wait_for(20000));
  for (int i = 0; i < 5; ++i) {
    const std::string copy = file(("copy" + std::to_string(i)).c_str());
    Outcome r = tool({"backup", s_.name(), copy});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(sound(copy));
  }
  kill(writer.pid(), SIGKILL);
  // 128 + SIGKILL shows the writer was still working when it was killed. Had an add or a delete
  // failed during the backups, the status would be 4 or 5 instead.
  EXPECT_EQ(writer.wait(), 128 + SIGKILL);
}

}  // namespace
