// SPDX-License-Identifier: MIT
// The whole-database check: every damaged fixture (one fault each, made by overwriting known
// bytes of a sound database or by one B-tree call on its index file) is found and named, and
// every sound database passes, whatever the layer's own changes left in it.
#include <cctype>
#include <random>
#include <set>

#include "isam/isam_fixture.h"
#include "support/faultio.h"
#include "test_isamtool_fixture.h"

namespace {

using namespace tooltest;

// One fault and the problem it must be reported as.
struct Fault {
  const char *what;
  int code;
  std::function<void(Sample &)> make;
};

void PrintTo(const Fault &f, std::ostream *os) {
  *os << f.what;
}

// A raw handle on the sample's index file, for faults made by B-tree calls.
void with_tree(Sample &s, const std::function<void(cbtree *)> &f) {
  db_obj *db = iopen_db(s.name().c_str());
  ASSERT_NE(db, nullptr);
  I_db_object = db;
  cbtree *t = cbopen(s.index().c_str(), I_compare);
  ASSERT_NE(t, nullptr);
  f(t);
  ASSERT_EQ(cbclose(t), 1);
  ASSERT_EQ(iclose_db(db), 1);
}

std::pair<int32_t, int16_t> first_hole(Sample &s) {
  for (auto sl : s.slots())
    if (sl.second < 0) return {sl.first, static_cast<int16_t>(-sl.second)};
  ADD_FAILURE() << "the sample has no hole";
  return {0, 0};
}

using isamtest::offset_key;
using isamtest::size_key;

const Fault kFaults[] = {
    {"a length word that runs past the end of the file", ICHK_SLOT,
     [](Sample &s) { write_at(s.data(), s.offset_of(12), le16(30000)); }},
    {"a header field count below the descriptors it has", ICHK_HEADER,
     [](Sample &s) { write_at(s.data(), 2, le16(2)); }},
    {"a header field count above the descriptors it has", ICHK_HEADER,
     [](Sample &s) { write_at(s.data(), 2, le16(4)); }},
    {"an index entry's item pointing at a hole", ICHK_KEY_TARGET,
     [](Sample &s) {
       LeafEntry e = find_entry(s.index(), Sample::handle_key(5));
       write_at(s.index(), e.at + 4, le32(first_hole(s).first));
     }},
    {"an index entry's item pointing into the middle of a slot", ICHK_KEY_TARGET,
     [](Sample &s) {
       LeafEntry e = find_entry(s.index(), Sample::handle_key(5));
       write_at(s.index(), e.at + 4, le32(e.item + 3));
     }},
    {"a key under the wrong record", ICHK_KEY_WRONG,
     [](Sample &s) {
       LeafEntry e = find_entry(s.index(), Sample::handle_key(5));
       write_at(s.index(), e.at + 4, le32(s.offset_of(6)));
     }},
    {"a record without its key", ICHK_KEY_MISSING,
     [](Sample &s) {
       with_tree(s, [&](cbtree *t) {
         std::string k = Sample::handle_key(8);
         ASSERT_EQ(cbdelete(t, k.data(), static_cast<int>(k.size()), s.offset_of(8)), 1);
       });
     }},
    {"a hole missing from the lists", ICHK_HOLE_UNLISTED,
     [](Sample &s) {
       auto [off, len] = first_hole(s);
       with_tree(s, [&, off = off, len = len](cbtree *t) {
         std::string ok = offset_key(off), sk = size_key(len);
         ASSERT_EQ(cbdelete(t, ok.data(), 5, len), 1);
         ASSERT_EQ(cbdelete(t, sk.data(), 3, off), 1);
       });
     }},
    {"a duplicate offset entry", ICHK_SPACE_DUP,
     [](Sample &s) {
       auto [off, len] = first_hole(s);
       with_tree(s, [&, off = off, len = len](cbtree *t) {
         std::string ok = offset_key(off);
         ASSERT_EQ(cbinsert(t, ok.data(), 5, len + 2, 1), 1);
       });
     }},
    {"a free-space entry that names a record", ICHK_SPACE_STRAY,
     [](Sample &s) {
       with_tree(s, [&](cbtree *t) {
         std::string ok = offset_key(s.offset_of(9));
         ASSERT_EQ(cbinsert(t, ok.data(), 5, 20, 0), 1);
       });
     }},
    {"two adjacent holes left apart", ICHK_UNMERGED,
     [](Sample &s) {
       // Split the first hole in two, each listed, as if a merge had been missed.
       auto [off, len] = first_hole(s);
       int16_t a = 4, b = static_cast<int16_t>(len - a - 2);
       write_at(s.data(), off, le16(-a));
       write_at(s.data(), off + 2 + a, le16(-b));
       with_tree(s, [&, off = off, len = len](cbtree *t) {
         I_rm_hole(t, len, off);
         ASSERT_EQ(I_add_size_hole(t, a, off), 1);
         ASSERT_EQ(I_add_offset_hole(t, a, off), 1);
         ASSERT_EQ(I_add_size_hole(t, b, off + 2 + a), 1);
         ASSERT_EQ(I_add_offset_hole(t, b, off + 2 + a), 1);
       });
     }},
    {"a tree block out of order", ICHK_TREE,
     [](Sample &s) {
       // Swap the keys and items of two neighbouring entries of one leaf.
       LeafEntry a = find_entry(s.index(), Sample::handle_key(13));
       LeafEntry b = find_entry(s.index(), Sample::handle_key(14));
       ASSERT_EQ(a.blk, b.blk);
       std::string f = read_file(s.index());
       int bs = ld16(f.data());
       const char *n = f.data() + a.blk * bs;
       std::string ka(n + E_key_off(n, a.index), 4), kb(n + E_key_off(n, b.index), 4);
       write_at(s.index(), a.blk * bs + E_key_off(n, a.index), kb);
       write_at(s.index(), b.blk * bs + E_key_off(n, b.index), ka);
       write_at(s.index(), a.at + 4, le32(b.item));
       write_at(s.index(), b.at + 4, le32(a.item));
     }},
    {"a block's key count beyond the block", ICHK_TREE,
     [](Sample &s) {
       LeafEntry e = find_entry(s.index(), Sample::handle_key(20));
       std::string f = read_file(s.index());
       write_at(s.index(), static_cast<off_t>(e.blk) * ld16(f.data()) + 12, le16(3000));
     }},
    {"an index file that no longer opens", ICHK_INDEX_FILE,
     [](Sample &s) { write_at(s.index(), 2, le32(123456)); }},
};

class CheckFinds : public ::testing::TestWithParam<Fault> {};

TEST_P(CheckFinds, TheFaultAndNamesIt) {
  Sample s;
  ASSERT_TRUE(sound(s.name()));
  GetParam().make(s);
  if (HasFatalFailure()) return;
  bool ran = false;
  std::vector<Found> f = check(s.name(), &ran);
  ASSERT_TRUE(ran) << imaint_message();
  EXPECT_TRUE(has(f, GetParam().code))
      << GetParam().what << ": expected " << icheck_name(GetParam().code) << ", found:\n"
      << describe(f);
  // Each problem says where it is.
  for (const Found &x : f) {
    if (x.offset < 0) continue;
    EXPECT_NE(x.text.find(std::to_string(x.offset)), std::string::npos) << x.text;
  }
}

// Test names from the descriptions: "a length word that ..." becomes ALengthWordThat...
std::string test_name(const ::testing::TestParamInfo<Fault> &i) {
  std::string out;
  bool up = true;
  for (const char *p = i.param.what; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) {
      up = true;
      continue;
    }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p);
    up = false;
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Damage, CheckFinds, ::testing::ValuesIn(kFaults), test_name);

