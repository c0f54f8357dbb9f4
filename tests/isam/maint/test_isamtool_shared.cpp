// SPDX-License-Identifier: MIT
// The maintenance functions beside a process that keeps changing a shared database: the check
// and the dump, each under the whole-database read lock, and the backup, in short holds of it,
// see the database as it was between two of the writer's changes (the check finds it sound, the
// dump and the copy equal the state after some prefix of the writer's operations); rebuild,
// compact and the exclusive open refuse.
#include <poll.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "test_isamtool_fixture.h"

namespace {

using namespace tooltest;

std::string line_of(const std::string &h, int32_t n) {
  return "[\"" + h + "\"," + std::to_string(n) + "]";
}

void say(int fd, const std::string &line) {
  std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(9);
}

// Adds, deletes and changes records until `stop` opens; logs each change once it has returned.
int writer(const std::string &name, int log, testsupport::Gate *stop) {
  db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
  if (db == nullptr) return 3;
  index_obj *ix = ihandle(db, "handle_index,U");
  std::vector<std::string> live;
  for (int i = 0; i < 50; ++i) live.push_back("s" + std::to_string(i));
  std::mt19937 rng(5);
  say(log, "O");
  for (int id = 0; !stop->wait_for(0); ++id) {
    int op = static_cast<int>(rng() % 3);
    std::string h = live[rng() % live.size()];
    Rec key;
    key.str(h);
    if (op == 0 || live.size() < 20) {
      std::string fresh = "w" + std::to_string(id);
      Rec r;
      r.str(fresh).num<int32_t>(id);
      if (iaddrec(db, nullptr, r.values()) != 1) return 4;
      live.push_back(fresh);
      say(log, "A " + fresh + " " + std::to_string(id));
    } else if (ifindkey(db, ix, key.values()) != I_FOUND) {
      return 5;
    } else if (op == 1) {
      if (idelrec(db, ix) != 1) return 6;
      live.erase(std::find(live.begin(), live.end(), h));
      say(log, "D " + h);
    } else {
      Rec r;
      r.str(h).num<int32_t>(-id);
      if (imodrec(db, ix, r.values()) != 1) return 7;
      say(log, "M " + h + " " + std::to_string(-id));
    }
  }
  return iclose_db(db) == 1 ? 0 : 8;
}

TEST(BesideASharedWriter, CheckDumpAndBackupSeeOneStateAndRebuildAndCompactRefuse) {
  IsamDb db({"handle,S", "n,L"}, {{"handle_index,U", {"handle,S"}}, {"n_index", {"n,L"}}}, 512);
  std::set<std::string> state;
  for (int i = 0; i < 50; ++i) {
    Rec r;
    r.str("s" + std::to_string(i)).num<int32_t>(i);
    ASSERT_EQ(iaddrec(db.db(), nullptr, r.values()), 1);
    state.insert(line_of("s" + std::to_string(i), i));
  }
  db.close();
  const std::string name = db.name();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  testsupport::Gate stop;
  testsupport::Child w([&] {
    alarm(60);
    ::close(p[0]);
    isamtest::child_layer();
    return writer(name, p[1], &stop);
  });
  ::close(p[1]);
  std::string log;
  // Reads the writer's log until it holds `lines` lines (or the writer stops talking).
  auto wait_lines = [&](size_t lines) {
    while (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) < lines) {
      pollfd pf{p[0], POLLIN, 0};
      char b[4096];
      ssize_t got = poll(&pf, 1, 20000) == 1 ? ::read(p[0], b, sizeof b) : -1;
      if (got <= 0) return false;
      log.append(b, static_cast<size_t>(got));
    }
    return true;
  };

  std::vector<std::set<std::string>> snapshots;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(wait_lines(1 + 30 * static_cast<size_t>(i + 1))) << "the writer is not at work";
    bool ran = false;
    std::vector<Found> f = check(name, &ran);
    EXPECT_TRUE(ran) << imaint_message();
    EXPECT_TRUE(f.empty()) << describe(f);
    snapshots.push_back(records(dump_of(name)));
    // A backup in holds of a few hundred bytes, which the writer's changes fall between: the
    // copy too is a state the writer passed through.
    db_obj *src = iopen_db_shared(name.c_str(), 1, 1);
    ASSERT_NE(src, nullptr);
    const std::string copy = db.dir().file("copy" + std::to_string(i));
    isam_backup_opts bo{};
    bo.hold_bytes = 256;
    isam_backup_result res;
    EXPECT_EQ(ibackup_db(src, copy.c_str(), &bo, &res), 1) << imaint_message();
    iclose_db(src);
    EXPECT_EQ(res.problems, 0);
    snapshots.push_back(records(dump_of(copy)));
  }
  EXPECT_EQ(irebuild_db(name.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(isam_errno, IME_IN_USE) << imaint_message();
  EXPECT_EQ(icompact_db(name.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(isam_errno, IME_IN_USE) << imaint_message();
  EXPECT_EQ(iopen_db_exclusive(name.c_str()), nullptr);
  EXPECT_EQ(isam_errno, IME_IN_USE) << imaint_message();

  // Drain the log while the writer winds down (a full pipe would stop it), then reap it.
  stop.open();
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    char b[4096];
    ssize_t got = poll(&pf, 1, 20000) == 1 ? ::read(p[0], b, sizeof b) : -1;
    if (got <= 0) break;
    log.append(b, static_cast<size_t>(got));
  }
  ::close(p[0]);
  ASSERT_EQ(w.wait(), 0) << "the writer's work failed";

  // Replay the writer's changes: every snapshot is the state after some number of them.
  std::map<std::string, int32_t> values;
  for (int i = 0; i < 50; ++i) values["s" + std::to_string(i)] = i;
  auto as_lines = [&] {
    std::set<std::string> s;
    for (const auto &[h, v] : values) s.insert(line_of(h, v));
    return s;
  };
  std::vector<bool> matched(snapshots.size(), false);
  auto match = [&] {
    std::set<std::string> now = as_lines();
    for (size_t k = 0; k < snapshots.size(); ++k) matched[k] = matched[k] || snapshots[k] == now;
  };
  match();
  std::istringstream in(log.substr(2));  // after "O"
  std::string op, h;
  int changes = 0;
  while (in >> op >> h) {
    int32_t v = 0;
    if (op != "D") in >> v;
    if (op == "D")
      values.erase(h);
    else
      values[h] = v;
    ++changes;
    match();
  }
  EXPECT_GT(changes, 0);
  for (size_t k = 0; k < snapshots.size(); ++k)
    EXPECT_TRUE(matched[k]) << (k % 2 ? "backup " : "dump ") << k / 2
                            << " is no state the writer passed through";
  EXPECT_TRUE(sound(name));
}

}  // namespace
