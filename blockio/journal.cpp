// SPDX-License-Identifier: MIT
// Rollback journal (the format and the protocol are described in journal.h).
//
// Order of writes, so that a crash at any point leaves a journal that tells the truth:
//   - a session's header (salt, guard, sum) is written before its state word says in progress,
//     and every record of the session after that, each before the file write it protects;
//   - the end writes the state word 0 last (a session half ended still reads as in progress and
//     is rolled back: its change had not returned);
//   - at the power level the journal is committed before the first file write that follows
//     new records, and at the end after the files were committed; the files' own commits wait
//     for the end while a session runs (cb_hold_commits): until the state word 0 is durable a
//     power loss rolls every write of the session back, so that an earlier commit of a file
//     makes nothing safer.
// Through the mapping the state word is stored and loaded atomically (release, acquire), so that
// a process that sees a session in progress sees its header whole.
#include "blockio/journal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "blockio/commits.h"
#include "blockio/fileio.h"

namespace {

constexpr char kMagic[8] = {'B', 'B', 'S', 'J', 'N', 'L', '1', '\n'};
constexpr int kOffState = 8;
constexpr int kOffSalt = 12;
constexpr int kOffGuardLen = 16;
constexpr int kOffGuard = 20;
constexpr int kOffSum = 84;
constexpr int kHeaderLen = 88;
constexpr int kSessionLen = kHeaderLen - kOffState;  // bytes 8 .. 87, written at a session's start
constexpr int kRecHdr = 24;
constexpr uint16_t kRecBytes = 1;
constexpr uint16_t kRecBlock = 2;
constexpr uint16_t kRecSize = 3;
constexpr uint16_t kRecNoted = 4;
constexpr uint32_t kFinished = 0;
constexpr uint32_t kInProgress = 1;        // written at the default level: no sums
constexpr uint32_t kInProgressSummed = 2;  // at the power level: the header and every record
                                           // carry sums, and one without is not valid
// No pre-image is longer than a block or a slot's body (32 KiB): a longer length is no record.
constexpr uint32_t kMaxImage = 1u << 20;
constexpr size_t kMapStep = 64 * 1024;  // the mapping grows by at least this much

void put16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const unsigned char *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

// The mapped state word and salt, loaded so that what was stored before them is seen too.
uint32_t load_word(const cb_journal *j, int off) {
  return __atomic_load_n(reinterpret_cast<const uint32_t *>(j->map.addr + off), __ATOMIC_ACQUIRE);
}
void store_word(cb_journal *j, int off, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t *>(j->map.addr + off), v, __ATOMIC_RELEASE);
}

// Stores go into the mapping while it covers them and the default functions are installed (at
// the power level every write goes through the table, which its commits then make durable).
bool can_store(const cb_journal *j, int64_t upto) {
  return j->map.addr != nullptr && j->map.writable && static_cast<int64_t>(j->map.len) >= upto &&
         cb_io_is_default() && cb_durability() != CB_DURABLE_POWER;
}

// Makes the mapping reach `upto`, extending the file first (a write of one byte at its new end,
// which never cuts what another process wrote). False when it cannot: the table is used.
bool grow_map(cb_journal *j, int64_t upto) {
  if (j->map.addr == nullptr || !j->map.writable || !cb_io_is_default() ||
      cb_durability() == CB_DURABLE_POWER)
    return false;
  if (static_cast<int64_t>(j->map.len) >= upto) return true;
  size_t want = std::max<size_t>(static_cast<size_t>(upto), j->map.len * 2);
  want = (want + kMapStep - 1) / kMapStep * kMapStep;
  if (want > static_cast<size_t>(INT32_MAX)) return false;
  int32_t size = 0;
  if (_cb_filesize(j->fd, &size) != 1) return false;
  if (size < static_cast<int64_t>(want)) {
    const char zero = 0;
    if (_cb_write(j->fd, static_cast<int32_t>(want - 1), 1, &zero) != 1) return false;
  }
  return cb_map(j->fd, want, true, &j->map);
}

