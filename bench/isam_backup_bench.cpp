// SPDX-License-Identifier: MIT
// ibackup_db on a matchmaker-shaped database (a handle under a unique index, a 5116-byte body,
// index blocks of 4096 bytes) of N records: alone, and beside a BBS node, another process that
// rewrites a body in place every millisecond and adds and deletes an entry every 20 ms.
//
//   isam_backup_bench [--benchmark_filter=...]
//
// Counters: MB_per_s (both files), holds and attempts of the backup, whole (1 when its last
// attempt held the lock throughout); beside the node, node_changes made during the backup and
// their node_mean_ms and node_worst_ms (how long a node's change took, its wait for the lock
// included).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "btree/cbtree.h"
#include "isam/isam.h"
#include "isam/isamutil.h"

namespace {

constexpr int kBodyLen = 5116;
constexpr int kBlkSize = 4096;
using Clock = std::chrono::steady_clock;

void fail(const char *what) {
  std::fprintf(stderr, "isam_backup_bench: %s failed, isam_errno %d: %s\n", what, isam_errno,
               imaint_message());
  std::abort();
}

std::string base_name() {
  const char *base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/isam_backup_bench_" +
         std::to_string(getpid());
}

std::string handle(int i) {
  return "user" + std::to_string(i);
}

void make_db(const std::string &name, int n) {
  std::string fmt = "record,B" + std::to_string(kBodyLen);
  const char *fields[] = {"handle,S", fmt.c_str(), nullptr};
  const char *specs[] = {"handle,S", nullptr};
  db_obj *db = icreate_db(name.c_str(), kBlkSize, fields);
  if (db == nullptr || imkindex(db, "handle_index,U", specs) != 1) fail("create");
  std::vector<char> body(kBodyLen, 'm');
  for (int i = 0; i < n; ++i) {
    std::string h = handle(i);
    const void *v[] = {h.c_str(), body.data()};
    if (iaddrec(db, nullptr, v) != 1) fail("iaddrec");
  }
  if (iclose_db(db) != 1) fail("close");
}

void remove_db(const std::string &name) {
  unlink((name + ".db").c_str());
  unlink((name + ".idx").c_str());
}

// The node: changes the database until it is told to stop through `stop`, then writes the
// number of changes, their total and their longest time in microseconds to `out`.
int node(const std::string &name, int n, int stop, int out) {
  isamexit();
  isaminit(16, kBlkSize);
  db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
  if (db == nullptr) return 3;
  index_obj *ix = ihandle(db, "handle_index,U");
  std::vector<char> body(kBodyLen, 'n');
  long long changes = 0, total_us = 0, worst_us = 0;
  for (int k = 0;; ++k) {
    pollfd p{stop, POLLIN, 0};
    if (poll(&p, 1, 1) == 1) break;  // also the millisecond between two changes
    Clock::time_point t0 = Clock::now();
    std::string h = handle(k % n);
    const void *key[] = {h.c_str(), nullptr};
    body[0] = static_cast<char>('a' + k % 26);
    const void *v[] = {h.c_str(), body.data()};
    if (ifindkey(db, ix, key) != 2 || imodrec(db, ix, v) != 1) return 4;
    if (k % 20 == 0) {  // an entry comes and goes: the index and the free space change
      std::string extra = "extra" + std::to_string(k);
      const void *e[] = {extra.c_str(), body.data()};
      const void *ek[] = {extra.c_str(), nullptr};
      if (iaddrec(db, nullptr, e) != 1 || ifindkey(db, ix, ek) != 2 || idelrec(db, ix) != 1)
        return 5;
    }
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    ++changes;
    total_us += us;
    worst_us = std::max(worst_us, us);
  }
  iclose_db(db);
  long long r[3] = {changes, total_us, worst_us};
  return write(out, r, sizeof r) == sizeof r ? 0 : 6;
}

void BM_Backup(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const bool beside = state.range(1) != 0;
  const std::string name = base_name(), copy = name + "_copy";
  if (cbbufsize() == 0 && isaminit(16, kBlkSize) != 1) fail("isaminit");
  make_db(name, n);
  for (auto _ : state) {
    int stop[2], out[2];
    if (pipe(stop) != 0 || pipe(out) != 0) fail("pipe");
    pid_t child = -1;
    if (beside) {
      child = fork();
      if (child == 0) _exit(node(name, n, stop[0], out[1]));
      usleep(100000);  // the node at work
    }
    db_obj *db = iopen_db_shared(name.c_str(), 1, 1);
    if (db == nullptr) fail("open");
    isam_backup_result res;
    Clock::time_point t0 = Clock::now();
    if (ibackup_db(db, copy.c_str(), nullptr, &res) != 1) fail("ibackup_db");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    iclose_db(db);
    if (beside) {
      if (write(stop[1], "x", 1) != 1) fail("stop");
      long long r[3] = {0, 0, 0};
      int st = 0;
      waitpid(child, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || read(out[0], r, sizeof r) != sizeof r)
        fail("node");
      state.counters["node_changes"] = static_cast<double>(r[0]);
      state.counters["node_mean_ms"] = r[0] ? r[1] / 1000.0 / r[0] : 0;
      state.counters["node_worst_ms"] = r[2] / 1000.0;
    }
    for (int fd : {stop[0], stop[1], out[0], out[1]}) close(fd);
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = static_cast<double>(res.bytes) / (1 << 20) / s;
    state.counters["holds"] = res.holds;
    state.counters["attempts"] = res.attempts;
    state.counters["whole"] = res.whole;
    remove_db(copy);
  }
  remove_db(name);
}

}  // namespace

BENCHMARK(BM_Backup)
    ->ArgNames({"N", "beside_node"})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
