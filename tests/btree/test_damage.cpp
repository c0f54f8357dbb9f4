// SPDX-License-Identifier: MIT
// Damaged files: a sound three-level tree with a free list, then one field of its header or of
// one block changed on disk, then every reader in a child process (bounded by an alarm): open,
// finds, walks both ways, the checker, and each kind of change on a fresh copy. No reader may
// crash or hang; every failure is -1 with a code; what a reader reports is only what the sound
// file held; the damage is reported (16 at open for the header, 25 once a reader meets the
// block, a finding of the checker); and a refused change leaves readable what was readable.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "filetest.h"
#include "tree_builder.h"

namespace {

using Pair = std::pair<std::string, int32_t>;
using PairSet = std::set<Pair>;

constexpr int kBlk = 512;
constexpr int kPairs = 400;

std::string key_of(int i) {
  char k[32];
  snprintf(k, sizeof k, "K%04d", i);
  std::string s = k;
  s.resize(16, '.');
  return s;
}

// What the sound file looks like: the blocks the cases damage.
struct Map {
  int32_t root = 0, last_blk = 0, free_head = 0;
  int32_t leaf = 0;   // a leaf in the middle of the chain
  int32_t inner = 0;  // an interior block below the root
  int leaf_cnt = 0;
  PairSet pairs;  // every pair of the sound file
};

// Where a case's damage shows.
enum class Shows {
  AtOpen,   // the header: the open fails with 16
  OnRead,   // a node block: a reader that meets it fails with 25
  InCheck,  // a block no reader visits (the free list): the checker finds it
};

struct Case {
  const char *name;
  Shows shows;
  std::function<void(const std::string &path, const Map &m)> damage;
};

// The header's 36 bytes changed by `edit`, with a fresh parity, so that only the field is wrong.
void edit_header(const std::string &path, const std::function<void(unsigned char *)> &edit) {
  std::string h = filetest::read_bytes(path, 0, kHdrSize);
  auto *p = reinterpret_cast<unsigned char *>(h.data());
  edit(p);
  st16(p + kHdrParity, B_calc_parity(p, kHdrParity / 2));
  filetest::write_bytes(path, 0, h);
}

void set16(const std::string &path, int32_t blk, int off, int v) {
  std::string b(2, '\0');
  st16(b.data(), v);
  filetest::write_bytes(path, static_cast<off_t>(blk) * kBlk + off, b);
}

void set32(const std::string &path, int32_t blk, int off, int32_t v) {
  std::string b(4, '\0');
  st32(b.data(), v);
  filetest::write_bytes(path, static_cast<off_t>(blk) * kBlk + off, b);
}

int16_t get16(const std::string &path, int32_t blk, int off) {
  return ld16(filetest::read_bytes(path, static_cast<off_t>(blk) * kBlk + off, 2).data());
}

// Entry e of a leaf: its key_off and key_len.
int leaf_entry(int e) {
  return kNodeHdr + e * kLeafEntry;
}

void header32(const std::string &path, int off, int32_t v) {
  edit_header(path, [&](unsigned char *h) { st32(h + off, v); });
}

const std::vector<Case> &cases() {
  static const std::vector<Case> v = {
      {"root past last_blk", Shows::AtOpen,
       [](auto &p, auto &m) { header32(p, kHdrRoot, m.last_blk + 1); }},
      {"root negative", Shows::AtOpen, [](auto &p, auto &) { header32(p, kHdrRoot, -1); }},
      {"last_blk 2^31-1", Shows::AtOpen,
       [](auto &p, auto &) { header32(p, kHdrLastBlk, INT32_MAX); }},
      {"last_blk past the file end", Shows::AtOpen,
       [](auto &p, auto &m) { header32(p, kHdrLastBlk, m.last_blk + 1); }},
      {"last_blk negative", Shows::AtOpen, [](auto &p, auto &) { header32(p, kHdrLastBlk, -5); }},
      {"first_leaf past last_blk", Shows::AtOpen,
       [](auto &p, auto &m) { header32(p, kHdrFirstLeaf, m.last_blk + 5); }},
      {"first_leaf names a leaf inside the chain", Shows::OnRead,
       [](auto &p, auto &m) { header32(p, kHdrFirstLeaf, m.leaf); }},
      {"last_leaf names a leaf inside the chain", Shows::OnRead,
       [](auto &p, auto &m) { header32(p, kHdrLastLeaf, m.leaf); }},
      {"first_leaf 0 in a tree", Shows::AtOpen,
       [](auto &p, auto &) { header32(p, kHdrFirstLeaf, 0); }},
      {"last_leaf negative", Shows::AtOpen, [](auto &p, auto &) { header32(p, kHdrLastLeaf, -2); }},
      {"free_list 2^31-1", Shows::AtOpen,
       [](auto &p, auto &) { header32(p, kHdrFreeList, INT32_MAX); }},
      {"levels 0 under a root", Shows::AtOpen,
       [](auto &p, auto &) { edit_header(p, [](unsigned char *h) { st16(h + kHdrLevels, 0); }); }},
      {"levels 32767", Shows::AtOpen,
       [](auto &p, auto &) {
         edit_header(p, [](unsigned char *h) { st16(h + kHdrLevels, 32767); });
       }},
      {"levels negative", Shows::AtOpen,
       [](auto &p, auto &) { edit_header(p, [](unsigned char *h) { st16(h + kHdrLevels, -1); }); }},
      {"leaf key_cnt 32766", Shows::OnRead, [](auto &p, auto &m) { set16(p, m.leaf, 12, 32766); }},
      {"leaf key_cnt -32768", Shows::OnRead,
       [](auto &p, auto &m) { set16(p, m.leaf, 12, -32768); }},
      {"leaf key_cnt one too many", Shows::OnRead,
       [](auto &p, auto &m) { set16(p, m.leaf, 12, m.leaf_cnt + 1); }},
      {"leaf key_cnt one too few", Shows::OnRead,
       [](auto &p, auto &m) { set16(p, m.leaf, 12, m.leaf_cnt - 1); }},
      {"leaf key_cnt one too many, the extra entry's key_off and key_len -1", Shows::OnRead,
       [](auto &p, auto &m) {
         set16(p, m.leaf, 12, m.leaf_cnt + 1);
         set16(p, m.leaf, leaf_entry(m.leaf_cnt), -1);
         set16(p, m.leaf, leaf_entry(m.leaf_cnt) + 2, -1);
       }},
      {"leaf key_base 1", Shows::OnRead, [](auto &p, auto &m) { set16(p, m.leaf, 14, 1); }},
      {"leaf key_base past the block", Shows::OnRead,
       [](auto &p, auto &m) { set16(p, m.leaf, 14, kBlk + 1); }},
      {"key_off negative", Shows::OnRead,
       [](auto &p, auto &m) { set16(p, m.leaf, leaf_entry(2), -4); }},
      {"key_off inside the entries", Shows::OnRead,
       [](auto &p, auto &m) { set16(p, m.leaf, leaf_entry(2), 3); }},
      {"key_off one byte off", Shows::OnRead,
       [](auto &p, auto &m) {
         set16(p, m.leaf, leaf_entry(2), get16(p, m.leaf, leaf_entry(2)) + 1);
       }},
      {"key_len past the block", Shows::OnRead,
       [](auto &p, auto &m) { set16(p, m.leaf, leaf_entry(2) + 2, 30000); }},
      {"key_len negative", Shows::OnRead,
       [](auto &p, auto &m) { set16(p, m.leaf, leaf_entry(2) + 2, -1); }},
      {"leaf right link names itself", Shows::OnRead,
       [](auto &p, auto &m) { set32(p, m.leaf, 8, m.leaf); }},
      {"leaf right link past last_blk", Shows::OnRead,
       [](auto &p, auto &m) { set32(p, m.leaf, 8, m.last_blk + 3); }},
      {"leaf left link names itself", Shows::OnRead,
       [](auto &p, auto &m) { set32(p, m.leaf, 4, m.leaf); }},
      {"leaf low_path a bogus child", Shows::OnRead,
       [](auto &p, auto &m) { set32(p, m.leaf, 0, 12345678); }},
      {"root entry whose child is the root", Shows::OnRead,
       [](auto &p, auto &m) { set32(p, m.root, kNodeHdr + 8, m.root); }},
      {"root low_path names the root", Shows::OnRead,
       [](auto &p, auto &m) { set32(p, m.root, 0, m.root); }},
      {"interior child 0", Shows::OnRead,
       [](auto &p, auto &m) { set32(p, m.inner, kNodeHdr + 8, 0); }},
      {"interior key_cnt -5", Shows::OnRead, [](auto &p, auto &m) { set16(p, m.inner, 12, -5); }},
      {"interior low_path names a free block", Shows::OnRead,
       [](auto &p, auto &m) { set32(p, m.inner, 0, m.free_head); }},
      {"free block that looks like a leaf", Shows::InCheck,
       [](auto &p, auto &m) { set32(p, m.free_head, 0, -1); }},
      {"free list that loops", Shows::InCheck,
       [](auto &p, auto &m) { set32(p, m.free_head, 4, m.free_head); }},
  };
  return v;
}

// A child's verdict: 0 when every oracle held, otherwise the line of the first that failed.
#define CHILD_EXPECT(cond)                                    \
  do {                                                        \
    if (!(cond)) {                                            \
      std::fprintf(stderr, "line %d: %s\n", __LINE__, #cond); \
      return __LINE__;                                        \
    }                                                         \
  } while (0)

// What the readers of one file report.
struct Read {
  PairSet seen;         // every pair a walk or a find reported
  bool failed = false;  // some reader failed (always with a code)
  int codes = 0;        // bit per cberrcode met: 1 << code
};

std::string cursor_key(cbtree *t) {
  int32_t len = 0;
  if (cbkeylen(t, &len) != 1 || len < 0 || len > kBlk) return "?";
  std::string k(static_cast<size_t>(len), '\0');
  cbkey(t, k.data(), len);
  return k;
}

// Runs `call` and records a failure; a failure without a code is reported as code 0.
void note(Read *r, int result) {
  if (result == -1) {
    r->failed = true;
    r->codes |= 1 << (cberrcode >= 0 && cberrcode < 31 ? cberrcode : 0);
  }
}

// Both walks and a find of every pair of the sound file, through a fresh handle.
Read read_all(const std::string &path, const PairSet &sound) {
  Read r;
  cbclear_error();
  cbtree *t = cbopen(path.c_str(), nullptr);
  if (t == nullptr) {
    note(&r, -1);
    return r;
  }
  for (bool forward : {true, false}) {
    for (int step = 0; step < 2 * kPairs; ++step) {
      int32_t item = 0;
      cbclear_error();
      int res = forward ? cbnext(t, &item) : (step == 0 ? cbtail(t, &item) : cbprev(t, &item));
      note(&r, res);
      if (res != 1) break;
      r.seen.emplace(cursor_key(t), item);
    }
  }
  for (const Pair &p : sound) {
    int32_t item = 0;
    cbclear_error();
    int res = cbfind(t, p.first.data(), static_cast<int>(p.first.size()), &item);
    note(&r, res);
    if (res == 2 || res == 3) r.seen.emplace(cursor_key(t), item);
  }
  cbclose(t);
  return r;
}

int check_reads(const Read &r, const PairSet &sound, Shows shows) {
  CHILD_EXPECT((r.codes & 1) == 0);  // every failure had a code
  for (const Pair &p : r.seen) CHILD_EXPECT(sound.count(p) == 1);
  if (shows == Shows::AtOpen) CHILD_EXPECT(r.failed && r.codes == 1 << CBE_PARITY);
  if (shows == Shows::OnRead) CHILD_EXPECT(r.failed && (r.codes & 1 << CBE_DAMAGED));
  if (shows == Shows::InCheck) CHILD_EXPECT(!r.failed && r.seen == sound);
  return 0;
}

// The checker finds the damage (a finding, or a walk that could not finish).
int check_checker(const std::string &path) {
  cbtree *t = cbopen(path.c_str(), nullptr);
  if (t == nullptr) return 0;  // refused at open: nothing to check
  int found = cbcheck(t, nullptr, nullptr);
  cbclose(t);
  CHILD_EXPECT(found != 0);
  return 0;
}

// One change on a fresh copy of the damaged file: whatever it does, nothing readable before is
// lost (but the pair a successful deletion removed), and a refused change leaves exactly what
// was readable.
int check_change(const std::string &damaged, const std::string &copy, const PairSet &sound,
                 const std::function<int(cbtree *)> &change, const Pair *removes) {
  ::unlink(copy.c_str());
  filetest::write_bytes(copy, 0, filetest::read_bytes(damaged, 0, 1 << 20));
  Read before = read_all(copy, sound);
  cbclear_error();
  cbtree *t = cbopen(copy.c_str(), nullptr);
  if (t == nullptr) return 0;  // refused at open, as the reads were
  int r = change(t);
  int err = cberrcode;
  CHILD_EXPECT(cbclose(t) == 1 || cberrcode != 0);
  CHILD_EXPECT(r == 1 || (r == -1 && err != 0));
  Read after = read_all(copy, sound);
  CHILD_EXPECT((after.codes & 1) == 0);
  if (r == -1) {
    CHILD_EXPECT(after.seen == before.seen);
  } else {
    for (const Pair &p : before.seen)
      CHILD_EXPECT(after.seen.count(p) == 1 || (removes && p == *removes));
  }
  return 0;
}

int run_case(const Case &c, const std::string &sound_path, const std::string &dir, const Map &m) {
  alarm(20);  // a reader that loops fails the case instead of hanging the suite
  cblock_timeout(1, 0, 0);
  std::string damaged = dir + "/damaged.cb", copy = dir + "/copy.cb";
  filetest::write_bytes(damaged, 0, filetest::read_bytes(sound_path, 0, 1 << 20));
  c.damage(damaged, m);
  if (int line = check_reads(read_all(damaged, m.pairs), m.pairs, c.shows)) return line;
  if (c.shows != Shows::AtOpen)
    if (int line = check_checker(damaged)) return line;
  // Pairs of the damaged leaf, of its neighbours, and at both ends of the tree.
  std::vector<Pair> targets(m.pairs.begin(), m.pairs.end());
  std::vector<Pair> picks = {targets.front(), targets.back()};
  for (const Pair &p : targets) {
    if (picks.size() >= 8) break;
    if (p.second % 37 == 5) picks.push_back(p);
  }
  for (const Pair &p : picks) {
    int len = static_cast<int>(p.first.size());
    std::string near = p.first;
    near.back() = 'x';
    auto ins = [&](cbtree *t) { return cbinsert(t, near.data(), len, p.second, 0); };
    auto del = [&](cbtree *t) { return cbdelete(t, p.first.data(), len, p.second); };
    auto mod = [&](cbtree *t) {
      return cbmodify(t, p.first.data(), len, p.second, near.data(), len, p.second + 1, 0);
    };
    if (int line = check_change(damaged, copy, m.pairs, ins, nullptr)) return line;
    if (int line = check_change(damaged, copy, m.pairs, del, &p)) return line;
    if (int line = check_change(damaged, copy, m.pairs, mod, &p)) return line;
  }
  return 0;
}

class Damage : public filetest::Library {
 protected:
  void SetUp() override {
    bufsize_ = kBlk;  // 16 buffers of 512 bytes: blocks are evicted and read again
    Library::SetUp();
    cbtree *t = cbcreate(path().c_str(), nullptr, kBlk);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < kPairs; ++i) ASSERT_EQ(cbinsert(t, key_of(i).data(), 16, i, 0), 1);
    for (int i = 150; i < 200; ++i) ASSERT_EQ(cbdelete(t, key_of(i).data(), 16, i), 1);
    cbctl *ctl = t->ctl;
    m_.root = H_root(ctl);
    m_.last_blk = H_last_blk(ctl);
    m_.free_head = H_free_list(ctl);
    ASSERT_GE(H_levels(ctl), 3);
    ASSERT_NE(m_.free_head, 0);
    std::vector<int32_t> leaves;
    for (int32_t b = H_first_leaf(ctl); b != 0;) {
      leaves.push_back(b);
      PinnedBlock pb(t, b);
      b = N_right(pb.data());
    }
    m_.leaf = leaves[leaves.size() / 2];
    {
      PinnedBlock lb(t, m_.leaf), rb(t, m_.root);
      m_.leaf_cnt = N_key_cnt(lb.data());
      m_.inner = N_low_path(rb.data());
    }
    ASSERT_GE(m_.leaf_cnt, 4);
    ASSERT_EQ(cbclose(t), 1);
    for (int i = 0; i < kPairs; ++i)
      if (i < 150 || i >= 200) m_.pairs.emplace(key_of(i), i);
  }
  Map m_;
};

TEST_F(Damage, EveryReaderRefusesTheDamageAndLosesNothingReadable) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir work;
    filetest::Peer child([&](filetest::Peer &) { return run_case(c, path(), work.path(), m_); });
    EXPECT_EQ(child.wait(), 0) << "the readers of '" << c.name
                               << "' broke an oracle (line), crashed or hung (128 + signal)";
  }
}

