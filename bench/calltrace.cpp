// SPDX-License-Identifier: MIT
// The sink of the noted calls, and the bare calls that make them again (calltrace.h).
#include "bench/calltrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace calltrace {
namespace {

// Holds the process-wide sink, file hook and block size that the wrappers look up, and turns a
// noted Call back into a system call. The globals are constant-initialized, so a setter run from
// another file's static initializer is not undone later.
Sink g_sink = nullptr;
FileHook g_file_hook = nullptr;
int32_t g_block_size = 4096;

}  // namespace

void set_sink(Sink s) {
  g_sink = s;
}
Sink sink() {
  return g_sink;
}

void set_file_hook(FileHook hook) {
  g_file_hook = hook;
}
FileHook file_hook() {
  return g_file_hook;
}

void set_block_size(int32_t size) {
  g_block_size = size;
}
int32_t block_size() {
  return g_block_size;
}

bool redo(const Call &c, int fd, char *scratch, const char *data) {
  const size_t n = static_cast<size_t>(c.len);
  switch (c.kind) {
    case Kind::kRead:
    case Kind::kReadBlk:
      // A short read, even 0 bytes at end of file, counts as success, whereas a write must be
      // complete.
      return pread(fd, scratch, n, c.at) >= 0;
    case Kind::kWrite:
      return pwrite(fd, data, n, c.at) == static_cast<ssize_t>(n);
    case Kind::kLock:
    case Kind::kUnlock: {
      struct flock fl {};
      fl.l_type = c.kind == Kind::kUnlock ? static_cast<short>(F_UNLCK) : c.lock_type;
      fl.l_whence = SEEK_SET;
      fl.l_start = c.at;
      fl.l_len = c.len;
      return fcntl(fd, c.test ? F_GETLK : F_SETLK, &fl) == 0;
    }
    case Kind::kSize: {
      struct stat st;
      return fstat(fd, &st) == 0;
    }
    case Kind::kSync:
      return (c.sync_all ? fsync(fd) : fdatasync(fd)) == 0;
    case Kind::kTruncate:
      return ftruncate(fd, c.at) == 0;
  }
  // Reached only by a kind outside the enumerators, which bytes read from a log can hold.
  return false;
}

}  // namespace calltrace
