// SPDX-License-Identifier: MIT
// Default file-access functions over POSIX descriptors, and the table that every layer calls
// through. Conventions: 1 = success and -1 = failure, except that the open and create functions
// return a descriptor and cb_closeblk returns 0. A failing default stores errno (30 for a short
// read, 29 for a short write) in _cbt_doserrno and never clears it; the lock, unlock, size and
// commit functions leave it alone. Nothing here waits in the kernel for a lock: every request is
// a non-waiting F_SETLK, retried by the caller's settings.
#include "blockio/fileio.h"

#include "blockio/commits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int kShortRead = 30;
constexpr int kShortWrite = 29;
constexpr mode_t kNewFileMode = 02644;  // set-group-ID, rw-r--r--
constexpr long kFirstProbeUs = 50;      // first sleep of a probing wait
constexpr long kLastProbeUs = 2000;     // the sleeps double up to this

int fail_errno() {
  _cbt_doserrno = errno;
  return -1;
}

// Open mode of every descriptor that cb_openfile and cb_create handed out, by number, noted at
// open and dropped at cb_closeblk, so that a lock needs no F_GETFL first. Any other descriptor
// is asked of the kernel.
enum class Access : unsigned char { Unknown, ReadOnly, Writable };
std::vector<Access> &access_by_fd() {
  static std::vector<Access> modes;
  return modes;
}

void note_access(int fd, Access a) {
  std::vector<Access> &m = access_by_fd();
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= m.size()) {
    if (a == Access::Unknown) return;
    m.resize(static_cast<size_t>(fd) + 1, Access::Unknown);
  }
  m[static_cast<size_t>(fd)] = a;
}

// What the power level's commits know of each descriptor, by number: kClean once a commit made
// everything written through it durable (cleared by the next write through it), kHeld while a
// journal session commits it at its end. A descriptor not in the list is neither: its commit
// always syncs. The bits go when the descriptor is closed, so that a number that comes back for
// another file starts unknown.
constexpr unsigned char kClean = 1;
constexpr unsigned char kHeld = 2;
std::vector<unsigned char> &commit_state() {
  static std::vector<unsigned char> bits;
  return bits;
}

unsigned char commit_bits(int fd) {
  const std::vector<unsigned char> &b = commit_state();
  return fd >= 0 && static_cast<size_t>(fd) < b.size() ? b[static_cast<size_t>(fd)] : 0;
}

// Sets or clears `bit`; a bit that cannot be noted for want of memory stays clear, which only
// costs a commit that syncs.
void set_commit_bit(int fd, unsigned char bit, bool on) {
  std::vector<unsigned char> &b = commit_state();
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= b.size()) {
    if (!on) return;
    try {
      b.resize(static_cast<size_t>(fd) + 1, 0);
    } catch (const std::bad_alloc &) {
      return;
    }
  }
  unsigned char &v = b[static_cast<size_t>(fd)];
  v = static_cast<unsigned char>(on ? v | bit : v & ~bit);
}

// The lock type a descriptor can place: a write lock when it is open for writing, a read lock
// when read-only; -1 when the kernel cannot tell (a bad descriptor).
short lock_type_of(int fd) {
  const std::vector<Access> &m = access_by_fd();
  Access a =
      fd >= 0 && static_cast<size_t>(fd) < m.size() ? m[static_cast<size_t>(fd)] : Access::Unknown;
  if (a == Access::Unknown) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    int mode = flags & O_ACCMODE;
    a = (mode == O_WRONLY || mode == O_RDWR) ? Access::Writable : Access::ReadOnly;
  }
  return a == Access::Writable ? F_WRLCK : F_RDLCK;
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

// The waiting request that cb_delay probes, and the length of its next sleep.
struct WaitProbe {
  cb_wait_probe_fn probe = nullptr;
  void *ctx = nullptr;
  long next_us = kFirstProbeUs;
};
WaitProbe g_wait;

int g_durability = CB_DURABLE_PROCESS;
bool g_durability_chosen = false;  // cb_set_durability was called: the environment is not read

// The level BBSMATCH_DURABILITY asks for: "power" or "full" the power level, else the default.
int durability_from_env() {
  const char *v = std::getenv("BBSMATCH_DURABILITY");
  if (v == nullptr) return CB_DURABLE_PROCESS;
  return std::strcmp(v, "power") == 0 || std::strcmp(v, "full") == 0 ? CB_DURABLE_POWER
                                                                     : CB_DURABLE_PROCESS;
}

// Installs a probe for the length of one retry loop and puts the previous one back after it.
class ProbeScope {
 public:
  ProbeScope(cb_wait_probe_fn probe, void *ctx) : saved_(g_wait) { cb_set_wait_probe(probe, ctx); }
  ~ProbeScope() { g_wait = saved_; }
  ProbeScope(const ProbeScope &) = delete;
  ProbeScope &operator=(const ProbeScope &) = delete;

 private:
  WaitProbe saved_;
};

