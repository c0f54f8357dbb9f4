// SPDX-License-Identifier: MIT
// Backup: a copy of a database (its data file and its index file, byte for byte) taken while
// other processes use it, then checked.
//
// Consistency. Every change of a shared database is made under the index file's write lock, so
// what the files hold under the whole-database read lock is one state of the database. The copy
// is read under that lock in short holds (other processes' changes wait at most one hold),
// written out between them, and the lock is left free for at least as long as it was held.
// Between two holds another process may change the database; what each change leaves behind:
//   - a change of any index or free-space list moves the index file's change counter (every
//     change of a B-tree file does, and is in the file with its header before the write lock
//     goes);
//   - a record appended by a database without keyed indexes grows the data file alone; nothing
//     before the old end of the file changes;
//   - a record rewritten in its own slot, its keys and its length word as they were, changes
//     nothing else at all.
// So each hold first reads the counter and the data file's size: a counter that moved means the
// attempt is spoiled and starts again from the first byte; a longer data file is copied to its
// new end. A rewrite in place leaves no trace, so a hold never ends inside a slot: every record
// is copied whole, as it was at one moment of the copy. A copy made in one hold is the database
// at that moment. An attempt that another process spoiled, and whose reads and writes took no
// longer than whole_ms in all, is made again under one hold (nodes then wait that long once).
//
// Files. The copy is written under temporary names beside DEST (DEST-backupPID.db and .idx),
// committed and closed, then renamed to DEST.idx and DEST.db (index first: a process that
// opens DEST between the two renames finds no data file); DEST's files must not exist, before
// and at the renames: a backup never replaces a file. Then the copy is opened, unshared and
// read-only, and checked whole.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "isam/maint/maint.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kHoldMs = 3;            // longest hold of the read lock, by default
constexpr int kWholeMs = 200;         // longest copy made again under one hold, by default
constexpr int kAttempts = 8;          // attempts before giving up on a database that keeps changing
constexpr int kPiece = 1 << 16;       // bytes per read
constexpr int kMinIndexPiece = 4096;  // the least of the index file a hold reads
constexpr int kMaxHold = 4 << 20;     // most bytes kept in memory from one hold
constexpr int kMaxExtent = 2 + 32767;  // the longest slot: a length word and its body

// One file of the copy: read from the database's file, written to the new one.
struct Side {
  std::string temp, final_name;
  int fd = -1;
  int32_t at = 0;   // bytes copied in this attempt
  int32_t end = 0;  // bytes to copy
};

// Bytes read in one hold, written once the lock is free.
struct Piece {
  Side *side;
  int32_t offset;
  std::vector<char> bytes;
};

class Backup {
 public:
  Backup(db_obj *db, const isam_backup_opts &o, isam_backup_result *res)
      : db_(db), o_(o), res_(res) {}
  ~Backup() {
    int code = isam_errno;  // the caller's failure, not that of the clean-up
    for (Side *s : {&index_, &data_}) {
      if (s->fd >= 0) _cb_closefile(s->fd);
      if (!done_ && !s->temp.empty()) _cb_remove(s->temp.c_str());
    }
    if (held_) iunlock_all(db_, 1);
    isam_errno = code;
  }

  int run(const char *dest);

 private:
  db_obj *db_;
  const isam_backup_opts &o_;
  isam_backup_result *res_;
  Side index_, data_;
  bool done_ = false;
  bool held_ = false;      // the read lock, taken by this backup
  bool own_locks_ = true;  // false: the caller holds a whole-database lock, or none is needed
  int32_t counter_ = 0;    // the index file's change counter when the attempt began
  int64_t chain_ = 0;      // the next slot boundary of the data file not yet passed
  bool chain_ok_ = true;   // false once a length word does not fit: holds end anywhere then
  std::vector<Piece> pieces_;

  int prepare(const char *dest);
  int attempt(bool whole, double *spent_ms);
  int lock();
  int unlock();
  int read_state(bool first);
  int read_piece(Side *side, int room);
  int32_t data_cut(const char *bytes, int32_t from, int32_t len, int32_t room);
  int write(Side *side, int32_t offset, const char *bytes, int len);
  int write_pieces();
  int finish_files();
  int verify();
  void progress(int attempt_no) const;
};