TEST(Check, ReportsEachPhaseInTurn) {
  Sample s;
  std::vector<std::string> phases;
  isam_check_hooks h{
      [](const char *p, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(p); },
      nullptr, nullptr, &phases};
  db_obj *db = iopen_db_shared(s.name().c_str(), 1, 1);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(icheck_db(db, &h), 0);
  // The walk leaves every index of the caller where it was, and no lock behind.
  EXPECT_EQ(ihandle(db, "handle_index,U")->status, I_BEFORE);
  EXPECT_EQ(db->lock_state, 0);
  iclose_db(db);
  EXPECT_EQ(phases,
            (std::vector<std::string>{"Checking data file", "Checking index file",
                                      "Checking index handle_index,U", "Checking index age_index",
                                      "Checking index note_index", "Checking free-space lists"}));
}

TEST(Check, ABlockNumberComesWithTreeProblems) {
  Sample s;
  kFaults[11].make(s);
  std::vector<Found> f = check(s.name());
  bool with_block = false;
  for (const Found &x : f) with_block |= x.code == ICHK_TREE && x.block > 0;
  EXPECT_TRUE(with_block) << describe(f);
}

// Sound databases of other shapes: empty, no index, records that took whole holes (leftover
// bytes), holes merged up to 32767 bytes and holes kept apart beyond, keys cut by key parts,
// every field type, and a long random run of adds, deletes and changes.
TEST(Check, EveryDatabaseTheLayerMakesIsSound) {
  {
    IsamDb empty({"a,S"}, {});
    empty.close();
    EXPECT_TRUE(sound(empty.name()));
  }
  {
    IsamDb big({"k,S", "blob,B16000"}, {{"k_index,U", {"k,S"}}}, 1024);
    std::string blob(16000, 'x');
    for (int i = 0; i < 8; ++i) {
      Rec r;
      r.str("k" + std::to_string(i)).raw(blob);
      ASSERT_EQ(iaddrec(big.db(), nullptr, r.values()), 1) << isam_errno << " " << cberrcode;
    }
    // Neighbours freed in turn: two join (32004 bytes), the third stays apart.
    for (int i : {1, 2, 3, 5}) {
      Rec r;
      r.str("k" + std::to_string(i));
      index_obj *ix = big.index("k_index,U");
      ASSERT_EQ(ifindkey(big.db(), ix, r.values()), I_FOUND);
      ASSERT_EQ(idelrec(big.db(), ix), 1);
    }
    big.close();
    EXPECT_TRUE(sound(big.name()));
  }
  IsamDb db({"name,S", "n,L", "x,D", "code,C", "raw,B3"},
            {{"name_index,U", {"name,S"}}, {"pair", {"n,L", "code,C:1,2"}}, {"x_index", {"x,D"}}},
            512);
  std::mt19937 rng(7);
  std::set<std::string> live;
  for (int step = 0; step < 1500; ++step) {
    std::string name = "r" + std::to_string(rng() % 400);
    std::string code(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
    Rec r;
    r.str(name)
        .num<int32_t>(static_cast<int32_t>(rng() % 9))
        .num<double>(rng() % 3 - 1.0)
        .str(code)
        .raw(std::string("\x00\xff\x01", 3));
    index_obj *ix = db.index("name_index,U");
    Rec key;
    key.str(name);
    bool there = ifindkey(db.db(), ix, key.values()) == I_FOUND;
    int op = static_cast<int>(rng() % 3);
    if (!there) {
      ASSERT_EQ(iaddrec(db.db(), nullptr, r.values()), 1)
          << isam_errno << " " << cberrcode << " step " << step;
      live.insert(name);
    } else if (op == 0) {
      ASSERT_EQ(idelrec(db.db(), ix), 1);
      live.erase(name);
    } else {
      ASSERT_EQ(imodrec(db.db(), ix, r.values()), 1);
    }
    if (step % 500 == 499) {
      ASSERT_EQ(iflush_db(db.db()), 1);
      db.close();
      ASSERT_TRUE(sound(db.name())) << "after step " << step;
      ASSERT_NE(db.reopen(), nullptr);
    }
  }
}

TEST(Check, AHeaderCountThatDoesNotOpenIsNamedAsSuch) {
  Sample s;
  write_at(s.data(), 2, le16(9));
  std::vector<Found> f = check(s.name());
  ASSERT_EQ(f.size(), 1u) << describe(f);
  EXPECT_EQ(f[0].code, ICHK_HEADER);
  EXPECT_NE(f[0].text.find("field count 9"), std::string::npos) << f[0].text;
}

// The check without locks: a database whose exclusive open failed is named as the shared check
// names it (a damaged header; an index file that does not open, beside the data file's own
// check), with its files opened as the exclusive open opened them: none shared, and no lock
// through the table (no read slot, no header lock).
TEST(Check, ADatabaseThatDoesNotOpenForItselfAloneIsNamedAsWhenSharedUnderNoReadLock) {
  const struct {
    const char *what;
    std::function<void(Sample &)> damage;
  } cases[] = {
      {"a data file too short for a header", [](Sample &s) { write_file(s.data(), "xx"); }},
      {"a header field count above its descriptors",
       [](Sample &s) { write_at(s.data(), 2, le16(9)); }},
      {"an index file that no longer opens",
       [](Sample &s) { write_at(s.index(), 2, le32(123456)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Sample s;
    c.damage(s);
    const std::vector<Found> shared = check(s.name());
    ASSERT_FALSE(shared.empty());
    std::vector<Found> alone;
    isam_check_hooks hooks{nullptr, collect_problem, nullptr, &alone};
    int n = 0;
    {
      testsupport::FaultIO io;
      ASSERT_EQ(iopen_db_exclusive(s.name().c_str()), nullptr);
      n = icheck_unopened(s.name().c_str(), &hooks);
      int shared_opens = 0;
      for (const testsupport::IoCall &call : io.log)
        shared_opens += call.op == testsupport::Op::Open && call.len != 0;
      EXPECT_EQ(shared_opens, 0);
      EXPECT_EQ(io.calls(testsupport::Op::Lock), 0);
    }
    EXPECT_EQ(n, static_cast<int>(alone.size())) << imaint_message();
    EXPECT_EQ(describe(alone), describe(shared));
  }
}

}  // namespace