// A change that meets the damage only after it has begun changing blocks is undone. Deleting
// the only pair of L2 releases it: L1's right link is set past it first, then L3's left link
// cannot be, since L3 is damaged. Without the undo L1 would skip L2 and its pair, still stored,
// could no longer be reached.
class Undo : public treebuild::TreeFile {};

// Every pair a forward walk reads, and the result that ended it.
std::pair<std::vector<Pair>, int> forward(cbtree *t) {
  std::vector<Pair> v;
  cbtree *w = cbopen_shared(t->ctl->name.c_str(), nullptr, 0, 1);
  int r = 0;
  for (int i = 0; i < 100 && (r = cbnext(w, nullptr)) == 1; ++i) v.emplace_back(cursor_key(w), 0);
  int err = cberrcode;
  cbclose(w);
  return {v, r == -1 ? -100 - err : r};
}

TEST_F(Undo, ADeletionThatMeetsADamagedNeighbourChangesNothing) {
  treebuild::Levels lv = treebuild::build(
      t_,
      treebuild::inner({treebuild::leaf(treebuild::run("A", 3, 4)), treebuild::leaf({{"B000", 1}}),
                        treebuild::leaf(treebuild::run("C", 3, 4))}));
  ASSERT_EQ(cbclose(t_), 1);
  std::string l3 = filetest::read_bytes(path(), static_cast<off_t>(lv[1][2]) * 4096 + 12, 2);
  filetest::write_bytes(path(), static_cast<off_t>(lv[1][2]) * 4096 + 12, std::string("\xfe\x7f"));
  t_ = cbopen(path().c_str(), nullptr);
  ASSERT_NE(t_, nullptr);
  auto before = forward(t_);
  ASSERT_EQ(before.first.size(), 4u);  // L1 and L2, then L3 is refused
  ASSERT_EQ(before.second, -100 - CBE_DAMAGED);
  EXPECT_EQ(cbdelete(t_, "B000", 4, 1), -1);
  EXPECT_EQ(cberrcode, CBE_DAMAGED);
  EXPECT_EQ(forward(t_), before);
  ASSERT_EQ(cbclose(t_), 1);
  filetest::write_bytes(path(), static_cast<off_t>(lv[1][2]) * 4096 + 12, l3);  // mended
  t_ = cbopen(path().c_str(), nullptr);
  ASSERT_NE(t_, nullptr);
  EXPECT_EQ(treebuild::problems(t_), "");
  EXPECT_EQ(treebuild::pairs(t_).size(), 7u);
}

