// SPDX-License-Identifier: MIT
// ISAM benchmark on matchmaker-shaped records: a handle of 8 to 20 characters under a unique
// index that ignores case, and a 5116-byte raw body; index blocks of 4096 bytes and a pool of
// 16 buffers of 4096 bytes, as the clean-up utility uses. One run per N and sharing mode goes
// through five phases over the same database, each timed on its own:
//   add     N records in random handle order
//   find    each handle once, in another random order (ifindkey)
//   walk    the whole index, reading every record (ifindhead, ifindnext, igetrec)
//   delete  every second record while walking the index (idelrec moves the cursor on)
//   readd   the deleted records again, into the holes they left
//
//   isam_bench [--benchmark_filter=...]
//
// Counters, per phase: <phase>_per_s (records a second); data_MB and index_MB after the adds.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "btree/cbtree.h"
#include "isam/isam.h"

namespace {

constexpr int kBodyLen = 5116;
constexpr int kBlkSize = 4096;

// N handles of 8 to 20 characters, distinct ignoring case, in random order.
std::vector<std::string> handles(int n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 rng(4711);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The first 4 characters spell i in base 36: distinct; the rest are random.
    std::string h(8 + rng() % 13, 'a');
    int v = i;
    for (int j = 3; j >= 0; --j, v /= 36) h[static_cast<size_t>(j)] = alphabet[v % 36];
    for (size_t j = 4; j < h.size(); ++j) h[j] = alphabet[rng() % 36];
    if (rng() % 2) h[0] = static_cast<char>(h[0] >= 'a' ? h[0] - 'a' + 'A' : h[0]);
    out.push_back(h);
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::string bench_name() {
  const char *base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/isam_bench_" + std::to_string(getpid());
}

double file_mb(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1 << 20) : 0;
}

void fail(const char *what) {
  std::fprintf(stderr, "isam_bench: %s failed, isam_errno %d\n", what, isam_errno);
  std::abort();
}

// Times one phase; returns records a second.
template <class F>
double timed(int count, F &&phase) {
  auto t0 = std::chrono::steady_clock::now();
  phase();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return count / d.count();
}

void add_all(db_obj *db, const std::vector<std::string> &hs, const std::vector<char> &body) {
  for (const std::string &h : hs) {
    const void *v[] = {h.c_str(), body.data()};
    if (iaddrec(db, nullptr, v) != 1) fail("iaddrec");
  }
}

void BM_Matchmaker(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const int shared = static_cast<int>(state.range(1));
  std::vector<std::string> hs = handles(n);
  std::vector<char> body(kBodyLen, 'm');
  std::string name = bench_name();
  std::string fmt = "record,B" + std::to_string(kBodyLen);
  const char *fields[] = {"handle,S", fmt.c_str(), nullptr};
  const char *specs[] = {"handle,S", nullptr};
  if (cbbufsize() == 0 && isaminit(16, kBlkSize) != 1) fail("isaminit");
  for (auto _ : state) {
    db_obj *db = icreate_db(name.c_str(), kBlkSize, fields);
    if (db == nullptr || imkindex(db, "handle_index,U", specs) != 1) fail("create");
    if (shared) {
      iclose_db(db);
      db = iopen_db_shared(name.c_str(), 1, 0);
      if (db == nullptr) fail("open");
    }
    index_obj *ix = ihandle(db, "handle_index,U");
    state.counters["add_per_s"] = timed(n, [&] { add_all(db, hs, body); });
    state.counters["data_MB"] = file_mb(name + ".db");
    state.counters["index_MB"] = file_mb(name + ".idx");

    std::vector<std::string> order = hs;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(99));
    state.counters["find_per_s"] = timed(n, [&] {
      for (const std::string &h : order) {
        const void *key[] = {h.c_str(), nullptr};
        if (ifindkey(db, ix, key) != 2) fail("ifindkey");
      }
    });

    std::vector<char> rec(kBodyLen + 64);
    std::vector<char *> ptrs(3);
    state.counters["walk_per_s"] = timed(n, [&] {
      int seen = 0;
      for (int r = ifindhead(db, ix); r == 1; r = ifindnext(db, ix), ++seen) {
        if (igetrec(db, ix, ptrs.data(), rec.data(), static_cast<int>(rec.size())) != 1)
          fail("igetrec");
      }
      if (seen != n) fail("walk");
    });

    std::vector<std::string> gone;
    state.counters["delete_per_s"] = timed(n / 2, [&] {
      int r = ifindhead(db, ix);
      while (r == 1) {
        if (igetrec(db, ix, ptrs.data(), rec.data(), static_cast<int>(rec.size())) != 1)
          fail("igetrec");
        gone.emplace_back(ptrs[0]);
        if (idelrec(db, ix) != 1) fail("idelrec");
        // The cursor now stands on the record that followed (or past the end): that one stays,
        // the next one goes.
        r = ifindnext(db, ix);
      }
    });

    state.counters["readd_per_s"] =
        timed(static_cast<int>(gone.size()), [&] { add_all(db, gone, body); });
    if (iclose_db(db) != 1) fail("iclose_db");
  }
  unlink((name + ".db").c_str());
  unlink((name + ".idx").c_str());
}

}  // namespace

BENCHMARK(BM_Matchmaker)
    ->ArgNames({"N", "shared"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
