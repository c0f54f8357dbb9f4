// SPDX-License-Identifier: MIT
// Account index: users.dat read once, whole, under its flock, into what the two lookup rules
// need: the status of every whole record (number rule) and, for the name rule, each folded
// user_name and user_handle of a live record with the first record in file order that has it.
// A lookup then answers what find_user_name would answer on the same contents, without touching
// the file.
//
// Staleness. The index remembers the identity of the file it read (device, inode, size,
// modification and change times, from fstat under the lock) and whether that read proves
// anything about later states: file times come from a coarse clock, so a write in the same
// clock tick as the last change before the read would leave them equal. Only when the last
// change (ctime, which no utimensat can set back) lies more than one tick before the read does
// "same times" mean "same contents".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "cleanup/account.h"
#include "cleanup/account_int.h"

namespace {

// How far a file's change time must lie before the read for equal times to prove equal
// contents: a sub-second file system stamps from the kernel's tick (at most 10 ms at HZ=100),
// with margin; one that keeps whole seconds (its change time has no nanoseconds) may be as
// coarse as 2 s (FAT).
constexpr int64_t kFineTickNs = 50'000'000;
constexpr int64_t kCoarseTickNs = 2'000'000'000;
// Whole records read per fread.
constexpr size_t kChunkRecords = 256;
// The most records an index holds: record numbers are int32 and the folded keys (at most 56
// bytes a record) are addressed by uint32 offsets. A larger file (over 60 GB) is refused.
constexpr off_t kMaxRecords = 50'000'000;

int64_t ns(const timespec &t) {
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What identifies one state of the file.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  explicit FileState(const struct stat &st = {})
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const FileState &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && same_time(mtime, o.mtime) &&
           same_time(ctime, o.ctime);
  }
};

// The ASCII case fold the name rule compares with (as strcasecmp in the C locale).
char fold(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The name rule's keys: every folded user_name and user_handle of a live record, with the first
// record in file order that has it. Open addressing with linear probing over a power-of-two
// table kept at most half full; the folded key bytes live in one arena.
class KeyTable {
 public:
  void clear() {
    std::vector<Slot>().swap(slots_);
    std::vector<char>().swap(arena_);
    used_ = 0;
  }
  void reserve(size_t keys) {
    size_t n = 16;
    while (n < 2 * keys) n *= 2;
    slots_.assign(n, Slot{});
    arena_.reserve(keys * 12);
  }
  // Adds the key unless it is there already (an earlier record has it).
  void add(const char *text, size_t len, int32_t rec) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    char key[USER_HANDLE_WIDTH];
    fold_into(key, text, len);
    uint32_t h = hash(key, len);
    Slot &s = slots_[probe(key, len, h)];
    if (s.rec >= 0) return;
    s = Slot{h, uint32_t(arena_.size()), rec, uint8_t(len)};
    arena_.insert(arena_.end(), key, key + len);
    ++used_;
  }
  // The record of the key equal to text (len <= USER_HANDLE_WIDTH) ignoring case, or -1.
  int32_t find(const char *text, size_t len) const {
    if (slots_.empty()) return -1;
    char key[USER_HANDLE_WIDTH];
    fold_into(key, text, len);
    return slots_[probe(key, len, hash(key, len))].rec;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t off = 0;  // key bytes in the arena
    int32_t rec = -1;  // -1: free
    uint8_t len = 0;
  };

  static void fold_into(char *key, const char *text, size_t len) {
    for (size_t i = 0; i < len; ++i) key[i] = fold(text[i]);
  }
  static uint32_t hash(const char *key, size_t len) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < len; ++i) h = (h ^ uint8_t(key[i])) * 1099511628211ull;
    return uint32_t(h ^ (h >> 32));
  }
  // The slot holding the folded key, or the free slot where it belongs.
  size_t probe(const char *key, size_t len, uint32_t h) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot &s = slots_[i];
      if (s.rec < 0) return i;
      if (s.hash == h && s.len == len && memcmp(arena_.data() + s.off, key, len) == 0) return i;
    }
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
    size_t mask = slots_.size() - 1;
    for (const Slot &s : old) {
      if (s.rec < 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].rec >= 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::vector<char> arena_;
  size_t used_ = 0;
};

// users.dat opened without ever blocking on a FIFO or a device (those are refused before any
// read), locked with the account file's flock, and closed (unlocked first) on every path out.
class LockedAccountFile {
 public:
  explicit LockedAccountFile(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (file_ = fdopen(fd, "rb")) == nullptr) {
      close(fd);
      return;
    }
    if (!f_lock_fd(fd)) {
      fclose(file_);
      file_ = nullptr;
      return;
    }
    fd_ = fd;
  }
  ~LockedAccountFile() {
    if (file_ != nullptr) f_close(file_, fd_);
  }
  LockedAccountFile(const LockedAccountFile &) = delete;
  LockedAccountFile &operator=(const LockedAccountFile &) = delete;

  // Open and locked.
  bool ok() const { return fd_ >= 0; }
  FILE *get() const { return file_; }
  // The file's state now, under the lock; false when it cannot be had.
  bool state(FileState *out) const {
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *out = FileState(st);
    return true;
  }

 private:
  FILE *file_ = nullptr;
  int fd_ = -1;
};

}  // namespace