// A damaged header that another process leaves in a shared file is refused when this process
// synchronises (16), and the image this process had stays: the handle goes on failing with 16
// rather than following block numbers the file does not hold.
TEST_F(Damage, ASharedReaderRefusesADamagedHeaderFromAnotherProcess) {
  cbtree *t = cbopen_shared(path().c_str(), nullptr, 1, 1);
  ASSERT_NE(t, nullptr);
  int32_t item = 0;
  ASSERT_EQ(cbfind(t, key_of(0).data(), 16, &item), 2);
  int32_t root = H_root(t->ctl);
  filetest::Peer writer([&](filetest::Peer &) {
    edit_header(path(), [&](unsigned char *h) {
      st32(h + kHdrRoot, m_.last_blk + 7);
      st32(h + kHdrChangeCnt, ld32(h + kHdrChangeCnt) + 1);
    });
    return 0;
  });
  ASSERT_EQ(writer.wait(), 0);
  EXPECT_EQ(cbfind(t, key_of(1).data(), 16, &item), -1);
  EXPECT_EQ(cberrcode, CBE_PARITY);
  EXPECT_EQ(cbconcode, CBC_SYNC);
  EXPECT_EQ(H_root(t->ctl), root);
  EXPECT_EQ(cbnext(t, &item), -1);
  EXPECT_EQ(cberrcode, CBE_PARITY);
  EXPECT_EQ(cbclose(t), 1);
}

