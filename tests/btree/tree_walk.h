// SPDX-License-Identifier: MIT
// Helpers for the node, search, insertion, overflow and move tests: blocks in memory with a
// bare handle, pairs ordered like the tree, and a structural walk of a whole tree that returns
// every broken node invariant it finds together with the pairs in leaf order.
#pragma once

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree_int.h"
#include "tests/support/testsupport.h"

namespace treewalk {

using Pair = std::pair<std::string, int32_t>;

// Orders pairs like the tree: by the compare function, then by item.
struct PairLess {
  cb_cmp_fn cmp = cbkeycmp;
  bool operator()(const Pair &a, const Pair &b) const {
    int r = cmp(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                static_cast<int>(b.first.size()));
    return r != 0 ? r < 0 : a.second < b.second;
  }
};
using PairSet = std::set<Pair, PairLess>;

// A handle and control record that only carry a block size and a compare function: enough for
// the routines that work on a block in memory.
struct MemTree {
  cbctl ctl{};
  cbtree tree;
  explicit MemTree(int blk_size, cb_cmp_fn cmp = cbkeycmp) {
    st16(ctl.hdr + kHdrBlkSize, blk_size);
    tree.ctl = &ctl;
    tree.cmp = cmp;
  }
};

// The key_info points into `key`, which must outlive it (hence no temporaries).
key_info KeyInfo(std::string &&key, int32_t item, int32_t child = 0, int dups = 1) = delete;
inline key_info KeyInfo(const std::string &key, int32_t item, int32_t child = 0, int dups = 1) {
  key_info k;
  k.key = key.data();
  k.len = static_cast<int16_t>(key.size());
  k.item = item;
  k.dups_ok = static_cast<int16_t>(dups);
  k.child = child;
  return k;
}

inline std::string EntryKey(const char *node, int i) {
  return std::string(E_key(node, i), static_cast<size_t>(E_key_len(node, i)));
}

inline std::vector<Pair> Entries(const char *node) {
  std::vector<Pair> out;
  for (int i = 0; i < N_key_cnt(node); ++i) out.emplace_back(EntryKey(node, i), E_item(node, i));
  return out;
}

// Problems inside one block: pair order, key bytes packed from key_base to the block end in
// entry order, and one shared copy (same key_off and key_len) per run of equal adjacent keys.
inline std::vector<std::string> CheckBlock(cbtree *tree, const char *node, int blk_size,
                                           const std::string &where = "block") {
  std::vector<std::string> out;
  auto bad = [&](const std::string &what) { out.push_back(where + ": " + what); };
  int cnt = N_key_cnt(node);
  bool leaf = N_is_leaf(node);
  if (cnt < (leaf ? 0 : -1)) bad("key_cnt " + std::to_string(cnt));
  if (cnt < 0) cnt = 0;
  int base = N_key_base(node);
  if (base < kNodeHdr + cnt * N_entry_size(node) || base > blk_size) {
    bad("key_base " + std::to_string(base) + " outside the free area");
    return out;
  }
  int at = base;
  for (int i = 0; i < cnt; ++i) {
    int off = E_key_off(node, i), len = E_key_len(node, i);
    bool equal_prev =
        i > 0 && tree->cmp(E_key(node, i), len, E_key(node, i - 1), E_key_len(node, i - 1)) == 0;
    if (equal_prev) {
      if (off != E_key_off(node, i - 1) || len != E_key_len(node, i - 1))
        bad("entry " + std::to_string(i) + " does not share the bytes of its equal neighbour");
      if (E_item(node, i) <= E_item(node, i - 1))
        bad("entries " + std::to_string(i - 1) + "," + std::to_string(i) + " out of item order");
      continue;
    }
    if (i > 0 && tree->cmp(E_key(node, i), len, E_key(node, i - 1), E_key_len(node, i - 1)) < 0)
      bad("entry " + std::to_string(i) + " sorts before its left neighbour");
    if (off != at || len < 0 || off + len > blk_size) {
      bad("entry " + std::to_string(i) + " key bytes at " + std::to_string(off) + " expected at " +
          std::to_string(at));
      return out;
    }
    at += len;
  }
  if (at != blk_size) bad("key bytes end at " + std::to_string(at));
  return out;
}

// Result of a walk over a whole tree through the pool.
struct Walk {
  std::vector<std::string> problems;
  std::vector<Pair> pairs;  // in leaf-chain order
  int blocks = 0;           // node blocks reached from the root
  int levels = 0;           // levels counted from the root down
};

inline std::string Name(int32_t blk) {
  return "block " + std::to_string(blk);
}

namespace detail {

struct Walker {
  cbtree *tree;
  bfile *f;
  int blk_size;
  bool exact_low_keys;
  Walk w;
  std::vector<std::vector<int32_t>> level_blocks;  // per depth, blocks in key order

