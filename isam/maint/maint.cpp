// SPDX-License-Identifier: MIT
// Shared pieces of the maintenance functions: the failure message, buffered reads of a data
// file, the walk along its slot chain and the forward search that salvage uses, file names and
// temporary files, and exclusive use of a database.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "isam/maint/maint.h"

namespace {

// One message serves the whole process: each I_mfail replaces it, and it stays until the next
// failure or I_mclear.
std::string g_message;

// The database name of the last iopen_db_exclusive that failed, until icheck_unopened takes it
// or the next exclusive open begins: a check of that database that did not open opens its files
// as the exclusive open did, never under the read locks of a shared one.
std::string g_exclusive_failed;

// A record slot is longer than its record only when the record took a whole hole or shrank in
// place, and then by no more than I_leftover_bound (33 at most: min_reclen is at most 32): a
// candidate with more bytes after its fields is a stretch of other bytes that happens to parse.
// The forward search uses the bound of any database, so that it never passes over a real slot of
// a database whose own bound is smaller.
constexpr int kMaxLeftover = 34;

}  // namespace

// Returns -1 so that a caller can fail in one statement, as in return I_mfail(...). The text is
// built in a local buffer before g_message changes, so an argument may itself be imaint_message(),
// as iload_db passes it. Text beyond 1023 bytes is cut.
int I_mfail(int code, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_message = buf;
  isam_errno = code;
  return -1;
}

void I_mclear(void) {
  g_message.clear();
}

// Reads the code the last failed file call left in _cbt_doserrno, so ask before another file call
// can change it. 29 and 30 mean short transfers here and are taken out first, because strerror
// would give those numbers an unrelated text.
std::string I_os_reason(void) {
  switch (_cbt_doserrno) {
    case 0:
      return "unknown reason";
    case 29:
      return "short write (disk full?)";
    case 30:
      return "short read (the file ends early)";
    default:
      return std::strerror(_cbt_doserrno);
  }
}

// With no `many`, the plural is `one` plus "s": (1, "record") gives "1 record", (3, "record")
// gives "3 records", and 0 takes the plural too.
std::string I_counted(long long n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many ? many : std::string(one) + "s");
}

// Built from the globals isam_errno and cberrcode, so call it before any clean-up that may change
// them. The index layer's own reason is added only under IE_INDEX_FILE, since cberrcode may be
// left from earlier under another code.
std::string I_reason(void) {
  std::string r = istrerror(isam_errno);
  if (isam_errno == IE_INDEX_FILE && cberrcode != 0) r += std::string(": ") + cbstrerror(cberrcode);
  return r;
}

// The pointer goes into g_message: copy the text if it must outlive the next I_mfail or I_mclear,
// as I_rename_all does.
extern "C" const char *imaint_message(void) {
  return g_message.c_str();
}

