// SPDX-License-Identifier: MIT
// Side-by-side benchmark: the same workloads on this project and on every peer engine built in
// (SQLite, LMDB), in one run, printing µs per operation and each peer's time over ours.
//
//   matchmaker  N entries (a handle of 8 to 20 characters, a 5116-byte body), shared and
//               unshared: insert in random order; find each in another random order and random
//               letter case, reading the body; scan in handle order, reading every body (shared:
//               also under one read lock the caller holds for the whole scan); walk in handle
//               order reading every entry and deleting every second one (µs per entry walked);
//               re-insert the deleted entries in another random order
//   small keys  N pairs of a 16-byte random key and a 4-byte item, shared and unshared:
//               insert, find, scan (shared: also under one read lock), delete, each but the
//               scans in random order
//   processes   P processes (4) on one shared matchmaker store: each inserts its share of M
//               entries, then each finds M / P of all of them; aggregate µs per operation
//   journal     the matchmaker and small-key workloads on this project with its journal and
//               without (the files as before journals existed), shared and unshared: what the
//               journal costs, each phase's time with it over its time without
//   durable     the matchmaker workload, shared, on D entries (1000), with every change made to
//               survive a power loss: this project at its full durability level, SQLite at
//               synchronous=FULL with its rollback journal and with WAL, LMDB syncing each
//               commit
//
// Every phase runs R times (3) on a fresh store; the median is printed. Beside each shared
// phase of the single-process workloads, the floor of this project's file calls: the calls the
// phase made, made again as bare system calls on the same files right after it. Not a test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bbsmatch/version.h"
#include "bench/sidebyside.h"

namespace sidebyside {

namespace {
// Set by run_processes in a child right after fork, so that die can tell which process it is
// ending. It stays false in the parent.
bool g_in_child = false;
}

// Ends the process with status 1. A forked child leaves through _exit, because std::exit would run
// the exit handlers and flush the stdio buffers it inherited from the parent.
void die(const std::string &engine, const std::string &what) {
  std::fprintf(stderr, "sidebyside: %s: %s\n", engine.c_str(), what.c_str());
  if (g_in_child) _exit(1);
  std::exit(1);
}

namespace {

struct Options {
  long records = 100000;
  int runs = 3;
  int procs = 4;
  long mp_records = 20000;
  long durable_records = 1000;
  std::string dir;
  std::vector<std::string> engines;    // empty: all built in
  std::vector<std::string> workloads;  // empty: all
  bool calls = false;                  // --calls
  bool floors = true;                  // --no-floors turns them off
};

const char kUsage[] =
    "Usage: sidebyside [OPTION]...\n"
    "Runs the same workloads on this project's libraries and on SQLite and LMDB (those built\n"
    "in) and prints microseconds per operation, the median of several runs, with each peer's\n"
    "time over ours.\n"
    "\n"
    "  -n, --records N      entries per single-process workload (default 100000)\n"
    "  -r, --runs R         runs per phase, the median is printed (default 3)\n"
    "  -p, --procs P        processes of the shared multi-process workload (default 4)\n"
    "  -m, --mp-records M   entries the processes insert between them (default 20000)\n"
    "  -D, --durable-records D\n"
    "                       entries of the full-durability workload (default 1000)\n"
    "  -d, --dir DIR        where the stores are made (default $TMPDIR, else /tmp)\n"
    "  -e, --engines LIST   comma-separated: bbsmatch,sqlite,lmdb (default: all built in)\n"
    "  -w, --workloads LIST comma-separated: matchmaker,small,processes,journal,durable\n"
    "                       (default: all)\n"
    "      --calls          also report, per phase of the single-process workloads, the file\n"
    "                       calls this project's engine made per operation and their time\n"
    "                       (the timing itself adds a little to every call)\n"
    "      --no-floors      leave out the floors of the shared phases (the file calls this\n"
    "                       project's engine made in the phase, made again as bare system calls\n"
    "                       on the same files: noting them adds a little to every call)\n"
    "      --help           show this text and exit\n"
    "      --version        show the version and exit\n";

// Cuts at commas and drops empty pieces, so "a,,b" gives a and b. After the last piece, at becomes
// s.size() + 1, which ends the loop.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// Status 2 marks a bad command line, apart from the 1 that die uses for a failed run.
[[noreturn]] void usage_error(const std::string &msg) {
  std::fprintf(stderr, "sidebyside: %s\nTry 'sidebyside --help'.\n", msg.c_str());
  std::exit(2);
}

// Accepts text only if strtol consumed the whole of it: "12x" and "" are refused through end, and
// a value too large for long through errno. errno is cleared first because strtol leaves it alone
// on success.
long number(const char *opt, const char *text, long least) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < least)
    usage_error(std::string("option ") + opt + " needs a whole number of at least " +
                std::to_string(least) + ", not '" + text + "'");
  return v;
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a == "--version") {
      std::printf("sidebyside (bbsmatch) %s\n", BBSMATCH_VERSION);
      std::exit(0);
    }
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) usage_error(std::string("option ") + name + " needs a value");
      return argv[++i];
    };
    if (a == "-n" || a == "--records") {
      o.records = number("--records", value("--records"), 2);
    } else if (a == "-r" || a == "--runs") {
      o.runs = static_cast<int>(number("--runs", value("--runs"), 1));
    } else if (a == "-p" || a == "--procs") {
      o.procs = static_cast<int>(number("--procs", value("--procs"), 1));
    } else if (a == "-m" || a == "--mp-records") {
      o.mp_records = number("--mp-records", value("--mp-records"), 1);
    } else if (a == "-D" || a == "--durable-records") {
      o.durable_records = number("--durable-records", value("--durable-records"), 2);
    } else if (a == "-d" || a == "--dir") {
      o.dir = value("--dir");
    } else if (a == "-e" || a == "--engines") {
      o.engines = split(value("--engines"));
    } else if (a == "-w" || a == "--workloads") {
      o.workloads = split(value("--workloads"));
    } else if (a == "--calls") {
      o.calls = true;
    } else if (a == "--no-floors") {
      o.floors = false;
    } else {
      usage_error("unknown argument '" + a + "'");
    }
  }
  if (o.procs > 64) usage_error("at most 64 processes");
  for (const std::string &w : o.workloads)
    if (w != "matchmaker" && w != "small" && w != "processes" && w != "journal" && w != "durable")
      usage_error("unknown workload '" + w + "'");
  return o;
}

