// SPDX-License-Identifier: MIT
// Randomised model test of the whole engine: long random sequences of insertions (with and
// without duplicates), deletions, modifications, finds and cursor steps on several handles of
// one file, checked against a std::set of pairs and a model of every cursor, with the structural
// checker run along the way and after each run. Every run has a fixed seed, printed on failure.
//
// In the configurations with a peer, a second process shares the file and, between the test's
// own operations, inserts, deletes and modifies pairs that the test chooses (and checks that it
// managed to). The test's handles then meet stale blocks and cursors whose pair another process
// removed: such a cursor is resolved when next used, onto the next pair, with warning 31.
#include <climits>
#include <cstdlib>
#include <random>
#include <set>

#include "filetest.h"
#include "tree_builder.h"

using namespace treebuild;

namespace {

// The compare function of the run in progress (the model orders pairs as the tree does).
cb_cmp_fn g_cmp = cbkeycmp;

int key_cmp(const Pair &a, const Pair &b) {
  return g_cmp(a.key.data(), static_cast<int>(a.key.size()), b.key.data(),
               static_cast<int>(b.key.size()));
}
bool same_key(const Pair &a, const Pair &b) {
  return key_cmp(a, b) == 0;
}
bool same_pair(const Pair &a, const Pair &b) {
  return same_key(a, b) && a.item == b.item;
}

struct PairLess {
  bool operator()(const Pair &a, const Pair &b) const {
    int c = key_cmp(a, b);
    return c != 0 ? c < 0 : a.item < b.item;
  }
};
using PairSet = std::set<Pair, PairLess>;

// What a handle's cursor stands on.
struct ModelCursor {
  int state = kPosBeforeFirst;  // kPosOnKey, kPosBeforeFirst or kPosAfterLast
  Pair on;
  bool gone = false;  // on a pair another process removed; resolved when the cursor is next used
};

struct Config {
  const char *name;
  int blk_size;
  int nbufs;
  int shared;
  int ops;
  cb_cmp_fn cmp = nullptr;                 // null: the default order
  std::vector<uint32_t> regressions = {};  // seeds that once broke the engine, always run
  bool peer = false;                       // a second process changes the file meanwhile
};

std::ostream &operator<<(std::ostream &os, const Config &c) {
  return os << c.name;
}

constexpr int kHandles = 3;

class Model : public ::testing::TestWithParam<Config> {
 protected:
  void TearDown() override {
    if (peer_) {
      EXPECT_EQ(peer_->wait(), 0) << "the peer process failed";
    }
    peer_.reset();
    for (cbtree *&h : h_)
      if (h) cbclose(h);
    cbexit();
  }

  void open(uint32_t seed) {
    const Config &c = GetParam();
    rng_.seed(seed);
    g_cmp = c.cmp ? c.cmp : cbkeycmp;
    ASSERT_EQ(cbinit(c.nbufs, 4096), 1);
    std::string path = dir_.file("model.cb");
    h_[0] = cbscreate(path.c_str(), c.cmp, c.blk_size, c.shared);
    ASSERT_NE(h_[0], nullptr);
    for (int i = 1; i < kHandles; ++i) {
      h_[i] = cbopen_shared(path.c_str(), c.cmp, c.shared, 0);
      ASSERT_NE(h_[i], nullptr);
    }
    max_len_ = std::min(c.blk_size, 4096) - 28;
    make_keys();
    if (c.peer) start_peer(path);
  }

