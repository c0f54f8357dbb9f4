// SPDX-License-Identifier: MIT
// Salvage: a damaged length word costs at most the record whose word it is (made larger inside
// the file or past its end, smaller, zero, negative; at the first, a middle and the last slot;
// with the old index file there or deleted), a slot that is only long is kept as it stands, and
// index definitions that cannot be read where they belong are found in the intact entries of
// the index file's blocks or in its backups, newest first, --schema being asked for only when
// none survive.
#include <algorithm>
#include <functional>

#include <signal.h>

#include "support/faultio.h"
#include "test_isamtool_fixture.h"

namespace {

using namespace tooltest;

// The sample database with a dump of it (for --schema) and what it held before any damage.
struct Salvage {
  Salvage() : before_(dump_of(s_.name())), schema_(s_.dir().file("schema.jsonl")) {
    write_file(schema_, before_);
  }
  int rebuild(bool salvage, bool schema) {
    rep_ = Reports{};
    res_ = isam_rebuild_result{};
    isam_rebuild_opts o{salvage ? 1 : 0, schema ? schema_.c_str() : nullptr, Reports::add, nullptr,
                        &rep_};
    return irebuild_db(s_.name().c_str(), &o, &res_);
  }
  // The slot at off: its length word and the length word of the slot after it.
  std::pair<int16_t, int16_t> lengths_at(int32_t off) const {
    auto slots = s_.slots();
    auto it = std::find_if(slots.begin(), slots.end(), [&](auto &x) { return x.first == off; });
    EXPECT_NE(it, slots.end());
    if (it == slots.end()) return {0, 0};
    return {it->second, std::next(it) == slots.end() ? int16_t{0} : std::next(it)->second};
  }
  // The record lines of `before_` but those whose handle is h.
  std::set<std::string> records_but(const std::string &h) const {
    std::set<std::string> out = records(before_);
    for (auto r = out.begin(); r != out.end();)
      r = r->rfind("[\"" + h + "\"", 0) == 0 ? out.erase(r) : std::next(r);
    return out;
  }

  Sample s_;
  const std::string before_, schema_;
  Reports rep_;
  isam_rebuild_result res_{};
};

enum class Word { larger_inside, larger_to_a_slot, larger_past_the_end, smaller, zero, negative };

const char *word_name(Word w) {
  switch (w) {
    case Word::larger_inside:
      return "larger, inside the file";
    case Word::larger_to_a_slot:
      return "larger, swallowing the next slot exactly";
    case Word::larger_past_the_end:
      return "larger, past the end";
    case Word::smaller:
      return "smaller";
    case Word::zero:
      return "zero";
    default:
      return "negative";
  }
}

// The damaged word for a slot of body length len followed by a slot of body length next.
int16_t damaged(Word w, int16_t len, int16_t next) {
  switch (w) {
    case Word::larger_inside:
      return static_cast<int16_t>(len + 40);
    case Word::larger_to_a_slot:
      return static_cast<int16_t>(len + 2 + (next < 0 ? -next : next));
    case Word::larger_past_the_end:
      return 31000;
    case Word::smaller:
      return static_cast<int16_t>(len - 3);
    case Word::zero:
      return 0;
    default:
      return static_cast<int16_t>(-len);
  }
}

// One row: the rebuilt database is sound and holds every record with its exact fields, the
// damaged one included, except a record made a hole with no index file left to name it (free
// space, as far as the data file tells). The record kept gets back its own length word.
void damaged_word_row(Word w, int victim, bool index) {
  SCOPED_TRACE(std::string(word_name(w)) + ", slot of h" + std::to_string(victim) +
               (index ? ", index file there" : ", index file deleted"));
  Salvage t;
  int32_t off = t.s_.offset_of(victim);
  auto [len, next] = t.lengths_at(off);
  const int16_t word = damaged(w, len, next);
  write_at(t.s_.data(), off, le16(word));
  if (!index) {
    ASSERT_EQ(::unlink(t.s_.index().c_str()), 0);
  }
  ASSERT_EQ(t.rebuild(true, !index), 1) << imaint_message();
  EXPECT_TRUE(sound(t.s_.name()));
  std::set<std::string> got = records(dump_of(t.s_.name()));
  EXPECT_EQ(t.res_.skipped, 0);
  EXPECT_EQ(t.rep_.count(IRB_SUSPECT), 0);
  if (w == Word::negative && !index) {
    EXPECT_EQ(got, t.records_but(Sample::handle(victim)));
    EXPECT_EQ(t.res_.mended, 0);
    return;
  }
  EXPECT_EQ(got, records(t.before_));
  EXPECT_EQ(t.res_.mended, 1);
  EXPECT_EQ(t.lengths_at(off).first, len);
  const Reports::Report *m = t.rep_.first(IRB_MENDED);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->offset, off);
  EXPECT_EQ(m->length, len);
  EXPECT_NE(
      m->text.find("offset " + std::to_string(off) + ": its length word " + std::to_string(word)),
      std::string::npos)
      << m->text;
  EXPECT_NE(m->text.find("kept the record with " + std::to_string(len) + " bytes"),
            std::string::npos)
      << m->text;
}

