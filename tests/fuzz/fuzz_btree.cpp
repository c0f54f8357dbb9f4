// SPDX-License-Identifier: MIT
// Fuzz target: a B-tree file image, opened, walked both ways, searched, changed and checked.
//
// The input is the whole file. The bytes of format_id, which nothing examines, steer the run:
// bit 0 of byte 26 set opens the file shared (else exclusively), and bit 1 of byte 27 set has the
// header's parity made right before the file is written, so that damaged header fields reach
// the readers instead of failing the parity check. Oracles, beyond "no crash, no hang":
//  - every call that fails returns -1 with a code in cberrcode;
//  - a change that fails leaves what a walk reads exactly as it was before the change, and one
//    that succeeds loses no pair the walk read but the one it removed;
//  - walks end (every step moves on to a pair beyond the last one).
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree_int.h"
#include "fuzz_support.h"

namespace {

constexpr int kBufs = 6;  // few buffers: changes evict and re-read blocks
constexpr unsigned kBufSize = 4096;
constexpr int kMaxSteps = 200000;

using Pair = std::pair<std::string, int32_t>;

// What a walk read: the pairs in order, and the result that ended it.
struct Walk {
  std::vector<Pair> pairs;
  int end = 0;
  bool operator==(const Walk &o) const { return pairs == o.pairs && end == o.end; }
};

void expect_code(int r) {
  if (r == -1 && cberrcode == 0) fuzz::fail("a call failed without a code");
}

// The key under the cursor of t.
std::string key_of(cbtree *t) {
  int32_t len = 0;
  cbclear_error();
  if (cbkeylen(t, &len) != 1 || len < 0 || len > static_cast<int32_t>(kBufSize)) return {};
  std::string k(static_cast<size_t>(len), '\0');
  cbkey(t, k.data(), len);
  return k;
}

// Walks the whole tree through a fresh handle: forward from before the first pair, or back
// from the last.
Walk walk(const std::string &path, int shared, bool forward) {
  Walk w;
  cbclear_error();
  cbtree *t = cbopen_shared(path.c_str(), nullptr, shared, 1);
  if (t == nullptr) {
    expect_code(-1);
    w.end = -100 - cberrcode;
    return w;
  }
  for (int step = 0; step < kMaxSteps; ++step) {
    int32_t item = 0;
    cbclear_error();
    int r = forward ? cbnext(t, &item) : (step == 0 ? cbtail(t, &item) : cbprev(t, &item));
    expect_code(r);
    if (r != 1) {
      w.end = r == -1 ? -100 - cberrcode : r;
      break;
    }
    w.pairs.emplace_back(key_of(t), item);
  }
  cbclose(t);
  return w;
}

// The same pair for the tree (the default comparison ignores case).
bool same_pair(const Pair &a, const Pair &b) {
  return a.second == b.second && cbkeycmp(a.first.data(), static_cast<int>(a.first.size()),
                                          b.first.data(), static_cast<int>(b.first.size())) == 0;
}

// One change; when it fails, a walk must read what it read before (`now`, which is brought up
// to date after a change that succeeded); when it succeeds, the walk still reads every pair it
// read before but the one the change removed (`removes`, for a deletion or a modification).
template <class F>
void change(const std::string &path, int shared, Walk *now, F &&f, const Pair *removes = nullptr) {
  cbclear_error();
  int r = f();
  expect_code(r);
  Walk after = walk(path, shared, true);
  if (r == -1 && !(after == *now)) fuzz::fail("a failed change changed what a walk reads");
  if (r == 1) {
    std::vector<Pair> read = after.pairs;
    std::sort(read.begin(), read.end());
    for (const Pair &p : now->pairs)
      if (!(removes && same_pair(p, *removes)) && !std::binary_search(read.begin(), read.end(), p))
        fuzz::fail("a change that succeeded lost a pair a walk read");
  }
  *now = std::move(after);
}

void finds(cbtree *t, const std::vector<Pair> &seen) {
  static const char *const probes[] = {"", "A", "M", "zzzz"};
  for (const char *p : probes) {
    int32_t item = 0;
    cbclear_error();
    expect_code(cbfind(t, p, static_cast<int>(std::strlen(p)), &item));
  }
  for (size_t i = 0; i < seen.size() && i < 8; i += 3) {
    int32_t item = seen[i].second;
    cbclear_error();
    expect_code(cbfinditem(t, seen[i].first.data(), static_cast<int>(seen[i].first.size()), &item));
    cbclear_error();
    expect_code(cbnext(t, &item));
    cbclear_error();
    expect_code(cbprev(t, &item));
    cbclear_error();
    expect_code(cbcurr(t, &item));
  }
}

void changes(cbtree *t, const std::string &path, int shared, Walk now) {
  std::vector<Pair> seen = now.pairs;
  // A key longer than the tree takes is refused without a code, by design: keep to those.
  const size_t limit = static_cast<size_t>(std::min<int>(H_blk_size(t->ctl), kBufSize) - 28);
  std::erase_if(seen, [&](const Pair &p) { return p.first.size() > limit; });
  const std::string long_key(60, 'L');
  for (const std::string &k : {std::string(), std::string("M"), long_key}) {
    change(path, shared, &now,
           [&] { return cbinsert(t, k.data(), static_cast<int>(k.size()), 7, 1); });
    change(path, shared, &now,
           [&] { return cbinsert(t, k.data(), static_cast<int>(k.size()), 8, 0); });
  }
  for (size_t i = 0; i < seen.size() && i < 12; i += 2) {
    const Pair &p = seen[i];
    int len = static_cast<int>(p.first.size());
    change(path, shared, &now, [&] { return cbinsert(t, p.first.data(), len, p.second + 1, 1); });
    change(
        path, shared, &now, [&] { return cbdelete(t, p.first.data(), len, p.second); }, &p);
  }
  if (!seen.empty()) {
    const Pair &p = seen.back();
    change(
        path, shared, &now,
        [&] {
          return cbmodify(t, p.first.data(), static_cast<int>(p.first.size()), p.second, "N", 1, 3,
                          1);
        },
        &p);
  }
  const Pair m{"M", 7};
  change(
      path, shared, &now, [&] { return cbdelete(t, "M", 1, 7); }, &m);
  // Growth (splits, new roots, allocation from the free list), then shrinking (joins, releases,
  // root removal) of whatever is readable.
  for (int i = 0; i < 40; ++i) {
    std::string k = "G" + std::to_string(i * 7919 % 1000);
    k.resize(static_cast<size_t>(4 + i % 24), '=');
    change(path, shared, &now,
           [&] { return cbinsert(t, k.data(), static_cast<int>(k.size()), i, 1); });
    if (i % 10 == 9) {
      cbclear_error();
      expect_code(cbflush(t));
    }
  }
  std::vector<Pair> all = now.pairs;
  for (size_t i = 0; i < all.size() && i < 80; ++i) {
    const Pair &p = all[(i * 13) % all.size()];
    change(
        path, shared, &now,
        [&] { return cbdelete(t, p.first.data(), static_cast<int>(p.first.size()), p.second); },
        &p);
  }
}

// Stops the library whatever state the input left it in: cbexit gives up at a failing close,
// but every close removes its handle, so repeating it ends.
void stop_library() {
  for (int i = 0; i < 1000 && cbbufsize() != 0; ++i) cbexit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::scratch_dir() + "/btree.cb";
  const int shared = size > kHdrFormatId && (data[kHdrFormatId] & 1) ? 1 : 0;
  if (size >= kHdrSize && (data[kHdrFormatId + 1] & 2)) {
    std::string image(reinterpret_cast<const char *>(data), size);
    auto *h = reinterpret_cast<unsigned char *>(image.data());
    st16(h + kHdrParity, B_calc_parity(h, kHdrParity / 2));
    fuzz::write_file(path, image.data(), image.size());
  } else {
    fuzz::write_file(path, data, size);
  }
  if (cbinit(kBufs, kBufSize) != 1) fuzz::fail("cbinit");
  cblock_timeout(1, 0, 0);  // no other process: never wait for a lock
  cbclear_error();
  cbtree *t = cbopen_shared(path.c_str(), nullptr, shared, 0);
  if (t == nullptr) {
    expect_code(-1);
  } else {
    Walk fwd = walk(path, shared, true);
    walk(path, shared, false);
    finds(t, fwd.pairs);
    changes(t, path, shared, fwd);
    walk(path, shared, false);
    cbclear_error();
    expect_code(cbcheck(t, nullptr, nullptr));
    cbclear_error();
    expect_code(cbclose(t));
    // What was written back opens and walks again (or is refused with a code).
    walk(path, shared, true);
  }
  stop_library();
  return 0;
}

// Seeds: sound files made by the engine itself, of several block sizes and shapes.
void fuzz_make_seeds(const std::string &dir) {
  struct Shape {
    int blk_size, pairs, key_len, deletes, shared;
  } shapes[] = {
      {92, 0, 4, 0, 0},                            // an empty tree
      {92, 1, 4, 0, 1},                            // one leaf
      {92, 40, 6, 10, 0},                          // several levels of small blocks, a free list
      {128, 120, 10, 30, 1}, {256, 60, 40, 5, 0},  // long keys
      {512, 150, 3, 40, 1},
  };
  int n = 0;
  for (const Shape &s : shapes) {
    std::string path = dir + "/seed" + std::to_string(n++) + ".cb";
    if (cbinit(16, kBufSize) != 1) return;
    cbtree *t = cbcreate(path.c_str(), nullptr, s.blk_size);
    for (int i = 0; t != nullptr && i < s.pairs; ++i) {
      // Keys repeat (items tell them apart), and some are empty.
      std::string key = i % 7 == 0 ? std::string() : std::to_string(i * 37 % (s.pairs / 2 + 1));
      key.resize(key.empty() ? 0 : static_cast<size_t>(s.key_len), '#');
      cbinsert(t, key.data(), static_cast<int>(key.size()), i, 1);
    }
    for (int i = 0; t != nullptr && i < s.deletes; ++i) {
      std::string key = i % 7 == 0 ? std::string() : std::to_string(i * 37 % (s.pairs / 2 + 1));
      key.resize(key.empty() ? 0 : static_cast<size_t>(s.key_len), '#');
      cbdelete(t, key.data(), static_cast<int>(key.size()), i);
    }
    if (t != nullptr) cbclose(t);
    stop_library();
    std::string bytes = fuzz::read_file(path);
    if (bytes.size() > kHdrFormatId + 1) {
      if (s.shared) bytes[kHdrFormatId] |= 1;
      if (n % 2) bytes[kHdrFormatId + 1] |= 2;
    }
    fuzz::write_file(path, bytes.data(), bytes.size());
  }
}
