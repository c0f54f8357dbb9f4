// SPDX-License-Identifier: MIT
// matchclean run as a process on fixture BBS directories: a running matchclean whose standard
// output and standard error are read through pipes with a bounded wait, and a test fixture with a
// BBS under a temporary directory (bbs/bbscfg.dat, bbs/data/users.dat, the working directory
// work/ holding the matchmaker database).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bbsfixture.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "support/testsupport.h"

extern char **environ;

namespace matchclean_fixture {

using bbsfixture::User;
using Handles = std::vector<std::string>;

const std::string kProgress = "\n\nMatchmaker user verification in progress....\n\n";
const std::string kTorvimMsg = "\nError opening bbscfg.dat file, TORVIMDIR not right.\n";
const std::string kOpenMsg = "Error opening ISAM matchmaker file.\n";

inline std::string gone(const std::string &handle) {
  return "Matchmaker entry for " + handle + " deleted : not in account file.\n";
}
// What matchclean says on standard error when the account file stops the run: the file, and
// what it is when that is the reason.
inline std::string account_stop(
    const std::string &users_path,
    const std::string &what =
        "cannot be read, or holds no whole account record or ends in a partial one") {
  return users_path + ": " + what + ": clean-up stopped, no further entries deleted";
}
inline std::string summary(int processed, int discarded) {
  return "Matchmaker clean-up complete.  " + std::to_string(processed) + " records processed, " +
         std::to_string(discarded) + " discarded.\n\n";
}

class IsamEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(isaminit(0, 4096), 1); }
};

// A running matchclean; its standard output (and standard error) are read through pipes.
class Proc {
 public:
  // A run that has not ended after this long is killed, so a hanging matchclean fails its test.
  static constexpr int kTimeoutMs = 240000;

  // Starts matchclean in cwd; torvimdir nullptr leaves TORVIMDIR unset.
  Proc(const std::string &cwd, const std::vector<std::string> &args, const char *torvimdir) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) abort();
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
      if (strncmp(*e, "TORVIMDIR=", 10) != 0) env.emplace_back(*e);
    if (torvimdir != nullptr) env.push_back(std::string("TORVIMDIR=") + torvimdir);
    std::vector<std::string> argv = {MATCHCLEAN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv, cenv;
    for (std::string &a : argv) cargv.push_back(a.data());
    for (std::string &e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      if (chdir(cwd.c_str()) == 0) execve(MATCHCLEAN_PATH, cargv.data(), cenv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Proc() {
    if (out_fd_ >= 0) finish();
  }
  Proc(const Proc &) = delete;
  Proc &operator=(const Proc &) = delete;

  bool running() {
    if (reaped_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == 0) return true;
    reap(st);
    return false;
  }

  // Reads the whole output and reaps the process; its exit status is in status(), its standard
  // error in err(). A process still running after timeout_ms is killed (status 128 + 9).
  std::string finish(int timeout_ms = kTimeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        kill(pid_, SIGKILL);
        break;
      }
      if (poll(p, 2, int(left)) < 0 && errno != EINTR) break;
      drain(&out_fd_, p[0].revents, &out);
      drain(&err_fd_, p[1].revents, &err_);
    }
    for (int *fd : {&out_fd_, &err_fd_})
      if (*fd >= 0) close(*fd), *fd = -1;
    int st = 0;
    if (!reaped_ && waitpid(pid_, &st, 0) == pid_) reap(st);
    return out;
  }
  int status() const { return status_; }
  const std::string &err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  static void drain(int *fd, short revents, std::string *to) {
    if (*fd < 0 || revents == 0) return;
    char buf[4096];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
      to->append(buf, size_t(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fd);
      *fd = -1;
    }
  }
  void reap(int st) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1, err_fd_ = -1;
  std::string err_;
  int status_ = -1;
};

inline std::vector<char> entry_body(const std::string &handle) {
  std::vector<char> b(MATCH_BODY_SIZE, 'p');
  memcpy(b.data(), handle.c_str(), handle.size() + 1);
  return b;
}

// Writes a database of entries under the given keys (handle fields) through an unshared open:
// quicker than the matchmaker functions, which open shared, and free to store a body that does
// not begin with its key. body(key) gives each entry's body.
inline void make_raw_db(const std::string &name, const std::vector<std::string> &keys,
                        const std::function<std::vector<char>(const std::string &)> &body) {
  ASSERT_EQ(create_match_db(name.c_str()), 1);
  close_match_db();
  db_obj *db = iopen_db(name.c_str());
  ASSERT_NE(db, nullptr);
  index_obj *ix = ihandle(db, "handle_index,U");
  for (const std::string &k : keys) {
    std::vector<char> b = body(k);
    const void *values[3] = {k.c_str(), b.data(), nullptr};
    ASSERT_EQ(iaddrec(db, ix, values), 1) << k;
  }
  ASSERT_EQ(iclose_db(db), 1);
}