  // The peer: a process of its own on the same file that runs the changes the test sends it
  // (op, key index, item, new key index, new item) and answers each with its result and
  // cberrcode. It forks after make_keys, so it has the same keys.
  enum PeerOp { kPeerInsert = 1, kPeerDelete, kPeerModify };
  void start_peer(const std::string &path) {
    cb_cmp_fn cmp = GetParam().cmp;
    peer_ = std::make_unique<filetest::Peer>([this, path, cmp](filetest::Peer &me) {
      alarm(120);  // bounded: a stuck peer fails the test instead of hanging it
      cbtree *t = cbopen_shared(path.c_str(), cmp, 1, 0);
      if (t == nullptr) return 1;
      for (int op; (op = me.recv()) != -999;) {
        int k = me.recv(), item = me.recv(), nk = me.recv(), nitem = me.recv();
        const std::string &key = keys_[static_cast<size_t>(k)];
        const std::string &nkey = keys_[static_cast<size_t>(nk)];
        int len = static_cast<int>(key.size()), nlen = static_cast<int>(nkey.size());
        int r = op == kPeerInsert ? cbinsert(t, key.data(), len, item, 1)
                : op == kPeerDelete
                    ? cbdelete(t, key.data(), len, item)
                    : cbmodify(t, key.data(), len, item, nkey.data(), nlen, nitem, 1);
        me.send(r);
        me.send(cberrcode);
      }
      return cbclose(t) == 1 ? 0 : 2;
    });
  }

  // Has the peer run one change, which must succeed.
  void peer_change(PeerOp op, size_t k, int32_t item, size_t nk = 0, int32_t nitem = 0) {
    for (int v : {static_cast<int>(op), static_cast<int>(k), static_cast<int>(item),
                  static_cast<int>(nk), static_cast<int>(nitem)})
      peer_->send(v);
    int r = peer_->recv(), err = peer_->recv();
    ASSERT_EQ(r, 1) << "the peer's change " << op << " failed with error " << err;
  }

  size_t key_index(const Pair &p) const {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == p.key) return i;
    return keys_.size();
  }

  // One change by the peer, chosen so that it succeeds: an insertion of a pair not stored, the
  // deletion of a stored pair, or a stored pair changed into one not stored. Cursors of this
  // process are not told: a cursor on a pair that went is marked gone.
  void peer_step() {
    int kind = static_cast<int>(rng_() % 3);
    if (set_.empty()) kind = 0;
    if (kind == 0) {
      Pair p = random_pair();
      if (set_.count(p)) return;
      ASSERT_NO_FATAL_FAILURE(peer_change(kPeerInsert, key_index(p), p.item));
      inserted(p);
      return;
    }
    Pair o = nth(rng_() % set_.size());
    if (kind == 1) {
      ASSERT_NO_FATAL_FAILURE(peer_change(kPeerDelete, key_index(o), o.item));
      removed_by_peer(o);
      return;
    }
    Pair n = random_pair();
    if (set_.count(n) || same_pair(n, o)) return;
    ASSERT_NO_FATAL_FAILURE(peer_change(kPeerModify, key_index(o), o.item, key_index(n), n.item));
    removed_by_peer(o);
    inserted(n);
  }

  void removed_by_peer(const Pair &p) {
    set_.erase(p);
    for (ModelCursor &c : cur_)
      if (c.state == kPosOnKey && same_pair(c.on, p)) c.gone = true;
  }

  // A pair stored (again): a cursor left on it by another process's removal stands on it again.
  void inserted(const Pair &p) {
    set_.insert(p);
    for (ModelCursor &c : cur_)
      if (c.gone && same_pair(c.on, p)) c.gone = false;
  }

  // A gone cursor is resolved onto the next pair (or past the last) when it is used; true when
  // it was gone.
  bool resolve(ModelCursor &c) {
    if (!c.gone || c.state != kPosOnKey) return false;
    c.gone = false;
    place(c, set_.upper_bound(c.on), kPosAfterLast);
    return true;
  }