  // Walks the subtree below blk at depth; returns its smallest pair through *low.
  void Visit(int32_t blk, int depth, Pair *low, bool *has_low) {
    *has_low = false;
    if (blk <= 0 || w.blocks > 1000000) {
      w.problems.push_back("child " + std::to_string(blk) + " is not a node block");
      return;
    }
    char *data = get_blk(f, blk);
    if (!data) {
      w.problems.push_back(Name(blk) + " unreadable");
      return;
    }
    std::vector<char> node(data, data + blk_size);
    rlse_blk(f, data);
    ++w.blocks;
    if (static_cast<int>(level_blocks.size()) <= depth) level_blocks.resize(depth + 1);
    level_blocks[depth].push_back(blk);
    for (auto &p : CheckBlock(tree, node.data(), blk_size, Name(blk))) w.problems.push_back(p);
    const char *n = node.data();
    if (N_is_leaf(n)) {
      if (depth + 1 != H_levels(tree->ctl))
        w.problems.push_back(Name(blk) + " is a leaf at depth " + std::to_string(depth + 1));
      if (N_key_cnt(n) == 0) w.problems.push_back(Name(blk) + " is an empty leaf");
      if (N_key_cnt(n) > 0) {
        *low = Pair(EntryKey(n, 0), E_item(n, 0));
        *has_low = true;
      }
      return;
    }
    if (N_key_cnt(n) < 0) {
      w.problems.push_back(Name(blk) + " has no child");
      return;
    }
    PairLess less{tree->cmp};
    for (int i = -1; i < N_key_cnt(n); ++i) {
      Pair child_low;
      bool child_has;
      Visit(N_child(n, i), depth + 1, &child_low, &child_has);
      if (i == -1) {
        *low = child_low;
        *has_low = child_has;
        continue;
      }
      Pair entry(EntryKey(n, i), E_item(n, i));
      if (!child_has) continue;
      bool mismatch = exact_low_keys ? (less(entry, child_low) || less(child_low, entry))
                                     : less(child_low, entry);
      if (mismatch)
        w.problems.push_back(Name(blk) + " entry " + std::to_string(i) +
                             " does not match the low key of its child");
    }
  }

  void CheckLevels() {
    for (size_t d = 0; d < level_blocks.size(); ++d) {
      const auto &v = level_blocks[d];
      for (size_t i = 0; i < v.size(); ++i) {
        char *data = get_blk(f, v[i]);
        if (!data) continue;
        int32_t left = N_left(data), right = N_right(data);
        rlse_blk(f, data);
        int32_t want_left = i == 0 ? 0 : v[i - 1];
        int32_t want_right = i + 1 == v.size() ? 0 : v[i + 1];
        if (left != want_left || right != want_right)
          w.problems.push_back(Name(v[i]) + " links " + std::to_string(left) + "/" +
                               std::to_string(right) + " expected " + std::to_string(want_left) +
                               "/" + std::to_string(want_right));
      }
    }
  }