// Each path returns a string literal, so the result is never null and needs no copy or release.
extern "C" const char *istrerror(int code) {
  switch (code) {
    case IE_NONE:
      return "no error";
    case IE_BAD_DB:
      return "not an open database";
    case IE_BAD_INDEX:
      return "not an index of the database";
    case IE_OPEN:
      return "the database is already open in this process";
    case IE_NO_CURRENT:
      return "no current record";
    case IE_NO_MEMORY:
      return "out of memory";
    case IE_PHYSICAL:
      return "the physical index has no keys";
    case IE_DATA_FILE:
      return "the data file cannot be read or written, or is damaged";
    case IE_NO_INDEX:
      return "no index of that name";
    case IE_INDEX_FILE:
      return "an index-file operation failed";
    case IE_DATA_OPEN:
      return "the data file cannot be opened";
    case IE_KEY_SIZE:
      return "a key or index definition is too long";
    case IE_INDEX_OPEN:
      return "the index file cannot be opened, or a definition names no field";
    case IE_NO_NUMBER:
      return "no free index number";
    case IE_NAME_LONG:
      return "the file name is too long";
    case IE_INDEX_EXISTS:
      return "an index of that name already exists";
    case IE_NO_FIELD:
      return "a key field names no field of the database";
    case IE_BLOCK_SIZE:
      return "the index block size is larger than the buffers";
    case IE_STARTED:
      return "the record manager is already started";
    case IE_FIELD_BUF:
      return "a field buffer is too small";
    case IE_KEY_POS:
      return "key-field position out of range";
    case IE_LOCK:
      return "locked by another process";
    case IE_UNLOCK:
      return "a lock cannot be released";
    case IE_LOCK_HELD:
      return "the whole-database lock is already held";
    case IE_NO_LOCK_ID:
      return "no record lock with that identifier";
    case IE_READ_ONLY:
      return "the database is open read-only";
    case IE_SHARED:
      return "the operation needs the database opened unshared";
    case IE_NO_FREE_ID:
      return "no free record-lock identifier";
    case IE_REC_BUF:
      return "the record is larger than the buffer";
    case IE_ARGUMENT:
      return "a required argument is missing";
    case IE_REC_TOO_LONG:
      return "the record is longer than 32767 bytes";
    case IE_DATA_FULL:
      return "the data file is full: it has reached the 2 GiB limit of its format";
    case IE_ROLLBACK:
      return "a change cut short by a crash must first be rolled back from the database's "
             "journal, by a process that may write the database";
    case IME_IN_USE:
      return "another process has the database open";
    case IME_EXISTS:
      return "the file exists and is not to be replaced";
    case IME_BAD_DUMP:
      return "not a dump this program reads";
    case IME_OUTPUT:
      return "the output cannot be written";
    case IME_DAMAGED:
      return "the data file's slot chain is damaged";
    case IME_NO_SCHEMA:
      return "the index definitions cannot be read";
    case IME_REFUSED:
      return "a record was refused by an index";
    case IME_CHANGING:
      return "other processes changed the database during every attempt to copy it";
    default:
      return "unknown error";
  }
}

// ---------------------------------------------------------------------------------------------

const I_data_reader::Window *I_data_reader::window_for(int64_t off) {
  // Looks for a window that holds `off` and on the way notes the least recently used one, which is
  // refilled when none does. The pointer returned is good only until a later call reuses that
  // window.
  Window *lru = &windows_[0];
  for (Window &w : windows_) {
    if (w.start >= 0 && off >= w.start && off < w.start + w.len) {
      w.used = ++tick_;
      return &w;
    }
    if (w.used < lru->used) lru = &w;
  }
  // Windows start at multiples of kWindow, so two of them never overlap in part; were kWindow
  // 4096, offset 10000 would load from 8192. The last window of the file is shorter, which `len`
  // records.
  int64_t start = off - off % kWindow;
  int32_t len = static_cast<int32_t>(std::min<int64_t>(kWindow, size_ - start));
  lru->bytes.resize(kWindow);
  // Marked empty before the read: after a failure the buffer may hold anything, and the old start
  // would let a later lookup match it.
  lru->start = -1;
  if (len <= 0 || _cb_read(fd_, static_cast<int32_t>(start), len, lru->bytes.data()) != 1) {
    failed_ = true;
    return nullptr;
  }
  lru->start = start;
  lru->len = len;
  lru->used = ++tick_;
  return lru;
}

// An entry in words_ takes the place of the length word stored at that offset, while read() still
// gives the file's own bytes. The range check below holds for such entries too, so a replaced word
// cannot lie past the end.
bool I_data_reader::len_word(int64_t off, int16_t *len) {
  auto w = words_.find(off);
  if (w == words_.end()) return read(off, 2, len);
  if (off < 0 || off + 2 > size_) return false;
  *len = w->second;
  return true;
}