// Ignores letter case. An empty list means no restriction, which is how the defaults in Options
// select everything.
bool wanted(const std::vector<std::string> &list, const std::string &name) {
  if (list.empty()) return true;
  for (const std::string &s : list)
    if (strcasecmp(s.c_str(), name.c_str()) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Data, the same for every engine and run.

// N handles of 8 to 20 characters, distinct ignoring case, in random order: the first four
// characters spell the index in base 36, the rest are random; some start with a capital.
std::vector<std::string> make_handles(long n, uint64_t seed) {
  // The order matters for the index digits below: 'a' stands for 0, 'z' for 25 and '0' for 26.
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    // The length is 8 plus 0 to 12, hence 8 to 20. Body::of clears 24 bytes, so a longer handle
    // needs a larger value there too.
    std::string h(8 + rng() % 13, 'a');
    long v = i;
    // Writes i from the last digit to the first: 37 is 1 * 36 + 1 and gives "aabb". Four digits
    // tell 36^4 = 1679616 indexes apart, so the handles are distinct as long as n does not exceed
    // that.
    for (int j = 3; j >= 0; --j, v /= 36) h[static_cast<size_t>(j)] = alphabet[v % 36];
    for (size_t j = 4; j < h.size(); ++j) h[j] = alphabet[rng() % 36];
    // Changes only the case of the first character, and leaves a digit as it is, so handles stay
    // distinct when case is ignored.
    if (rng() % 2) h[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(h[0])));
    out.push_back(h);
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// Flips a coin for each character; digits come out unchanged but still use up a draw. A store has
// to ignore case to find the result.
std::string random_case(const std::string &h, std::mt19937_64 &rng) {
  std::string out = h;
  for (char &c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(rng() % 2 ? std::toupper(u) : std::tolower(u));
  }
  return out;
}

// Keys are raw random bytes and may contain zeros, so a store must take their length from the
// string and not look for a terminator.
std::vector<std::string> make_small_keys(long n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  while (static_cast<long>(out.size()) < n) {
    std::string k(kSmallKeyLen, '\0');
    // Fills the key eight bytes per draw, which needs kSmallKeyLen to be a multiple of 8;
    // otherwise the last memcpy would run past the key.
    for (int i = 0; i < kSmallKeyLen; i += 8) {
      uint64_t r = rng();
      std::memcpy(&k[static_cast<size_t>(i)], &r, 8);
    }
    // A key drawn twice is thrown away and another drawn, so exactly n distinct keys come out and
    // each maps to one item.
    if (seen.insert(k).second) out.push_back(k);
  }
  return out;
}

struct Data {
  std::vector<std::string> handles;  // insertion order
  std::vector<std::string> finds;    // another order, random letter case
  std::vector<std::string> small;    // insertion order
  std::vector<size_t> small_finds;   // indexes into small, another order
  // The same indexes as small_finds under a shuffle of their own, so deletion follows neither the
  // insertion order nor the find order.
  std::vector<size_t> small_deletes;
  // Shared out among the processes by position: process p of P takes entries p, p + P, p + 2P and
  // so on, here and in mp_finds.
  std::vector<std::string> mp_handles;
  std::vector<std::string> mp_finds;
};

// Builds all inputs once, before any timing, from fixed seeds. One generator serves the shuffles
// and the letter cases in turn, so adding or moving a draw changes every order made after it.
Data make_data(const Options &o) {
  Data d;
  std::mt19937_64 rng(20240611);
  d.handles = make_handles(o.records, 4711);
  d.finds = d.handles;
  std::shuffle(d.finds.begin(), d.finds.end(), rng);
  for (std::string &h : d.finds) h = random_case(h, rng);
  d.small = make_small_keys(o.records, 99);
  d.small_finds.resize(d.small.size());
  for (size_t i = 0; i < d.small.size(); ++i) d.small_finds[i] = i;
  d.small_deletes = d.small_finds;
  std::shuffle(d.small_finds.begin(), d.small_finds.end(), rng);
  std::shuffle(d.small_deletes.begin(), d.small_deletes.end(), rng);
  d.mp_handles = make_handles(o.mp_records, 815);
  d.mp_finds = d.mp_handles;
  std::shuffle(d.mp_finds.begin(), d.mp_finds.end(), rng);
  for (std::string &h : d.mp_finds) h = random_case(h, rng);
  return d;
}

// A body that begins with the entry's handle, so that a find can tell it got the right one.
struct Body {
  std::vector<char> bytes = std::vector<char>(kBodyLen, 'm');
  // Returns a pointer into the one shared buffer, valid until the next call. The first 24 bytes
  // are reset first, so that no tail of a longer earlier handle remains behind a shorter one.
  const char *of(const std::string &handle) {
    std::memset(bytes.data(), 'm', 24);
    std::memcpy(bytes.data(), handle.data(), handle.size());
    return bytes.data();
  }
};

// Ignores case because the body holds the spelling used at insertion while the find used a random
// one. Comparing just the handle's length is enough: generated handles already differ within their
// first four characters.
void check_body(const char *engine, const std::string &handle, const char *body) {
  if (strncasecmp(body, handle.c_str(), handle.size()) != 0)
    die(engine, "the body read for '" + handle + "' is another entry's");
}

// ---------------------------------------------------------------------------------------------
// Results: per row (section and phase) and engine, the µs per operation of every run.

struct Row {
  std::string section;
  std::string phase;
};

// Rows keep the order in which they were first added, and print relies on that. Each row has one
// list of times per engine, and the engine's position in main's vector is the column, with 0 as
// the base of the ratios.
class Results {
 public:
  explicit Results(size_t engines) : engines_(engines) {}
  void add(const std::string &section, const std::string &phase, size_t engine, double us) {
    auto key = std::make_pair(section, phase);
    auto it = index_.find(key);
    if (it == index_.end()) {
      it = index_.emplace(key, rows_.size()).first;
      rows_.push_back({section, phase});
      // Creates one empty list per engine. A list that stays empty is what median reports as -1.
      cells_.emplace_back(engines_);
    }
    cells_[it->second][engine].push_back(us);
  }
  size_t size() const { return rows_.size(); }
  const Row &row(size_t i) const { return rows_[i]; }
  // The median of a cell's runs; negative when the engine did not run it.
  double median(size_t row, size_t engine) const {
    // Works on a copy, so sorting leaves the recorded run order alone. With times 3, 1, 2 the
    // result is 2; with 1, 2, 4, 9 it is the mean of the middle two, 3.
    std::vector<double> v = cells_[row][engine];
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

 private:
  size_t engines_;
  std::vector<Row> rows_;
  std::vector<std::vector<std::vector<double>>> cells_;
  std::map<std::pair<std::string, std::string>, size_t> index_;
};

// The --calls report: per row, the file calls of every run added up, with the phase's time and
// operations over the same runs.
class CallReport {
 public:
  // Here us is the whole phase's time, not the time per operation that Results::add takes; print
  // divides by the operations of all runs together.
  void add(const std::string &section, const std::string &phase, double us, long ops,
           const std::vector<CallTime> &calls) {
    auto key = std::make_pair(section, phase);
    auto it = index_.find(key);
    if (it == index_.end()) {
      it = index_.emplace(key, rows_.size()).first;
      rows_.push_back({{section, phase}, 0, 0, {}});
    }
    Entry &e = rows_[it->second];
    e.us += us;
    e.ops += ops;
    if (e.calls.empty())
      e.calls = calls;
    else
      for (size_t k = 0; k < calls.size() && k < e.calls.size(); ++k) {
        e.calls[k].calls += calls[k].calls;
        e.calls[k].ns += calls[k].ns;
      }
  }
  void print(const char *engine) const {
    if (rows_.empty()) return;
    std::printf("\nFile calls of %s per operation, all runs (calls, ns each, us per operation)\n",
                engine);
    std::string last;
    for (const Entry &e : rows_) {
      if (e.row.section != last) {
        std::printf("\n%s\n", e.row.section.c_str());
        last = e.row.section;
      }
      // Keeps the divisions below defined when a phase did no operations.
      double ops = e.ops > 0 ? static_cast<double>(e.ops) : 1;
      double in_calls = 0;
      for (const CallTime &c : e.calls) in_calls += c.ns / 1000 / ops;
      std::printf("  %-20s %6.2f us per operation, %6.2f of them in file calls\n",
                  e.row.phase.c_str(), e.us / ops, in_calls);
      // Columns are calls per operation, ns per call and µs per operation. With 2 operations and 4
      // calls taking 6000 ns in all, they read 2.00, 1500 and 3.00. Kinds that were not called are
      // left out, which also avoids dividing by zero.
      for (const CallTime &c : e.calls)
        if (c.calls > 0)
          std::printf("    %-12s %7.2f %9.0f %9.2f\n", c.kind, static_cast<double>(c.calls) / ops,
                      c.ns / static_cast<double>(c.calls), c.ns / 1000 / ops);
    }
  }

 private:
  struct Entry {
    Row row;
    double us;  // the phase's time over all runs
    long ops;
    std::vector<CallTime> calls;
  };
  std::vector<Entry> rows_;
  std::map<std::pair<std::string, std::string>, size_t> index_;
};

class Stopwatch {
 public:
  Stopwatch() : t0_(std::chrono::steady_clock::now()) {}
  // Microseconds per operation since the start (or the last call), over `ops` operations.
  double per_op(long ops) {
    // One reading ends this interval and starts the next, so successive calls leave no gap between
    // them.
    auto t = std::chrono::steady_clock::now();
    double us = std::chrono::duration<double, std::micro>(t - t0_).count();
    t0_ = t;
    // A count of zero gives 0 instead of a division by zero; a scan that saw nothing gets here
    // before its caller checks the count.
    return ops > 0 ? us / static_cast<double>(ops) : 0;
  }

 private:
  std::chrono::steady_clock::time_point t0_;
};

// ---------------------------------------------------------------------------------------------
// Workloads.

// Records each phase of one single-process workload: its time per operation, with --calls the
// engine's file calls during it, and with `floors` (shared stores of an engine that can) the
// floor of those calls, in the columns floor_col and floor_col + 1. Timing starts when the log
// is made; the floor's replay is not timed into the next phase.
class PhaseLog {
 public:
  PhaseLog(const Engine &e, size_t ei, std::string section, Results *res, CallReport *calls,
           int floor_col)
      : e_(e),
        ei_(ei),
        section_(std::move(section)),
        res_(res),
        calls_(calls),
        floor_col_(floor_col) {
    if (calls_ != nullptr) e_.take_calls();  // what making the store cost is not a phase's
    if (floor_col_ >= 0) e_.trace_calls(true);
    w_ = Stopwatch();
  }
  ~PhaseLog() {
    if (floor_col_ >= 0) e_.trace_calls(false);
  }
  PhaseLog(const PhaseLog &) = delete;
  PhaseLog &operator=(const PhaseLog &) = delete;
  void done(const char *phase, long ops) {
    double us = w_.per_op(ops);
    res_->add(section_, phase, ei_, us);
    if (calls_ != nullptr) calls_->add(section_, phase, us * ops, ops, e_.take_calls());
    if (floor_col_ >= 0) {
      Floor f = e_.replay_calls();
      double per = ops > 0 ? static_cast<double>(ops) : 1;
      res_->add(section_, phase, static_cast<size_t>(floor_col_), f.all_us / per);
      res_->add(section_, phase, static_cast<size_t>(floor_col_) + 1, f.no_block_us / per);
      w_ = Stopwatch();
    }
  }

 private:
  const Engine &e_;
  size_t ei_;
  std::string section_;
  Results *res_;
  CallReport *calls_;
  int floor_col_;
  Stopwatch w_;
};

void run_matchmaker(const Engine &e, size_t ei, const std::string &path, bool shared, const Data &d,
                    Results *res, CallReport *calls, int floor_col) {
  std::unique_ptr<MatchStore> s = e.create_match(path, shared);
  Body body;
  std::vector<char> out(kBodyLen);
  long n = static_cast<long>(d.handles.size());

  PhaseLog log(e, ei, shared ? "matchmaker, shared" : "matchmaker, unshared", res, calls,
               shared ? floor_col : -1);
  for (const std::string &h : d.handles) s->insert(h, body.of(h));
  log.done("insert", n);

  for (const std::string &h : d.finds) {
    s->find(h, out.data());
    check_body(e.name, h, out.data());
  }
  log.done("find", n);

  long seen = s->scan(out.data());
  log.done("scan", seen);
  if (seen != n) die(e.name, "the scan read " + std::to_string(seen) + " entries");
  if (shared) {
    seen = s->scan_locked(out.data());
    log.done("scan, under lock", seen);
    if (seen != n) die(e.name, "the scan read " + std::to_string(seen) + " entries");
  }

  std::vector<std::string> gone = s->walk_delete(out.data());
  log.done("walk + delete", n);
  if (static_cast<long>(gone.size()) != (n + 1) / 2)
    die(e.name, "the walk deleted " + std::to_string(gone.size()) + " entries");

  std::mt19937_64 rng(6502);  // the same order for every engine and run
  std::shuffle(gone.begin(), gone.end(), rng);
  for (const std::string &h : gone) s->insert(h, body.of(h));
  log.done("re-insert, shuffled", static_cast<long>(gone.size()));
}

void run_small(const Engine &e, size_t ei, const std::string &path, bool shared, const Data &d,
               Results *res, CallReport *calls, int floor_col) {
  std::unique_ptr<SmallStore> s = e.create_small(path, shared);
  long n = static_cast<long>(d.small.size());

  PhaseLog log(e, ei, shared ? "small keys, shared" : "small keys, unshared", res, calls,
               shared ? floor_col : -1);
  for (size_t i = 0; i < d.small.size(); ++i) s->insert(d.small[i], static_cast<int32_t>(i));
  log.done("insert", n);

  for (size_t i : d.small_finds)
    if (s->find(d.small[i]) != static_cast<int32_t>(i)) die(e.name, "a find gave another item");
  log.done("find", n);

  long seen = s->scan();
  log.done("scan", seen);
  if (seen != n) die(e.name, "the scan visited " + std::to_string(seen) + " pairs");
  if (shared) {
    seen = s->scan_locked();
    log.done("scan, under lock", seen);
    if (seen != n) die(e.name, "the scan visited " + std::to_string(seen) + " pairs");
  }

  for (size_t i : d.small_deletes) s->remove(d.small[i], static_cast<int32_t>(i));
  log.done("delete", n);
}

// The parent's side of the children's pipe: waits for one byte from each of `count` children,
// failing when one of them exits early.
void await(int fd, int count, const std::vector<pid_t> &kids, const char *engine) {
  int got = 0;
  while (got < count) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most a second, so the children are looked at from time to time even when no byte
    // arrives.
    int r = poll(&p, 1, 1000);
    if (r > 0) {
      char buf[64];
      // Asks for no more bytes than are still awaited, so got cannot pass count. One read may
      // collect the bytes of several children.
      ssize_t n = read(fd, buf, static_cast<size_t>(std::min(count - got, 64)));
      if (n > 0) {
        got += static_cast<int>(n);
        continue;
      }
    } else if (r < 0 && errno == EINTR) {
      continue;
    }
    for (pid_t k : kids) {
      int st = 0;
      if (waitpid(k, &st, WNOHANG) == k) {
        for (pid_t other : kids)
          if (other != k) kill(other, SIGKILL);
        for (pid_t other : kids)
          if (other != k) waitpid(other, nullptr, 0);
        die(engine, "a process of the multi-process run ended early");
      }
    }
  }
}

// The loop body is empty on purpose: the write is repeated only while a signal interrupts it.
void signal_byte(int fd) {
  char c = 1;
  while (write(fd, &c, 1) != 1 && errno == EINTR) {
  }
}

void wait_byte(int fd) {
  char c;
  ssize_t n;
  while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  // A read of 0 bytes means that every write end of the pipe is closed, so no start signal can
  // come any more and the child gives up.
  if (n != 1) die("sidebyside", "the parent process went away");
}

// Children report through the done pipe and wait on the go pipe, while the parent holds the only
// stopwatch. Times are aggregate: 4 processes that insert 20000 entries in 2 s give 100 µs per
// operation, although each process spent 400 µs on each of its own 5000.
void run_processes(const Engine &e, size_t ei, const std::string &path, int procs, const Data &d,
                   Results *res) {
  std::string section = "processes (" + std::to_string(procs) + "), shared";
  // Creates the store and closes it again before the forks, so no child inherits an open store;
  // each opens its own below.
  e.create_match(path, true).reset();
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) die("sidebyside", "pipe failed");
  // Empties the stdio buffers so that no child starts with a copy of the parent's unprinted text.
  std::fflush(nullptr);
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = fork();
    if (pid < 0) die("sidebyside", "fork failed");
    if (pid == 0) {
      g_in_child = true;
      // A child must give up its copy of this write end; while any process held one, wait_byte
      // would block instead of seeing end of file if the parent died.
      close(go[1]);
      close(done[0]);
      {
        std::unique_ptr<MatchStore> s = e.open_match(path, true);
        Body body;
        std::vector<char> out(kBodyLen);
        // Sent once the store is open and the buffers exist, so the parent starts its watch after
        // this set-up.
        signal_byte(done[1]);
        wait_byte(go[0]);
        for (size_t i = static_cast<size_t>(p); i < d.mp_handles.size(); i += procs)
          s->insert(d.mp_handles[i], body.of(d.mp_handles[i]));
        signal_byte(done[1]);
        wait_byte(go[0]);
        // The finds are in shuffled order, so a process also looks up entries that other processes
        // inserted.
        for (size_t i = static_cast<size_t>(p); i < d.mp_finds.size(); i += procs) {
          s->find(d.mp_finds[i], out.data());
          check_body(e.name, d.mp_finds[i], out.data());
        }
      }
      // Follows the inner block, whose end destroys the store, so closing it falls within the find
      // time. _exit runs no destructors, which is why the block is needed.
      signal_byte(done[1]);
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  // With the parent's own write end closed, poll wakes up when the last child is gone, instead of
  // waiting for its timeout.
  close(done[1]);
  long n = static_cast<long>(d.mp_handles.size());
  await(done[0], procs, kids, e.name);
  // Starts only when every child has reported its store open.
  Stopwatch w;
  for (int p = 0; p < procs; ++p) signal_byte(go[1]);
  await(done[0], procs, kids, e.name);
  res->add(section, "insert", ei, w.per_op(n));
  for (int p = 0; p < procs; ++p) signal_byte(go[1]);
  await(done[0], procs, kids, e.name);
  res->add(section, "find", ei, w.per_op(n));
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die(e.name, "a process of the run failed");
  }
  close(go[1]);
  close(done[0]);
}

// ---------------------------------------------------------------------------------------------
// Report.

// Columns: this project, its floors when measured (columns engines.size() and + 1 of the
// results), then every peer with its time over ours.
void print(const Results &res, const std::vector<Engine> &engines, bool floors) {
  const size_t fc = engines.size();
  std::string last;
  for (size_t r = 0; r < res.size(); ++r) {
    const Row &row = res.row(r);
    if (row.section != last) {
      std::printf("\n%-22s", row.section.c_str());
      for (size_t e = 0; e < engines.size(); ++e) {
        std::printf(" %10s", engines[e].name);
        if (e == 0 && floors) std::printf(" %8s %8s", "floor", "w/o blk");
        if (e > 0) std::printf(" %7s", "/ours");
      }
      std::printf("\n");
      last = row.section;
    }
    std::printf("  %-20s", row.phase.c_str());
    double ours = res.median(r, 0);
    for (size_t e = 0; e < engines.size(); ++e) {
      double v = res.median(r, e);
      if (v < 0)
        std::printf(" %10s", "-");
      else
        std::printf(" %10.2f", v);
      if (e == 0 && floors) {
        for (size_t f = fc; f < fc + 2; ++f) {
          double fv = res.median(r, f);
          if (fv < 0)
            std::printf(" %8s", "-");
          else
            std::printf(" %8.2f", fv);
        }
      }
      if (e > 0) {
        if (v < 0 || ours <= 0)
          std::printf(" %7s", "-");
        else
          std::printf(" %7.2f", v / ours);
      }
    }
    std::printf("\n");
  }
}

// The journal's cost: per phase, this project's time with its journal (column 0) and without
// (column 1), and what the journal adds.
void print_journal(const Results &res) {
  std::string last;
  for (size_t r = 0; r < res.size(); ++r) {
    const Row &row = res.row(r);
    if (row.section != last) {
      std::printf("\n%-22s %10s %10s %8s\n", row.section.c_str(), "journal", "none", "cost");
      last = row.section;
    }
    double with = res.median(r, 0), without = res.median(r, 1);
    std::printf("  %-20s %10.2f %10.2f", row.phase.c_str(), with, without);
    if (with < 0 || without <= 0)
      std::printf(" %8s\n", "-");
    else
      std::printf(" %+7.1f%%\n", (with / without - 1) * 100);
  }
}

}  // namespace
}  // namespace sidebyside