int jread(cb_journal *j, int64_t off, int len, void *buf) {
  if (off < 0 || off + len > INT32_MAX) return -1;
  if (j->map.addr != nullptr && static_cast<int64_t>(j->map.len) >= off + len &&
      cb_io_is_default()) {
    std::memcpy(buf, j->map.addr + off, static_cast<size_t>(len));
    return 1;
  }
  return _cb_read(j->fd, static_cast<int32_t>(off), len, buf);
}

// The session part of the header as it is written: state, salt, guard, sum.
void session_bytes(unsigned char *h, uint32_t state, uint32_t salt, const unsigned char *guard,
                   int guard_len, bool with_sum) {
  std::memset(h, 0, kSessionLen);
  put32(h + (kOffState - kOffState), state);
  put32(h + (kOffSalt - kOffState), salt);
  put32(h + (kOffGuardLen - kOffState), static_cast<uint32_t>(guard_len));
  std::memcpy(h + (kOffGuard - kOffState), guard, static_cast<size_t>(guard_len));
  uint32_t sum =
      with_sum && state == kInProgressSummed ? jnl_sum(h, kOffSum - kOffState, 0) | 1u : 0;
  put32(h + (kOffSum - kOffState), sum);
}

// Writes the session part of the header: through the mapping, everything but the state word
// first and the state last; through the table, in one write.
int write_session(cb_journal *j, uint32_t state, uint32_t salt, const unsigned char *guard,
                  int guard_len, bool with_sum) {
  unsigned char h[kSessionLen];
  session_bytes(h, state, salt, guard, guard_len, with_sum);
  if (can_store(j, kHeaderLen)) {
    std::memcpy(j->map.addr + kOffSalt, h + (kOffSalt - kOffState), kSessionLen - 4);
    store_word(j, kOffState, state);
    cb_note_written(j->fd);
  } else if (_cb_write(j->fd, kOffState, kSessionLen, h) != 1) {
    return -1;
  }
  j->header_unsynced = true;
  return 1;
}

// The header as read back.
struct Header {
  uint32_t state = kFinished;
  bool in_progress = false;
  bool summed = false;  // the session's header and records carry sums
  uint32_t salt = 0;
  int guard_len = 0;
  unsigned char guard[kJnlGuardMax] = {};
  bool valid = false;  // a session in progress whose header checks
};

int read_header(cb_journal *j, Header *h) {
  unsigned char b[kHeaderLen];
  int r = jread(j, 0, kHeaderLen, b);
  if (r != 1) {
    // A journal shorter than its header holds no session (a new one, or one being made).
    int32_t size = 0;
    if (_cb_filesize(j->fd, &size) == 1 && size < kHeaderLen) return 1;
    return -1;
  }
  h->state = get32(b + kOffState);
  h->salt = get32(b + kOffSalt);
  uint32_t gl = get32(b + kOffGuardLen);
  h->guard_len = gl <= kJnlGuardMax ? static_cast<int>(gl) : 0;
  std::memcpy(h->guard, b + kOffGuard, kJnlGuardMax);
  uint32_t sum = get32(b + kOffSum);
  h->in_progress = h->state == kInProgress || h->state == kInProgressSummed;
  h->summed = h->state == kInProgressSummed;
  h->valid = h->in_progress && gl <= kJnlGuardMax &&
             (!h->summed || (jnl_sum(b + kOffState, kOffSum - kOffState, 0) | 1u) == sum);
  return 1;
}

// One record of the session `salt` at `off`: false when there is none there (the end of the
// session's records). `image` receives its image.
struct Record {
  uint16_t kind = 0;
  uint16_t file = 0;
  int64_t offset = 0;
  uint32_t len = 0;
  int64_t next = 0;  // where the record after it starts
};

