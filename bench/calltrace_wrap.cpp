// SPDX-License-Identifier: MIT
// The wrappers of pread, pwrite, fcntl and fstat (calltrace.h): each notes the call to the sink
// and makes it. Linked with -Wl,--wrap=pread,--wrap=pwrite,--wrap=fcntl,--wrap=fstat.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/calltrace.h"

namespace {

void note(const calltrace::Call &c, const void *data = nullptr) {
  if (calltrace::Sink s = calltrace::sink()) s(c, data);
}

}  // namespace

extern "C" {
ssize_t __real_pread(int fd, void *buf, size_t n, off_t at);
ssize_t __real_pwrite(int fd, const void *buf, size_t n, off_t at);
int __real_fcntl(int fd, int cmd, ...);
int __real_fstat(int fd, struct stat *st);

ssize_t __wrap_pread(int fd, void *buf, size_t n, off_t at) {
  using calltrace::Kind;
  const int32_t blk = calltrace::block_size();
  bool block = static_cast<int64_t>(n) == blk && at % blk == 0;
  calltrace::Call c{block ? Kind::kReadBlk : Kind::kRead};
  c.fd = fd;
  c.at = at;
  c.len = static_cast<int32_t>(n);
  note(c);
  return __real_pread(fd, buf, n, at);
}

ssize_t __wrap_pwrite(int fd, const void *buf, size_t n, off_t at) {
  calltrace::Call c{calltrace::Kind::kWrite};
  c.fd = fd;
  c.at = at;
  c.len = static_cast<int32_t>(n);
  note(c, buf);
  return __real_pwrite(fd, buf, n, at);
}

// Every fcntl command the library uses takes one argument or none (F_GETFL); reading one
// pointer-sized argument regardless is what the C library's own wrapper does.
int __wrap_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (cmd == F_SETLK || cmd == F_GETLK) {
    const struct flock *fl = static_cast<const struct flock *>(arg);
    bool unlock = cmd == F_SETLK && fl->l_type == F_UNLCK;
    calltrace::Call c{unlock ? calltrace::Kind::kUnlock : calltrace::Kind::kLock};
    c.fd = fd;
    c.at = fl->l_start;
    c.len = static_cast<int32_t>(fl->l_len);
    c.lock_type = fl->l_type;
    c.test = cmd == F_GETLK;
    note(c);
  }
  return __real_fcntl(fd, cmd, arg);
}

int __wrap_fstat(int fd, struct stat *st) {
  calltrace::Call c{calltrace::Kind::kSize};
  c.fd = fd;
  note(c);
  return __real_fstat(fd, st);
}
}  // extern "C"
