// SPDX-License-Identifier: MIT
// The call log's writer, linked into a program beside calltrace_wrap.cpp and calltrace_files.cpp:
// when the environment names a log (calllog::kLogEnv), every call noted from the program's
// start to its exit is written there (calllog.h), in the order made. It starts before main and
// ends after the program's own exit functions, so that the closing of its files is logged too.
// The log is written through a buffer as the program runs; its own calls are not noted.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/calllog.h"
#include "bench/calltrace.h"

namespace {

constexpr int kUnknown = -1;  // a descriptor not seen open: asked of /proc each time
constexpr int kNoFile = -2;   // a descriptor that names no file by a path
constexpr size_t kBufferSize = size_t(1) << 20;

class Writer {
 public:
  bool start(const char *path) {
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    buf_.reserve(kBufferSize);
    put(calllog::kMagic, sizeof calllog::kMagic);
    return true;
  }
  void file(int fd, bool opened) {
    if (fd < 0 || fd == fd_) return;
    if (static_cast<size_t>(fd) >= by_fd_.size())
      by_fd_.resize(static_cast<size_t>(fd) + 1, kUnknown);
    by_fd_[static_cast<size_t>(fd)] = opened ? resolve(fd) : kUnknown;
  }
  void call(const calltrace::Call &c, const void *data) {
    if (c.fd == fd_) return;
    int number = number_of(c.fd);
    if (number < 0) return;
    calltrace::Call logged = c;
    logged.fd = number;
    put(&calllog::kCallTag, 1);
    put(&logged, sizeof logged);
    if (c.kind == calltrace::Kind::kWrite && c.len > 0) put(data, static_cast<size_t>(c.len));
  }
  void finish() {
    flush();
    if (!failed_ && ::close(fd_) != 0) failed_ = true;
    if (failed_) {
      fprintf(stderr, "calllog: the call log could not be written whole\n");
      _exit(1);
    }
  }

 private:
  int number_of(int fd) {
    if (fd >= 0 && static_cast<size_t>(fd) < by_fd_.size() &&
        by_fd_[static_cast<size_t>(fd)] != kUnknown)
      return by_fd_[static_cast<size_t>(fd)];
    return resolve(fd);
  }
  // The file number of what fd names now, a file record written for a path not seen before.
  int resolve(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path || path[0] != '/') return kNoFile;
    std::string p(path, static_cast<size_t>(n));
    auto [it, added] = numbers_.emplace(p, static_cast<int>(numbers_.size()));
    if (added) {
      uint32_t number = static_cast<uint32_t>(it->second), len = static_cast<uint32_t>(p.size());
      put(&calllog::kFileTag, 1);
      put(&number, sizeof number);
      put(&len, sizeof len);
      put(p.data(), p.size());
    }
    return it->second;
  }
  void put(const void *p, size_t n) {
    if (buf_.size() + n > kBufferSize) flush();
    const char *c = static_cast<const char *>(p);
    buf_.insert(buf_.end(), c, c + n);
  }
  void flush() {
    for (size_t done = 0; done < buf_.size() && !failed_;) {
      ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        failed_ = true;
      else
        done += static_cast<size_t>(n);
    }
    buf_.clear();
  }

  int fd_ = -1;
  bool failed_ = false;
  std::vector<char> buf_;
  std::vector<int> by_fd_;
  std::map<std::string, int> numbers_;
};

Writer *g_writer = nullptr;

void on_file(int fd, bool opened) {
  g_writer->file(fd, opened);
}
void on_call(const calltrace::Call &c, const void *data) {
  g_writer->call(c, data);
}
void on_exit() {
  calltrace::set_sink(nullptr);
  calltrace::set_file_hook(nullptr);
  g_writer->finish();
}

// Before main: the writer lives until the process ends (it is never destroyed, so that the
// exit functions of the program, which run before on_exit, are still logged).
bool start_log() {
  const char *path = getenv(calllog::kLogEnv);
  if (path == nullptr || *path == '\0') return false;
  static Writer writer;
  if (!writer.start(path)) {
    fprintf(stderr, "calllog: cannot write %s: %s\n", path, strerror(errno));
    _exit(1);
  }
  g_writer = &writer;
  calltrace::set_file_hook(on_file);
  calltrace::set_sink(on_call);
  atexit(on_exit);
  return true;
}

[[maybe_unused]] const bool g_logging = start_log();

}  // namespace
