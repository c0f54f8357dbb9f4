// SPDX-License-Identifier: MIT
// BBS account lookup over users.dat. No state survives a call: every lookup builds the path,
// opens, locks, reads, unlocks and closes the account file. An account file that cannot be
// opened, measured or read is reported as USER_FILE_UNREADABLE and never as "no such account",
// because the caller deletes data on USER_NOT_FOUND.
#include "cleanup/account.h"
#include "cleanup/account_int.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

char *cfg = nullptr;
int f_lock_tries = 10;
int f_lock_delay = 1000;

namespace {

using UserRecord = std::array<char, USER_RECORD_SIZE>;

// Holds an open, locked account file and closes it (unlocking first) on every path out.
class LockedFile {
 public:
  explicit LockedFile(const char *path) : file_(f_open(path, "rb", 1, &fd_)) {}
  ~LockedFile() {
    if (file_ != nullptr) f_close(file_, fd_);
  }
  LockedFile(const LockedFile &) = delete;
  LockedFile &operator=(const LockedFile &) = delete;
  FILE *get() const { return file_; }

 private:
  int fd_ = -1;
  FILE *file_;
};

// The size of the file at path; false when its status cannot be obtained.
bool measure(const char *path, off_t *size) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *size = st.st_size;
  return true;
}

int32_t user_status(const UserRecord &rec) {
  return user_record_status(rec.data());
}

// Whether a record's text field equals text ignoring ASCII case.
bool field_equals(const UserRecord &rec, int offset, int width, const char *text) {
  size_t len = user_field_len(rec.data(), offset, width);
  return strlen(text) == len && strncasecmp(text, rec.data() + offset, len) == 0;
}

// Name rule: the first live record, in file order, whose user_name or user_handle equals text.
int scan_by_name(const char *path, const char *text) {
  LockedFile file(path);
  if (file.get() == nullptr) return USER_FILE_UNREADABLE;
  UserRecord rec;
  for (int count = 1; fread(rec.data(), 1, rec.size(), file.get()) == rec.size(); ++count) {
    if (user_status(rec) == USER_STATUS_REMOVED) continue;
    if (field_equals(rec, USER_NAME_OFFSET, USER_NAME_WIDTH, text) ||
        field_equals(rec, USER_HANDLE_OFFSET, USER_HANDLE_WIDTH, text))
      return count - 1;
  }
  // The scan ends at the first read that is not a whole record: the end of the file (a trailing
  // partial record does not count) or a read error, which must not pass for "not found".
  return ferror(file.get()) ? USER_FILE_UNREADABLE : USER_NOT_FOUND;
}

}  // namespace

int user_file_path(char *out, size_t size) {
  if (size > 0) out[0] = '\0';
  if (cfg == nullptr) return 0;
  const char *data_path = cfg + CFG_DATA_PATH_OFFSET;
  if (memchr(data_path, '\0', CFG_RECORD_SIZE - CFG_DATA_PATH_OFFSET) == nullptr) return 0;
  int n = snprintf(out, size, "%susers.dat", data_path);
  if (n >= 0 && size_t(n) < size) return 1;
  // A path cut short could name another file: nothing is left of it.
  if (size > 0) out[0] = '\0';
  return 0;
}

int read_bbs_config(const char *path, char *record) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CFG_CANNOT_OPEN;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return CFG_NOT_REGULAR;
  }
  FILE *fp = fdopen(fd, "rb");
  if (fp == nullptr) {
    close(fd);
    return CFG_CANNOT_OPEN;
  }
  size_t got = fread(record, 1, CFG_RECORD_SIZE, fp);
  fclose(fp);
  return got == CFG_RECORD_SIZE ? CFG_READ : CFG_SHORT;
}

unsigned file_size(const char *path) {
  off_t size = 0;
  return measure(path, &size) ? static_cast<unsigned>(size) : 0;
}

FILE *f_open(const char *path, const char *mode, int lock, int *fd_out) {
  FILE *file = fopen(path, mode);
  if (file == nullptr) return nullptr;
  if (!lock) {
    *fd_out = -1;
    return file;
  }
  int fd = fileno(file);
  if (!f_lock_fd(fd)) {
    fclose(file);
    return nullptr;
  }
  *fd_out = fd;
  return file;
}

int f_lock_fd(int fd) {
  // flock waits while another process holds the lock; it returns an error only when the lock
  // cannot be had at all, and such an error is retried a bounded number of times.
  int failures = 0;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (++failures >= f_lock_tries) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(f_lock_delay));
  }
  return 1;
}

int32_t user_record_status(const char *rec) {
  const auto *b = reinterpret_cast<const unsigned char *>(rec + USER_STATUS_OFFSET);
  uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return static_cast<int32_t>(v);
}

size_t user_field_len(const char *rec, int offset, int width) {
  return strnlen(rec + offset, size_t(width));
}

void f_close(FILE *file, int fd) {
  if (fd != -1 && flock(fd, LOCK_UN) != 0) printf("\nError: %s (%d)\n", strerror(errno), fd);
  fclose(file);
}

int load_user_account(char *buffer, int n) {
  char path[USER_PATH_SIZE];
  if (n < 0 || !user_file_path(path, sizeof path)) return 0;
  LockedFile file(path);
  if (file.get() == nullptr) return 0;
  if (fseek(file.get(), long(n) * USER_RECORD_SIZE, SEEK_SET) != 0) return 0;
  return fread(buffer, 1, USER_RECORD_SIZE, file.get()) == USER_RECORD_SIZE ? 1 : 0;
}

int find_user_name(const char *text) {
  char path[USER_PATH_SIZE];
  off_t size = 0;
  if (!user_file_path(path, sizeof path) || !measure(path, &size)) return USER_FILE_UNREADABLE;
  long count = long(size / USER_RECORD_SIZE);
  // Number rule: a positive leading number names a record, counted from 1. When that record is
  // missing or removed the text may still be a live handle that merely begins with digits, so
  // the name rule decides.
  long value = strtol(text, nullptr, 10);
  if (value > 0 && value <= count) {
    UserRecord rec;
    if (!load_user_account(rec.data(), int(value - 1))) return USER_FILE_UNREADABLE;
    if (user_status(rec) != USER_STATUS_REMOVED) return int(value - 1);
  }
  return scan_by_name(path, text);
}