struct account_index {
  bool built = false;
  long records = 0;
  long partial = 0;
  std::vector<bool> removed;  // per whole record
  KeyTable by_key;            // folded name or handle: first live record
  FileState read_state;
  bool proof = false;  // later writes are bound to show in the file's times

  void clear() {
    built = false;
    records = partial = 0;
    removed.clear();
    by_key.clear();
    proof = false;
  }

  // Reads the open, locked file whole; false when a read fails or the file does not hold the
  // size it had when the read began.
  bool read(FILE *file) {
    std::vector<char> chunk(kChunkRecords * USER_RECORD_SIZE);
    size_t expected = size_t(read_state.size / USER_RECORD_SIZE);
    removed.reserve(expected);
    by_key.reserve(2 * expected);
    off_t total = 0;
    int32_t n = 0;
    for (size_t got; (got = fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
      total += off_t(got);
      for (size_t at = 0; at + USER_RECORD_SIZE <= got; at += USER_RECORD_SIZE, ++n)
        add(chunk.data() + at, n);
      partial = long(got % USER_RECORD_SIZE);
      if (got < chunk.size()) break;
    }
    records = n;
    return !ferror(file) && total == read_state.size && fgetc(file) == EOF;
  }

  void add(const char *rec, int32_t n) {
    bool gone = user_record_status(rec) == USER_STATUS_REMOVED;
    removed.push_back(gone);
    if (gone) return;
    by_key.add(rec + USER_NAME_OFFSET, user_field_len(rec, USER_NAME_OFFSET, USER_NAME_WIDTH), n);
    by_key.add(rec + USER_HANDLE_OFFSET, user_field_len(rec, USER_HANDLE_OFFSET, USER_HANDLE_WIDTH),
               n);
  }
};

account_index *account_index_new(void) {
  return new (std::nothrow) account_index;
}

void account_index_free(account_index *ix) {
  delete ix;
}

int account_index_build(account_index *ix) {
  if (ix == nullptr) return USER_FILE_UNREADABLE;
  ix->clear();
  char path[USER_PATH_SIZE];
  if (!user_file_path(path, sizeof path)) return USER_FILE_UNREADABLE;
  LockedAccountFile file(path);
  if (!file.ok() || !file.state(&ix->read_state)) return USER_FILE_UNREADABLE;
  if (ix->read_state.size / USER_RECORD_SIZE > kMaxRecords) return USER_FILE_UNREADABLE;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  try {
    if (!ix->read(file.get())) {
      ix->clear();
      return USER_FILE_UNREADABLE;
    }
  } catch (const std::bad_alloc &) {
    ix->clear();
    return USER_FILE_UNREADABLE;
  }
  const timespec &changed = ix->read_state.ctime;
  int64_t tick = changed.tv_nsec != 0 ? kFineTickNs : kCoarseTickNs;
  ix->proof = ns(now) - ns(changed) > tick;
  ix->built = true;
  return 1;
}

int account_index_find(const account_index *ix, const char *text) {
  if (ix == nullptr || !ix->built) return USER_FILE_UNREADABLE;
  if (text == nullptr) return USER_NOT_FOUND;
  // Number rule: a positive leading number names a live record, counted from 1; otherwise (and
  // when that record is missing or removed) the name rule decides, as in find_user_name.
  long value = strtol(text, nullptr, 10);
  if (value > 0 && value <= ix->records && !ix->removed[size_t(value - 1)]) return int(value - 1);
  size_t len = strnlen(text, USER_HANDLE_WIDTH + 1);
  if (len > USER_HANDLE_WIDTH) return USER_NOT_FOUND;  // longer than any field
  int32_t rec = ix->by_key.find(text, len);
  return rec < 0 ? USER_NOT_FOUND : rec;
}

int account_index_current(account_index *ix) {
  if (ix == nullptr) return USER_FILE_UNREADABLE;
  char path[USER_PATH_SIZE];
  if (!user_file_path(path, sizeof path)) return USER_FILE_UNREADABLE;
  LockedAccountFile file(path);
  FileState now;
  if (!file.ok() || !file.state(&now)) return USER_FILE_UNREADABLE;
  return ix->built && ix->proof && now == ix->read_state ? 1 : 0;
}

long account_index_records(const account_index *ix) {
  return ix == nullptr ? 0 : ix->records;
}

long account_index_partial(const account_index *ix) {
  return ix == nullptr ? 0 : ix->partial;
}
