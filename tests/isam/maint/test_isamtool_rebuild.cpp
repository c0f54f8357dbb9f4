// SPDX-License-Identifier: MIT
// Rebuild and compact: after the index file is deleted or damaged, or a slot of the data file is
// damaged (with salvage), the database comes out sound and holds every record the data file
// holds intact; records a unique index refuses are set aside in a rejects dump; the work is
// refused while another process has the database open; a failing step leaves the old database.
#include <algorithm>
#include <map>
#include <set>

#include "support/faultio.h"
#include "test_isamtool_fixture.h"

namespace {

using namespace tooltest;

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = dump_of(s_.name());
    schema_ = s_.dir().file("schema.jsonl");
    write_file(schema_, before_);
  }
  int rebuild(bool salvage = false, bool schema = false) {
    opts_ = {salvage ? 1 : 0, schema ? schema_.c_str() : nullptr, Reports::add, nullptr, &rep_};
    return irebuild_db(s_.name().c_str(), &opts_, &res_);
  }

  Sample s_;
  std::string before_, schema_;
  Reports rep_;
  isam_rebuild_opts opts_{};
  isam_rebuild_result res_{};
};

TEST_F(Rebuild, ADeletedIndexFileComesBackFromTheSchemaOfADump) {
  ASSERT_EQ(::unlink(s_.index().c_str()), 0);
  EXPECT_EQ(rebuild(), -1);
  EXPECT_EQ(isam_errno, IME_NO_SCHEMA);
  // The library names what is missing; the options that give it are a tool's to name.
  EXPECT_NE(std::string(imaint_message()).find("no schema was given"), std::string::npos);
  EXPECT_EQ(std::string(imaint_message()).find("--"), std::string::npos) << imaint_message();
  ASSERT_EQ(rebuild(false, true), 1) << imaint_message();
  EXPECT_EQ(res_.records, 21);
  EXPECT_EQ(res_.holes, 3);
  EXPECT_STREQ(res_.index_backup, "");
  EXPECT_TRUE(sound(s_.name()));
  EXPECT_EQ(dump_of(s_.name()), before_);
}

TEST_F(Rebuild, AnIndexFileWhoseHeaderIsDamagedIsKeptAsBackup) {
  write_at(s_.index(), 2, le32(777777));
  std::string damaged = read_file(s_.index());
  ASSERT_EQ(rebuild(false, true), 1) << imaint_message();
  EXPECT_TRUE(sound(s_.name()));
  EXPECT_EQ(dump_of(s_.name()), before_);
  EXPECT_EQ(read_file(s_.index() + ".bak"), damaged);
  EXPECT_EQ(rep_.count(IRB_DEFINITIONS), 1);
}

TEST_F(Rebuild, ADamagedBlockOfKeysNeedsNoSchema) {
  LeafEntry defs = find_entry(s_.index(), std::string("\0Physical Index\0", 16));
  LeafEntry keys = find_entry(s_.index(), Sample::handle_key(21));
  ASSERT_NE(defs.blk, keys.blk);
  write_at(s_.index(), static_cast<off_t>(keys.blk) * 512 + 12, le16(3000));
  ASSERT_FALSE(sound(s_.name()));
  ASSERT_EQ(rebuild(), 1) << imaint_message();
  EXPECT_TRUE(sound(s_.name()));
  EXPECT_EQ(dump_of(s_.name()), before_);
}

TEST_F(Rebuild, ADamagedSlotIsSkippedOnlyUnderSalvage) {
  int32_t off = s_.offset_of(12);
  auto slots = s_.slots();
  auto it = std::find_if(slots.begin(), slots.end(), [&](auto &x) { return x.first == off; });
  ASSERT_NE(it, slots.end());
  write_at(s_.data(), off + 2, std::string(it->second, 'X'));  // fields without a NUL
  std::string data = read_file(s_.data()), index = read_file(s_.index());

  EXPECT_EQ(rebuild(), -1);
  EXPECT_EQ(isam_errno, IME_DAMAGED);
  EXPECT_NE(std::string(imaint_message()).find(std::to_string(off)), std::string::npos);
  EXPECT_EQ(std::string(imaint_message()).find("--"), std::string::npos) << imaint_message();
  EXPECT_EQ(read_file(s_.data()), data);
  EXPECT_EQ(read_file(s_.index()), index);

  ASSERT_EQ(rebuild(true), 1) << imaint_message();
  EXPECT_EQ(res_.skipped, 1);
  EXPECT_EQ(res_.skipped_bytes, 2 + it->second);
  EXPECT_EQ(rep_.count(IRB_SKIPPED), 1);
  EXPECT_EQ(read_file(res_.data_backup), data);
  EXPECT_TRUE(sound(s_.name()));
  std::set<std::string> want = records(before_);
  for (auto r = want.begin(); r != want.end();)
    r = r->rfind("[\"h12\"", 0) == 0 ? want.erase(r) : std::next(r);
  EXPECT_EQ(records(dump_of(s_.name())), want);
}