  // A pool of keys without lower-case letters, so that keys equal under the default comparison
  // are byte-for-byte equal and the model can compare stored bytes exactly. Lengths run from 0
  // to the largest key the tree takes, mostly short; few enough keys to give many equal ones.
  void make_keys() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 #\x80\xff";
    keys_.assign({"", std::string(static_cast<size_t>(max_len_), 'Z')});
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 2);
    for (int i = 0; i < 150; ++i) {
      int shape = static_cast<int>(rng_() % 10);
      int len = shape < 6   ? 1 + static_cast<int>(rng_() % 6)
                : shape < 8 ? 1 + static_cast<int>(rng_() % std::min(40, max_len_))
                            : static_cast<int>(rng_() % (max_len_ + 1));
      std::string k;
      for (int j = 0; j < len; ++j) k += alphabet[pick(rng_)];
      if (rng_() % 4 == 0) k[0] = '\0';
      keys_.push_back(k);
      // Spellings with trailing blanks (equal keys when the run ignores them).
      if (k.size() + 2 <= static_cast<size_t>(max_len_) && rng_() % 3 == 0)
        keys_.push_back(k + "  ");
    }
  }

  Pair random_pair() {
    return Pair{keys_[rng_() % keys_.size()], static_cast<int32_t>(rng_() % 16) - 4};
  }
  int len(const Pair &p) const { return static_cast<int>(p.key.size()); }

  // The cursor of every handle standing on `p` moves to the pair after it.
  void move_cursors_off(const Pair &p) {
    for (ModelCursor &c : cur_) {
      if (c.state != kPosOnKey || !same_pair(c.on, p)) continue;
      c.gone = false;
      auto it = set_.upper_bound(p);
      if (it == set_.end())
        c.state = kPosAfterLast;
      else
        c.on = *it;
    }
  }

  void place(ModelCursor &c, PairSet::iterator it, int state_at_end) {
    c.gone = false;
    if (it == set_.end()) {
      c.state = state_at_end;
    } else {
      c.state = kPosOnKey;
      c.on = *it;
    }
  }

  void do_insert(int h) {
    Pair p = random_pair();
    int dups = static_cast<int>(rng_() % 3 != 0);
    int want = 1, err = 0;
    auto same = set_.lower_bound(Pair{p.key, INT32_MIN});
    bool key_stored = same != set_.end() && same_key(*same, p);
    if (set_.count(p)) {
      want = -1, err = CBE_DUP_PAIR;
    } else if (!dups && key_stored) {
      want = -1, err = CBE_DUP_KEY;
    }
    int got = cbinsert(h_[h], p.key.data(), len(p), p.item, dups);
    ASSERT_EQ(got, want) << "insert " << describe(p) << " dups " << dups;
    if (want == -1) {
      ASSERT_EQ(cberrcode, err);
    }
    if (want == 1) inserted(p);
  }

  void do_delete(int h) {
    Pair p = random_pair();
    if (!set_.empty() && rng_() % 3 != 0) p = nth(rng_() % set_.size());
    int want = 1, err = 0;
    if (set_.empty())
      want = -1, err = CBE_EMPTY;
    else if (!set_.count(p))
      want = -1, err = CBE_NOT_FOUND;
    int got = cbdelete(h_[h], p.key.data(), len(p), p.item);
    ASSERT_EQ(got, want) << "delete " << describe(p) << " error " << cberrcode;
    // The cursors on the pair move off it before the deletion is tried, so a cursor left on a
    // pair another process removed is resolved even when the deletion then fails.
    move_cursors_off(p);
    if (want == -1) {
      ASSERT_EQ(cberrcode, err);
      return;
    }
    set_.erase(p);
  }

  void do_modify(int h) {
    Pair o = random_pair(), n = random_pair();
    if (!set_.empty() && rng_() % 4 != 0) o = nth(rng_() % set_.size());
    if (rng_() % 3 == 0) n.key = o.key;  // only the item changes
    int dups = static_cast<int>(rng_() % 2);
    bool itself = same_key(o, n) && o.item == n.item;
    auto same = set_.lower_bound(Pair{n.key, INT32_MIN});
    bool new_key_stored = same != set_.end() && same_key(*same, n);
    int want = 1, err = 0;
    if (itself)
      want = 1;
    else if (set_.empty() || set_.count(n))
      want = -1, err = CBE_DUP_PAIR;
    else if (!same_key(o, n) && !dups && new_key_stored)
      want = -1, err = CBE_DUP_KEY;
    else if (!set_.count(o))
      want = -1, err = CBE_NOT_FOUND;
    int got = cbmodify(h_[h], o.key.data(), len(o), o.item, n.key.data(), len(n), n.item, dups);
    ASSERT_EQ(got, want) << "modify " << describe(o) << " to " << describe(n) << " error "
                         << cberrcode;
    if (want == -1) {
      ASSERT_EQ(cberrcode, err);
      return;
    }
    move_cursors_off(o);
    if (!itself) {
      set_.erase(o);
      inserted(n);
    }
  }

  void do_find(int h, bool with_item) {
    Pair p = random_pair();
    if (!with_item) p.item = 0;
    auto it = set_.lower_bound(p);
    int32_t item = p.item;
    int got = with_item ? cbfinditem(h_[h], p.key.data(), len(p), &item)
                        : cbfind(h_[h], p.key.data(), len(p), &item);
    place(cur_[h], it, kPosAfterLast);
    if (it == set_.end()) {
      ASSERT_EQ(got, -3) << "find " << describe(p);
      ASSERT_EQ(item, p.item);  // stored only when the cursor lands on an entry
      return;
    }
    int want = with_item ? (same_pair(*it, p) ? 2 : 3) : (same_key(*it, p) ? 2 : 3);
    ASSERT_EQ(got, want) << "find " << describe(p);
    ASSERT_EQ(item, it->item);
  }

  void do_step(int h, bool forward) {
    ModelCursor &c = cur_[h];
    int want;
    bool warned = false;  // a forward step from a gone pair lands on its successor with 31
    if (forward && c.gone && c.state == kPosOnKey) {
      resolve(c);
      want = c.state == kPosOnKey ? 1 : -3;
      warned = want == 1;
      ++warnings_;
    } else if (forward) {
      if (c.state == kPosAfterLast) {
        want = -3;
      } else {
        place(c, c.state == kPosBeforeFirst ? set_.begin() : set_.upper_bound(c.on), kPosAfterLast);
        want = c.state == kPosOnKey ? 1 : -3;
      }
    } else if (c.state == kPosBeforeFirst) {
      want = -2;
    } else {
      auto it = c.state == kPosAfterLast ? set_.end() : set_.lower_bound(c.on);
      if (it == set_.begin()) {
        c.state = kPosBeforeFirst;
        c.gone = false;
        want = -2;
      } else {
        place(c, std::prev(it), kPosBeforeFirst);
        want = 1;
      }
    }
    int32_t item = INT32_MIN;
    cberrcode = 0;
    int got = forward ? cbnext(h_[h], &item) : cbprev(h_[h], &item);
    ASSERT_EQ(got, want) << (forward ? "next" : "prev");
    // Cursors of this process are moved off a pair before it goes: they find it gone only when
    // another process removed it.
    if (warned)
      ASSERT_EQ(cberrcode, CBE_KEY_GONE);
    else
      ASSERT_NE(cberrcode, CBE_KEY_GONE);
    ASSERT_EQ(item, want == 1 ? c.on.item : INT32_MIN);  // stored only on 1
  }

  void do_tail(int h) {
    int32_t item = INT32_MIN;
    int got = cbtail(h_[h], &item);
    if (set_.empty()) {
      ASSERT_EQ(got, -2);
      ASSERT_EQ(item, INT32_MIN);
      cur_[h].state = kPosBeforeFirst;
      cur_[h].gone = false;
      return;
    }
    ASSERT_EQ(got, 1);
    place(cur_[h], std::prev(set_.end()), kPosBeforeFirst);
    ASSERT_EQ(item, cur_[h].on.item);
  }

  // cbcurr and cbkey agree with the model cursor of handle h.
  void check_cursor(int h) {
    ModelCursor &c = cur_[h];
    int32_t item = INT32_MIN;
    std::vector<char> buf(static_cast<size_t>(max_len_) + 1);
    int buf_len = static_cast<int>(rng_() % (buf.size() + 1));
    cberrcode = 0;
    int got = cbcurr(h_[h], &item);
    bool warned = resolve(c);
    int want = c.state;
    ASSERT_EQ(got, want) << "curr of handle " << h;
    if (warned && want == kPosOnKey) {
      ASSERT_EQ(cberrcode, CBE_KEY_GONE);
    }
    ASSERT_EQ(cbkey(h_[h], buf.data(), buf_len), want) << "key of handle " << h;
    if (want != kPosOnKey) return;
    ASSERT_EQ(item, c.on.item) << "curr of handle " << h;
    if (GetParam().cmp) {
      // The stored bytes may be another spelling of the key: the whole key must compare equal.
      int32_t klen = -1;
      ASSERT_EQ(cbkeylen(h_[h], &klen), 1);
      ASSERT_LE(klen, max_len_);
      ASSERT_EQ(cbkey(h_[h], buf.data(), klen), 1);
      ASSERT_TRUE(same_key(Pair{std::string(buf.data(), static_cast<size_t>(klen)), 0}, c.on))
          << "key of handle " << h;
      return;
    }
    size_t n = std::min(static_cast<size_t>(buf_len), c.on.key.size());
    ASSERT_EQ(std::string(buf.data(), n), c.on.key.substr(0, n)) << "key of handle " << h;
  }

  // After every operation each handle's own position agrees with its model cursor: its state
  // and, on an entry, the pair it saved (read from the handle, so that checking confirms and
  // moves nothing). The mark is never placed and stays unset.
  void check_positions() {
    for (int h = 0; h < kHandles; ++h) {
      const tree_pos &p = h_[h]->cursor;
      const ModelCursor &c = cur_[h];
      ASSERT_EQ(p.state, c.state) << "cursor of handle " << h;
      if (c.state == kPosOnKey) {
        ASSERT_EQ(p.item, c.on.item) << "cursor of handle " << h;
        Pair saved{std::string(p.key.data(), static_cast<size_t>(p.key_len)), p.item};
        ASSERT_TRUE(same_key(saved, c.on)) << "cursor of handle " << h;
      }
      ASSERT_EQ(h_[h]->mark.state, kPosUnset) << "mark of handle " << h;
    }
  }

  void check_tree() {
    ASSERT_EQ(problems(h_[0]), "");
    std::vector<Pair> stored = pairs(h_[0]);
    ASSERT_EQ(stored.size(), set_.size());
    ASSERT_TRUE(std::equal(stored.begin(), stored.end(), set_.begin(), same_pair));
  }

  Pair nth(size_t i) const { return *std::next(set_.begin(), static_cast<long>(i)); }
  static std::string describe(const Pair &p) {
    return "(" + std::to_string(p.key.size()) + "-byte key " +
           (p.key.empty() ? std::string() : std::to_string(static_cast<unsigned char>(p.key[0]))) +
           ", " + std::to_string(p.item) + ")";
  }

  // One operation; the weights change from growing the tree to shrinking it.
  void step(int op, int total) {
    int h = static_cast<int>(rng_() % kHandles);
    int phase = op * 3 / total;  // 0 grow, 1 mixed, 2 shrink
    static const int weights[3][9] = {
        // insert delete modify find finditem next prev tail curr
        {50, 8, 8, 8, 4, 12, 5, 2, 3},
        {25, 25, 12, 8, 4, 14, 6, 2, 4},
        {10, 50, 10, 6, 3, 12, 5, 2, 2},
    };
    int sum = 0;
    for (int w : weights[phase]) sum += w;
    int r = static_cast<int>(rng_() % static_cast<unsigned>(sum)), kind = 0;
    while (r >= weights[phase][kind]) r -= weights[phase][kind++];
    switch (kind) {
      case 0:
        return do_insert(h);
      case 1:
        return do_delete(h);
      case 2:
        return do_modify(h);
      case 3:
        return do_find(h, false);
      case 4:
        return do_find(h, true);
      case 5:
        return do_step(h, true);
      case 6:
        return do_step(h, false);
      case 7:
        return do_tail(h);
      default:
        return check_cursor(h);
    }
  }

  void run(uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    open(seed);
    if (HasFatalFailure()) return;
    int total = GetParam().ops;
    for (int op = 0; op < total && !HasFatalFailure(); ++op) {
      if (peer_ && rng_() % 4 == 0) {
        peer_step();
        if (HasFatalFailure()) return;
      }
      step(op, total);
      if (!HasFatalFailure()) check_positions();
      if (op % 500 == 499 && !HasFatalFailure()) check_tree();
    }
    if (HasFatalFailure()) return;
    for (int h = 0; h < kHandles; ++h) check_cursor(h);
    check_tree();
    // Emptying the tree in random order brings it back to no root and every block free.
    while (!set_.empty() && !HasFatalFailure()) {
      Pair p = nth(rng_() % set_.size());
      ASSERT_EQ(cbdelete(h_[rng_() % kHandles], p.key.data(), len(p), p.item), 1);
      move_cursors_off(p);
      set_.erase(p);
    }
    EXPECT_EQ(H_root(h_[0]->ctl), 0);
    EXPECT_EQ(H_levels(h_[0]->ctl), 0);
    for (int h = 0; h < kHandles; ++h) check_cursor(h);
    check_tree();
  }

  testsupport::TempDir dir_;
  cbtree *h_[kHandles] = {};
  ModelCursor cur_[kHandles];
  PairSet set_;
  std::vector<std::string> keys_;
  std::mt19937 rng_;
  int max_len_ = 0;
  std::unique_ptr<filetest::Peer> peer_;
  int warnings_ = 0;  // forward steps from a pair another process removed, over all seeds
};

