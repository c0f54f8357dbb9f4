// SPDX-License-Identifier: MIT
// Clean-up benchmark: builds a BBS of N accounts and N matchmaker entries and times a whole
// matchclean run on it, as a process, the way a nightly job starts it.
//
//   cleanup_bench [--keep=DIR] [N...]        (default: 10000 100000)
//
// The BBS, under $TMPDIR (or /tmp): N accounts, every tenth one removed; N entries, of which
// 10% belong to users the BBS never had and the rest to accounts (found by handle in another
// letter case, or by name), a tenth of them removed. A run therefore deletes 19% of the entries.
// Each N is timed with --dry-run (the walk and the lookups alone) and for real, three times each
// on a fresh copy of the database (its .db, .idx and .jnl as built), and the fastest of each is
// printed; the real run's output is checked against the expected counts. Printed per N: seconds
// for each run; the time of reading the three files a run reads (users.dat, the database's .db
// and .idx) once from start to end, measured beside each run (the fastest of as many), and each
// run's time over it; the floor of the walk's calls per entry (a loop of exactly the system
// calls the walk makes for each entry on the same data file, in handle order: the record's lock,
// the read of its first bytes, the unlock) and the dry run's time over it; the floor of the real
// run's calls, the real run's time over it and the number of those calls per entry; and the real
// run's time relative to the first N's scaled by the work (N / first N).
//
// The real run's floor: beside each real run, matchclean_traced (the same program on the same
// libraries, with pread, pwrite, fcntl, fstat, fdatasync, fsync and ftruncate wrapped where it is
// linked, below the file-access table, whose defaults stay installed) runs on another fresh copy
// and logs every such call it makes on its files (bench/calllog.h); then, on a third fresh copy,
// the calls it made on the database's three files are made again as bare system calls in the
// same order, a write with the bytes it wrote, and timed (the fastest of the rounds counts). The
// replayed files are checked to end as the traced run left them. Left out of the floor: opening
// and closing the files, the journal's and the header's shared mappings (stores and loads, no
// calls), the reads of users.dat and the lines written to standard output.
//
// The program timed is the matchclean of this build, or the one $MATCHCLEAN names (to compare
// two versions); the floor's is this build's matchclean_traced, or $MATCHCLEAN_TRACED. --keep=DIR
// builds the BBS of each N under DIR/nN and leaves it there, with the database as built in
// pristine.db, .idx and .jnl, for profiling runs by hand.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bbsmatch/version.h"
#include "bench/calllog.h"
#include "btree/cbtree.h"
#include "cleanup/account.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"

namespace {

namespace fs = std::filesystem;

// Runs of each kind per N, on a fresh copy of the database each; the fastest counts, as the one
// least disturbed by whatever else the machine does.
constexpr int kRounds = 3;

[[noreturn]] void fail(const std::string &what) {
  fprintf(stderr, "cleanup_bench: %s (isam_errno %d)\n", what.c_str(), isam_errno);
  exit(1);
}

void write_file(const std::string &path, const std::vector<char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) fail("cannot write " + path);
}

void put_text(char *rec, size_t offset, const std::string &text) {
  memcpy(rec + offset, text.c_str(), text.size() + 1);
}

std::string account_name(int i) {
  return "User " + std::to_string(i);
}
std::string account_handle(int i) {
  char h[16];
  snprintf(h, sizeof h, "h%07d", i);
  return h;
}

// users.dat: N records, every tenth removed; the filler bytes are not zero.
void write_users(const std::string &path, int n) {
  std::vector<char> bytes(size_t(n) * USER_RECORD_SIZE, '\x5a');
  for (int i = 0; i < n; ++i) {
    char *rec = bytes.data() + size_t(i) * USER_RECORD_SIZE;
    put_text(rec, USER_NAME_OFFSET, account_name(i));
    put_text(rec, USER_HANDLE_OFFSET, account_handle(i));
    uint32_t status = i % 10 == 9 ? USER_STATUS_REMOVED : 0;
    for (int b = 0; b < 4; ++b) rec[USER_STATUS_OFFSET + b] = char(status >> (8 * b));
  }
  write_file(path, bytes);
}

