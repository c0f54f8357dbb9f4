// SPDX-License-Identifier: MIT
// Test fixtures shared by every layer's tests: a private temporary directory that is removed
// afterwards, and a helper that runs a function in a forked child and returns its exit status.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bbstest.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // Path of a file inside the directory.
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole contents of a file (empty when it cannot be read), and a file made of `bytes`.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A forked child running `body`; its return value becomes the child's exit status. The child
// leaves with _exit so that it never runs the parent's atexit handlers or GoogleTest teardown.
class Child {
 public:
  explicit Child(const std::function<int()> &body) {
    pid_ = fork();
    if (pid_ == 0) {
      int rc = body();
      _exit(rc);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) wait();
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the child; its exit status, or 128 + signal number when it was killed.
  int wait() {
    if (reaped_) return status_;
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0) {
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Runs `body` in a forked child and returns what it returned, written back through a pipe; the
// child's exit status goes to *status when given (0 when it wrote everything). A child that has
// not finished after `seconds` is ended by SIGALRM.
inline std::string output_of(const std::function<std::string()> &body, int *status = nullptr,
                             int seconds = 20) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Child child([&] {
    close(fds[0]);
    alarm(static_cast<unsigned>(seconds));
    std::string out = body();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) return 2;
      done += static_cast<size_t>(n);
    }
    return 0;
  });
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = child.wait();
  if (status != nullptr) *status = st;
  return out;
}

// One byte through a pipe: lets a parent and a child take turns at fixed points.
class Gate {
 public:
  Gate() {
    if (pipe(fd_) != 0) std::abort();
  }
  ~Gate() {
    close(fd_[0]);
    close(fd_[1]);
  }
  Gate(const Gate &) = delete;
  Gate &operator=(const Gate &) = delete;
  void open() {
    char c = 1;
    if (write(fd_[1], &c, 1) != 1) std::abort();
  }
  void wait() {
    char c;
    if (read(fd_[0], &c, 1) != 1) std::abort();
  }
  // Waits at most timeout_ms for the other side to open the gate; false when it did not (it is
  // stuck or gone: both processes hold both ends, so its exit alone never ends a plain wait).
  bool wait_for(int timeout_ms) {
    pollfd p{fd_[0], POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    char c;
    return r == 1 && read(fd_[0], &c, 1) == 1;
  }

 private:
  int fd_[2];
};

}  // namespace testsupport