// Copies window by window, so a range may cross window borders. A range outside the file gives
// false without setting failed_, which is kept for reads that really failed. On false, `out` may
// be partly filled.
bool I_data_reader::read(int64_t off, int len, void *out) {
  if (off < 0 || len < 0 || off + len > size_) return false;
  char *dst = static_cast<char *>(out);
  while (len > 0) {
    const Window *w = window_for(off);
    if (w == nullptr) return false;
    int64_t in = off - w->start;
    int n = static_cast<int>(std::min<int64_t>(len, w->len - in));
    std::memcpy(dst, w->bytes.data() + in, n);
    dst += n;
    off += n;
    len -= n;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

int I_body_used(db_obj *db, const char *body, int len) {
  // A field's width can depend on its bytes, so the fields are walked in order, each seeing only
  // the bytes still left. The sum may be less than `len`; I_read_slot reports the rest as
  // leftover.
  int used = 0;
  for (int i = 0; i < db->nfields; ++i) {
    int w = I_field_width(db, i, body + used, len - used);
    if (w < 0 || w > len - used) return -1;
    used += w;
  }
  return used;
}

I_slot I_read_slot(db_obj *db, I_data_reader *r, int64_t off, std::vector<char> *body) {
  I_slot s;
  s.offset = static_cast<int32_t>(off);
  // Offsets are kept as int32_t, so one whose length word would end past INT32_MAX is turned away
  // before anything is read.
  if (off > INT32_MAX - 2 || !r->len_word(off, &s.len)) {
    // Too few bytes left for a length word is damage in the chain; otherwise the bytes should be
    // there and the read is what failed.
    s.kind = off + 2 > r->size() ? I_slot_kind::bad_length : I_slot_kind::unreadable;
    return s;
  }
  // INT16_MIN is refused by itself because its magnitude, 32768, does not fit in an int16_t. Any
  // other length must keep the whole slot inside the file.
  if (s.len == INT16_MIN || off + s.extent() > r->size()) {
    s.kind = I_slot_kind::bad_length;
    return s;
  }
  // A negative length marks a hole, so its body is neither read nor parsed.
  if (s.len < 0) {
    s.kind = I_slot_kind::hole;
    return s;
  }
  std::vector<char> local;
  std::vector<char> &b = body ? *body : local;
  b.resize(s.len);
  if (s.len > 0 && !r->read(off + 2, s.len, b.data())) {
    s.kind = I_slot_kind::unreadable;
    return s;
  }
  int used = I_body_used(db, b.data(), s.len);
  s.kind = used >= 0 ? I_slot_kind::record : I_slot_kind::bad_fields;
  // A slot of length 20 whose fields take 17 bytes has a leftover of 3.
  s.leftover = used >= 0 ? s.len - used : 0;
  return s;
}

// Returns 1 with a slot, 0 when the walk ends exactly at the end of the file, or -1 on damage. One
// stray byte at the end is damage, not an end. On -1 the position stays put, so calling again
// meets the same damage until resync() moves past it.
int I_chain::next(I_slot *s, std::vector<char> *body) {
  if (at_ == r_->size()) return 0;
  *s = I_read_slot(db_, r_, at_, body);
  // Fields that do not parse stop the walk only when fields_break_ is set; otherwise the slot is
  // returned with kind bad_fields, and the caller must look at the kind.
  bool broken = s->kind == I_slot_kind::bad_length || s->kind == I_slot_kind::unreadable ||
                (fields_break_ && s->kind == I_slot_kind::bad_fields);
  if (broken) {
    damage_ = *s;
    return -1;
  }
  at_ = s->end();
  return 1;
}

// For min_reclen 32 the two cases give 31 and 30, so the bound is 31 + 2 = 33; for min_reclen 1
// both give 2 and the bound is 4.
int I_leftover_bound(const db_obj *db) {
  int whole_hole = std::max(db->min_reclen, 3) - 1;
  int shrunk = std::max(db->min_reclen - 2, 2);
  return std::max(whole_hole, shrunk) + 2;
}

// True when `count` slots in a row parse from `off`, or when the slots reach the exact end of the
// file sooner. With one_long, a single record with too much leftover is let through, but the count
// then starts again: with count 3 and the long record second, five slots must parse in all.
bool I_parses_from(db_obj *db, I_data_reader *r, int64_t off, int count, bool one_long) {
  for (int k = 0; k < count; ++k) {
    if (off == r->size()) return true;
    I_slot s = I_read_slot(db, r, off);
    if (s.kind != I_slot_kind::record && s.kind != I_slot_kind::hole) return false;
    if (s.kind == I_slot_kind::record && s.leftover >= kMaxLeftover) {
      if (!one_long) return false;
      one_long = false;
      // The loop's ++k makes this 0. As one_long is now false, the restart happens at most once.
      k = -1;  // `count` slots must parse after it
    }
    off = s.end();
  }
  return true;
}

// Call only after next() has returned -1, since it starts from damage_. It sets the walk to the
// first offset that parses and returns the stretch passed over.
I_stretch I_chain::resync() {
  const int64_t from = damage_.offset;
  // If nothing later parses, the stretch runs to the end of the file and the following next()
  // returns 0.
  int64_t resume = r_->size();
  // A slot whose length word fits the file but whose fields do not parse most likely ends where
  // its length word says: try there first, then every offset after the damage in turn.
  bool fits = damage_.kind == I_slot_kind::bad_fields;
  if (fits && I_parses_from(db_, r_, damage_.end(), kResyncSlots)) {
    resume = damage_.end();
  } else {
    for (int64_t p = from + 1; p < r_->size(); ++p) {
      if (I_parses_from(db_, r_, p, kResyncSlots)) {
        resume = p;
        break;
      }
    }
  }
  at_ = resume;
  return I_stretch{static_cast<int32_t>(from), static_cast<int32_t>(resume - from)};
}

// ---------------------------------------------------------------------------------------------

bool I_file_names(const char *name, std::string *data_name, std::string *index_name) {
  // On failure the message is set and neither output is touched, as both names are built in local
  // buffers first.
  char d[kNameBufSize], x[kNameBufSize];
  if (name == nullptr) {
    I_mfail(IE_ARGUMENT, "no database name given");
    return false;
  }
  if (I_mkdata_filename(name, d, kNameBufSize) == nullptr ||
      I_mkindex_filename(name, x, kNameBufSize) == nullptr) {
    I_mfail(IE_NAME_LONG, "%s: the file name is too long", name);
    return false;
  }
  *data_name = d;
  *index_name = x;
  return true;
}

bool I_file_exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// EACCES can mean either a lock held elsewhere or missing permission; access() tells them apart,
// since a file we may read and write was refused because of a lock. Call it straight after the
// failed open, while _cbt_doserrno is still that open's.
bool I_lock_conflict(const std::string &path) {
  int e = _cbt_doserrno;
  return (e == EAGAIN || e == EACCES) && ::access(path.c_str(), R_OK | W_OK) == 0;
}

// Returns 1 when the index file is missing or can be opened for writing, and -1 with the message
// set otherwise. The file is closed again at once, so nothing stays held.
int I_probe_index(const std::string &index_name, bool *exists) {
  *exists = false;
  int fd = _cb_openfile(index_name.c_str(), 2, 0);
  if (fd >= 0) {
    *exists = true;
    _cb_closefile(fd);
    return 1;
  }
  if (_cbt_doserrno == ENOENT) return 1;
  *exists = true;
  if (I_lock_conflict(index_name))
    return I_mfail(IME_IN_USE, "%s: another process has the database open", index_name.c_str());
  return I_mfail(IE_INDEX_OPEN, "%s: cannot be opened for writing: %s", index_name.c_str(),
                 I_os_reason().c_str());
}

// ("a.db", "old") in process 41 gives "a.db.old41". The name stays in the same directory, so a
// rename between the two never crosses file systems.
std::string I_temp_name(const std::string &path, const char *tag) {
  return path + "." + tag + std::to_string(static_cast<long>(getpid()));
}

std::string I_temp_db_name(const std::string &data_name, const char *tag) {
  std::string stem = data_name;
  size_t slash = stem.rfind('/');
  size_t dot = stem.rfind('.');
  // Only an extension is cut: "/d/x.db" with tag "load" in process 41 becomes "/d/x-load41". The
  // dot in "/a.b/x" belongs to a directory and the one in "/d/.db" begins the name, so both stay.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) stem.resize(dot);
  return stem + "-" + tag + std::to_string(static_cast<long>(getpid()));
}

std::string I_fresh_name(const std::string &base) {
  if (!I_file_exists(base)) return base;
  for (int i = 1;; ++i) {
    std::string n = base + "." + std::to_string(i);
    if (!I_file_exists(n)) return n;
  }
}

// Copies as many bytes as the file has at the start; `in` stays open and belongs to the caller.
// The first failure is kept in `r`, which stops the loop and keeps later steps from replacing its
// message.
int I_copy_file(int in, const std::string &from, const std::string &to) {
  int32_t size = 0;
  int out = -1;
  int r = 1;
  std::vector<char> buf(1 << 16);
  if (_cb_filesize(in, &size) != 1) {
    r = I_mfail(IE_DATA_FILE, "%s: its size cannot be read", from.c_str());
  } else if ((out = _cb_create(to.c_str())) < 0) {
    r = I_mfail(IME_OUTPUT, "%s: cannot be created: %s", to.c_str(), I_os_reason().c_str());
  }
  for (int32_t at = 0; r == 1 && at < size;) {
    int n = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - at));
    if (_cb_read(in, at, n, buf.data()) != 1)
      r = I_mfail(IE_DATA_FILE, "%s: cannot be read: %s", from.c_str(), I_os_reason().c_str());
    else if (_cb_write(out, at, n, buf.data()) != 1)
      r = I_mfail(IME_OUTPUT, "%s: cannot be written: %s", to.c_str(), I_os_reason().c_str());
    at += n;
  }
  // A write error may show up only at the close, so the copy counts as good only once this
  // succeeds. A copy that failed is then removed.
  if (out >= 0 && _cb_closefile(out) == -1 && r == 1)
    r = I_mfail(IME_OUTPUT, "%s: cannot be written: %s", to.c_str(), I_os_reason().c_str());
  if (r != 1 && out >= 0) _cb_remove(to.c_str());
  return r;
}