bool read_record(cb_journal *j, uint32_t salt, bool summed_records, int64_t off, Record *rec,
                 std::vector<char> *image) {
  unsigned char h[kRecHdr];
  if (jread(j, off, kRecHdr, h) != 1) return false;
  if (get32(h) != salt) return false;
  rec->kind = get16(h + 4);
  rec->file = get16(h + 6);
  rec->offset = static_cast<int64_t>(get64(h + 8));
  rec->len = get32(h + 16);
  if (rec->kind < kRecBytes || rec->kind > kRecNoted || rec->file >= kJnlFiles ||
      rec->len > kMaxImage)
    return false;
  uint32_t sum = get32(h + 20);
  put32(h + 20, 0);
  try {
    image->resize(rec->len);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (rec->len > 0 && jread(j, off + kRecHdr, static_cast<int>(rec->len), image->data()) != 1)
    return false;
  if (summed_records && (jnl_sum(image->data(), rec->len, jnl_sum(h, 20, 0)) | 1u) != sum)
    return false;
  rec->next = off + kRecHdr + static_cast<int64_t>(padded(rec->len));
  return true;
}

// The sum a record or session header carries: at the power level a checksum, which finds one
// that a power loss tore (its bytes reach the disk in any order); otherwise 0, which means none.
// A crash of the process alone never tears one: a write through the table is one system call,
// which a killed process makes whole or not at all, and through the mapping the word that makes
// it valid (a record's salt, the header's state) is stored last.
bool summed() {
  return cb_durability() == CB_DURABLE_POWER;
}

// Appends a record of the active session: through the mapping its bytes first and its salt
// last; through the table in one write.
int append(cb_journal *j, uint16_t kind, int file, int64_t offset, const void *image,
           uint32_t len) {
  unsigned char h[kRecHdr];
  put32(h, j->salt);
  put16(h + 4, kind);
  put16(h + 6, static_cast<uint16_t>(file));
  put64(h + 8, static_cast<uint64_t>(offset));
  put32(h + 16, len);
  put32(h + 20, 0);
  if (j->summed) put32(h + 20, jnl_sum(image, len, jnl_sum(h, 20, 0)) | 1u);
  size_t total = kRecHdr + padded(len);
  int64_t end = j->end + static_cast<int64_t>(total);
  if (end > INT32_MAX) return -1;
  if (can_store(j, end) || (grow_map(j, end) && can_store(j, end))) {
    char *p = j->map.addr + j->end;
    std::memcpy(p + 4, h + 4, kRecHdr - 4);
    if (len > 0) std::memcpy(p + kRecHdr, image, len);
    std::memset(p + kRecHdr + len, 0, total - kRecHdr - len);
    __atomic_store_n(reinterpret_cast<uint32_t *>(p), j->salt, __ATOMIC_RELEASE);
    cb_note_written(j->fd);
  } else {
    try {
      j->scratch.resize(total);
    } catch (const std::bad_alloc &) {
      return -1;
    }
    char *p = j->scratch.data();
    std::memcpy(p, h, kRecHdr);
    if (len > 0) std::memcpy(p + kRecHdr, image, len);
    std::memset(p + kRecHdr + len, 0, total - kRecHdr - len);
    if (_cb_write(j->fd, static_cast<int32_t>(j->end), static_cast<int>(total), p) != 1) return -1;
  }
  j->files[file].unsynced = true;
  j->end = end;
  return 1;
}

bool covered_in(const jnl_file &f, int64_t start, int64_t end) {
  auto it =
      std::upper_bound(f.covered.begin(), f.covered.end(), start,
                       [](int64_t v, const std::pair<int64_t, int64_t> &r) { return v < r.first; });
  if (it == f.covered.begin()) return false;
  --it;
  return it->second >= end;
}

// Adds [start, end) to the covered ranges, joining every range it touches.
void cover(jnl_file &f, int64_t start, int64_t end) {
  auto &c = f.covered;
  auto lo = std::lower_bound(
      c.begin(), c.end(), start,
      [](const std::pair<int64_t, int64_t> &r, int64_t v) { return r.second < v; });
  auto hi = lo;
  while (hi != c.end() && hi->first <= end) ++hi;
  if (lo != hi) {
    start = std::min(start, lo->first);
    end = std::max(end, (hi - 1)->second);
  }
  try {
    c.insert(c.erase(lo, hi), {start, end});
  } catch (const std::bad_alloc &) {
    // Without the note the next pre-image of these bytes is written again: more records only.
  }
}

// Leaves the commits of the covered files to the session's end, or gives them back.
void hold_commits(cb_journal *j, bool hold) {
  for (const jnl_file &f : j->files)
    if (f.fd >= 0 && f.writable) cb_hold_commits(f.fd, hold);
}

void clear_session(cb_journal *j) {
  hold_commits(j, false);
  j->active = false;
  j->end = kJnlPage;
  j->noted_len = 0;
  for (jnl_file &f : j->files) {
    f.covered.clear();
    f.size_before = -1;
    f.pending = false;
  }
}

bool at_power_level() {
  return cb_durability() == CB_DURABLE_POWER;
}

int commit_files(cb_journal *j) {
  if (!at_power_level()) return 1;
  int r = 1;
  for (jnl_file &f : j->files)
    if (f.fd >= 0 && f.writable && _cb_commitblk(f.fd) != 1) r = -1;
  return r;
}

void mark_synced(cb_journal *j) {
  j->header_unsynced = false;
  for (jnl_file &f : j->files) f.unsynced = false;
}

int commit_journal(cb_journal *j) {
  if (at_power_level() && _cb_commitblk(j->fd) != 1) return -1;
  mark_synced(j);
  return 1;
}

// The salt of the session to come: one past the larger of the file's and the last one known.
int next_salt(cb_journal *j, uint32_t *salt) {
  Header h;
  if (read_header(j, &h) != 1) return -1;
  *salt = std::max(h.salt, j->salt) + 1;
  if (*salt == 0) *salt = 1;
  return 1;
}

}  // namespace

