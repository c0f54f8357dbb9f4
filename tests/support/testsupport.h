// SPDX-License-Identifier: MIT
// Test fixtures shared by every layer's tests: a private temporary directory that is removed
// afterwards, and a helper that runs a function in a forked child and returns its exit status.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace testsupport {

// No process of a test waits this long for another unless something hangs (a lock that is never
// given up, a child stuck in a wait of its own): such a wait fails the test in seconds, with a
// line on standard error, instead of leaving it to CTest's limit. The longest wait of the suite
// that does not hang is under half a second.
constexpr int kHangMs = 20000;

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

// In a process just forked from `parent`: killed when the parent ends (on Linux), and gone at
// once when it already has.
inline void die_with(pid_t parent) {
#if defined(__linux__)
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  if (getppid() != parent) _exit(126);
}

// A forked child running `body`; its return value becomes the child's exit status. The child
// leaves with _exit so that it never runs the parent's atexit handlers or GoogleTest teardown,
// and (on Linux) is killed when the test process ends first, so that no child outlives a test.
class Child {
 public:
  explicit Child(const std::function<int()> &body) {
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      die_with(parent);
      int rc = body();
      _exit(rc);
    }
  }
  // A child the test did not wait for (an ASSERT returned early, say) is waited for as long as
  // any child, then killed.
  ~Child() {
    if (pid_ > 0 && !reaped_) wait();
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the child; its exit status, or 128 + signal number when it was killed. A child
  // still running after kHangMs is killed (128 + SIGKILL); -1 when it cannot be waited for.
  int wait() {
    if (reaped_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
    int st = 0;
    useconds_t nap = 50;
    for (;;) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) {
        reaped_ = true;
        return status_ = -1;
      }
      if (r == 0 && std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "testsupport: child %d still running after %d ms: killed\n",
                     static_cast<int>(pid_), kHangMs);
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      usleep(nap);
      nap = nap < 2000 ? nap * 2 : nap;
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
  // Waits for the other side; after kHangMs the process ends (abort), saying so: the other
  // side is stuck or gone.
  void wait() {
    if (!wait_for(kHangMs)) {
      std::fprintf(stderr, "testsupport: process %d waited %d ms at a gate that was not opened\n",
                   static_cast<int>(getpid()), kHangMs);
      std::abort();
    }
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