// The entries' handles: for i < 0.9 N the user of account i (live when i % 10 != 9), by handle
// in upper case or, every third one, by name; then 0.1 N users the BBS never had.
std::vector<std::string> entry_handles(int n) {
  std::vector<std::string> out;
  int known = n - n / 10;
  for (int i = 0; i < known; ++i) {
    std::string h = i % 3 == 0 ? account_name(i) : account_handle(i);
    if (i % 3 == 1) std::transform(h.begin(), h.end(), h.begin(), ::toupper);
    out.push_back(h);
  }
  for (int i = known; i < n; ++i) out.push_back("ghost" + std::to_string(i));
  std::mt19937 rng(4711);
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// The matchmaker database, filled through an unshared open (faster to build; the run itself
// opens it shared).
void write_matchmaker(const std::string &name, int n) {
  if (create_match_db(name.c_str()) != 1) fail("create_match_db");
  close_match_db();
  db_obj *db = iopen_db(name.c_str());
  if (db == nullptr) fail("iopen_db");
  index_obj *ix = ihandle(db, "handle_index,U");
  if (ix == nullptr) fail("ihandle");
  std::vector<char> body(MATCH_BODY_SIZE, 'p');
  for (const std::string &h : entry_handles(n)) {
    memset(body.data(), 0, MATCH_HANDLE_SIZE);
    memcpy(body.data(), h.c_str(), h.size() + 1);
    const void *values[3] = {h.c_str(), body.data(), nullptr};
    if (iaddrec(db, ix, values) != 1) fail("iaddrec " + h);
  }
  if (iclose_db(db) != 1) fail("iclose_db");
}

// The program $variable names, or the fallback.
const char *program(const char *variable, const char *fallback) {
  const char *env = getenv(variable);
  return env != nullptr && *env != '\0' ? env : fallback;
}

// Runs matchclean (or `traced`, with its call log at log_path) in dir with TORVIMDIR=dir; its
// seconds. The output goes to out_path.
double run_matchclean(const std::string &dir, const std::vector<std::string> &args,
                      const std::string &out_path, const std::string &log_path = "") {
  const char *program = log_path.empty() ? ::program("MATCHCLEAN", MATCHCLEAN_PATH)
                                         : ::program("MATCHCLEAN_TRACED", MATCHCLEAN_TRACED_PATH);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    setenv("TORVIMDIR", dir.c_str(), 1);
    if (!log_path.empty()) setenv(calllog::kLogEnv, log_path.c_str(), 1);
    std::vector<char *> argv = {const_cast<char *>(program)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    fail("matchclean did not run");
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count();
}

std::string last_line(const std::string &path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// The database's files, as a run finds them: the data and index files and the journal (which
// the building open made).
constexpr const char *kDbFiles[] = {".db", ".idx", ".jnl"};

void copy_db(const std::string &from, const std::string &to) {
  for (const char *ext : kDbFiles)
    fs::copy_file(from + ext, to + ext, fs::copy_options::overwrite_existing);
}

// A digest of the data and index files (the journal's contents go through its mapping, which
// the floor does not replay).
uint64_t digest(const std::string &name) {
  uint64_t h = 1469598103934665603ull;
  std::vector<char> buf(size_t(1) << 20);
  for (const char *ext : {".db", ".idx"}) {
    std::ifstream in(name + ext, std::ios::binary);
    if (!in) fail("cannot read " + name + ext);
    while (in) {
      in.read(buf.data(), std::streamsize(buf.size()));
      std::string_view got(buf.data(), size_t(in.gcount()));
      h = (h ^ std::hash<std::string_view>{}(got)) * 1099511628211ull;
    }
  }
  return h;
}

struct Figures {
  int n;
  double dry, real, read_once, entry_calls, floor;
  long floor_calls;
};

// The real run's floor (above): matchclean_traced on a fresh copy logs its calls, which are made
// again on another; the seconds of the calls made again. The traced run's summary must be
// `expected`, and the replayed files must end as the traced run left them.
double real_floor(const std::string &dir, const std::string &expected, long *calls) {
  const std::string name = dir + "/matchmkr", log = dir + "/calls.log";
  copy_db(dir + "/pristine", name);
  run_matchclean(dir, {}, dir + "/traced.out", log);
  if (last_line(dir + "/traced.out") != expected)
    fail("unexpected summary of the traced run: " + last_line(dir + "/traced.out"));
  const uint64_t after_run = digest(name);
  copy_db(dir + "/pristine", name);
  std::vector<std::string> files;
  for (const char *ext : kDbFiles) files.push_back(fs::canonical(name + ext).string());
  calllog::Replayed r;
  std::string error;
  if (!calllog::replay(log, files, &r, &error)) fail(error);
  if (digest(name) != after_run) fail("the replayed calls leave other files than the run did");
  fs::remove(log);
  *calls = r.calls;
  return r.seconds;
}

// The data-file offsets of the entries in handle order: the items of the handle index's keys,
// read from the index file through a handle of its own (its first key byte is the index's
// number, the item of its definition).
std::vector<int32_t> entry_offsets(const std::string &idx) {
  cbtree *t = cbopen_shared(idx.c_str(), nullptr, 1, 1);
  if (t == nullptr) fail("cannot open " + idx);
  const std::string def = std::string(1, '\0') + "handle_index,U";
  std::vector<char> key(4096);
  std::vector<int32_t> out;
  int number = -1;
  int32_t item = 0;
  while (cbnext(t, &item) == 1) {
    int32_t len = 0;
    if (cbkeylen(t, &len) != 1 || cbkey(t, key.data(), int(key.size())) != 1) fail("reading keys");
    if (key[0] == '\0' && size_t(len) > def.size() &&
        memcmp(key.data(), def.data(), def.size()) == 0)
      number = item;
    else if (number > 0 && static_cast<unsigned char>(key[0]) == number)
      out.push_back(item);
  }
  cbclose(t);
  return out;
}

// Seconds of the walk's calls for every entry, as bare system calls on the data file: a lock on
// the record's length word, a read of as many bytes as the walk reads (the length word, a
// handle field and the handle the body begins with), the unlock.
double entry_calls(const std::string &db, const std::vector<int32_t> &offsets) {
  constexpr int kRead = 2 + 2 * MATCH_HANDLE_SIZE;
  int fd = open(db.c_str(), O_RDWR);
  if (fd < 0) fail("cannot open " + db);
  char buf[kRead];
  auto t0 = std::chrono::steady_clock::now();
  for (int32_t at : offsets) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 2;
    if (fcntl(fd, F_SETLK, &fl) != 0 || pread(fd, buf, kRead, at) != kRead) fail("entry calls");
    fl.l_type = F_UNLCK;
    if (fcntl(fd, F_SETLK, &fl) != 0) fail("entry calls");
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  close(fd);
  return d.count();
}

// Seconds to read the files once, each from start to end in large reads: the least a run that
// reads them has to spend on them.
double read_once(const std::vector<std::string> &paths) {
  std::vector<char> buf(size_t(1) << 20);
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string &p : paths) {
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot open " + p);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
    }
    close(fd);
    if (n < 0) fail("cannot read " + p);
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count();
}

Figures measure(const std::string &root, int n, bool keep) {
  std::string dir = root + "/n" + std::to_string(n);
  fs::create_directories(dir + "/data");
  std::vector<char> cfg(CFG_RECORD_SIZE, '\x5a');
  put_text(cfg.data(), CFG_DATA_PATH_OFFSET, dir + "/data/");
  write_file(dir + "/bbscfg.dat", cfg);
  write_users(dir + "/data/users.dat", n);
  write_matchmaker(dir + "/pristine.dat", n);

  Figures f{n, 1e9, 1e9, 1e9, 1e9, 1e9, 0};
  const std::vector<int32_t> offsets = entry_offsets(dir + "/pristine.idx");
  if (offsets.size() != size_t(n)) fail("the handle index holds another number of entries");
  const std::vector<std::string> files = {dir + "/data/users.dat", dir + "/matchmkr.db",
                                          dir + "/matchmkr.idx"};
  int discarded = n / 10;  // the unknown users, and the removed ones among the known
  for (int i = 0; i < n - n / 10; ++i) discarded += i % 10 == 9;
  std::string expected = "Matchmaker clean-up complete.  " + std::to_string(n) +
                         " records processed, " + std::to_string(discarded) + " discarded.";
  for (int round = 0; round < kRounds; ++round) {
    copy_db(dir + "/pristine", dir + "/matchmkr");
    f.read_once = std::min(f.read_once, read_once(files));
    f.entry_calls = std::min(f.entry_calls, entry_calls(dir + "/matchmkr.db", offsets));
    f.dry = std::min(f.dry, run_matchclean(dir, {"--dry-run"}, dir + "/dry.out"));
    f.real = std::min(f.real, run_matchclean(dir, {}, dir + "/real.out"));
    if (last_line(dir + "/real.out") != expected)
      fail("unexpected summary: " + last_line(dir + "/real.out") + " (wanted " + expected + ")");
    f.floor = std::min(f.floor, real_floor(dir, expected, &f.floor_calls));
  }
  if (!keep) fs::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> sizes;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--keep=", 7) == 0) {
      keep = argv[i] + 7;
      continue;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("cleanup_bench (bbsmatch) %s\n", BBSMATCH_VERSION);
      return 0;
    }
    if (strcmp(argv[i], "--help") == 0) {
      puts(
          "Usage: cleanup_bench [--keep=DIR] [N...]\nTimes matchclean on a BBS of N accounts and N "
          "entries (default 10000 100000), beside the time of reading its three files once and the "
          "floor of the system calls each run makes.");
      return 0;
    }
    char *end = nullptr;
    long v = strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || v < 10 || v > 10000000) {
      fprintf(stderr, "cleanup_bench: %s is not a size from 10 to 10000000\n", argv[i]);
      return 2;
    }
    sizes.push_back(int(v));
  }
  if (sizes.empty()) sizes = {10000, 100000};
  isaminit(0, 4096);
  const char *base = getenv("TMPDIR");
  std::string root = !keep.empty() ? keep
                                   : std::string(base && *base ? base : "/tmp") +
                                         "/cleanup_bench." + std::to_string(getpid());
  fs::create_directories(root);
  printf("%10s %12s %12s %12s %9s %9s %14s %9s %12s %10s %11s %14s\n", "N", "dry-run s",
         "matchclean s", "read once s", "dry/read", "real/read", "entry calls s", "dry/calls",
         "real floor s", "real/floor", "calls/entry", "time/work ratio");
  const Figures *first = nullptr;
  std::vector<Figures> all;
  all.reserve(sizes.size());
  for (int n : sizes) {
    all.push_back(measure(root, n, !keep.empty()));
    const Figures &f = all.back();
    if (first == nullptr) first = &all.front();
    double ratio = (f.real / first->real) / (double(f.n) / first->n);
    printf("%10d %12.3f %12.3f %12.3f %9.1f %9.1f %14.3f %9.2f %12.3f %10.2f %11.2f %14.2f\n", f.n,
           f.dry, f.real, f.read_once, f.dry / f.read_once, f.real / f.read_once, f.entry_calls,
           f.dry / f.entry_calls, f.floor, f.real / f.floor, double(f.floor_calls) / f.n, ratio);
    fflush(stdout);
  }
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
