// Default file-access functions over POSIX descriptors, and the table that every layer calls
// through. Conventions: 1 = success and -1 = failure, except that the open and create functions
// return a descriptor and cb_closeblk returns 0. A failing default stores errno (30 for a short
// read, 29 for a short write) in _cbt_doserrno and never clears it; the lock, unlock, size and
// commit functions leave it alone. Nothing here waits in the kernel for a lock: every request is
// a non-waiting F_SETLK, retried by the caller's settings.
#include "blockio/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

constexpr int kShortRead = 30;
constexpr int kShortWrite = 29;
constexpr mode_t kNewFileMode = 02644;  // set-group-ID, rw-r--r--

int fail_errno() {
  _cbt_doserrno = errno;
  return -1;
}

// One non-waiting record lock request of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on [start, start+len);
// len 0 reaches to the end of the file and beyond.
bool set_lock(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fcntl(fd, F_SETLK, &fl) == 0;
}

// Makes up to `tries` attempts (at least one), sleeping delay_ms through _cb_delay between them.
// Sleeping through the table lets a client (or a test) see and shorten every wait.
bool lock_retrying(int fd, short type, off_t start, off_t len, int tries, int delay_ms) {
  if (set_lock(fd, type, start, len)) return true;
  for (int attempt = 1; attempt < tries; ++attempt) {
    _cb_delay(delay_ms);
    if (set_lock(fd, type, start, len)) return true;
  }
  return false;
}

// Reads len bytes at the current position; a read that ends early (end of file) is a short read.
int read_here(int fd, int len, void *buf) {
  if (len < 0) {
    errno = EINVAL;
    return fail_errno();
  }
  char *p = static_cast<char *>(buf);
  int done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, p + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) {
      _cbt_doserrno = kShortRead;
      return -1;
    }
    done += static_cast<int>(n);
  }
  return 1;
}

// Writes len bytes at the current position. A write that stops part-way (a full disk, a file size
// limit) is a short write; one that writes nothing reports the C library's reason.
int write_here(int fd, int len, const void *data) {
  if (len < 0) {
    errno = EINVAL;
    return fail_errno();
  }
  const char *p = static_cast<const char *>(data);
  int done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, p + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (done > 0 || n == 0) {
        _cbt_doserrno = kShortWrite;
        return -1;
      }
      return fail_errno();
    }
    done += static_cast<int>(n);
  }
  return 1;
}

bool seek_to(int fd, off_t offset) {
  return lseek(fd, offset, SEEK_SET) == offset;
}

// Block offsets are computed in 64 bits: blk_no * blk_size can exceed the int32 range of a
// byte offset for large files.
off_t block_offset(int32_t blk_no, int blk_size) {
  return static_cast<off_t>(blk_no) * static_cast<off_t>(blk_size);
}

int read_at(int fd, off_t offset, int len, void *buf) {
  if (!seek_to(fd, offset)) return fail_errno();
  return read_here(fd, len, buf);
}

int write_at(int fd, off_t offset, int len, const void *data) {
  if (!seek_to(fd, offset)) return fail_errno();
  return write_here(fd, len, data);
}

}  // namespace