int I_rename(const std::string &from, const std::string &to) {
  if (_cb_rename(from.c_str(), to.c_str()) != 1)
    return I_mfail(IME_OUTPUT, "%s: cannot be renamed to %s: %s", from.c_str(), to.c_str(),
                   I_os_reason().c_str());
  return 1;
}

// Does all the renames or, as far as the undoing succeeds, none. The order of `steps` matters:
// iload_db moves the old files aside before the new ones take their names.
int I_rename_all(const std::vector<std::pair<std::string, std::string>> &steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (I_rename(steps[i].first, steps[i].second) == 1) continue;
    std::string why = imaint_message();
    int code = isam_errno;
    // Undoes the finished steps last first, so a new file leaves its final name before the old one
    // returns to it. _cb_rename is called directly, because I_rename would overwrite the first
    // failure's message and code.
    for (size_t k = i; k-- > 0;) {
      if (_cb_rename(steps[k].second.c_str(), steps[k].first.c_str()) == 1) continue;
      why += "; putting " + steps[k].second + " back as " + steps[k].first +
             " failed too: rename it by hand";
    }
    // The text goes through "%s" because a file name in it may contain a percent sign.
    return I_mfail(code, "%s", why.c_str());
  }
  return 1;
}

// Returns 1 also when no lock is needed: the database is unshared, has no index file, or already
// holds a whole-database lock. taken_ is set only when the lock was taken here, so a lock held
// before is not mistaken for this object's.
int I_db_read_lock::take() {
  // Without its index file a database has no whole-database lock to take.
  if (!db_->shared || db_->def_tree == nullptr ||
      (db_->lock_state & (LK_USER_READ | LK_USER_WRITE)) != 0)
    return 1;
  if (ilock_all(db_, 1) != 1)
    return I_mfail(isam_errno, "%s: the whole-database read lock cannot be taken: %s",
                   db_->data_name.c_str(), I_reason().c_str());
  taken_ = true;
  return 1;
}