bool jnl_disabled = false;

uint32_t jnl_sum(const void *data, size_t len, uint32_t seed) {
  constexpr uint64_t kMul = 0xff51afd7ed558ccdULL;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  uint64_t lane[4] = {seed ^ 0x9e3779b97f4a7c15ULL, seed + 0x6a09e667f3bcc909ULL,
                      ~static_cast<uint64_t>(seed), 0xbb67ae8584caa73bULL};
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      lane[k] = (lane[k] ^ w) * kMul;
    }
  }
  uint64_t h = lane[0] ^ (lane[1] << 17 | lane[1] >> 47) ^ (lane[2] << 31 | lane[2] >> 33) ^
               (lane[3] << 47 | lane[3] >> 17) ^ len;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * kMul;
  }
  for (; i < len; ++i) h = (h ^ p[i]) * kMul;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 29;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

cb_journal *jnl_open(const char *path, bool writable, bool create, bool shared, JnlOpenError *why) {
  JnlOpenError dummy;
  if (why == nullptr) why = &dummy;
  *why = JnlOpenError::kNone;
  if (jnl_disabled) {
    *why = JnlOpenError::kMissing;
    return nullptr;
  }
  std::unique_ptr<cb_journal> j;
  try {
    j = std::make_unique<cb_journal>();
    j->path = path;
  } catch (const std::bad_alloc &) {
    *why = JnlOpenError::kIo;
    return nullptr;
  }
  int fd = writable && create ? _cb_opencreate(path, shared ? 1 : 0)
                              : _cb_openfile(path, writable ? 2 : 0, shared ? 1 : 0);
  if (fd < 0) {
    *why = _cbt_doserrno == ENOENT ? JnlOpenError::kMissing : JnlOpenError::kIo;
    return nullptr;
  }
  j->fd = fd;
  j->writable = writable;
  auto fail = [&](JnlOpenError e) -> cb_journal * {
    _cb_closefile(fd);
    *why = e;
    return nullptr;
  };
  int32_t size = 0;
  if (_cb_filesize(fd, &size) != 1) return fail(JnlOpenError::kIo);
  bool fresh = size < static_cast<int32_t>(sizeof kMagic);
  if (!fresh) {
    char m[sizeof kMagic];
    if (_cb_read(fd, 0, sizeof m, m) != 1) return fail(JnlOpenError::kIo);
    static const char zeros[sizeof kMagic] = {};
    fresh = std::memcmp(m, zeros, sizeof m) == 0;
    if (!fresh && std::memcmp(m, kMagic, sizeof m) != 0) return fail(JnlOpenError::kNotJournal);
  }
  if (writable) {
    // Only the magic and the header page's last byte: a process that made the journal at the
    // same moment may be writing its first session there already.
    const char zero = 0;
    if ((fresh && _cb_write(fd, 0, sizeof kMagic, kMagic) != 1) ||
        (size < kJnlPage && _cb_write(fd, kJnlPage - 1, 1, &zero) != 1))
      return fail(JnlOpenError::kIo);
    size = std::max(size, kJnlPage);
  }
  if (size >= kJnlPage) cb_map(fd, kJnlPage, writable, &j->map);
  Header h;
  if (read_header(j.get(), &h) != 1) {
    cb_unmap(&j->map);
    return fail(JnlOpenError::kIo);
  }
  j->salt = h.salt;
  return j.release();
}