// Whether process pid is waiting for a flock, as /proc/locks lists it ("N: -> FLOCK ... pid").
inline bool waits_for_flock(pid_t pid) {
  FILE *f = fopen("/proc/locks", "r");
  if (f == nullptr) return false;
  char line[256];
  bool waiting = false;
  const std::string mark = " " + std::to_string(pid) + " ";
  while (!waiting && fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    waiting = l.find("-> FLOCK") != std::string::npos && l.find(mark) != std::string::npos;
  }
  fclose(f);
  return waiting;
}

constexpr int kHolderWaitMs = 10000;

// A node that holds the record lock of one entry until released (or kHolderWaitMs pass), so that
// matchclean waits when it comes to that entry.
class EntryHolder {
 public:
  EntryHolder(const std::string &db_name, const std::string &handle)
      : child_([this, db_name, handle] {
          alarm(60);
          std::vector<char> dst(MATCH_BODY_SIZE);
          if (open_match_db(db_name.c_str()) != 1 || find_match_db(dst.data(), handle.c_str()) != 1)
            return 1;
          db_obj *db = idbhandle(db_name.c_str());
          int id = 0;
          if (ilock_rec(db, ihandle(db, "handle_index,U"), &id) != 1) return 2;
          locked_.open();
          release_.wait_for(kHolderWaitMs);
          iunlock_rec(db, id);
          close_match_db();
          return 0;
        }) {}
  bool locked() { return locked_.wait_for(kHolderWaitMs); }
  int release() {
    release_.open();
    return child_.wait();
  }

 private:
  testsupport::Gate locked_, release_;
  testsupport::Child child_;
};

// The outcome of one run.
struct Outcome {
  std::string out, err;
  int status;
};

// A BBS under a temporary directory: bbs/bbscfg.dat, bbs/data/users.dat, and the working
// directory work/ holding the matchmaker database.
class MatchcleanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(bbs_.c_str(), 0755);
    mkdir(data_.c_str(), 0755);
    mkdir(work_.c_str(), 0755);
    bbsfixture::write_bytes(bbs_ + "/bbscfg.dat", bbsfixture::config_record(data_ + "/"));
  }
  void users(const std::vector<User> &u, size_t partial = 0) {
    bbsfixture::write_users(users_path(), u, partial);
  }
  std::string users_path() const { return data_ + "/users.dat"; }
  std::string db_name(const std::string &name = "matchmkr.dat") const { return work_ + "/" + name; }

  void make_db(const Handles &entries, const std::string &name = "matchmkr.dat") {
    ASSERT_EQ(create_match_db(db_name(name).c_str()), 1);
    for (const std::string &h : entries) ASSERT_EQ(insert_match_db(entry_body(h).data()), 1) << h;
    close_match_db();
  }
  // The entries in handle order; each body must still begin with its handle.
  Handles entries(const std::string &name = "matchmkr.dat") {
    Handles out;
    if (open_match_db(db_name(name).c_str()) != 1) return {"<cannot open>"};
    std::vector<char> dst(MATCH_BODY_SIZE);
    for (int r = getlow_match_db(dst.data()); r == 1; r = getnext_match_db(dst.data())) {
      out.emplace_back(dst.data());
      EXPECT_EQ(dst, entry_body(dst.data()));
    }
    close_match_db();
    return out;
  }
  // A run that must exit with status 0 and print nothing on standard error.
  std::string run(const std::vector<std::string> &args = {}) {
    return run_with(bbs_.c_str(), args);
  }
  std::string run_with(const char *torvimdir, const std::vector<std::string> &args = {}) {
    Outcome r = run_full(args, torvimdir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // A run that stops or cannot start: status 0, and one line on standard error, "matchclean: "
  // and what stopped it; err holds that line without the prefix and the newline.
  Outcome run_stopped(const std::vector<std::string> &args = {}) {
    return run_stopped_with(bbs_.c_str(), args);
  }
  Outcome run_stopped_with(const char *torvimdir, const std::vector<std::string> &args = {}) {
    Outcome r = run_full(args, torvimdir);
    EXPECT_EQ(r.status, 0);
    const std::string prefix = "matchclean: ";
    bool one_line = r.err.size() > prefix.size() + 1 &&
                    r.err.compare(0, prefix.size(), prefix) == 0 &&
                    r.err.find('\n') == r.err.size() - 1;
    EXPECT_TRUE(one_line) << "standard error: " << r.err;
    if (one_line) r.err = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
    return r;
  }
  Outcome run_full(const std::vector<std::string> &args, const char *torvimdir) {
    Proc p(work_, args, torvimdir);
    Outcome r;
    r.out = p.finish(timeout_ms_);
    r.err = p.err();
    r.status = p.status();
    return r;
  }
  Outcome run_full(const std::vector<std::string> &args) { return run_full(args, bbs_.c_str()); }

  testsupport::TempDir root_;
  std::string bbs_ = root_.file("bbs");
  std::string data_ = bbs_ + "/data";
  std::string work_ = root_.file("work");
  int timeout_ms_ = Proc::kTimeoutMs;  // a run still going after this long is killed
};

}  // namespace matchclean_fixture