  void CollectLeaves() {
    if (level_blocks.empty()) return;
    const auto &leaves = level_blocks.back();
    if (H_first_leaf(tree->ctl) != leaves.front() || H_last_leaf(tree->ctl) != leaves.back())
      w.problems.push_back("first_leaf/last_leaf do not name the end leaves");
    for (int32_t blk : leaves) {
      char *data = get_blk(f, blk);
      if (!data) continue;
      for (auto &p : Entries(data)) w.pairs.push_back(p);
      rlse_blk(f, data);
    }
    PairLess less{tree->cmp};
    for (size_t i = 1; i < w.pairs.size(); ++i)
      if (!less(w.pairs[i - 1], w.pairs[i]))
        w.problems.push_back("pairs out of order across leaves at pair " + std::to_string(i));
  }
};

}  // namespace detail

// Walks the whole tree of `tree` (whose header image must be current). With exact_low_keys
// every interior entry must equal its child's low key (true of a tree that only grew);
// otherwise it must sort at or below it.
inline Walk WalkTree(cbtree *tree, bool exact_low_keys = true) {
  detail::Walker wk{tree, tree->ctl->bfile, H_blk_size(tree->ctl), exact_low_keys, {}, {}};
  int32_t root = H_root(tree->ctl);
  if (root == 0) {
    if (H_levels(tree->ctl) != 0) wk.w.problems.push_back("empty tree with levels != 0");
    return wk.w;
  }
  Pair low;
  bool has;
  wk.Visit(root, 0, &low, &has);
  wk.w.levels = static_cast<int>(wk.level_blocks.size());
  if (wk.w.levels != H_levels(tree->ctl))
    wk.w.problems.push_back("levels " + std::to_string(H_levels(tree->ctl)) + " but " +
                            std::to_string(wk.w.levels) + " found");
  wk.CheckLevels();
  wk.CollectLeaves();
  return wk.w;
}

// Builds a tree of an exact shape in an empty file: `leaves` lists the pairs of each leaf in
// order; `groups` lists, for each interior level from the bottom up, how many children each of
// its blocks takes (the counts of a level add up to the number of blocks below it; the top
// level is one block). Interior entries are keyed by their children's low keys. Returns the
// block numbers of every level, leaves first; empty when building failed.
inline std::vector<std::vector<int32_t>> BuildTree(cbtree *tree,
                                                   const std::vector<std::vector<Pair>> &leaves,
                                                   const std::vector<std::vector<int>> &groups) {
  cbctl *ctl = tree->ctl;
  int blk_size = H_blk_size(ctl);
  std::vector<std::vector<int32_t>> levels(1);
  std::vector<Pair> lows;
  H_set_levels(ctl, static_cast<int>(groups.size()) + 1);
  auto link = [&](const std::vector<int32_t> &v) {
    for (size_t i = 0; i < v.size(); ++i) {
      char *d = get_blk(ctl->bfile, v[i]);
      N_set_left(d, i == 0 ? 0 : v[i - 1]);
      N_set_right(d, i + 1 == v.size() ? 0 : v[i + 1]);
      put_blk(ctl->bfile, d, 0);
    }
  };
  for (const auto &pairs : leaves) {
    int32_t blk;
    char *d = B_get_empty_block(tree, &blk);
    if (!d) return {};
    B_init_leaf(d, 0, 0, blk_size);
    for (const auto &p : pairs) {
      key_info k = KeyInfo(p.first, p.second);
      B_addkey_here(tree, &k, d, N_key_cnt(d));
    }
    put_blk(ctl->bfile, d, 0);
    levels[0].push_back(blk);
    lows.push_back(pairs.empty() ? Pair() : pairs.front());
  }
  link(levels[0]);
  for (const auto &counts : groups) {
    std::vector<int32_t> up;
    std::vector<Pair> up_lows;
    size_t next = 0;
    const auto &below = levels.back();
    for (int c : counts) {
      int32_t blk;
      char *d = B_get_empty_block(tree, &blk);
      if (!d || next + c > below.size()) return {};
      B_init_node(d, below[next], 0, 0, blk_size);
      N_set_key_cnt(d, 0);
      up_lows.push_back(lows[next]);
      for (int i = 1; i < c; ++i) {
        key_info k = KeyInfo(lows[next + i].first, lows[next + i].second, below[next + i]);
        B_addkey_here(tree, &k, d, N_key_cnt(d));
      }
      put_blk(ctl->bfile, d, 0);
      up.push_back(blk);
      next += c;
    }
    link(up);
    levels.push_back(up);
    lows = up_lows;
  }
  H_set_root(ctl, levels.back().front());
  H_set_first_leaf(ctl, levels.front().front());
  H_set_last_leaf(ctl, levels.front().back());
  return levels;
}

// A key of `len` bytes: `prefix` padded with '.'.
inline std::string K(const std::string &prefix, size_t len) {
  std::string k = prefix;
  k.resize(len, '.');
  return k;
}

// One exclusive tree of blk_size_ bytes (set by the derived fixture's constructor) in a
// private directory, on a library of 16 buffers of 512 bytes.
class OneTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cbinit(16, 512), 1);
    t_ = cbcreate(dir_.file("t.bt").c_str(), nullptr, blk_size_);
    ASSERT_NE(t_, nullptr);
  }
  void TearDown() override { cbexit(); }
  std::vector<Pair> Of(int32_t blk) {
    PinnedBlock b(t_, blk);
    return Entries(b.data());
  }
  testsupport::TempDir dir_;
  cbtree *t_ = nullptr;
  int blk_size_ = 512;
};

inline std::string Join(const std::vector<std::string> &v) {
  std::ostringstream o;
  for (auto &s : v) o << s << "\n";
  return o.str();
}

}  // namespace treewalk