int jnl_close(cb_journal *j) {
  if (j == nullptr) return 1;
  std::unique_ptr<cb_journal> owned(j);
  cb_unmap(&j->map);
  return _cb_closefile(j->fd) == -1 ? -1 : 1;
}

void jnl_attach(cb_journal *j, int file, int fd, bool writable, int blk_size) {
  jnl_file &f = j->files[file];
  f.fd = fd;
  f.writable = writable;
  f.blk_size = blk_size;
  if (j->active && writable) cb_hold_commits(fd, true);
}

void jnl_detach(cb_journal *j, int file) {
  if (j->files[file].fd >= 0) cb_hold_commits(j->files[file].fd, false);
  j->files[file].fd = -1;
  j->files[file].writable = false;
}

void jnl_set_guard(cb_journal *j, const void *bytes, int len) {
  len = std::clamp(len, 0, kJnlGuardMax);
  std::memcpy(j->guard, bytes, static_cast<size_t>(len));
  j->guard_len = len;
}

bool jnl_active(const cb_journal *j) {
  return j->active;
}

int jnl_begin(cb_journal *j) {
  if (j->active) return 1;
  if (!j->writable) return -1;
  uint32_t salt = 0;
  if (next_salt(j, &salt) != 1) return -1;
  clear_session(j);
  uint32_t state = summed() ? kInProgressSummed : kInProgress;
  if (write_session(j, state, salt, j->guard, j->guard_len, true) != 1) return -1;
  j->summed = state == kInProgressSummed;
  j->salt = salt;
  j->active = true;
  hold_commits(j, true);
  j->stale_known = false;
  return 1;
}

bool jnl_covered(const cb_journal *j, int file, int64_t offset, int64_t len) {
  return j->active && covered_in(j->files[file], offset, offset + len);
}

int jnl_bytes(cb_journal *j, int file, int64_t offset, int len, const void *old) {
  if (len <= 0) return 1;
  if (jnl_begin(j) != 1) return -1;
  jnl_file &f = j->files[file];
  if (covered_in(f, offset, offset + len)) return 1;
  if (append(j, kRecBytes, file, offset, old, static_cast<uint32_t>(len)) != 1) return -1;
  cover(f, offset, offset + len);
  return 1;
}

int jnl_block(cb_journal *j, int32_t blk_no, const void *old) {
  jnl_file &f = j->files[kJnlBtreeFile];
  int64_t start = int64_t{blk_no} * f.blk_size;
  if (jnl_begin(j) != 1) return -1;
  if (covered_in(f, start, start + f.blk_size)) return 1;
  if (append(j, kRecBlock, kJnlBtreeFile, blk_no, old, static_cast<uint32_t>(f.blk_size)) != 1)
    return -1;
  cover(f, start, start + f.blk_size);
  return 1;
}