// ---------------------------------------------------------------------------------------------
// Order. Every block of these trees passes its layout check, but the order of the tree does not
// hold at one place: pairs of a block, separators, a separator against the leaves beside it, the
// leaf chain. A change that works there must refuse (25) and leave every reader's view as it
// was: a change that went ahead would put pairs where a walk in key order no longer reaches
// them. The same change on the sound tree succeeds.

using treebuild::inner;
using treebuild::leaf;
using treebuild::run;

// What each reader sees: a forward walk, a backward walk, and the pairs found by their keys.
struct Views {
  std::vector<Pair> forward, backward;
  PairSet found;
  bool operator==(const Views &o) const {
    return forward == o.forward && backward == o.backward && found == o.found;
  }
};

// Through a handle of its own; `all` are the pairs to look for.
Views views_of(cbtree *t, const std::vector<treebuild::Pair> &all) {
  Views v;
  cbtree *w = cbopen_shared(t->ctl->name.c_str(), nullptr, 0, 1);
  EXPECT_NE(w, nullptr);
  if (w == nullptr) return v;
  for (int i = 0; i < 100 && cbnext(w, nullptr) == 1; ++i) v.forward.emplace_back(cursor_key(w), 0);
  for (int i = 0; i < 100 && (i == 0 ? cbtail(w, nullptr) : cbprev(w, nullptr)) == 1; ++i)
    v.backward.emplace_back(cursor_key(w), 0);
  for (const treebuild::Pair &p : all) {
    int32_t item = p.item;
    if (cbfinditem(w, p.key.data(), static_cast<int>(p.key.size()), &item) == 2)
      v.found.emplace(p.key, p.item);
  }
  cbclose(w);
  return v;
}

