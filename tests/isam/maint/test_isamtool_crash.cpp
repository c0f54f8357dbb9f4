// SPDX-License-Identifier: MIT
// Crashes: a writer process that adds, deletes and renames records of a shared database is
// killed with SIGKILL at a random moment, again and again. After each kill the check must end
// (sound, or naming what is damaged: never a crash or a hang), and a rebuild with salvage must
// give a sound database that holds every record whose add had returned before the kill and that
// was not deleted since. Salvage runs without the dump's schema first: it must find the index
// definitions itself, and they must be the database's own; --schema is given only when it says
// that none survive (counted). The writer reports each operation through a pipe before it starts
// and again once it has returned, so the test knows which one the kill interrupted.
//
// BBS_CRASH_KILLS sets the number of kills (default: a short run for the suite); the figures are
// printed at the end. bench/crash_sweep.sh runs a long sweep.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <sstream>

#include "test_isamtool_fixture.h"

namespace {

using namespace tooltest;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultKills = 120;
#else
constexpr int kDefaultKills = 300;
#endif

std::string body_of(const std::string &handle) {
  std::string b = "body of " + handle + " ";
  size_t len = 10 + std::hash<std::string>{}(handle) % 140;
  while (b.size() < len) b += static_cast<char>('a' + b.size() % 26);
  return b;
}

// Handles in the log are hexadecimal: a record that a torn write left may have any bytes in its
// handle, spaces and newlines included.
std::string hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string unhex(const std::string &s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Appends a whole line to the pipe in one write, so that a kill never leaves half of it.
void say(int fd, const std::string &line) {
  std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(9);
}

// The writer: runs until it is killed.
int writer(const std::string &name, int log, unsigned seed, int round) {
  db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
  if (db == nullptr) {
    say(log, "X open " + std::to_string(isam_errno));
    return 3;
  }
  index_obj *ix = ihandle(db, "handle_index,U");
  std::vector<std::string> live;
  char *f[3];
  char buf[512];
  for (int r = ifindhead(db, ix); r == 1; r = ifindnext(db, ix))
    if (igetrec(db, ix, f, buf, sizeof buf) == 1) live.emplace_back(f[0]);
  say(log, "O");
  std::mt19937 rng(seed);
  for (int id = 0;; ++id) {
    std::string fresh = "h" + std::to_string(round) + "_" + std::to_string(id);
    int op = static_cast<int>(rng() % 4);
    if (live.size() < 30) op = 0;
    if (live.size() > 120) op = 2;
    if (op <= 1) {
      say(log, "?A " + hex(fresh));
      Rec r;
      r.str(fresh).str(body_of(fresh));
      bool ok = iaddrec(db, nullptr, r.values()) == 1;
      say(log, ok ? "=" : "!");
      if (ok) live.push_back(fresh);
      continue;
    }
    size_t pick = rng() % live.size();
    std::string h = live[pick];
    Rec key;
    key.str(h);
    if (ifindkey(db, ix, key.values()) != I_FOUND || igetrec(db, ix, f, buf, sizeof buf) != 1) {
      say(log, "X lost " + hex(h));
      return 4;
    }
    std::string body = f[1];
    if (op == 2) {
      say(log, "?D " + hex(h));
      bool ok = idelrec(db, ix) == 1;
      say(log, ok ? "=" : "!");
      if (ok) live.erase(live.begin() + static_cast<long>(pick));
    } else {
      say(log, "?R " + hex(h) + " " + hex(fresh));
      Rec r;
      r.str(fresh).str(body);
      bool ok = imodrec(db, ix, r.values()) == 1;
      say(log, ok ? "=" : "!");
      if (ok) live[pick] = fresh;
    }
  }
}

struct Op {
  char kind;  // 'A', 'D', 'R'
  std::string h, h2;
};

struct Figures {
  int kills = 0, no_op = 0, damaged = 0, unopened = 0, rolled_back = 0;
  int64_t expected = 0, kept = 0, interrupted = 0, interrupted_done = 0;
};

// The records of a database: handle -> body.
std::map<std::string, std::string> contents(const std::string &name) {
  std::map<std::string, std::string> out;
  db_obj *db = iopen_db(name.c_str());
  EXPECT_NE(db, nullptr) << name << ": " << isam_errno;
  if (db == nullptr) return out;
  index_obj *phys = ihandle(db, iphysical);
  char *f[3];
  char buf[512];
  for (int r = ifindhead(db, phys); r == 1; r = ifindnext(db, phys))
    if (igetrec(db, phys, f, buf, sizeof buf) == 1) out[f[0]] = f[1];
  iclose_db(db);
  return out;
}

TEST(Crash, AKilledWriterLeavesASoundDatabaseWithEveryChangeThatReturned) {
  IsamDb db({"handle,S", "body,C"},
            {{"handle_index,U", {"handle,S"}}, {"body_index", {"body,C:0,6"}}}, 512);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 60; ++i) {
    std::string h = "h_" + std::to_string(i);
    Rec r;
    r.str(h).str(body_of(h));
    ASSERT_EQ(iaddrec(db.db(), nullptr, r.values()), 1);
    model[h] = body_of(h);
  }
  db.close();
  const std::string name = db.name();
  const char *env = std::getenv("BBS_CRASH_KILLS");
  const int kills = env ? std::atoi(env) : kDefaultKills;
  std::mt19937 rng(20261225);
  Figures fig;
  for (int round = 0; round < kills; ++round) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    unsigned seed = static_cast<unsigned>(rng());
    pid_t pid = fork();
    if (pid == 0) {
      ::close(p[0]);
      isamtest::child_layer();
      _exit(writer(name, p[1], seed, round));
    }
    ::close(p[1]);
    // The kill comes once the writer has opened the database, at a random moment of its work.
    std::string log;
    while (log.find("O\n") == std::string::npos && log.find('X') == std::string::npos) {
      pollfd pf{p[0], POLLIN, 0};
      char c[256];
      ssize_t got = poll(&pf, 1, 20000) == 1 ? ::read(p[0], c, sizeof c) : -1;
      if (got <= 0) break;
      log.append(c, static_cast<size_t>(got));
    }
    int wait_us = rng() % 10 < 7 ? static_cast<int>(rng() % 3000) : static_cast<int>(rng() % 15000);
    usleep(static_cast<useconds_t>(wait_us));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ++fig.kills;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended by itself: " << log;

    // What the writer did: finished operations change the model; the interrupted one (and any
    // that failed) may or may not have happened.
    std::vector<Op> open_ops;
    std::istringstream in(log);
    std::string line;
    Op cur;
    bool pending = false;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      ASSERT_NE(line[0], 'X') << "round " << round << ": writer: " << line;
      if (line[0] == '?') {
        std::istringstream w(line.substr(2));
        cur = Op{line[1], "", ""};
        w >> cur.h >> cur.h2;
        cur.h = unhex(cur.h);
        cur.h2 = unhex(cur.h2);
        pending = true;
      } else if (line == "=" && pending) {
        if (cur.kind == 'A') model[cur.h] = body_of(cur.h);
        if (cur.kind == 'D') model.erase(cur.h);
        if (cur.kind == 'R') {
          model[cur.h2] = model[cur.h];
          model.erase(cur.h);
        }
        pending = false;
      } else if (line == "!" && pending) {
        open_ops.push_back(cur);
        pending = false;
      }
    }
    if (pending) open_ops.push_back(cur);
    if (log.find('?') == std::string::npos) ++fig.no_op;
    fig.interrupted += static_cast<int64_t>(open_ops.size());