int jnl_size(cb_journal *j, int file, int64_t size) {
  if (jnl_begin(j) != 1) return -1;
  jnl_file &f = j->files[file];
  if (f.size_before >= 0) return 1;
  if (append(j, kRecSize, file, size, nullptr, 0) != 1) return -1;
  f.size_before = size;
  cover(f, size, INT64_MAX);  // bytes past the old end need no pre-image: the end is cut off
  return 1;
}

int jnl_noted(cb_journal *j, const void *bytes, int len) {
  if (!j->active || len < 0) return -1;
  const bool kept = len > 0 && len <= kJnlGuardMax;  // one too long to keep is noted every time
  if (kept && len == j->noted_len && std::memcmp(j->noted, bytes, static_cast<size_t>(len)) == 0)
    return 1;
  if (append(j, kRecNoted, kJnlBtreeFile, 0, bytes, static_cast<uint32_t>(len)) != 1) return -1;
  j->noted_len = kept ? len : 0;
  if (kept) std::memcpy(j->noted, bytes, static_cast<size_t>(len));
  return 1;
}

int jnl_before_write(cb_journal *j, int file) {
  if (!at_power_level() || !(j->header_unsynced || j->files[file].unsynced)) return 1;
  return commit_journal(j);
}

void jnl_hold(cb_journal *j) {
  ++j->holds;
}

int jnl_release(cb_journal *j) {
  if (j->holds > 0) --j->holds;
  return jnl_maybe_end(j);
}

void jnl_pending(cb_journal *j, int file, bool pending) {
  j->files[file].pending = pending;
}

int jnl_maybe_end(cb_journal *j) {
  if (!j->active || j->holds > 0) return 1;
  for (const jnl_file &f : j->files)
    if (f.pending) return 1;
  return jnl_end(j);
}

int jnl_end(cb_journal *j) {
  if (!j->active) return 1;
  hold_commits(j, false);
  if (commit_files(j) != 1) return -1;
  if (write_session(j, kFinished, j->salt, j->guard, j->guard_len, false) != 1) return -1;
  clear_session(j);
  return commit_journal(j);
}

bool jnl_candidate(cb_journal *j) {
  if (j->active) return false;
  uint32_t state = kFinished, salt = 0;
  if (j->map.addr != nullptr) {
    state = load_word(j, kOffState);
    salt = load_word(j, kOffSalt);
  } else {
    unsigned char b[8];
    if (_cb_read(j->fd, kOffState, sizeof b, b) != 1) {
      int32_t size = 0;
      // Too short to hold a session: none; any other failure is for jnl_hot to report.
      return !(_cb_filesize(j->fd, &size) == 1 && size < kOffState + 8);
    }
    state = get32(b);
    salt = get32(b + 4);
  }
  return (state == kInProgress || state == kInProgressSummed) &&
         !(j->stale_known && j->stale_salt == salt);
}

int jnl_hot(cb_journal *j, const unsigned char *head, int len) {
  Header h;
  if (read_header(j, &h) != 1) return -1;
  if (!h.in_progress || j->active) return 0;
  if (!h.valid || h.guard_len > len) {
    j->stale_known = true;
    j->stale_salt = h.salt;
    return 0;
  }
  // File 0 begins with what the session found or wrote there: the guard, a header it noted, or
  // one of those torn by a power loss on its way over the one before (a start of the new bytes,
  // then the rest of the old). Anything else was written by a process that knows nothing of the
  // journal: the session is stale, and its pre-images are not put over that process's change.
  auto torn_or_same = [&](const unsigned char *from, const unsigned char *to) {
    int k = 0;
    while (k < h.guard_len && head[k] == to[k]) ++k;
    return std::memcmp(head + k, from + k, static_cast<size_t>(h.guard_len - k)) == 0;
  };
  if (torn_or_same(h.guard, h.guard)) return 1;
  unsigned char before[kJnlGuardMax];
  std::memcpy(before, h.guard, sizeof before);
  Record rec;
  std::vector<char> image;
  for (int64_t at = kJnlPage; read_record(j, h.salt, h.summed, at, &rec, &image); at = rec.next) {
    if (rec.kind != kRecNoted || static_cast<int>(rec.len) != h.guard_len) continue;
    const unsigned char *noted = reinterpret_cast<const unsigned char *>(image.data());
    if (torn_or_same(before, noted)) return 1;
    std::memcpy(before, noted, static_cast<size_t>(h.guard_len));
  }
  j->stale_known = true;
  j->stale_salt = h.salt;
  return 0;
}

