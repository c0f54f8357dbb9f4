// SPDX-License-Identifier: MIT
// Data file: the header written at creation and read at open, and slot length words.
//
// Layout (host byte order, little-endian on the target):
//    0  int16  desc_len     bytes of the descriptor block, NULs included
//    2  int16  field_count  number of fields
//    4  desc_len bytes      one NUL-terminated field descriptor per field ("handle,S", ...)
//    4 + desc_len           first slot (data_start)
// Slots cover the rest of the file without gaps: an int16 length word L, then |L| body bytes.
// L >= 0 is a record (its field values back to back, then possibly leftover bytes), L < 0 a
// hole. The slot after the one at x starts at x + 2 + |L|.
#include <cstring>
#include <memory>
#include <new>

#include "isam/isam_int.h"

int I_putlen(int fd, int32_t offset, int16_t length) {
  if (_cb_write(fd, offset, 2, &length) != 1) {
    isam_errno = IE_DATA_FILE;
    return -1;
  }
  return 1;
}

namespace {

// Before a change writes the data file: the pre-images of what it overwrites are in the journal
// (each change notes them first), and at the power level the journal is committed. False when
// the journal could not be kept: the write must not be made.
bool journal_ready(db_obj *db) {
  cb_journal *j = db->journal;
  if (j == nullptr) return true;
  if (db->undo.jnl_failed) return false;
  if (jnl_begin(j) != 1 || jnl_before_write(j, kJnlDataFile) != 1) {
    db->undo.jnl_failed = true;
    return false;
  }
  return true;
}

}  // namespace

int I_dwrite(db_obj *db, int32_t offset, int len, const void *data) {
  if (!journal_ready(db) || _cb_write(db->data_fd, offset, len, data) != 1)
    return I_fail(IE_DATA_FILE);
  return 1;
}

int I_dputlen(db_obj *db, int32_t offset, int16_t length) {
  return I_dwrite(db, offset, 2, &length);
}

int I_dtruncate(db_obj *db, int32_t size) {
  if (!journal_ready(db) || _cb_truncate(db->data_fd, size) != 1) return I_fail(IE_DATA_FILE);
  return 1;
}

int I_getlen(db_obj *db, int32_t offset, int16_t *len_out) {
  *len_out = 0;
  int16_t len = 0;
  if (_cb_read(db->data_fd, offset, 2, &len) != 1) {
    isam_errno = IE_DATA_FILE;
    return -1;
  }
  *len_out = len;
  return 1;
}

int I_check_body(db_obj *db, int32_t offset, int16_t len) {
  int32_t size = 0;
  if (_cb_filesize(db->data_fd, &size) != 1) {
    isam_errno = IE_DATA_FILE;
    return -1;
  }
  return I_check_body_in(db, offset, len, size);
}

int I_data_covers(db_obj *db, int64_t end) {
  if (end <= db->size_seen) return 1;
  int32_t size = 0;
  if (_cb_filesize(db->data_fd, &size) != 1) return -1;
  db->size_seen = size;
  return end <= size ? 1 : 0;
}

int I_check_body_in(db_obj *db, int32_t offset, int16_t len, int32_t size) {
  // A record's body holds at least the least widths of its fields (min_reclen - 2 is never
  // more than that), and no slot starts inside the header.
  if (offset < db->data_start || len < db->min_reclen - 2 ||
      static_cast<int64_t>(offset) + 2 + len > size) {
    isam_errno = IE_DATA_FILE;
    return -1;
  }
  return 1;
}

int I_init_header(int fd, const char *const *descriptors) {
  int32_t total = 0;
  int16_t count = 0;
  for (const char *const *d = descriptors; d != nullptr && *d != nullptr; ++d) {
    int len = static_cast<int>(std::strlen(*d)) + 1;
    // The 16-bit total must describe the block exactly, or the file cannot be read back.
    if (total + len > kMaxBody || count == INT16_MAX) {
      isam_errno = IE_DATA_FILE;
      return -1;
    }
    if (_cb_write(fd, 4 + total, len, *d) != 1) {
      isam_errno = IE_DATA_FILE;
      return -1;
    }
    total += len;
    ++count;
  }
  int16_t desc_len = static_cast<int16_t>(total);
  if (_cb_write(fd, 0, 2, &desc_len) != 1 || _cb_write(fd, 2, 2, &count) != 1) {
    isam_errno = IE_DATA_FILE;
    return -1;
  }
  return 1;
}

namespace {

struct field_decl {
  unsigned char type;
  int min_width;
  int16_t width;  // raw fields only
};

// Width after B: an optional colon, decimal digits up to the first non-digit; none or 0 give
// 1, anything above 32767 gives 32767.
int16_t raw_width(const char *p) {
  if (*p == ':') ++p;
  int32_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > kMaxBody) n = kMaxBody + 1;  // stays above the cap, never overflows
  }
  if (n == 0) return 1;
  return static_cast<int16_t>(n > kMaxBody ? kMaxBody : n);
}