// ---------------------------------------------------------------------------------------------

bool I_take_exclusive_failure(const char *name) {
  // The stored name is cleared whether or not it matches, so one failure is reported at most once.
  bool taken = name != nullptr && !g_exclusive_failed.empty() && g_exclusive_failed == name;
  g_exclusive_failed.clear();
  return taken;
}

namespace {

// What iopen_db_exclusive does; NULL when it fails.
db_obj *open_exclusive(const char *name) {
  std::string data_name, index_name;
  if (!I_file_names(name, &data_name, &index_name)) return nullptr;
  // Asked before the open, because afterwards an empty index_name alone cannot tell a missing
  // index file from one that could not be opened.
  bool had_index = I_file_exists(index_name);
  db_obj *db = iopen_db_shared(name, 0, 0);
  if (db == nullptr) {
    if ((isam_errno == IE_DATA_OPEN && I_lock_conflict(data_name)) || isam_errno == IE_LOCK)
      I_mfail(IME_IN_USE, "%s: another process has the database open", data_name.c_str());
    else
      I_open_reason(name, false);  // the header read as this open read it, with no read lock
    return nullptr;
  }
  if (had_index && db->index_name.empty()) {
    // The open fell back to the physical index: the index file is locked by another process or
    // cannot be read. Tell the two apart once nothing of ours holds the file.
    int code = isam_errno;
    int err = cberrcode;
    iclose_db(db);
    bool exists = false;
    if (I_probe_index(index_name, &exists) != 1) return nullptr;
    isam_errno = code;
    cberrcode = err;
    I_mfail(code, "%s: cannot be opened: %s", index_name.c_str(), I_reason().c_str());
    return nullptr;
  }
  isam_errno = IE_NONE;
  return db;
}

}  // namespace