// A length word past the end of the file over a body that does not parse either: wherever the
// damaged slot lies, the search resumes at the next real slot, not inside the damaged body at
// bytes that happen to parse as one long slot up to the end of the file. (Over a whole body the
// word is mended instead: test_isamtool_salvage.cpp.)
TEST(RebuildSalvage, ALengthWordPastTheEndOverADamagedBodyIsSkippedAndEveryOtherRecordKept) {
  for (int victim : {0, 1, 7, 12, 22}) {
    Sample s;
    std::string before = dump_of(s.name());
    int32_t off = s.offset_of(victim);
    auto slots = s.slots();
    auto it = std::find_if(slots.begin(), slots.end(), [&](auto &x) { return x.first == off; });
    ASSERT_NE(it, slots.end());
    write_at(s.data(), off, le16(31000) + std::string(it->second, 'X'));
    isam_rebuild_opts o{1, nullptr, nullptr, nullptr, nullptr};
    isam_rebuild_result res{};
    ASSERT_EQ(irebuild_db(s.name().c_str(), &o, &res), 1) << imaint_message();
    EXPECT_EQ(res.skipped, 1);
    EXPECT_TRUE(sound(s.name()));
    std::set<std::string> got = records(dump_of(s.name()));
    EXPECT_EQ(got.size(), 20u) << "h" << victim;
    for (const std::string &r : records(before)) {
      if (r.rfind("[\"" + Sample::handle(victim) + "\"", 0) == 0) continue;
      EXPECT_TRUE(got.count(r)) << r;
    }
  }
}

// An append cut short leaves a length word (and maybe part of a body) at the end of the file.
TEST_F(Rebuild, ATornAppendAtTheEndIsMendedUnderSalvage) {
  for (const std::string &tail : {le16(100), le16(100) + std::string(10, 'q')}) {
    std::string data = read_file(s_.data());
    write_at(s_.data(), static_cast<off_t>(data.size()), tail);
    EXPECT_EQ(rebuild(), -1);
    ASSERT_EQ(rebuild(true), 1) << imaint_message();
    EXPECT_TRUE(sound(s_.name()));
    EXPECT_EQ(records(dump_of(s_.name())), records(before_));
  }
}

TEST_F(Rebuild, RecordsAUniqueIndexRefusesAreSetAsideInARejectsDump) {
  // h05 becomes a second h04 in the data file.
  int32_t off = s_.offset_of(5);
  write_at(s_.data(), off + 2, "h04");
  ASSERT_EQ(rebuild(), 1) << imaint_message();
  EXPECT_EQ(res_.rejected, 1);
  EXPECT_EQ(rep_.count(IRB_REJECTED), 1);
  EXPECT_TRUE(sound(s_.name()));
  std::string rejects = read_file(res_.rejects_file);
  EXPECT_EQ(records(rejects).size(), 1u);
  EXPECT_NE(rejects.find("note 35 of the sample"), std::string::npos) << rejects;
  EXPECT_EQ(records(dump_of(s_.name())).size(), 20u);
  // The rejects file is a dump of its own.
  FILE *f = std::fopen(res_.rejects_file, "rb");
  ASSERT_NE(f, nullptr);
  isam_load_opts lo{0, nullptr, nullptr};
  EXPECT_EQ(iload_db(s_.dir().file("rescued").c_str(), f, &lo), 1) << imaint_message();
  std::fclose(f);
  EXPECT_EQ(rejects.substr(0, rejects.find('\n')), before_.substr(0, before_.find('\n')));
}

TEST_F(Rebuild, CompactLeavesNoHolesTheSameRecordsAndTheOldFilesAsBackups) {
  std::string data = read_file(s_.data()), index = read_file(s_.index());
  opts_ = {0, nullptr, Reports::add, nullptr, &rep_};
  ASSERT_EQ(icompact_db(s_.name().c_str(), &opts_, &res_), 1) << imaint_message();
  EXPECT_EQ(res_.records, 21);
  EXPECT_TRUE(sound(s_.name()));
  EXPECT_EQ(dump_of(s_.name()), before_);
  for (auto sl : s_.slots()) EXPECT_GE(sl.second, 0) << "a hole at " << sl.first;
  EXPECT_LT(read_file(s_.data()).size(), data.size());
  EXPECT_EQ(read_file(s_.data() + ".bak"), data);
  EXPECT_EQ(read_file(s_.index() + ".bak"), index);
  EXPECT_EQ(files_in(s_.dir().path()),
            (std::vector<std::string>{"db.db", "db.db.bak", "db.idx", "db.idx.bak", "db.jnl",
                                      "schema.jsonl"}));
}