// Every pair a reader saw before is seen by it after, but `gone`.
void expect_kept(const Views &before, const Views &after, const std::string &gone) {
  auto keeps = [&](const std::vector<Pair> &b, const std::vector<Pair> &a, const char *who) {
    for (const Pair &p : b) {
      if (p.first != gone) {
        EXPECT_NE(std::find(a.begin(), a.end(), p), a.end()) << who << " lost " << p.first;
      }
    }
  };
  keeps(before.forward, after.forward, "the forward walk");
  keeps(before.backward, after.backward, "the backward walk");
  for (const Pair &p : before.found) {
    if (p.first != gone) {
      EXPECT_EQ(after.found.count(p), 1u) << "the finds lost " << p.first;
    }
  }
}

// Swaps the pairs (key bytes of one length, and items) of entry ea of node a and entry eb of b.
void swap_in_pool(char *a, int ea, char *b, int eb) {
  size_t len = static_cast<size_t>(E_key_len(a, ea));
  std::string ka(E_key(a, ea), len), kb(E_key(b, eb), len);
  kb.copy(a + E_key_off(a, ea), len);
  ka.copy(b + E_key_off(b, eb), len);
  int32_t item = E_item(a, ea);
  E_set_item(a, ea, E_item(b, eb));
  E_set_item(b, eb, item);
}