extern "C" db_obj *iopen_db_exclusive(const char *name) {
  I_mclear();
  g_exclusive_failed.clear();
  db_obj *db = open_exclusive(name);
  if (db == nullptr && name != nullptr) {
    // Storing the name allocates memory, and no exception may leave a function that C code calls.
    try {
      g_exclusive_failed = name;
    } catch (const std::bad_alloc &) {
      // The check that may follow then opens the files shared.
    }
  }
  return db;
}

// ---------------------------------------------------------------------------------------------

I_key_walk::I_key_walk(db_obj *db, unsigned char prefix, int64_t max_steps)
    : db_(db), prefix_(prefix), max_steps_(max_steps) {
  buf_.resize(I_db_key.size > 0 ? I_db_key.size : 32768);
}

I_key_walk::~I_key_walk() {
  if (walk_) cbclose(walk_);
  if (search_) cbclose(search_);
}

// Opens a second handle on first use, so that lookups do not move the walk's position. Returns
// null when there is no index file or the open fails.
cbtree *I_key_walk::search_tree() {
  if (search_ == nullptr && !db_->index_name.empty())
    search_ = cbopen_shared(db_->index_name.c_str(), I_compare, db_->shared, db_->read_only);
  return search_;
}

// Returns 1 with the next key that begins with the prefix, 0 when there are no more, or -1 on
// failure. If the first call cannot open the tree, later calls return 0, so the first -1 must be
// heeded.
int I_key_walk::next() {
  // I_db_object is shared by the whole process and may point to another database since the last
  // call, so it is set each time.
  I_db_object = db_;
  int32_t item = 0;
  int r;
  if (!started_) {
    started_ = true;
    if (db_->index_name.empty()) return 0;
    walk_ = cbopen_shared(db_->index_name.c_str(), I_compare, db_->shared, db_->read_only);
    if (walk_ == nullptr) return -1;
    // The prefix alone is searched for as a one-byte key. I_NEXT_KEY is the usual answer: the walk
    // then stands on the first key after it.
    char k = static_cast<char>(prefix_);
    r = cbfind(walk_, &k, 1, &item);
    if (r == I_AFTER || r == I_BEFORE) return 0;
    if (r != I_FOUND && r != I_NEXT_KEY) return -1;
  } else {
    if (walk_ == nullptr) return 0;
    // Bounds a walk whose damaged links lead in a circle. With max_steps 5, the first key and up
    // to five moves are allowed; the sixth move sets looping_ and fails.
    if (++steps_ > max_steps_) {
      looping_ = true;
      return -1;
    }
    r = cbnext(walk_, &item);
    if (r == I_AFTER) return 0;
    if (r != 1) return -1;
  }
  int32_t len = 0;
  if (cbcurr(walk_, &item) != 1 || cbkeylen(walk_, &len) != 1 || len < 0 ||
      len > static_cast<int32_t>(buf_.size()) ||
      cbkey(walk_, buf_.data(), static_cast<int>(buf_.size())) != 1)
    return -1;
  // Keys are in order, so the first one with another prefix ends the walk.
  if (len < 1 || static_cast<unsigned char>(buf_[0]) != prefix_) return 0;
  key_.assign(buf_.data(), len);
  item_ = item;
  return 1;
}