struct LockRequest {
  int fd;
  short type;
  off_t start, len;
  bool taken;
};

int probe_lock(void *ctx) {
  LockRequest *r = static_cast<LockRequest *>(ctx);
  r->taken = r->taken || set_lock(r->fd, r->type, r->start, r->len);
  return r->taken ? 1 : 0;
}

// Makes up to `tries` attempts (at least one), waiting delay_ms through _cb_delay between them.
// Waiting through the table lets a client (or a test) see and shorten every wait; the default
// delay function also probes the request meanwhile and ends the wait when it was granted.
bool lock_retrying(int fd, short type, off_t start, off_t len, int tries, int delay_ms) {
  if (set_lock(fd, type, start, len)) return true;
  if (tries <= 1) return false;
  LockRequest req{fd, type, start, len, false};
  ProbeScope scope(probe_lock, &req);
  for (int attempt = 1; attempt < tries; ++attempt) {
    _cb_delay(delay_ms);
    if (req.taken || set_lock(fd, type, start, len)) return true;
  }
  return false;
}

// Reads len bytes through io(pointer, count, bytes done so far) in as many calls as the kernel
// needs, retrying an interrupted call; a read that ends early (end of file) is a short read.
template <class Io>
int read_all(int len, void *buf, Io io) {
  if (len < 0) {
    errno = EINVAL;
    return fail_errno();
  }
  char *p = static_cast<char *>(buf);
  for (int done = 0; done < len;) {
    ssize_t n = io(p + done, static_cast<size_t>(len - done), done);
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

// Writes len bytes the same way. A write that stops part-way (a full disk, a file size limit)
// is a short write; one that writes nothing reports the C library's reason.
template <class Io>
int write_all(int len, const void *data, Io io) {
  if (len < 0) {
    errno = EINVAL;
    return fail_errno();
  }
  const char *p = static_cast<const char *>(data);
  for (int done = 0; done < len;) {
    ssize_t n = io(p + done, static_cast<size_t>(len - done), done);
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

// At an offset, in one call each (pread/pwrite) unless the kernel moves fewer bytes.
int read_at(int fd, off_t offset, int len, void *buf) {
  return read_all(len, buf,
                  [&](char *p, size_t n, int done) { return ::pread(fd, p, n, offset + done); });
}

int write_at(int fd, off_t offset, int len, const void *data) {
  return write_all(len, data, [&](const char *p, size_t n, int done) {
    return ::pwrite(fd, p, n, offset + done);
  });
}

// Block offsets are computed in 64 bits: blk_no * blk_size can exceed the int32 range of a
// byte offset for large files.
off_t block_offset(int32_t blk_no, int blk_size) {
  return static_cast<off_t>(blk_no) * static_cast<off_t>(blk_size);
}

void sleep_us(long us) {
  struct timespec t {
    us / 1000000, (us % 1000000) * 1000
  };
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The open-time lock of a shared (read lock on byte 0) or exclusive (the whole file) opener, on
// a descriptor just opened for reading and writing; -1 with errno when the open failed (fd < 0)
// or the lock is refused (the descriptor is then closed).
int lock_opened(int fd, int shared) {
  if (fd < 0) return fail_errno();
  bool locked = shared ? lock_retrying(fd, F_RDLCK, 0, 1, _cb_lock_tries, _cb_lock_delay)
                       : set_lock(fd, F_WRLCK, 0, 0);
  if (!locked) {
    int err = errno;
    ::close(fd);
    _cbt_doserrno = err;
    return -1;
  }
  note_access(fd, Access::Writable);
  return fd;
}

long long now_us() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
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
cb_truncate_fn _cb_truncate = cb_truncate;
cb_opencreate_fn _cb_opencreate = cb_opencreate;
cb_lock_test_fn _cb_lock_test = cb_lock_test;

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
  _cb_truncate = cb_truncate;
  _cb_opencreate = cb_opencreate;
  _cb_lock_test = cb_lock_test;
  if (!g_durability_chosen) g_durability = durability_from_env();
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
  note_access(fd, rw ? Access::Writable : Access::ReadOnly);
  return fd;
}

int cb_opencreate(const char *path, int shared) {
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    (void)fchmod(fd, kNewFileMode);  // best effort, as for cb_create
    return lock_opened(fd, shared);
  }
  if (errno != EEXIST) return fail_errno();
  return lock_opened(::open(path, O_RDWR), shared);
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
  note_access(fd, Access::Writable);
  return fd;
}

int cb_closeblk(int fd) {
  note_access(fd, Access::Unknown);  // the number may come back for another file
  set_commit_bit(fd, kClean | kHeld, false);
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
  cb_note_written(fd);
  return write_at(fd, offset, len, data);
}

int cb_writeblk(int fd, int32_t blk_no, int blk_size, const void *data) {
  cb_note_written(fd);
  return write_at(fd, block_offset(blk_no, blk_size), blk_size, data);
}

int cb_readseq(int fd, int len, void *buf) {
  return read_all(len, buf, [&](char *p, size_t n, int) { return ::read(fd, p, n); });
}

int cb_writeseq(int fd, int len, const void *data) {
  cb_note_written(fd);
  return write_all(len, data, [&](const char *p, size_t n, int) { return ::write(fd, p, n); });
}

int cb_remove(const char *path) {
  if (::unlink(path) != 0) return fail_errno();
  return 1;
}

// Retrying lock. When the attempts at the given delay would not fill timeout_ms, the delay is
// stretched to timeout_ms / tries (25 tries, 50 ms, 10000 ms: 24 waits of 400 ms; the default
// delay function ends a wait early once the lock is granted). The lock type follows the
// descriptor's open mode, so a read-only descriptor only ever takes read locks.
int cb_lock_area(int fd, int32_t start, int32_t len, int tries, int delay_ms, int timeout_ms) {
  if (tries >= 1 && static_cast<long long>(tries) * delay_ms < timeout_ms) {
    delay_ms = timeout_ms / tries;
  }
  short type = lock_type_of(fd);
  if (type < 0) return -1;
  return lock_retrying(fd, type, start, len, tries, delay_ms) ? 1 : -1;
}

int cb_unlock_area(int fd, int32_t start, int32_t len) {
  return set_lock(fd, F_UNLCK, start, len) ? 1 : -1;
}

// A write lock conflicts with every lock of another process, so the kernel's answer for one
// names any lock held elsewhere on the range; the process's own locks never conflict.
int cb_lock_test(int fd, int32_t start, int32_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

// At the default level nothing is done: what is written is in the page cache, where it outlives
// the process. At the power level the file's data is made durable, unless nothing was written
// through the descriptor since its last commit, or a journal session commits it at its end.
int cb_commitblk(int fd) {
  if (g_durability != CB_DURABLE_POWER) return 1;
  if ((commit_bits(fd) & (kClean | kHeld)) != 0) return 1;
  int r;
  do {
    r = fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail_errno();
  set_commit_bit(fd, kClean, true);
  return 1;
}

int cb_set_durability(int level) {
  int old = g_durability;
  if (level == CB_DURABLE_PROCESS || level == CB_DURABLE_POWER) {
    g_durability = level;
    g_durability_chosen = true;
  }
  return old;
}

int cb_durability(void) {
  return g_durability;
}

// Sleeps ms milliseconds. While a lock request waits (cb_set_wait_probe), the time is cut into
// sleeps that double from 50 us to 2 ms, each followed by one attempt; the first that succeeds
// ends the wait.
int cb_delay(int ms) {
  if (ms <= 0) return 1;
  if (g_wait.probe == nullptr) {
    sleep_us(static_cast<long>(ms) * 1000);
    return 1;
  }
  long long end = now_us() + static_cast<long long>(ms) * 1000;
  for (long long left = end - now_us(); left > 0; left = end - now_us()) {
    sleep_us(static_cast<long>(std::min<long long>(g_wait.next_us, left)));
    g_wait.next_us = std::min(g_wait.next_us * 2, kLastProbeUs);
    if (g_wait.probe(g_wait.ctx) == 1) break;
  }
  return 1;
}

void cb_set_wait_probe(cb_wait_probe_fn probe, void *ctx) {
  g_wait.probe = probe;
  g_wait.ctx = ctx;
  g_wait.next_us = kFirstProbeUs;
}

int cb_prints(const char *text) {
  return std::fputs(text, stdout) == EOF ? -1 : 1;
}

int cb_can_share(void) {
  return 1;
}

// The file's size as the kernel has it (fstat: the position is never moved). A size that does
// not fit the int32 result is refused like a negative one.
int cb_filesize(int fd, int32_t *size_out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  if (st.st_size < 0 || st.st_size > INT32_MAX) return -1;
  *size_out = static_cast<int32_t>(st.st_size);
  return 1;
}

int cb_rename(const char *from, const char *to) {
  if (std::rename(from, to) != 0) return fail_errno();
  return 1;
}

int cb_truncate(int fd, int32_t size) {
  if (size < 0) {
    errno = EINVAL;
    return fail_errno();
  }
  cb_note_written(fd);
  int r;
  do {
    r = ftruncate(fd, size);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 1 : fail_errno();
}

}  // extern "C"

void cb_note_written(int fd) {
  if ((commit_bits(fd) & kClean) != 0) set_commit_bit(fd, kClean, false);
}

void cb_hold_commits(int fd, bool hold) {
  set_commit_bit(fd, kHeld, hold);
}

bool cb_commits_held(int fd) {
  return (commit_bits(fd) & kHeld) != 0;
}

extern "C" {

cb_prints_fn cbset_print(cb_prints_fn print_fn) {
  cb_prints_fn old = _cb_prints;
  _cb_prints = print_fn;
  return old;
}

}  // extern "C"