// Every repair keeps what it replaces beside the database and never replaces an earlier
// backup: each gets the next free name, which the result gives.
TEST_F(Rebuild, EarlierBackupsAreNeverReplaced) {
  std::vector<std::pair<std::string, std::string>> kept;  // file, its contents when made
  auto keep = [&](const char *file) {
    ASSERT_STRNE(file, "");
    kept.push_back({file, read_file(file)});
  };
  const std::string index = s_.index(), data = s_.data();
  const std::string idx0 = read_file(index);
  ASSERT_EQ(rebuild(), 1) << imaint_message();
  EXPECT_EQ(std::string(res_.index_backup), index + ".bak");
  keep(res_.index_backup);
  EXPECT_EQ(kept.back().second, idx0);
  ASSERT_EQ(rebuild(), 1) << imaint_message();
  EXPECT_EQ(std::string(res_.index_backup), index + ".bak.1");
  keep(res_.index_backup);
  opts_ = {0, nullptr, Reports::add, nullptr, &rep_};
  ASSERT_EQ(icompact_db(s_.name().c_str(), &opts_, &res_), 1) << imaint_message();
  EXPECT_EQ(std::string(res_.index_backup), index + ".bak.2");
  EXPECT_EQ(std::string(res_.data_backup), data + ".bak");
  keep(res_.index_backup);
  keep(res_.data_backup);
  // Salvage keeps a copy of the data file as it was: the next free name too.
  write_at(data, s_.offset_of(7), le16(29999));
  ASSERT_EQ(rebuild(true), 1) << imaint_message();
  EXPECT_EQ(std::string(res_.data_backup), data + ".bak.1");
  EXPECT_EQ(std::string(res_.index_backup), index + ".bak.3");
  keep(res_.data_backup);
  // Records set aside twice (h05, then h06, made a second h04): two rejects files.
  for (int i : {5, 6}) {
    write_at(data, s_.offset_of(i) + 2, "h04");
    ASSERT_EQ(rebuild(), 1) << imaint_message();
    EXPECT_EQ(std::string(res_.rejects_file),
              s_.dir().file(i == 5 ? "db.rejects" : "db.rejects.1"));
    keep(res_.rejects_file);
  }
  for (const auto &[file, contents] : kept) EXPECT_EQ(read_file(file), contents) << file;
}

TEST_F(Rebuild, BothRefuseWhileAnotherProcessHasTheDatabaseOpen) {
  std::string data = read_file(s_.data()), index = read_file(s_.index());
  OpenElsewhere holder(s_.name());
  EXPECT_EQ(rebuild(), -1);
  EXPECT_EQ(isam_errno, IME_IN_USE) << imaint_message();
  EXPECT_EQ(icompact_db(s_.name().c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(isam_errno, IME_IN_USE) << imaint_message();
  EXPECT_EQ(holder.let_go(), 0);
  EXPECT_EQ(read_file(s_.data()), data);
  EXPECT_EQ(read_file(s_.index()), index);
  EXPECT_EQ(files_in(s_.dir().path()),
            (std::vector<std::string>{"db.db", "db.idx", "db.jnl", "schema.jsonl"}));
}

// Every read, write, lock, create, rename and truncation of a rebuild and of a compaction failed
// in turn, once or from that call on: the call fails or succeeds, and another process then finds
// the database sound and whole either way. (Closes are left out: a close that the wrapper fails
// keeps its descriptor, and the locks on it, open in this process, where the checking process
// would meet them; a failed close changes no file.)
TEST_F(Rebuild, AFailureAtAnyStepLeavesASoundDatabase) {
  using testsupport::FaultIO;
  using testsupport::Op;
  const Op ops[] = {Op::Read, Op::ReadBlk, Op::Write,  Op::WriteBlk,
                    Op::Lock, Op::Create,  Op::Rename, Op::Truncate};
  const std::string name = s_.name();
  int points = 0;
  for (bool compact : {false, true}) {
    auto run = [&] {
      return compact ? icompact_db(name.c_str(), nullptr, nullptr)
                     : irebuild_db(name.c_str(), nullptr, nullptr);
    };
    std::map<Op, int> calls;
    {
      FaultIO io;
      ASSERT_EQ(run(), 1);
      for (Op op : ops) calls[op] = io.calls(op);
    }
    for (Op op : ops) {
      for (int n = 1; n <= calls[op]; ++n) {
        for (int count : {1, -1}) {
          // A compaction replaces two files, one rename each: when every rename fails from the
          // second on, the first cannot be undone either, and the message says what to rename.
          if (compact && op == Op::Rename && count < 0 && n > 1) continue;
          int r;
          {
            FaultIO io;
            io.fail(op, n, count);
            r = run();
          }
          ++points;
          int st = in_child([&] {
            bool ran = false;
            std::vector<Found> f = check(name, &ran);
            return ran && f.empty() && records(dump_of(name)) == records(before_) ? 0 : 1;
          });
          ASSERT_EQ(st, 0) << (compact ? "compact" : "rebuild") << ", op " << static_cast<int>(op)
                           << " call " << n << (count < 0 ? " and on" : "") << " failed, result "
                           << r;
        }
      }
    }
  }
  EXPECT_GT(points, 100);
  RecordProperty("fault_points", points);
}

}  // namespace
