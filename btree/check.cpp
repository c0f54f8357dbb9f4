// SPDX-License-Identifier: MIT
// Structural checker: walks a whole B-tree file through the pool and reports every broken
// invariant, one message each. It never changes a block.
//
// What a sound file looks like (see btree_int.h for the byte layouts):
//  - header: root 0 exactly when levels 0 and first_leaf/last_leaf 0; every block number it
//    names lies in 1..last_blk, and the file is long enough to hold block last_blk;
//  - every node block: 16 + key_cnt * entry size <= key_base <= blk_size; the key bytes of its
//    entries are packed from key_base to the block end in entry order, adjacent entries whose
//    keys compare equal share one copy (same key_off and key_len), and entries that share are
//    equal; entries are in strictly ascending (key, item) order;
//  - interior blocks have at least their low path (key_cnt >= 0), and every pair below child i
//    lies in [pair of entry i, pair of entry i + 1); the low path holds the pairs below entry 0;
//    leaves are never empty;
//  - all leaves are `levels` deep; each level's left/right chain visits its blocks in key order
//    and ends in 0 on both sides; first_leaf and last_leaf are the chain's ends;
//  - the free list (chained through `left`) holds blocks with low_path 0, key_cnt 0 and zero
//    bytes from 16 on, none of them in the tree, none twice; every block 1..last_blk is either in
//    the tree or on the free list.
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <set>

#include "btree/btree_int.h"

namespace {

// A (key, item) pair copied out of a block, used as a bound while descending.
struct Pair {
  std::string key;
  int32_t item = 0;
};

class Checker {
 public:
  explicit Checker(cbtree *tree) : tree_(tree), ctl_(tree->ctl), bs_(H_blk_size(tree->ctl)) {}

  std::vector<std::string> run(bool *ok) {
    check_header();
    if (H_root(ctl_) != 0 && header_sane_) {
      visit(H_root(ctl_), 1, nullptr, nullptr);
      check_chains();
    }
    if (header_sane_) {
      check_free_list();
      check_lost_blocks();
    }
    if (ok) *ok = !read_failed_;
    return std::move(msgs_);
  }

 private:
  cbtree *tree_;
  cbctl *ctl_;
  int bs_;
  bool header_sane_ = true;
  int32_t held_last_ = 0;  // the last block the file holds, at most last_blk
  bool read_failed_ = false;
  std::vector<std::string> msgs_;
  std::set<int32_t> in_tree_;
  struct Linked {
    int32_t blk, left, right;
  };
  std::vector<std::vector<Linked>> by_level_;  // blocks of each level, left to right
  std::set<int32_t> free_;
  std::optional<Pair> prev_leaf_last_;  // last pair of the leaf visited before
  int32_t prev_leaf_ = 0;

  __attribute__((format(printf, 2, 3))) void report(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    msgs_.emplace_back(buf);
  }

  bool in_range(int32_t blk) const { return blk >= 1 && blk <= held_last_; }

  // Copies block `blk` out of the pool, so that the walk never keeps more than one pin.
  bool load(int32_t blk, std::vector<char> *out) {
    PinnedBlock b(ctl_->bfile, blk);  // unchecked: finding damage is this walk's own job
    if (!b.ok()) {
      read_failed_ = true;
      cberrcode = CBE_READ;
      report("block %d: cannot be read", blk);
      return false;
    }
    out->assign(b.data(), b.data() + bs_);
    return true;
  }

  int cmp_pair(const char *k1, int l1, int32_t i1, const Pair &p) const {
    return B_key_item_cmp(tree_, k1, l1, i1, p.key.data(), static_cast<int>(p.key.size()), p.item);
  }

  void check_header() {
    int32_t root = H_root(ctl_), first = H_first_leaf(ctl_), last = H_last_leaf(ctl_);
    int levels = H_levels(ctl_);
    if (bs_ < kMinBlkSize || bs_ != ctl_->bfile->blk_size) {
      report("header: block size %d unusable (file opened with %d)", bs_, ctl_->bfile->blk_size);
      header_sane_ = false;
      return;
    }
    if (H_last_blk(ctl_) < 0) {
      report("header: last_blk %d is negative", H_last_blk(ctl_));
      header_sane_ = false;
      return;
    }
    find_held_blocks();
    if ((root == 0) != (levels == 0))
      report("header: root %d does not agree with levels %d", root, levels);
    if (root == 0 && (first != 0 || last != 0))
      report("header: empty tree names first_leaf %d and last_leaf %d", first, last);
    if (levels < 0) report("header: levels %d is negative", levels);
    const struct {
      const char *name;
      int32_t blk;
    } named[] = {{"root", root}, {"first_leaf", first}, {"last_leaf", last}};
    for (const auto &n : named) {
      if (n.blk != 0 && !in_range(n.blk)) {
        report("header: %s %d lies outside blocks 1..%d", n.name, n.blk, H_last_blk(ctl_));
        if (n.blk == root) header_sane_ = false;
      }
    }
    if (levels > kMaxLevels) {
      report("header: levels %d is more than any sound tree has (%d)", levels, kMaxLevels);
      header_sane_ = false;
    }
  }