    // The next process to open the database for writing rolls back what the kill cut short.
    int opened = in_child([&] {
      db_obj *d = iopen_db_shared(name.c_str(), 1, 0);
      if (d == nullptr) return 2;
      isam_journal_info j;
      int r = ijournal_info(d, &j) == 1 && j.rolled_back > 0 ? 1 : 0;
      return iclose_db(d) == 1 ? r : 3;
    });
    ASSERT_TRUE(opened == 0 || opened == 1)
        << "round " << round << ": the open failed (" << opened << ")";
    fig.rolled_back += opened;
    int checked = in_child([&] {
      bool ran = false;
      std::vector<Found> f = check(name, &ran);
      for (const Found &x : f) std::fprintf(stderr, "round %d: %s\n", round, x.text.c_str());
      return !ran ? 2 : f.empty() ? 0 : 1;
    });
    ASSERT_TRUE(checked == 0 || checked == 1 || checked == 2)
        << "round " << round << ": the check crashed or hung (status " << checked << ")";
    fig.damaged += checked != 0;
    fig.unopened += checked == 2;
    ASSERT_EQ(checked, 0) << "round " << round << ": damage left after the kill";

    // Every record the model holds is there with its body; the interrupted operation is there
    // whole or not at all; nothing else.
    std::map<std::string, std::string> got = contents(name);
    auto open_on = [&](const std::string &h) {
      for (const Op &o : open_ops)
        if (o.h == h || o.h2 == h) return true;
      return false;
    };
    for (const auto &[h, body] : model) {
      if (open_on(h)) continue;
      ++fig.expected;
      auto it = got.find(h);
      ASSERT_NE(it, got.end()) << "round " << round << ": record " << h << " lost";
      ASSERT_EQ(it->second, body) << "round " << round << ": record " << h << " changed";
      ++fig.kept;
    }
    for (const Op &o : open_ops) {
      bool old_there = got.count(o.h) > 0, new_there = !o.h2.empty() && got.count(o.h2) > 0;
      if (o.kind == 'A') fig.interrupted_done += old_there;
      if (o.kind == 'D') fig.interrupted_done += !old_there;
      if (o.kind == 'R') {
        ASSERT_TRUE(old_there != new_there || !model.count(o.h))
            << "round " << round << ": a rename half made: " << o.h << " -> " << o.h2;
        fig.interrupted_done += new_there;
      }
    }
    for (const auto &g : got)
      ASSERT_TRUE(model.count(g.first) || open_on(g.first))
          << "round " << round << ": a record no operation made: " << g.first;
    model = got;
  }
  std::printf(
      "crash figures: %d kills (%d before any operation), %d rollbacks by the next open, damage "
      "found after %d (%d not opening); %lld interrupted operations (%lld of them whole, the "
      "rest not at all); %lld of %lld expected records kept\n",
      fig.kills, fig.no_op, fig.rolled_back, fig.damaged, fig.unopened,
      static_cast<long long>(fig.interrupted), static_cast<long long>(fig.interrupted_done),
      static_cast<long long>(fig.kept), static_cast<long long>(fig.expected));
  RecordProperty("kills", fig.kills);
  RecordProperty("damaged", fig.damaged);
}

}  // namespace