struct OrderCase {
  const char *name;
  treebuild::Node shape;
  // The damage, made in the pool to the blocks of the built tree (block numbers per level).
  std::function<void(cbtree *, const treebuild::Levels &)> damage;
  std::string changed;  // the key the change inserts or deletes
  int32_t item;
  bool insert;
};

std::string key200(const char *prefix, int n) {
  return run(prefix, n + 1, 200).back().key;
}

const std::vector<OrderCase> &order_cases() {
  static const std::vector<OrderCase> v = {
      {"pairs of a leaf out of order", inner({leaf(run("A", 5, 8)), leaf(run("B", 5, 8))}),
       [](cbtree *t, const treebuild::Levels &lv) {
         PinnedBlock b(t, lv[1][1]);
         swap_in_pool(b.data(), 1, b.data(), 2);
         b.put();
       },
       "B009####", 9, true},
      // The full A leaf would hand its last pairs to the B leaf, whose separator now sorts
      // above the C leaf's.
      {"separators out of order",
       inner({leaf(run("A", 19, 200)), leaf(run("B", 3, 200)), leaf(run("C", 3, 200))}),
       [](cbtree *t, const treebuild::Levels &lv) {
         PinnedBlock b(t, lv[0][0]);
         swap_in_pool(b.data(), 0, b.data(), 1);
         b.put();
       },
       key200("A", 5) + "x", 99, true},
      // The separator of the C leaf lowered among the A pairs: a pair above it but below the last
      // A pair would go first into the C leaf, and a forward walk would stop there, before the
      // C pairs.
      {"a separator below the leaf before its child",
       inner({leaf(run("A", 5, 8)), leaf(run("C", 5, 8))}),
       [](cbtree *t, const treebuild::Levels &lv) {
         PinnedBlock b(t, lv[0][0]);
         std::string("A002").copy(b.data() + E_key_off(b.data(), 0), 4);
         b.put();
       },
       "A003x", 9, true},
      {"a leaf below its separator", inner({leaf(run("A", 5, 8)), leaf(run("C", 5, 8))}),
       [](cbtree *t, const treebuild::Levels &lv) {
         PinnedBlock b(t, lv[0][0]);
         std::string("C002").copy(b.data() + E_key_off(b.data(), 0), 4);
         b.put();
       },
       "C003####", 4, false},
      // The C leaf (the low path of its parent) has lost its left link, as if it were the first
      // leaf: releasing it would make its right neighbour the first leaf, and every forward walk
      // would start there.
      {"a leaf inside the chain without a left link",
       inner({inner({leaf(run("A", 3, 8)), leaf(run("B", 3, 8))}),
              inner({leaf(run("C", 1, 8)), leaf(run("D", 3, 8))})}),
       [](cbtree *t, const treebuild::Levels &lv) {
         PinnedBlock b(t, lv[2][2]);
         N_set_left(b.data(), 0);
         b.put();
       },
       "C000####", 1, false},
      // The C leaf (a low path) links right back to the B leaf, which does not link back to it:
      // releasing C would relink B to itself, and a walk would no longer get past A.
      {"a leaf whose right link names a leaf before it",
       inner({inner({leaf(run("A", 3, 8)), leaf(run("B", 3, 8))}),
              inner({leaf(run("C", 1, 8)), leaf(run("D", 3, 8)), leaf(run("E", 3, 8))})}),
       [](cbtree *t, const treebuild::Levels &lv) {
         PinnedBlock b(t, lv[2][2]);
         N_set_right(b.data(), lv[2][1]);
         b.put();
       },
       "C000####", 1, false},
      // The A leaf's right link skips the B leaf: the full C leaf would hand its first pair to the
      // B leaf, where a forward walk no longer comes.
      {"an offload into a leaf the chain skips",
       inner({leaf(run("A", 3, 200)), leaf(run("B", 3, 200)), leaf(run("C", 19, 200))}),
       [](cbtree *t, const treebuild::Levels &lv) {
         PinnedBlock b(t, lv[1][0]);
         N_set_right(b.data(), lv[1][2]);
         b.put();
       },
       key200("C", 5) + "x", 99, true},
  };
  return v;
}