  // The walks cover the blocks the file really holds, however large last_blk claims to be: a
  // block past the file's end counts as outside the file.
  void find_held_blocks() {
    int32_t size = 0;
    held_last_ = H_last_blk(ctl_);
    if (_cb_filesize(ctl_->bfile->fd, &size) != 1) return;
    int64_t held = static_cast<int64_t>(size) / bs_ - 1;
    if (held < held_last_) {
      report("header: file of %d bytes does not hold block last_blk %d", size, H_last_blk(ctl_));
      held_last_ = static_cast<int32_t>(std::max<int64_t>(held, 0));
    }
  }

  // Entry bounds, packing and sharing of the key bytes of one block in memory.
  bool check_layout(int32_t blk, const char *n) {
    int cnt = N_key_cnt(n), base = N_key_base(n), esize = N_entry_size(n);
    if (cnt < (N_is_leaf(n) ? 0 : -1) || kNodeHdr + std::max(cnt, 0) * esize > bs_) {
      report("block %d: key_cnt %d impossible", blk, cnt);
      return false;
    }
    if (base < kNodeHdr + std::max(cnt, 0) * esize || base > bs_) {
      report("block %d: key_base %d overlaps the entries or the block end", blk, base);
      return false;
    }
    for (int i = 0; i < cnt; ++i) {
      int off = E_key_off(n, i), len = E_key_len(n, i);
      if (len < 0 || off < base || off + len > bs_) {
        report("block %d: entry %d key bytes [%d, +%d) outside [key_base %d, %d)", blk, i, off, len,
               base, bs_);
        return false;
      }
    }
    int end = bs_;  // where the bytes of the next distinct key (from the right) must end
    for (int i = cnt - 1; i >= 0; --i) {
      int off = E_key_off(n, i), len = E_key_len(n, i);
      bool shares = i + 1 < cnt && off == E_key_off(n, i + 1) && len == E_key_len(n, i + 1);
      if (i + 1 < cnt) {
        bool equal = tree_->cmp(E_key(n, i), len, E_key(n, i + 1), E_key_len(n, i + 1)) == 0;
        if (equal && !shares)
          report("block %d: equal keys of entries %d and %d do not share one copy", blk, i, i + 1);
        if (shares && !equal)
          report("block %d: entries %d and %d share bytes but compare unequal", blk, i, i + 1);
      }
      if (shares) continue;
      if (off + len != end) {
        report("block %d: key bytes of entry %d end at %d, expected %d (not packed)", blk, i,
               off + len, end);
        return false;
      }
      end = off;
    }
    if (end != base) report("block %d: key_base %d but key bytes start at %d", blk, base, end);
    return true;
  }

  // Pairs of a block in ascending order and within [lo, hi).
  void check_order(int32_t blk, const char *n, const Pair *lo, const Pair *hi) {
    int cnt = N_key_cnt(n);
    for (int i = 0; i < cnt; ++i) {
      const char *k = E_key(n, i);
      int len = E_key_len(n, i);
      int32_t item = E_item(n, i);
      if (i > 0 && B_key_item_cmp(tree_, E_key(n, i - 1), E_key_len(n, i - 1), E_item(n, i - 1), k,
                                  len, item) >= 0)
        report("block %d: entries %d and %d out of order", blk, i - 1, i);
      if (lo && cmp_pair(k, len, item, *lo) < 0)
        report("block %d: entry %d sorts below the parent entry of its subtree", blk, i);
      if (hi && cmp_pair(k, len, item, *hi) >= 0)
        report("block %d: entry %d sorts at or above the parent entry after its subtree", blk, i);
    }
  }

  static Pair pair_of(const char *n, int i) {
    return Pair{std::string(E_key(n, i), static_cast<size_t>(E_key_len(n, i))), E_item(n, i)};
  }

  void note_level(int depth, int32_t blk, const char *n) {
    if (static_cast<int>(by_level_.size()) < depth) by_level_.resize(depth);
    by_level_[depth - 1].push_back(Linked{blk, N_left(n), N_right(n)});
  }

  // Checks block `blk` at `depth` (1 = root), every pair of whose subtree lies in [lo, hi).
  void visit(int32_t blk, int depth, const Pair *lo, const Pair *hi) {
    if (!in_range(blk)) {
      report("block %d: referenced but outside blocks 1..%d", blk, H_last_blk(ctl_));
      return;
    }
    if (!in_tree_.insert(blk).second) {
      report("block %d: reached twice in the tree", blk);
      return;
    }
    std::vector<char> buf;
    if (!load(blk, &buf)) return;
    const char *n = buf.data();
    if (N_low_path(n) == 0) {
      report("block %d: a free block (low_path 0) is part of the tree", blk);
      return;
    }
    note_level(depth, blk, n);
    if (!check_layout(blk, n)) return;
    check_order(blk, n, lo, hi);
    if (N_is_leaf(n)) {
      visit_leaf(blk, n, depth);
      return;
    }
    if (depth >= H_levels(ctl_)) {
      report("block %d: interior block at depth %d of a tree of %d levels", blk, depth,
             H_levels(ctl_));
      return;
    }
    int cnt = N_key_cnt(n);
    if (cnt < 0) {
      report("block %d: interior block without any child", blk);
      return;
    }
    for (int i = -1; i < cnt; ++i) {
      Pair child_lo, child_hi;
      if (i >= 0) child_lo = pair_of(n, i);
      if (i + 1 < cnt) child_hi = pair_of(n, i + 1);
      visit(N_child(n, i), depth + 1, i >= 0 ? &child_lo : lo, i + 1 < cnt ? &child_hi : hi);
    }
  }