TEST(SalvageTable, ADamagedLengthWordCostsAtMostItsOwnRecord) {
  for (Word w : {Word::larger_inside, Word::larger_to_a_slot, Word::larger_past_the_end,
                 Word::smaller, Word::zero, Word::negative})
    for (int victim : {0, 12, 23})  // the first, a middle and the last slot
      for (bool index : {true, false})
        // The last slot has no room inside the file to be made larger into.
        if (victim != 23 || (w != Word::larger_inside && w != Word::larger_to_a_slot))
          damaged_word_row(w, victim, index);
}

// A hole's length word damaged (made larger inside the file, smaller, or past its end) costs no
// record: the old index file's free-space entry gives the hole's length; without it, a hole made
// larger ends where the slots it runs into start, and the rest is a damaged stretch skipped.
void damaged_hole_row(const char *name, int16_t (*word_of)(int16_t), int which, bool index) {
  SCOPED_TRACE(std::string(name) + ", hole " + std::to_string(which) +
               (index ? ", index file there" : ", index file deleted"));
  Salvage t;
  std::vector<std::pair<int32_t, int16_t>> holes;
  for (auto sl : t.s_.slots())
    if (sl.second < 0) holes.push_back(sl);
  ASSERT_EQ(holes.size(), 3u);
  auto [off, word] = holes[static_cast<size_t>(which)];
  int16_t len = static_cast<int16_t>(-word);
  write_at(t.s_.data(), off, le16(word_of(len)));
  if (!index) {
    ASSERT_EQ(::unlink(t.s_.index().c_str()), 0);
  }
  ASSERT_EQ(t.rebuild(true, !index), 1) << imaint_message();
  EXPECT_TRUE(sound(t.s_.name()));
  EXPECT_EQ(records(dump_of(t.s_.name())), records(t.before_));
  if (!index) return;
  EXPECT_EQ(t.res_.mended, 1);
  EXPECT_EQ(t.res_.skipped, 0);
  EXPECT_EQ(t.lengths_at(off).first, word);
  EXPECT_NE(t.rep_.texts(IRB_MENDED).find("kept a hole of " + std::to_string(len) + " bytes"),
            std::string::npos)
      << t.rep_.texts(IRB_MENDED);
}

TEST(SalvageTable, AHoleWhoseLengthWordIsDamagedCostsNoRecord) {
  for (bool index : {true, false}) {
    for (int which : {0, 2}) {
      damaged_hole_row(
          "larger, inside the file", [](int16_t l) { return int16_t(-(l + 40)); }, which, index);
      damaged_hole_row(
          "smaller", [](int16_t l) { return int16_t(-(l - 3)); }, which, index);
      damaged_hole_row(
          "past the end", [](int16_t) { return int16_t{-31000}; }, which, index);
    }
  }
}

// A record shortened in place while the database had no index file keeps its whole slot: a
// length word that is sound, though it leaves more than a change with free-space lists leaves.
// Salvage finds no slot starting inside it and keeps it as it stands, index file or not.
TEST(SalvageLong, ASlotThatIsOnlyLongIsKeptAsItStands) {
  Salvage t;
  Sample &s_ = t.s_;
  ASSERT_EQ(::unlink(s_.index().c_str()), 0);
  db_obj *db = iopen_db(s_.name().c_str());
  ASSERT_NE(db, nullptr);
  index_obj *phys = ihandle(db, iphysical);
  ASSERT_EQ(ifindhead(db, phys), 1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ifindnext(db, phys), 1);
  char *f[4];
  char buf[256];
  ASSERT_EQ(igetrec(db, phys, f, buf, sizeof buf), 1);
  const std::string handle = f[0];
  Rec r;
  r.str(handle).num<int16_t>(4).str("n");
  ASSERT_EQ(imodrec(db, phys, r.values()), 1);
  ASSERT_EQ(iclose_db(db), 1);
  const std::string changed = dump_of(s_.name());
  // First without an index file (the definitions from the dump), then with the one that made.
  for (bool index : {false, true}) {
    SCOPED_TRACE(index ? "index file there" : "index file deleted");
    std::string data = read_file(s_.data());
    ASSERT_EQ(t.rebuild(true, !index), 1) << imaint_message();
    EXPECT_TRUE(sound(s_.name()));
    EXPECT_EQ(records(dump_of(s_.name())), records(changed));
    EXPECT_EQ(read_file(s_.data()), data);
    EXPECT_EQ(t.res_.mended, 0);
    ASSERT_EQ(t.rep_.count(IRB_SUSPECT), 1) << t.rep_.texts(IRB_SUSPECT);
    EXPECT_NE(t.rep_.texts(IRB_SUSPECT).find("kept as it stands"), std::string::npos);
  }
}