int Backup::prepare(const char *dest) {
  std::string dest_data, dest_index;
  if (!I_file_names(dest, &dest_data, &dest_index)) return -1;
  for (const std::string *f : {&dest_data, &dest_index})
    if (I_file_exists(*f))
      return I_mfail(IME_EXISTS, "%s exists: a backup never replaces a file", f->c_str());
  std::string temp = I_temp_db_name(dest_data, "backup");
  std::string temp_data, temp_index;
  if (!I_file_names(temp.c_str(), &temp_data, &temp_index)) return -1;
  data_.final_name = dest_data;
  index_.final_name = dest_index;
  data_.temp = temp_data;
  index_.temp = temp_index;
  for (Side *s : {&index_, &data_}) {
    if ((s->fd = _cb_create(s->temp.c_str())) < 0)
      return I_mfail(IME_OUTPUT, "%s: cannot be created (as %s, until it is whole): %s",
                     s->final_name.c_str(), s->temp.c_str(), I_os_reason().c_str());
  }
  return 1;
}

int Backup::lock() {
  if (!own_locks_ || held_) return 1;
  if (ilock_all(db_, 1) != 1)
    return I_mfail(isam_errno, "%s: the whole-database read lock cannot be taken: %s",
                   db_->data_name.c_str(), I_reason().c_str());
  held_ = true;
  return 1;
}

int Backup::unlock() {
  if (!held_) return 1;
  held_ = false;
  if (iunlock_all(db_, 1) != 1)
    return I_mfail(isam_errno, "%s: the whole-database read lock cannot be released: %s",
                   db_->data_name.c_str(), I_reason().c_str());
  return 1;
}

// Under the lock: the index file's counter and size and the data file's size. 1 as expected, 0
// when another process changed the database since the attempt began, -1 on failure.
int Backup::read_state(bool first) {
  int32_t counter = 0, index_size = 0, data_size = 0;
  if (cbread_raw(db_->def_tree, 0, 0, nullptr, &index_size, &counter) < 0)
    return I_mfail(IE_INDEX_FILE, "%s: cannot be read: %s", db_->index_name.c_str(),
                   cbstrerror(cberrcode));
  if (_cb_filesize(db_->data_fd, &data_size) != 1)
    return I_mfail(IE_DATA_FILE, "%s: its size cannot be read", db_->data_name.c_str());
  if (first) {
    counter_ = counter;
    index_.end = index_size;
  } else if (counter != counter_ || index_size != index_.end || data_size < data_.end) {
    return 0;
  }
  data_.end = data_size;
  return 1;
}

// The length of [from, from + len) of the data file, read into bytes, to copy in this hold: up
// to the last slot boundary inside it, and not past `room` bytes when a boundary comes before
// that (at least one slot). All of it when no boundary lies inside it, or once the chain is
// broken (a damaged file has no boundaries to keep).
int32_t Backup::data_cut(const char *bytes, int32_t from, int32_t len, int32_t room) {
  const int64_t end = int64_t{from} + len;
  if (chain_ < from) chain_ok_ = false;         // the file ended inside a slot and then grew
  int64_t cut = chain_ <= end ? chain_ : from;  // chain_ is a boundary (data_start at first)
  while (chain_ok_ && chain_ < data_.end && chain_ + 2 <= end) {
    const unsigned char *w = reinterpret_cast<const unsigned char *>(bytes + (chain_ - from));
    const int16_t word = static_cast<int16_t>(w[0] | w[1] << 8);
    const int64_t next = chain_ + 2 + (word < 0 ? -int64_t{word} : int64_t{word});
    if (word == INT16_MIN || next > data_.end) {
      chain_ok_ = false;
      break;
    }
    if (next > end || (next - from > room && cut > from)) break;
    chain_ = next;
    cut = next;
  }
  if (!chain_ok_ || cut == from) return len;
  return static_cast<int32_t>(cut - from);
}

