// SPDX-License-Identifier: MIT
// The command-line tools run as a user runs them: a program with arguments in a child process,
// its exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "isam/maint/test_isamtool_fixture.h"

namespace clitest {

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs a program with arguments; standard input from `in_file` (or /dev/null).
inline Outcome run(const char *prog, const std::vector<std::string> &args,
                   const std::string &in_file = "") {
  testsupport::TempDir tmp;
  std::string out = tmp.file("out"), err = tmp.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int i = ::open(in_file.empty() ? "/dev/null" : in_file.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> argv{const_cast<char *>(prog)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    alarm(60);
    execv(prog, argv.data());
    _exit(127);
  }
  Outcome r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(::open(out.c_str(), O_RDONLY));
  r.err = slurp(::open(err.c_str(), O_RDONLY));
  return r;
}

inline Outcome tool(const std::vector<std::string> &args, const std::string &in = "") {
  return run(ISAMTOOL_PATH, args, in);
}

inline bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

inline void save(const std::string &path, const std::string &text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

inline Outcome cbcheck(const std::vector<std::string> &args) {
  return run(CBCHECK_PATH, args);
}

// The sample database of the maintenance tests (tooltest::Sample) and files beside it.
class CliDb : public ::testing::Test {
 protected:
  tooltest::Sample s_;
  std::string file(const char *n) const { return s_.dir().file(n); }
};

}  // namespace clitest
