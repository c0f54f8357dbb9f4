// SPDX-License-Identifier: MIT
// matchclean on damaged matchmaker databases: one field of the data file or of the index file
// changed in a sound database. Whatever the damage, matchclean ends (no signal, in bounded
// time), never deletes the entry of a live user that could be read before, reports only
// deletions that happened, and never lets a run that stopped on the damage pass for a whole
// walk: with --exit-status it exits 1 and says why besides its summary. The exact words of its
// stop line are not what is tested here.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "btree/cbtree.h"
#include "isam/isam_int.h"
#include "matchclean_fixture.h"

using matchclean_fixture::entry_body;

namespace {

using testsupport::read_file;
using testsupport::write_file;

const auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new matchclean_fixture::IsamEnvironment);

constexpr int kEntries = 9;             // h0..h9 without h4
constexpr int kDataStart = 4 + 9 + 13;  // "handle,S" "record,B5116" with their NULs
constexpr int kBody = 3 + 5116;         // "hN" and its NUL, then the entry body
constexpr int kSlot = 2 + kBody;

// Entry i was stored i-th: its slot. h4 was deleted again, leaving a hole in slot 4.
int32_t slot_of(int i) {
  return kDataStart + kSlot * i;
}

std::string handle_of(int i) {
  return "h" + std::to_string(i);
}

bool is_live(int i) {
  return i % 2 == 0;
}

// The sound database's two files: entries h0..h9 in that order, h4 deleted.
struct Image {
  std::string data, index;
};