// Decodes the type letter that follows the first comma of a descriptor.
field_decl decode(const char *desc) {
  const char *comma = std::strchr(desc, ',');
  if (comma == nullptr) return {FT_STRING, 1, 0};
  switch (comma[1]) {
    case 'S':
    case 's':
      return {FT_STRING, 1, 0};
    case 'C':
    case 'c':
      return {FT_CSTRING, 1, 0};
    case 'I':
    case 'i':
      return {FT_INT, 2, 0};
    case 'U':
    case 'u':
      return {FT_UINT, 2, 0};
    case 'L':
    case 'l':
      return {FT_LONG, 4, 0};
    case 'F':
    case 'f':
      return {FT_FLOAT, 4, 0};
    case 'D':
    case 'd':
      return {FT_DOUBLE, 8, 0};
    case 'B':
    case 'b': {
      int16_t w = raw_width(comma + 2);
      return {FT_BINARY, w, w};
    }
    default:
      return {FT_STRING, 0, 0};
  }
}

// Holds the header lock (bytes 0..3) for the duration of the read. The lock is a read lock,
// so that processes opening the same database at once never refuse each other: on a
// read-write data file it is taken through a second, read-only descriptor of the same file
// (record locks belong to the process, so either descriptor places the same lock). Closing
// that descriptor drops the process's locks on the file, as the header unlock does anyway.
class HeaderLock {
 public:
  explicit HeaderLock(db_obj *db) : db_(db) {}
  ~HeaderLock() { release(); }
  HeaderLock(const HeaderLock &) = delete;
  HeaderLock &operator=(const HeaderLock &) = delete;

  bool take() {
    if (!db_->shared) return true;
    fd_ = db_->data_fd;
    if (!db_->read_only) {
      own_fd_ = _cb_openfile(db_->data_name.c_str(), 0, 1);
      if (own_fd_ < 0) return false;
      fd_ = own_fd_;
    }
    if (_cb_lock_area(fd_, 0, kHeaderLockLen, I_lock_tries, I_lock_delay, I_lock_timeout) != 1)
      return false;
    locked_ = true;
    return true;
  }
  void release() {
    if (locked_) _cb_unlock_area(fd_, 0, kHeaderLockLen);
    locked_ = false;
    if (own_fd_ >= 0) _cb_closefile(own_fd_);
    own_fd_ = -1;
  }

 private:
  db_obj *db_;
  int fd_ = -1;
  int own_fd_ = -1;
  bool locked_ = false;
};

// Walks the descriptor block: exactly nfields descriptors, each ending in a NUL inside the
// block, and nothing after the last (the block is written exactly that long at creation, so
// leftover bytes mean that desc_len or the field count is damaged and data_start would lie
// elsewhere than the first slot). A block that does not hold them is damage (code 7).
int parse_descriptors(db_obj *db, int desc_len) {
  int32_t sum = 2;
  char *p = db->desc_text.data();
  char *end = p + desc_len;
  if (desc_len > 0 && end[-1] != '\0') return I_fail(IE_DATA_FILE);
  for (int i = 0; i < db->nfields; ++i) {
    if (p >= end || std::memchr(p, '\0', end - p) == nullptr) return I_fail(IE_DATA_FILE);
    field_decl f = decode(p);
    db->field_type[i] = f.type;
    db->field_names[i] = p;
    sum += f.min_width;
    if (f.type == FT_BINARY) {
      if (db->bin_width.empty()) db->bin_width.assign(db->nfields, 1);
      db->bin_width[i] = f.width;
    }
    p += std::strlen(p) + 1;
  }
  if (p != end) return I_fail(IE_DATA_FILE);
  db->field_names[db->nfields] = nullptr;
  db->min_reclen = (sum < 2 || sum > 32) ? 32 : sum;
  return 1;
}

}  // namespace

int I_rd_header(db_obj *db) {
  HeaderLock lock(db);
  if (!lock.take()) return I_fail(IE_LOCK);
  int16_t desc_len = 0;
  int16_t count = 0;
  if (_cb_read(db->data_fd, 0, 2, &desc_len) != 1 || _cb_read(db->data_fd, 2, 2, &count) != 1)
    return I_fail(IE_DATA_FILE);
  if (desc_len < 0 || count < 0) return I_fail(IE_DATA_FILE);
  db->nfields = count;
  try {
    db->field_names.assign(count + 1, nullptr);
    db->desc_text.assign(desc_len, '\0');
    db->field_type.assign(count, FT_STRING);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  if (desc_len > 0 && _cb_read(db->data_fd, 4, desc_len, db->desc_text.data()) != 1)
    return I_fail(IE_DATA_FILE);
  lock.release();
  db->data_start = desc_len + 4;
  try {
    return parse_descriptors(db, desc_len);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
}