class OrderDamage : public treebuild::TreeFile {
 protected:
  // Builds the case's tree, damaged or not, writes it and opens it again from the file; the
  // views of every reader and the change's result.
  int run_case(const OrderCase &c, bool damaged, Views *before, Views *after) {
    treebuild::Levels lv = treebuild::build(t_, c.shape);
    // The pairs to look for, taken along the chain before the damage may make it loop.
    std::vector<treebuild::Pair> all = treebuild::pairs(t_);
    if (damaged) c.damage(t_, lv);
    EXPECT_EQ(cbclose(t_), 1);
    t_ = cbopen(path().c_str(), nullptr);
    EXPECT_NE(t_, nullptr);
    *before = views_of(t_, all);
    cbclear_error();
    const char *k = c.changed.data();
    int len = static_cast<int>(c.changed.size());
    int r = c.insert ? cbinsert(t_, k, len, c.item, 1) : cbdelete(t_, k, len, c.item);
    err_ = cberrcode;
    *after = views_of(t_, all);
    return r;
  }
  int err_ = 0;
};

TEST_F(OrderDamage, AChangeOnAPathOutOfOrderIsRefusedAndEveryReaderSeesWhatItSaw) {
  for (const OrderCase &c : order_cases()) {
    SCOPED_TRACE(c.name);
    Views before, after;
    EXPECT_EQ(run_case(c, true, &before, &after), -1);
    EXPECT_EQ(err_, CBE_DAMAGED);
    EXPECT_TRUE(after == before);
    expect_kept(before, after, "");
    EXPECT_EQ(cbclose(t_), 1);
    ::unlink(path().c_str());
    t_ = cbcreate(path().c_str(), nullptr, 4096);
    ASSERT_NE(t_, nullptr);
    // The same change on the sound tree.
    EXPECT_EQ(run_case(c, false, &before, &after), 1) << "error " << err_;
    expect_kept(before, after, c.insert ? "" : c.changed);
    EXPECT_EQ(treebuild::problems(t_), "");
    EXPECT_EQ(cbclose(t_), 1);
    ::unlink(path().c_str());
    t_ = cbcreate(path().c_str(), nullptr, 4096);
    ASSERT_NE(t_, nullptr);
  }
}