extern "C" {

cb_openfile_fn _cb_openfile = cb_openfile;
cb_create_fn _cb_create = cb_create;
cb_closefile_fn _cb_closefile = cb_closeblk;
cb_read_fn _cb_read = cb_read;
cb_readblk_fn _cb_readblk = cb_readblk;
cb_write_fn _cb_write = cb_write;
cb_writeblk_fn _cb_writeblk = cb_writeblk;
cb_remove_fn _cb_remove = cb_remove;
cb_lock_area_fn _cb_lock_area = cb_lock_area;
cb_unlock_area_fn _cb_unlock_area = cb_unlock_area;
cb_commitblk_fn _cb_commitblk = cb_commitblk;
cb_delay_fn _cb_delay = cb_delay;
cb_prints_fn _cb_prints = cb_prints;
cb_can_share_fn _cb_can_share = cb_can_share;
cb_filesize_fn _cb_filesize = cb_filesize;
cb_rename_fn _cb_rename = cb_rename;

int _cb_lock_tries = 25;
int _cb_lock_delay = 50;
int _cb_lock_timeout = 10000;

int _cbt_doserrno = 0;

void cb_set_default_io(void) {
  _cb_openfile = cb_openfile;
  _cb_create = cb_create;
  _cb_closefile = cb_closeblk;
  _cb_read = cb_read;
  _cb_readblk = cb_readblk;
  _cb_write = cb_write;
  _cb_writeblk = cb_writeblk;
  _cb_remove = cb_remove;
  _cb_lock_area = cb_lock_area;
  _cb_unlock_area = cb_unlock_area;
  _cb_commitblk = cb_commitblk;
  _cb_delay = cb_delay;
  _cb_prints = cb_prints;
  _cb_can_share = cb_can_share;
  _cb_filesize = cb_filesize;
  _cb_rename = cb_rename;
}

// Open-time locks: a shared opener holds a read lock on byte 0 for as long as the file is open;
// an exclusive one locks the whole file, for writing when it opens read-write. Other processes
// lock byte 0 for a moment while they read a header, so a shared open retries by the lock
// settings; an exclusive open is refused at once.
int cb_openfile(const char *path, int rw, int shared) {
  int fd = ::open(path, rw ? O_RDWR : O_RDONLY);
  if (fd < 0) return fail_errno();
  bool locked;
  if (shared) {
    locked = lock_retrying(fd, F_RDLCK, 0, 1, _cb_lock_tries, _cb_lock_delay);
  } else {
    locked = set_lock(fd, rw ? F_WRLCK : F_RDLCK, 0, 0);
  }
  if (!locked) {
    int err = errno;
    ::close(fd);
    _cbt_doserrno = err;
    return -1;
  }
  return fd;
}

// Creates or empties `path` under a whole-file write lock. The lock is taken before the file is
// truncated, so a refused lock never leaves another process's file emptied.
int cb_create(const char *path) {
  int fd = ::open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return fail_errno();
  if (!set_lock(fd, F_WRLCK, 0, 0) || ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    _cbt_doserrno = err;
    return -1;
  }
  (void)fchmod(fd, kNewFileMode);  // best effort: the file is usable without the mode bits
  return fd;
}

int cb_closeblk(int fd) {
  if (::close(fd) != 0) return fail_errno();
  return 0;
}

int cb_read(int fd, int32_t offset, int len, void *buf) {
  return read_at(fd, offset, len, buf);
}

int cb_readblk(int fd, int32_t blk_no, int blk_size, void *buf) {
  return read_at(fd, block_offset(blk_no, blk_size), blk_size, buf);
}

int cb_write(int fd, int32_t offset, int len, const void *data) {
  return write_at(fd, offset, len, data);
}

int cb_writeblk(int fd, int32_t blk_no, int blk_size, const void *data) {
  return write_at(fd, block_offset(blk_no, blk_size), blk_size, data);
}

int cb_readseq(int fd, int len, void *buf) {
  return read_here(fd, len, buf);
}

int cb_writeseq(int fd, int len, const void *data) {
  return write_here(fd, len, data);
}

int cb_remove(const char *path) {
  if (::unlink(path) != 0) return fail_errno();
  return 1;
}

// Retrying lock. When the attempts at the given delay would not fill timeout_ms, the delay is
// stretched to timeout_ms / tries (25 tries, 50 ms, 10000 ms: 24 waits of 400 ms). The lock type
// follows the descriptor's open mode, so a read-only descriptor only ever takes read locks.
int cb_lock_area(int fd, int32_t start, int32_t len, int tries, int delay_ms, int timeout_ms) {
  if (tries >= 1 && static_cast<long long>(tries) * delay_ms < timeout_ms) {
    delay_ms = timeout_ms / tries;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  int mode = flags & O_ACCMODE;
  short type = (mode == O_WRONLY || mode == O_RDWR) ? F_WRLCK : F_RDLCK;
  return lock_retrying(fd, type, start, len, tries, delay_ms) ? 1 : -1;
}

int cb_unlock_area(int fd, int32_t start, int32_t len) {
  return set_lock(fd, F_UNLCK, start, len) ? 1 : -1;
}

int cb_commitblk(int fd) {
  (void)fd;
  return 1;
}

int cb_delay(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000u);
  return 1;
}

int cb_prints(const char *text) {
  return std::fputs(text, stdout) == EOF ? -1 : 1;
}

int cb_can_share(void) {
  return 1;
}

// Measures the file by seeking to its end and back; the position is unchanged afterwards. A size
// that does not fit the int32 result is refused like a negative one.
int cb_filesize(int fd, int32_t *size_out) {
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return -1;
  off_t end = lseek(fd, 0, SEEK_END);
  if (lseek(fd, here, SEEK_SET) != here) return -1;
  if (end < 0 || end > INT32_MAX) return -1;
  *size_out = static_cast<int32_t>(end);
  return 1;
}

int cb_rename(const char *from, const char *to) {
  if (std::rename(from, to) != 0) return fail_errno();
  return 1;
}

cb_prints_fn cbset_print(cb_prints_fn print_fn) {
  cb_prints_fn old = _cb_prints;
  _cb_prints = print_fn;
  return old;
}

}  // extern "C"