// Seeds: 1..3 and the configuration's regressions by default; MODEL_SEEDS=n runs 1..n instead,
// MODEL_SEED=s runs s alone (to replay a failure, whose seed the trace prints).
std::vector<uint32_t> seeds(const Config &c) {
  if (const char *one = std::getenv("MODEL_SEED")) return {static_cast<uint32_t>(std::atol(one))};
  uint32_t n = 3;
  std::vector<uint32_t> v;
  if (const char *many = std::getenv("MODEL_SEEDS"))
    n = static_cast<uint32_t>(std::atol(many));
  else
    v = c.regressions;
  for (uint32_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

TEST_P(Model, RandomOperationsMatchTheModel) {
  for (uint32_t seed : seeds(GetParam())) {
    run(seed);
    if (HasFatalFailure()) return;
    TearDown();
    for (cbtree *&h : h_) h = nullptr;
    for (ModelCursor &c : cur_) c = ModelCursor{};
    set_.clear();
    keys_.clear();
  }
  // The peer's removals were met: some cursor stepped on from a pair that had gone.
  if (GetParam().peer) {
    EXPECT_GT(warnings_, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Model,
    ::testing::Values(
        Config{"blocks92_pool6", 92, 6, 0, 6000}, Config{"blocks92_shared", 92, 16, 1, 4000},
        Config{"blocks512_pool6", 512, 6, 0, 6000}, Config{"blocks512", 512, 16, 0, 6000},
        Config{"blocks4096_pool6", 4096, 6, 0, 6000},
        Config{"blocks4096_shared", 4096, 16, 1, 4000},
        Config{"blocks92_trailing_blanks", 92, 6, 0, 6000, trailing_blanks_cmp, {186}},
        Config{"blocks512_trailing_blanks_shared", 512, 16, 1, 4000, trailing_blanks_cmp, {477}},
        Config{"blocks92_peer", 92, 6, 1, 3000, nullptr, {}, true},
        Config{"blocks512_trailing_blanks_peer", 512, 8, 1, 3000, trailing_blanks_cmp, {}, true}),
    [](const ::testing::TestParamInfo<Config> &i) { return std::string(i.param.name); });

}  // namespace