// Two right links into one leaf: the first leaf's names the fourth, whose left link names the
// third. A walk stops where a leaf does not link back to the one it came from (25), forward at
// the first leaf, backward at the second. The deletion of the fourth leaf's first pair joins it
// into the third, its neighbour by both links, and releases it: every pair a reader saw before
// is seen after. (A walk that followed the stray link would have read the fourth and fifth
// leaves, and lost them to the release.)
TEST_F(OrderDamage, AWalkStopsWhereALeafDoesNotLinkBackSoAJoinThereLosesNothingItRead) {
  treebuild::Levels lv = treebuild::build(
      t_, inner({leaf(run("A", 3, 200)), leaf(run("B", 3, 200)), leaf(run("C", 3, 200)),
                 leaf(run("D", 3, 200)), leaf(run("E", 3, 200))}));
  {
    PinnedBlock b(t_, lv[1][0]);
    N_set_right(b.data(), lv[1][3]);
    b.put();
  }
  std::vector<treebuild::Pair> all = treebuild::pairs(t_);
  ASSERT_EQ(cbclose(t_), 1);
  t_ = cbopen(path().c_str(), nullptr);
  ASSERT_NE(t_, nullptr);
  const Views before = views_of(t_, all);
  EXPECT_EQ(before.forward.size(), 3u);    // A, then D does not link back to A
  EXPECT_EQ(before.backward.size(), 12u);  // E, D, C, B, then A does not link back to B
  int32_t item = 0;
  ASSERT_EQ(cbfind(t_, "", 0, &item), 3);
  EXPECT_EQ(cbnext(t_, &item), 1);
  EXPECT_EQ(cbnext(t_, &item), 1);
  EXPECT_EQ(cbnext(t_, &item), -1);
  EXPECT_EQ(cberrcode, CBE_DAMAGED);
  const treebuild::Pair d0 = run("D", 3, 200)[0];
  cbclear_error();
  EXPECT_EQ(cbdelete(t_, d0.key.data(), static_cast<int>(d0.key.size()), d0.item), 1)
      << "error " << cberrcode;
  expect_kept(before, views_of(t_, all), d0.key);
}

}  // namespace