int jnl_rollback(cb_journal *j) {
  hold_commits(j, false);  // what it writes is committed before the state word says finished
  Header h;
  if (read_header(j, &h) != 1) return -1;
  if (!h.in_progress || !h.valid) {
    clear_session(j);
    return 1;
  }
  // The records first, so that each is read whole before any is applied.
  std::vector<int64_t> at;
  Record rec;
  std::vector<char> image;
  try {
    for (int64_t off = kJnlPage; read_record(j, h.salt, h.summed, off, &rec, &image);
         off = rec.next)
      at.push_back(off);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  j->active = false;  // from here on a failure leaves a journal this process finds hot
  for (auto it = at.rbegin(); it != at.rend(); ++it) {
    if (!read_record(j, h.salt, h.summed, *it, &rec, &image)) return -1;
    const jnl_file &f = j->files[rec.file];
    if (rec.kind == kRecNoted) continue;
    if (f.fd < 0 || !f.writable || rec.offset < 0 || rec.offset > INT32_MAX) return -1;
    int32_t off = static_cast<int32_t>(rec.offset);
    int r = 1;
    if (rec.kind == kRecBytes)
      r = _cb_write(f.fd, off, static_cast<int>(rec.len), image.data());
    else if (rec.kind == kRecBlock)
      r = _cb_writeblk(f.fd, off, static_cast<int>(rec.len), image.data());
    else
      r = _cb_truncate(f.fd, off);
    if (r != 1) return -1;
  }
  const jnl_file &f0 = j->files[kJnlBtreeFile];
  if (h.guard_len > 0) {
    if (f0.fd < 0 || !f0.writable || _cb_write(f0.fd, 0, h.guard_len, h.guard) != 1) return -1;
  }
  if (commit_files(j) != 1) return -1;
  if (write_session(j, kFinished, h.salt, h.guard, h.guard_len, false) != 1) return -1;
  j->salt = std::max(j->salt, h.salt);
  clear_session(j);
  return commit_journal(j);
}

int jnl_reset(cb_journal *j) {
  if (!j->writable) return -1;
  uint32_t salt = 0;
  if (next_salt(j, &salt) != 1) return -1;
  static const unsigned char none[kJnlGuardMax] = {};
  if (write_session(j, kFinished, salt, none, 0, false) != 1) return -1;
  j->salt = salt;
  clear_session(j);
  j->stale_known = false;
  return commit_journal(j);
}

int jnl_inspect(cb_journal *j, const char *path, jnl_info *out) {
  *out = jnl_info{};
  cb_journal *own = nullptr;
  if (j == nullptr) {
    JnlOpenError why;
    own = jnl_open(path, false, false, true, &why);
    if (own == nullptr) return why == JnlOpenError::kMissing ? 0 : -1;
    j = own;
  }
  int result = 1;
  Header h;
  if (read_header(j, &h) != 1) {
    result = -1;
  } else {
    out->in_progress = h.in_progress;
    out->valid = h.valid;
    out->salt = h.salt;
    out->guard_len = h.guard_len;
    std::memcpy(out->guard, h.guard, sizeof out->guard);
    if (h.valid) {
      Record rec;
      std::vector<char> image;
      for (int64_t at = kJnlPage; read_record(j, h.salt, h.summed, at, &rec, &image);
           at = rec.next) {
        ++out->records;
        out->image_bytes += rec.len;
        if (rec.kind == kRecNoted) out->noted.emplace_back(image.begin(), image.end());
      }
    }
  }
  if (own != nullptr) jnl_close(own);
  return result;
}