const Image &sound_image() {
  static const Image image = [] {
    testsupport::TempDir dir;
    std::string name = dir.file("m.dat");
    EXPECT_EQ(create_match_db(name.c_str()), 1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(insert_match_db(entry_body(handle_of(i)).data()), 1);
    EXPECT_EQ(delete_match_db(nullptr, "h4"), 1);
    close_match_db();
    return Image{read_file(dir.file("m.db")), read_file(dir.file("m.idx"))};
  }();
  return image;
}

// The BBS of the fixture with the live users h0, h2, h6 and h8 in its account file and a copy of
// the sound database in its working directory.
class Bbs : public matchclean_fixture::MatchcleanTest {
 protected:
  void SetUp() override {
    MatchcleanTest::SetUp();
    std::vector<bbsfixture::User> live;
    for (int i = 0; i < 10; ++i)
      if (is_live(i)) live.push_back({"User " + std::to_string(i), handle_of(i)});
    users(live);
    write_file(data_file(), sound_image().data);
    write_file(index_file(), sound_image().index);
  }

 public:
  using MatchcleanTest::db_name;
  std::string data_file() const { return work_ + "/matchmkr.db"; }
  std::string index_file() const { return work_ + "/matchmkr.idx"; }

  // The handles of h0..h9 whose entry can be found and read whole.
  std::set<std::string> readable() const {
    std::set<std::string> out;
    if (open_match_db(db_name().c_str()) != 1) return out;
    std::vector<char> dst(MATCH_BODY_SIZE);
    for (int i = 0; i < 10; ++i) {
      std::string h = handle_of(i);
      if (find_match_db(dst.data(), h.c_str()) == 1 && dst == entry_body(h)) out.insert(h);
    }
    close_match_db();
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Edits.

void put_word(const Bbs &b, int32_t offset, int16_t value) {
  std::string d = read_file(b.data_file());
  memcpy(d.data() + offset, &value, 2);
  write_file(b.data_file(), d);
}

// Replaces the first index-file entry that `pick` chooses by what `change` makes of it, through
// the B-tree interface (the tree stays sound; only the entry says something else).
void edit_entry(const Bbs &b, const std::function<bool(const std::string &, int32_t)> &pick,
                const std::function<void(std::string *, int32_t *)> &change) {
  db_obj *db = iopen_db(b.db_name().c_str());  // the compare function orders by its indexes
  ASSERT_NE(db, nullptr);
  cbtree *t = cbopen_shared(b.index_file().c_str(), I_compare, 0, 0);
  ASSERT_NE(t, nullptr);
  std::vector<char> key(4096);
  int32_t item = 0;
  bool done = false;
  while (!done && cbnext(t, &item) == 1) {
    int32_t len = 0;
    cbkeylen(t, &len);
    cbkey(t, key.data(), static_cast<int>(key.size()));
    std::string k(key.data(), len);
    if (!pick(k, item)) continue;
    std::string nk = k;
    int32_t ni = item;
    change(&nk, &ni);
    I_db_object = db;
    ASSERT_EQ(cbdelete(t, k.data(), len, item), 1);
    ASSERT_EQ(cbinsert(t, nk.data(), static_cast<int>(nk.size()), ni, 1), 1);
    done = true;
  }
  EXPECT_TRUE(done) << "no entry to edit";
  ASSERT_EQ(cbclose(t), 1);
  ASSERT_EQ(iclose_db(db), 1);
}

std::string offset_key(int32_t offset) {
  std::string k(5, '\xfe');
  for (int i = 0; i < 4; ++i) k[1 + i] = static_cast<char>(uint32_t(offset) >> (24 - 8 * i));
  return k;
}

bool is_handle_definition(const std::string &k) {
  return k[0] == '\0' && strcasecmp(k.c_str() + 1, "handle_index,U") == 0;
}

std::string handle_key(int i) {
  return std::string(1, '\x01') + handle_of(i) + std::string(1, '\0');
}

// One 16-bit field of the index file's root block (the only block: the nine entries and the
// definitions fit one 4096-byte leaf).
void put_root16(const Bbs &b, int off, int16_t v) {
  std::string f = read_file(b.index_file());
  int32_t root = 0;
  memcpy(&root, f.data() + 2, 4);
  memcpy(f.data() + static_cast<size_t>(root) * 4096 + off, &v, 2);
  write_file(b.index_file(), f);
}

struct Damage {
  const char *name;
  std::function<void(const Bbs &)> apply;
};

void PrintTo(const Damage &d, std::ostream *os) {
  *os << d.name;
}

const std::vector<Damage> &damages() {
  static const std::vector<Damage> table = {
      // Ends on the NUL of h0's handle: the descriptors parse, data_start lands inside slot 0.
      {"DescLenIntoRecords", [](const Bbs &b) { put_word(b, 0, kDataStart - 4 + 2 + 3); }},
      {"FieldCountMore", [](const Bbs &b) { put_word(b, 2, 3); }},
      {"DeadEntryLenNegative", [](const Bbs &b) { put_word(b, slot_of(5), -kBody); }},
      {"DeadEntryLenPastEnd", [](const Bbs &b) { put_word(b, slot_of(5), 32767); }},
      {"LiveEntryLenTooShort", [](const Bbs &b) { put_word(b, slot_of(6), 40); }},
      {"LiveEntryLenOneMore", [](const Bbs &b) { put_word(b, slot_of(6), kBody + 1); }},
      {"HoleLenPositive", [](const Bbs &b) { put_word(b, slot_of(4), kBody); }},
      {"HoleLenIntoNextEntry", [](const Bbs &b) { put_word(b, slot_of(4), -(kBody + 2)); }},
      {"DefinitionNumberMax",
       [](const Bbs &b) {
         edit_entry(
             b, [](const std::string &k, int32_t) { return is_handle_definition(k); },
             [](std::string *, int32_t *n) { *n = INT32_MAX; });
       }},
      {"DefinitionSpecNamesNoField",
       [](const Bbs &b) {
         edit_entry(
             b, [](const std::string &k, int32_t) { return is_handle_definition(k); },
             [](std::string *k, int32_t *) { (*k)[k->size() - 2] = 'X'; });
       }},
      {"DeadItemOnLiveEntry",
       [](const Bbs &b) {
         edit_entry(
             b, [](const std::string &k, int32_t) { return k == handle_key(5); },
             [](std::string *, int32_t *it) { *it = slot_of(6); });
       }},
      {"DeadItemMidSlot",
       [](const Bbs &b) {
         edit_entry(
             b, [](const std::string &k, int32_t) { return k == handle_key(3); },
             [](std::string *, int32_t *it) { *it = slot_of(2) + 1000; });
       }},
      {"LiveItemOnHole",
       [](const Bbs &b) {
         edit_entry(
             b, [](const std::string &k, int32_t) { return k == handle_key(2); },
             [](std::string *, int32_t *it) { *it = slot_of(4); });
       }},
      // The hole in slot 4 said to lie inside h6's body, ending where h7 starts: freeing h7
      // would grow it over h6.
      {"HoleEntryInsideLiveEntry",
       [](const Bbs &b) {
         edit_entry(
             b, [](const std::string &k, int32_t) { return k == offset_key(slot_of(4)); },
             [](std::string *k, int32_t *len) {
               *k = offset_key(slot_of(6) + 10);
               *len = kBody - 10;
             });
       }},
      // The hole in slot 4 said to reach over slots 5 and 6: freeing h3 would swallow h6.
      {"HoleEntryLonger",
       [](const Bbs &b) {
         edit_entry(
             b, [](const std::string &k, int32_t) { return k == offset_key(slot_of(4)); },
             [](std::string *, int32_t *len) { *len = kBody + 2 * kSlot; });
       }},
      // The B-tree leaf itself: its key count, an entry's key offset.
      {"LeafKeyCountMax", [](const Bbs &b) { put_root16(b, 12, 32766); }},
      {"LeafKeyOffNegative", [](const Bbs &b) { put_root16(b, 16 + 8 * 4, -4); }},
  };
  return table;
}

class MatchcleanDamage : public Bbs, public ::testing::WithParamInterface<Damage> {};

TEST_P(MatchcleanDamage, EndsAndKeepsEveryLiveEntry) {
  GetParam().apply(*this);
  std::set<std::string> before = readable();
  matchclean_fixture::Outcome r = run_full({"--exit-status"});
  std::set<std::string> after = readable();
  ASSERT_LT(r.status, 128) << "matchclean killed by signal " << r.status - 128 << "\n" << r.out;

  for (int i = 0; i < 10; ++i) {
    std::string h = handle_of(i);
    if (is_live(i) && before.count(h) != 0) {
      EXPECT_EQ(after.count(h), 1u) << "live entry " << h << " lost\n" << r.out;
    }
  }
  // Every deletion reported happened, and only dead users' entries were deleted.
  std::regex deleted("Matchmaker entry for (\\S+) deleted : not in account file\\.");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), deleted);
       it != std::sregex_iterator(); ++it) {
    std::string h = (*it)[1];
    EXPECT_EQ(after.count(h), 0u) << h << " reported deleted but still there\n" << r.out;
    EXPECT_FALSE(h.size() == 2 && is_live(h[1] - '0')) << "a live user's entry deleted";
  }
  // A run reported as a success (exit status 0) walked through every entry: the summary counts
  // all nine and no dead entry that could be read is left. Any other run says why it stopped:
  // some line besides the progress line, the deletions and the summary.
  std::smatch m;
  std::regex processed("(\\d+) records processed");
  bool whole = std::regex_search(r.out, m, processed) && std::stoi(m[1]) == kEntries;
  for (int i = 1; i < 10; i += 2)
    if (before.count(handle_of(i)) != 0 && after.count(handle_of(i)) != 0) whole = false;
  EXPECT_EQ(r.status, whole ? 0 : 1) << r.out;
  if (!whole) {
    std::istringstream lines(r.out);
    bool says_why = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.find("verification in progress") != std::string::npos ||
          std::regex_search(line, deleted) || line.find("records processed") != std::string::npos)
        continue;
      says_why = true;
    }
    EXPECT_TRUE(says_why) << "a stopped run that does not say so\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, MatchcleanDamage, ::testing::ValuesIn(damages()),
                         [](const ::testing::TestParamInfo<Damage> &i) {
                           return std::string(i.param.name);
                         });

// The sound database itself, for comparison: every dead entry goes, the walk is whole.
TEST_F(Bbs, TheSoundDatabaseIsCleanedUpWhole) {
  matchclean_fixture::Outcome r = run_full({"--exit-status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(matchclean_fixture::summary(kEntries, 5)), std::string::npos) << r.out;
  EXPECT_EQ(readable(), (std::set<std::string>{"h0", "h2", "h6", "h8"}));
}

}  // namespace