  void visit_leaf(int32_t blk, const char *n, int depth) {
    if (depth != H_levels(ctl_))
      report("block %d: leaf at depth %d of a tree of %d levels", blk, depth, H_levels(ctl_));
    int cnt = N_key_cnt(n);
    if (cnt == 0) {
      report("block %d: empty leaf in the tree", blk);
      return;
    }
    if (prev_leaf_last_ &&
        cmp_pair(E_key(n, 0), E_key_len(n, 0), E_item(n, 0), *prev_leaf_last_) <= 0)
      report("block %d: first pair does not sort above the last pair of leaf %d", blk, prev_leaf_);
    prev_leaf_last_ = pair_of(n, cnt - 1);
    prev_leaf_ = blk;
  }

  // Every level's chain, and the header's ends of the leaf level.
  void check_chains() {
    if (static_cast<int>(by_level_.size()) != H_levels(ctl_))
      report("header: levels %d but the tree has %zu levels", H_levels(ctl_), by_level_.size());
    for (size_t d = 0; d < by_level_.size(); ++d) {
      const auto &blks = by_level_[d];
      for (size_t j = 0; j < blks.size(); ++j) {
        int32_t want_left = j > 0 ? blks[j - 1].blk : 0;
        int32_t want_right = j + 1 < blks.size() ? blks[j + 1].blk : 0;
        if (blks[j].left != want_left)
          report("block %d: left link %d, expected %d on level %zu", blks[j].blk, blks[j].left,
                 want_left, d + 1);
        if (blks[j].right != want_right)
          report("block %d: right link %d, expected %d on level %zu", blks[j].blk, blks[j].right,
                 want_right, d + 1);
      }
    }
    if (by_level_.empty()) return;
    const auto &leaves = by_level_.back();
    if (H_first_leaf(ctl_) != leaves.front().blk)
      report("header: first_leaf %d, but the leftmost leaf is %d", H_first_leaf(ctl_),
             leaves.front().blk);
    if (H_last_leaf(ctl_) != leaves.back().blk)
      report("header: last_leaf %d, but the rightmost leaf is %d", H_last_leaf(ctl_),
             leaves.back().blk);
  }

  void check_free_list() {
    std::set<int32_t> seen;
    for (int32_t blk = H_free_list(ctl_); blk != 0;) {
      if (!in_range(blk)) {
        report("free list: block %d outside blocks 1..%d", blk, H_last_blk(ctl_));
        return;
      }
      if (!seen.insert(blk).second) {
        report("free list: block %d appears twice (the list loops)", blk);
        return;
      }
      if (in_tree_.count(blk)) report("free list: block %d is also part of the tree", blk);
      std::vector<char> buf;
      if (!load(blk, &buf)) return;
      const char *n = buf.data();
      if (N_low_path(n) != 0 || N_key_cnt(n) != 0)
        report("free list: block %d has low_path %d and key_cnt %d, expected 0 and 0", blk,
               N_low_path(n), N_key_cnt(n));
      for (int i = kNodeHdr; i < bs_; ++i) {
        if (n[i] != 0) {
          report("free list: block %d has a nonzero byte at %d", blk, i);
          break;
        }
      }
      free_.insert(blk);
      blk = N_left(n);
    }
  }

  void check_lost_blocks() {
    int32_t lost = 0, first = 0;
    for (int32_t blk = 1; blk <= held_last_; ++blk) {
      if (in_tree_.count(blk) || free_.count(blk)) continue;
      if (lost++ == 0) first = blk;
    }
    if (lost)
      report("%d block(s) neither in the tree nor on the free list, the first is %d", lost, first);
  }
};

}  // namespace

std::vector<std::string> B_check_tree(cbtree *tree, bool *ok) {
  if (ok) *ok = false;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return {};
  if (B_ctl_sync(tree->ctl) != 1) {
    B_ctl_unlock(tree->ctl);
    return {};
  }
  std::vector<std::string> msgs = Checker(tree).run(ok);
  if (B_ctl_unlock(tree->ctl) != 1 && ok) *ok = false;
  return msgs;
}

extern "C" int cbcheck(cbtree *tree, void (*report)(const char *message, void *ctx), void *ctx) {
  bool ok = false;
  std::vector<std::string> msgs = B_check_tree(tree, &ok);
  if (report)
    for (const auto &m : msgs) report(m.c_str(), ctx);
  return ok ? static_cast<int>(msgs.size()) : -1;
}