int main(int argc, char **argv) {
  using namespace sidebyside;
  Options o = parse(argc, argv);

  // This project first: every ratio is taken over its time.
  std::vector<Engine> engines;
  struct Candidate {
    const char *key;
    bool (*make)(Engine *);
    const char *package;
  } candidates[] = {{"bbsmatch", ours_engine, ""},
                    {"sqlite", sqlite_engine, "libsqlite3-dev"},
                    {"lmdb", lmdb_engine, "liblmdb-dev"}};
  std::vector<std::string> notes;
  for (const Candidate &c : candidates) {
    Engine e{};
    bool built = c.make(&e);
    if (!built) {
      if (wanted(o.engines, c.key))
        notes.push_back(std::string(c.key) + ": not built in (install " + c.package +
                        " and build again); skipped");
      continue;
    }
    if (wanted(o.engines, c.key) || engines.empty()) engines.push_back(e);
  }

  // The journal's figures: this project with its journal and without, in the same runs; the
  // full durability level beside the peers that sync every change (those built in and asked for).
  std::vector<Engine> jnl_engines, durable_engines;
  if (wanted(o.workloads, "journal")) {
    Engine with{}, without{};
    ours_engine(&with);
    ours_nojournal_engine(&without);
    jnl_engines = {with, without};
  }
  if (wanted(o.workloads, "durable")) {
    Engine e{};
    ours_full_engine(&e);
    durable_engines.push_back(e);
    if (wanted(o.engines, "sqlite"))
      for (bool wal : {false, true})
        if (sqlite_full_engine(&e, wal)) durable_engines.push_back(e);
    if (wanted(o.engines, "lmdb") && lmdb_sync_engine(&e)) durable_engines.push_back(e);
  }

  std::string base = o.dir;
  if (base.empty()) {
    const char *t = std::getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string tmpl = base + "/sidebyside.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr)
    die("sidebyside", "cannot make a directory in " + base + ": " + std::strerror(errno));
  std::string dir = tmpl;

  std::printf(
      "Side by side: N = %ld, median of %d run%s, microseconds per operation; '/ours' is\n"
      "the peer's time over ours. Engines:",
      o.records, o.runs, o.runs == 1 ? "" : "s");
  for (const Engine &e : engines) std::printf(" %s %s", e.name, e.version().c_str());
  std::printf("\n");
  bool floors = o.floors && engines[0].trace_calls != nullptr && engines[0].replay_calls != nullptr;
  if (floors)
    std::printf(
        "'floor': the file calls %s made in a shared phase, made again right after it as bare\n"
        "system calls on the same files; 'w/o blk': the same without its pool's block reads.\n",
        engines[0].name);
  for (const std::string &n : notes) std::printf("%s\n", n.c_str());
  std::fflush(stdout);

  for (const std::vector<Engine> *list : {&engines, &jnl_engines, &durable_engines})
    for (const Engine &e : *list)
      if (e.start) e.start();
  // Only this project's calls are timed (the peers go round the table); the multi-process
  // workload runs in children and is not.
  bool calls = o.calls && engines[0].time_calls != nullptr && engines[0].take_calls != nullptr;
  if (calls) engines[0].time_calls();
  CallReport call_report;
  Data d = make_data(o);
  Options durable_o = o;
  durable_o.records = o.durable_records;
  Data durable_d = durable_engines.empty() ? Data{} : make_data(durable_o);
  Results res(engines.size() + 2);  // the floors in the last two columns
  Results jnl_res(2), durable_res(durable_engines.size());
  auto fresh = [&] {
    std::filesystem::remove_all(dir + "/s");
    std::filesystem::create_directory(dir + "/s");
    return dir + "/s/store";
  };
  for (int run = 0; run < o.runs; ++run) {
    for (size_t ei = 0; ei < engines.size(); ++ei) {
      const Engine &e = engines[ei];
      CallReport *report = calls && ei == 0 ? &call_report : nullptr;
      int floor_col = floors && ei == 0 ? static_cast<int>(engines.size()) : -1;
      if (wanted(o.workloads, "matchmaker"))
        for (bool shared : {true, false})
          run_matchmaker(e, ei, fresh(), shared, d, &res, report, floor_col);
      if (wanted(o.workloads, "small"))
        for (bool shared : {true, false})
          run_small(e, ei, fresh(), shared, d, &res, report, floor_col);
      if (wanted(o.workloads, "processes")) run_processes(e, ei, fresh(), o.procs, d, &res);
    }
    // Without floors or call timing: the library sees its default file-access functions.
    for (size_t ei = 0; ei < jnl_engines.size(); ++ei)
      for (bool shared : {true, false}) {
        run_matchmaker(jnl_engines[ei], ei, fresh(), shared, d, &jnl_res, nullptr, -1);
        run_small(jnl_engines[ei], ei, fresh(), shared, d, &jnl_res, nullptr, -1);
      }
    for (size_t ei = 0; ei < durable_engines.size(); ++ei)
      run_matchmaker(durable_engines[ei], ei, fresh(), true, durable_d, &durable_res, nullptr, -1);
    std::fprintf(stderr, "sidebyside: run %d of %d done\n", run + 1, o.runs);
  }
  std::filesystem::remove_all(dir);
  print(res, engines, floors);
  if (!jnl_engines.empty()) {
    std::printf(
        "\nThe journal's cost: %s with its journal and with none (the files as before journals\n"
        "existed), interleaved in the same runs; 'cost' is what the journal adds to the time.\n",
        jnl_engines[0].name);
    print_journal(jnl_res);
  }
  if (!durable_engines.empty()) {
    std::printf(
        "\nEvery change made to survive a power loss, N = %ld: 'bbs full' is %s at its full\n"
        "durability level; 'SQLite DEL' SQLite at synchronous=FULL with its rollback journal\n"
        "(journal_mode=DELETE), 'SQLite WAL' the same with WAL; 'LMDB sync' LMDB syncing every\n"
        "commit. '/ours' is the peer's time over 'bbs full'.\n",
        o.durable_records, engines[0].name);
    print(durable_res, durable_engines, false);
  }
  if (calls) call_report.print(engines[0].name);
  return 0;
}