// A record that a change rewrote shorter in place keeps its whole slot until the change gives up
// the tail; a writer killed in between leaves it long, with more leftover than a forward search
// takes from a slot. Such a record a few slots after a hole does not make the hole's sound word
// look damaged: salvage leaves both as they stand and keeps every record, with the old index
// file or without it.
TEST(SalvageLong, ALongRecordAfterAHoleLeavesTheHoleAsItStands) {
  IsamDb made({"handle,S", "note,C"}, {{"handle_index,U", {"handle,S"}}}, 512);
  const std::string name = made.name();
  for (int i = 0; i < 300; ++i) {
    Rec r;
    r.str("h" + std::to_string(1000 + i))
        .str(std::string(60 + i % 50, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(iaddrec(made.db(), nullptr, r.values()), 1);
  }
  index_obj *ix = made.index("handle_index,U");
  for (int i : {100, 200}) {
    Rec key;
    key.str("h" + std::to_string(1000 + i));
    ASSERT_EQ(ifindkey(made.db(), ix, key.values()), I_FOUND);
    ASSERT_EQ(idelrec(made.db(), ix), 1);
  }
  made.close();
  // The rewrite in place cut short: the fields of a shorter record over the old body, the old
  // length word kept (as a change writes them before it frees the tail).
  for (int i : {103, 202}) {
    LeafEntry e =
        find_entry(made.index_file(), std::string("\x01h", 2) + std::to_string(1000 + i) + '\0');
    ASSERT_GE(e.blk, 0);
    write_at(made.data_file(), e.item + 2,
             "h" + std::to_string(1000 + i) + std::string("\0x\0", 3));
  }
  // And inside the first hole, bytes that read as a length word running from there over the
  // slots after the hole to a slot boundary far on, as the old bytes of a hole may by chance.
  {
    auto slots = slots_of(made.data_file());
    size_t hole = 0;
    while (hole < slots.size() && slots[hole].second >= 0) ++hole;
    ASSERT_LT(hole + 10, slots.size());
    const int32_t at = slots[hole].first + 10;
    const int32_t far = slots[hole + 10].first;
    write_at(made.data_file(), at, le16(far - at - 2));
  }
  const std::string schema = made.dir().file("schema.jsonl");
  const std::string dump = dump_of(name);
  write_file(schema, dump);
  for (bool index : {true, false}) {
    SCOPED_TRACE(index ? "index file there" : "index file deleted");
    if (!index) {
      ASSERT_EQ(::unlink(made.index_file().c_str()), 0);
    }
    Reports rep;
    isam_rebuild_opts o{1, index ? nullptr : schema.c_str(), Reports::add, nullptr, &rep};
    isam_rebuild_result res{};
    ASSERT_EQ(irebuild_db(name.c_str(), &o, &res), 1) << imaint_message();
    EXPECT_EQ(res.mended, 0) << rep.texts(IRB_MENDED);
    EXPECT_EQ(res.skipped, 0);
    EXPECT_EQ(rep.count(IRB_SUSPECT), 2) << rep.texts(IRB_SUSPECT);
    EXPECT_TRUE(sound(name));
    EXPECT_EQ(records(dump_of(name)), records(dump));
  }
}

// How the index file's definitions are lost, and where salvage is to find them ("" when none
// survive).
struct LostDefinitions {
  const char *name;
  std::function<std::string(Salvage *)> damage;  // returns where the definitions are found
  const char *schema_has = nullptr;              // a text the rebuilt schema line holds
};

// The block that holds the definitions (the first leaf) and the index file's block size.
LeafEntry definitions_block(const Sample &s) {
  return find_entry(s.index(), std::string("\0Physical Index\0", 16));
}

void zero_block(const std::string &path, int32_t blk) {
  write_at(path, static_cast<off_t>(blk) * 512, std::string(512, '\0'));
}

void copy_file(const std::string &from, const std::string &to) {
  write_file(to, read_file(from));
}

// The index file of a database with the sample's fields and the given indexes, no records.
std::string index_file_of(const std::vector<IndexSpec> &indexes) {
  IsamDb other({"handle,S", "age,I", "note,C"}, indexes, 512);
  other.close();
  return read_file(other.index_file());
}

TEST(SalvageDefinitions, AreFoundWhereTheySurviveAndAskedForOnlyWhenNoneDo) {
  const std::vector<LostDefinitions> cases = {
      {"the first leaf's count damaged: its intact entries",
       [](Salvage *t) {
         LeafEntry d = definitions_block(t->s_);
         write_at(t->s_.index(), static_cast<off_t>(d.blk) * 512 + 12, le16(3000));
         return "intact entries of " + t->s_.index() + "'s blocks (block " + std::to_string(d.blk) +
                ")";
       }},
      {"the first leaf lost, a copy an interrupted split wrote past the last block",
       [](Salvage *t) {
         LeafEntry d = definitions_block(t->s_);
         std::string f = read_file(t->s_.index());
         int32_t copy = static_cast<int32_t>(f.size() / 512);
         write_at(t->s_.index(), static_cast<off_t>(copy) * 512, f.substr(d.blk * 512u, 512));
         zero_block(t->s_.index(), d.blk);
         return "intact entries of " + t->s_.index() + "'s blocks (block " + std::to_string(copy) +
                ")";
       }},
      {"the first leaf lost, a backup beside the index file",
       [](Salvage *t) {
         copy_file(t->s_.index(), t->s_.index() + ".bak");
         zero_block(t->s_.index(), definitions_block(t->s_).blk);
         return "index definitions from " + t->s_.index() + ".bak";
       }},
      {"the index file deleted, a backup beside it",
       [](Salvage *t) {
         copy_file(t->s_.index(), t->s_.index() + ".bak");
         ::unlink(t->s_.index().c_str());
         return "index definitions from " + t->s_.index() + ".bak";
       }},
      {"numbered backups: the newest lacks an index whose keys the file holds",
       [](Salvage *t) {
         copy_file(t->s_.index(), t->s_.index() + ".bak");
         write_file(t->s_.index() + ".bak.1", index_file_of({{"handle_index,U", {"handle,S"}},
                                                             {"years_index", {"age,I"}},
                                                             {"note_index", {"note,C:2,3"}}}));
         write_file(t->s_.index() + ".bak.2",
                    index_file_of({{"handle_index,U", {"handle,S"}}, {"age_index", {"age,I"}}}));
         zero_block(t->s_.index(), definitions_block(t->s_).blk);
         return "index definitions from " + t->s_.index() + ".bak.1";
       },
       "years_index"},
      {"the first leaf lost and no backup",
       [](Salvage *t) {
         zero_block(t->s_.index(), definitions_block(t->s_).blk);
         return std::string();
       }},
  };
  for (const LostDefinitions &c : cases) {
    SCOPED_TRACE(c.name);
    Salvage t;
    std::string where = c.damage(&t);
    // Without salvage the definitions are asked for (the tool offers salvage: the library names
    // none of its options).
    ASSERT_EQ(t.rebuild(false, false), -1);
    EXPECT_EQ(isam_errno, IME_NO_SCHEMA);
    EXPECT_NE(std::string(imaint_message()).find("no schema was given"), std::string::npos)
        << imaint_message();
    EXPECT_EQ(std::string(imaint_message()).find("--"), std::string::npos) << imaint_message();
    int r = t.rebuild(true, false);
    std::string said = t.rep_.texts(IRB_DEFINITIONS);
    if (where.empty()) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(isam_errno, IME_NO_SCHEMA);
      EXPECT_NE(std::string(imaint_message()).find("none survive"), std::string::npos)
          << imaint_message();
      EXPECT_EQ(std::string(imaint_message()).find("--"), std::string::npos) << imaint_message();
      ASSERT_EQ(t.rebuild(true, true), 1) << imaint_message();
      EXPECT_EQ(records(dump_of(t.s_.name())), records(t.before_));
      continue;
    }
    ASSERT_EQ(r, 1) << imaint_message() << "\n" << said;
    EXPECT_NE(said.find(where), std::string::npos) << said;
    EXPECT_TRUE(sound(t.s_.name()));
    std::string after = dump_of(t.s_.name());
    EXPECT_EQ(records(after), records(t.before_));
    std::string line = after.substr(0, after.find('\n'));
    if (c.schema_has != nullptr) {
      EXPECT_NE(line.find(c.schema_has), std::string::npos) << line;
      EXPECT_NE(said.find(".bak.2 passed over: it has no definition for index number 3"),
                std::string::npos)
          << said;
    } else {
      EXPECT_EQ(line, t.before_.substr(0, t.before_.find('\n')));
    }
  }
}

// A writer killed at every write of the adds that split the first leaf (where the definitions
// lie) leaves an index file whose definitions salvage finds itself, never asking for --schema:
// a block is written whole, so the leaf is there in its old or its new form, or in the block the
// split was writing. The rebuilt database has the database's own definitions and every record
// added before.
TEST(SalvageDefinitions, AKillInsideASplitOfTheFirstLeafNeedsNoSchema) {
  // Handles falling, so that every key goes into the first leaf, just after the definitions.
  IsamDb db({"handle,S", "body,C"}, {{"handle_index,U", {"handle,S"}}}, 512);
  auto handle = [](int i) { return "h" + std::to_string(9000 - i); };
  auto add = [&](db_obj *d, int i) {
    Rec r;
    r.str(handle(i)).str("body of " + handle(i));
    return iaddrec(d, nullptr, r.values());
  };
  auto leaves = [](db_obj *d) {
    cbstats st;
    return cbstat(d->def_tree, &st) == 1 ? st.leaf_blocks : -1;
  };
  // The adds that split the first leaf: the first (a root leaf) and the second.
  std::vector<int> splits;
  for (int i = 0; splits.size() < 2 && i < 400; ++i) {
    int before = leaves(db.db());
    ASSERT_EQ(add(db.db(), i), 1);
    if (leaves(db.db()) > before) splits.push_back(i);
  }
  ASSERT_EQ(splits.size(), 2u);
  db.close();
  const std::string name = db.name(), data = db.data_file(), index = db.index_file();
  const std::string schema_line = [&] {
    std::string d = dump_of(name);
    return d.substr(0, d.find('\n'));
  }();
  int points = 0;
  for (int split : splits) {
    // The database just before the splitting add, remade from the start.
    ::unlink(data.c_str());
    ::unlink(index.c_str());
    {
      db_obj *d = icreate_db(name.c_str(), 512,
                             std::vector<const char *>{"handle,S", "body,C", nullptr}.data());
      ASSERT_NE(d, nullptr);
      std::vector<const char *> specs{"handle,S", nullptr};
      ASSERT_EQ(imkindex(d, "handle_index,U", specs.data()), 1);
      for (int i = 0; i < split; ++i) ASSERT_EQ(add(d, i), 1);
      ASSERT_EQ(iclose_db(d), 1);
    }
    const std::string data0 = read_file(data), index0 = read_file(index);
    for (int k = 1;; ++k) {
      SCOPED_TRACE("split at add " + std::to_string(split) + ", killed at write " +
                   std::to_string(k));
      write_file(data, data0);
      write_file(index, index0);
      testsupport::Child writer([&] {
        isamtest::child_layer();
        db_obj *d = iopen_db_shared(name.c_str(), 1, 0);
        if (d == nullptr) return 3;
        testsupport::FaultIO io;
        int writes = 0;
        auto kill_at = [&](int32_t, int) {
          if (++writes == k) raise(SIGKILL);
          return false;
        };
        io.fail_if(testsupport::Op::Write, kill_at);
        io.fail_if(testsupport::Op::WriteBlk, kill_at);
        return add(d, split) == 1 ? 0 : 4;
      });
      int st = writer.wait();
      if (st == 0) break;  // the add made fewer writes than k
      ASSERT_EQ(st, 128 + SIGKILL);
      ++points;
      int rebuilt = in_child([&] {
        isam_rebuild_opts o{1, nullptr, nullptr, nullptr, nullptr};
        if (irebuild_db(name.c_str(), &o, nullptr) == 1) return 0;
        std::fprintf(stderr, "rebuild: %s\n", imaint_message());
        return isam_errno == IME_NO_SCHEMA ? 1 : 2;
      });
      ASSERT_EQ(rebuilt, 0);
      EXPECT_TRUE(sound(name));
      std::string after = dump_of(name);
      EXPECT_EQ(after.substr(0, after.find('\n')), schema_line);
      EXPECT_GE(records(after).size(), static_cast<size_t>(split));
    }
  }
  EXPECT_GT(points, 4);
  RecordProperty("kill_points", points);
}

}  // namespace
