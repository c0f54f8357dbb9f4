// SPDX-License-Identifier: MIT
// The wrappers of open, close and fclose, which tell the file hook which descriptors name which
// files, and of fdatasync, fsync and ftruncate, which note syncs and truncations to the sink
// (calltrace.h). Linked with
// -Wl,--wrap=open,--wrap=close,--wrap=fclose,--wrap=fdatasync,--wrap=fsync,--wrap=ftruncate.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "bench/calltrace.h"

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_close(int fd);
int __real_fclose(FILE *file);
int __real_fdatasync(int fd);
int __real_fsync(int fd);
int __real_ftruncate(int fd, off_t size);

// The mode is an argument only when the file may be made.
int __wrap_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, unsigned));
    va_end(ap);
  }
  int fd = __real_open(path, flags, mode);
  if (calltrace::FileHook h = calltrace::file_hook(); h != nullptr && fd >= 0) h(fd, true);
  return fd;
}

int __wrap_close(int fd) {
  if (calltrace::FileHook h = calltrace::file_hook()) h(fd, false);
  return __real_close(fd);
}

int __wrap_fclose(FILE *file) {
  calltrace::FileHook h = calltrace::file_hook();
  if (h != nullptr && file != nullptr) h(fileno(file), false);
  return __real_fclose(file);
}

int __wrap_fdatasync(int fd) {
  calltrace::Call c{calltrace::Kind::kSync};
  c.fd = fd;
  if (calltrace::Sink s = calltrace::sink()) s(c, nullptr);
  return __real_fdatasync(fd);
}

int __wrap_fsync(int fd) {
  calltrace::Call c{calltrace::Kind::kSync};
  c.fd = fd;
  c.sync_all = true;
  if (calltrace::Sink s = calltrace::sink()) s(c, nullptr);
  return __real_fsync(fd);
}

int __wrap_ftruncate(int fd, off_t size) {
  calltrace::Call c{calltrace::Kind::kTruncate};
  c.fd = fd;
  c.at = size;
  if (calltrace::Sink s = calltrace::sink()) s(c, nullptr);
  return __real_ftruncate(fd, size);
}
}  // extern "C"