// Reads the next bytes of one side, at most `room` of them (a data slot may take more): into a
// piece kept for later, or, in a whole hold (room < 0), written at once. 1 or -1.
int Backup::read_piece(Side *side, int room) {
  // A data piece is longer than the longest slot: it always holds a slot boundary.
  static_assert(kPiece > kMaxExtent);
  int want = static_cast<int>(std::min<int64_t>(kPiece, side->end - side->at));
  if (room >= 0 && side == &index_) want = std::min(want, std::max(room, kMinIndexPiece));
  std::vector<char> bytes(static_cast<size_t>(want));
  if (side == &index_) {
    if (cbread_raw(db_->def_tree, side->at, want, bytes.data(), nullptr, nullptr) != want)
      return I_mfail(IE_INDEX_FILE, "%s: cannot be read: %s", db_->index_name.c_str(),
                     cbstrerror(cberrcode));
  } else if (_cb_read(db_->data_fd, side->at, want, bytes.data()) != 1) {
    return I_mfail(IE_DATA_FILE, "%s: cannot be read: %s", db_->data_name.c_str(),
                   I_os_reason().c_str());
  }
  int32_t take = want;
  if (side == &data_) {
    if (chain_ < db_->data_start) chain_ = db_->data_start;
    take = data_cut(bytes.data(), side->at, want, room < 0 ? INT32_MAX : room);
  }
  bytes.resize(static_cast<size_t>(take));
  int32_t at = side->at;
  side->at += take;
  if (room < 0) return write(side, at, bytes.data(), take);
  pieces_.push_back(Piece{side, at, std::move(bytes)});
  return 1;
}

int Backup::write(Side *side, int32_t offset, const char *bytes, int len) {
  if (len > 0 && _cb_write(side->fd, offset, len, bytes) != 1)
    return I_mfail(IME_OUTPUT, "%s: cannot be written (as %s): %s", side->final_name.c_str(),
                   side->temp.c_str(), I_os_reason().c_str());
  res_->bytes += len;
  return 1;
}

int Backup::write_pieces() {
  for (const Piece &p : pieces_)
    if (write(p.side, p.offset, p.bytes.data(), static_cast<int>(p.bytes.size())) != 1) return -1;
  pieces_.clear();
  return 1;
}

void Backup::progress(int attempt_no) const {
  if (o_.progress == nullptr) return;
  std::string phase = attempt_no > 1 ? "Copying (attempt " + std::to_string(attempt_no) + ")"
                                     : std::string("Copying");
  o_.progress(phase.c_str(), int64_t{index_.at} + data_.at, int64_t{index_.end} + data_.end,
              o_.ctx);
}

// One attempt at the whole copy: 1 done, 0 spoiled by another process's change, -1 failed.
// *spent_ms receives the time the attempt spent reading and writing.
int Backup::attempt(bool whole, double *spent_ms) {
  index_.at = data_.at = 0;
  chain_ = 0;
  chain_ok_ = true;
  res_->bytes = 0;
  res_->holds = 0;
  res_->whole = whole || !own_locks_;
  const double hold_ms = o_.hold_ms > 0 ? o_.hold_ms : kHoldMs;
  const int hold_bytes = o_.hold_bytes > 0 ? std::min(o_.hold_bytes, kMaxHold) : kMaxHold;
  *spent_ms = 0;
  for (bool first = true;; first = false) {
    if (lock() != 1) return -1;
    ++res_->holds;
    const Clock::time_point start = Clock::now();
    int state = read_state(first);
    if (state != 1) {
      unlock();
      return state;
    }
    int64_t taken = 0;
    while (index_.at < index_.end || data_.at < data_.end) {
      Side *side = index_.at < index_.end ? &index_ : &data_;
      if (res_->whole) {
        if (read_piece(side, -1) != 1) return -1;
        continue;
      }
      if (taken >= hold_bytes || Millis(Clock::now() - start).count() >= hold_ms) break;
      int32_t before = side->at;
      if (read_piece(side, static_cast<int>(hold_bytes - taken)) != 1) return -1;
      taken += side->at - before;
    }
    const bool complete = index_.at == index_.end && data_.at == data_.end;
    const Clock::time_point released = Clock::now();
    if (unlock() != 1 || write_pieces() != 1) return -1;
    *spent_ms += Millis(Clock::now() - start).count();
    progress(res_->attempts);
    if (complete) return 1;
    // Free at least as long as it was held, so that other processes' lock requests, retried at
    // their own pace, find the lock free half the time.
    double owed =
        std::max(Millis(released - start).count(), 1.0) - Millis(Clock::now() - released).count();
    if (owed > 0) _cb_delay(static_cast<int>(std::ceil(owed)));
  }
}

