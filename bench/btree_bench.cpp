// SPDX-License-Identifier: MIT
// B-tree engine benchmark: random insertion, point lookup, in-order scan and random deletion of
// N 16-byte keys with 32-bit items in 4096-byte blocks, on a file opened exclusively or shared,
// with the default pool of 16 buffers and with a larger one. Each run times the whole pass over
// the N keys once; the tree a pass needs is built beforehand, untimed.
//
//   btree_bench [--benchmark_filter=...]
//
// Counters: items_per_second (operations), file_MB (file size after the inserts), pool_KB.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "btree/cbtree.h"

namespace {

constexpr int kKeyLen = 16;
constexpr int kBlkSize = 4096;

// N distinct keys of upper-case letters and digits (distinct under the default,
// case-insensitive comparison too), in random order.
const std::vector<std::string> &keys(int n) {
  static std::vector<std::string> cache;
  static int cached_n = 0;
  if (cached_n == n) return cache;
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64 rng(12345);
  cache.clear();
  cache.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The first 5 characters spell i in base 36: distinct; the rest are random.
    std::string k(kKeyLen, 'A');
    int v = i;
    for (int j = 4; j >= 0; --j, v /= 36) k[static_cast<size_t>(j)] = alphabet[v % 36];
    for (int j = 5; j < kKeyLen; ++j) k[static_cast<size_t>(j)] = alphabet[rng() % 36];
    cache.push_back(k);
  }
  std::shuffle(cache.begin(), cache.end(), rng);
  cached_n = n;
  return cache;
}

std::string bench_path() {
  const char *base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/btree_bench." + std::to_string(getpid());
}

// A library with `bufs` buffers and a fresh tree file; closed and removed on destruction.
class Tree {
 public:
  Tree(int bufs, int shared) : path_(bench_path()) {
    if (cbinit(bufs, kBlkSize) != 1) std::abort();
    tree_ = cbscreate(path_.c_str(), nullptr, kBlkSize, shared);
    if (!tree_) std::abort();
  }
  ~Tree() {
    cbclose(tree_);
    cbexit();
    unlink(path_.c_str());
  }
  cbtree *get() const { return tree_; }
  double file_mb() const {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1 << 20) : 0;
  }
  void insert_all(const std::vector<std::string> &ks) {
    for (size_t i = 0; i < ks.size(); ++i)
      if (cbinsert(tree_, ks[i].data(), kKeyLen, static_cast<int32_t>(i), 0) != 1) std::abort();
  }

 private:
  std::string path_;
  cbtree *tree_ = nullptr;
};

enum Op { kInsert, kLookup, kScan, kDelete };

void run(benchmark::State &state, Op op) {
  int n = static_cast<int>(state.range(0));
  int shared = static_cast<int>(state.range(1));
  int bufs = static_cast<int>(state.range(2));
  const std::vector<std::string> &ks = keys(n);
  for (auto _ : state) {
    state.PauseTiming();
    Tree t(bufs, shared);
    if (op != kInsert) t.insert_all(ks);
    state.ResumeTiming();
    int32_t item = 0;
    switch (op) {
      case kInsert:
        t.insert_all(ks);
        break;
      case kLookup:
        for (const std::string &k : ks)
          if (cbfind(t.get(), k.data(), kKeyLen, &item) != 2) std::abort();
        break;
      case kScan: {
        int seen = 0;
        while (cbnext(t.get(), &item) == 1) ++seen;
        if (seen != n) std::abort();
        break;
      }
      case kDelete:
        for (size_t i = 0; i < ks.size(); ++i)
          if (cbdelete(t.get(), ks[i].data(), kKeyLen, static_cast<int32_t>(i)) != 1) std::abort();
        break;
    }
    state.PauseTiming();
    state.counters["file_MB"] = t.file_mb();
    state.counters["pool_KB"] = bufs * kBlkSize / 1024.0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void args(benchmark::internal::Benchmark *b) {
  for (int n : {100000, 1000000})
    for (int shared : {0, 1})
      for (int bufs : {16, 4096}) b->Args({n, shared, bufs});
  b->ArgNames({"keys", "shared", "bufs"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

void BM_RandomInsert(benchmark::State &s) {
  run(s, kInsert);
}
void BM_PointLookup(benchmark::State &s) {
  run(s, kLookup);
}
void BM_InOrderScan(benchmark::State &s) {
  run(s, kScan);
}
void BM_RandomDelete(benchmark::State &s) {
  run(s, kDelete);
}
BENCHMARK(BM_RandomInsert)->Apply(args);
BENCHMARK(BM_PointLookup)->Apply(args);
BENCHMARK(BM_InOrderScan)->Apply(args);
BENCHMARK(BM_RandomDelete)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