int Backup::finish_files() {
  for (Side *s : {&index_, &data_}) {
    int fd = s->fd;
    s->fd = -1;
    int committed = _cb_commitblk(fd);
    if (_cb_closefile(fd) == -1 || committed == -1)
      return I_mfail(IME_OUTPUT, "%s: cannot be written (as %s): %s", s->final_name.c_str(),
                     s->temp.c_str(), I_os_reason().c_str());
  }
  for (const Side *s : {&index_, &data_})
    if (I_file_exists(s->final_name))
      return I_mfail(IME_EXISTS, "%s exists: a backup never replaces a file",
                     s->final_name.c_str());
  if (I_rename_all({{index_.temp, index_.final_name}, {data_.temp, data_.final_name}}) != 1)
    return -1;
  done_ = true;
  std::snprintf(res_->data_file, sizeof res_->data_file, "%s", data_.final_name.c_str());
  std::snprintf(res_->index_file, sizeof res_->index_file, "%s", index_.final_name.c_str());
  return 1;
}

// Opens the copy and checks it whole.
int Backup::verify() {
  const std::string name = data_.final_name;
  db_obj *copy = iopen_db_shared(name.c_str(), 0, 1);
  if (copy == nullptr || copy->def_tree == nullptr) {
    int code = copy == nullptr ? isam_errno : IE_INDEX_OPEN;
    if (copy != nullptr) iclose_db(copy);
    return I_mfail(code, "%s: the copy was written but does not open: %s", name.c_str(),
                   istrerror(code));
  }
  isam_check_hooks hooks{nullptr, o_.problem, o_.progress, o_.ctx};
  int found = icheck_db(copy, &hooks);
  std::string why = imaint_message();
  isam_stats st;
  int stat = found >= 0 ? istat_db(copy, &st) : -1;
  if (stat == 1) res_->records = st.records;
  if (found >= 0 && stat != 1) why = imaint_message();
  int code = isam_errno;
  iclose_db(copy);
  if (found < 0 || stat != 1)
    return I_mfail(code, "%s: the copy was written but cannot be checked: %s", name.c_str(),
                   why.c_str());
  res_->problems = found;
  return 1;
}

int Backup::run(const char *dest) {
  if (db_->def_tree == nullptr)
    return I_mfail(IE_INDEX_OPEN,
                   "%s: the database is open without its index file, which a backup copies "
                   "with it",
                   db_->data_name.c_str());
  // This process's own changes not yet written are in the files first.
  if (!db_->read_only && iflush_db(db_) != 1)
    return I_mfail(isam_errno, "%s: cannot be flushed: %s", db_->data_name.c_str(),
                   I_reason().c_str());
  own_locks_ = db_->shared && (db_->lock_state & (LK_USER_READ | LK_USER_WRITE)) == 0;
  if (prepare(dest) != 1) return -1;
  bool whole = false;
  for (int n = 1;; ++n) {
    res_->attempts = n;
    double spent = 0;
    int r = attempt(whole, &spent);
    if (r < 0) return -1;
    if (r == 1) break;
    if (n == kAttempts)
      return I_mfail(IME_CHANGING,
                     "%s: another process changed the database during each of %d attempts to "
                     "copy it",
                     db_->data_name.c_str(), kAttempts);
    const int whole_ms = o_.whole_ms == 0 ? kWholeMs : o_.whole_ms;
    whole = whole_ms > 0 && spent <= whole_ms;
  }
  if (finish_files() != 1) return -1;
  return verify();
}

}  // namespace

extern "C" int ibackup_db(db_obj *db, const char *dest, const isam_backup_opts *opts,
                          isam_backup_result *result) {
  I_mclear();
  isam_errno = IE_NONE;
  isam_backup_result local;
  isam_backup_result *res = result ? result : &local;
  *res = isam_backup_result{};
  if (!I_valid_db(db)) return I_mfail(IE_BAD_DB, "not an open database");
  if (dest == nullptr) return I_mfail(IE_ARGUMENT, "no name given for the copy");
  I_db_object = db;
  isam_backup_opts o = opts ? *opts : isam_backup_opts{};
  return Backup(db, o, res).run(dest);
}
