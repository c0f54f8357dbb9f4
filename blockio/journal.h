// SPDX-License-Identifier: MIT
// Rollback journal: what it takes to put back the files of one database (a B-tree file alone, or
// an ISAM database's index file and data file) as they were before a change, kept in a file
// beside them while the change writes, so that a change is all or nothing across the death of
// the process that makes it (and across a power loss at the durability level that asks for it).
//
// A session runs from the first pre-image a writer notes after the files were last complete to
// the moment its last write is in the files (jnl_end). Before any byte of a covered file is
// overwritten, or the file is extended, what it held is in the journal: the old contents of the
// bytes, or the file's old size. The journal is marked in progress when a session begins and
// finished when it ends. A journal in progress whose writer is gone is hot: the next process to
// hold the B-tree file's read slot or write range (which no live writer can hold with it) puts
// every pre-image back (jnl_rollback), and the files read as before the change. A rollback that
// dies part-way leaves the journal in progress; the next one does the same writes again.
//
// The guard: file 0's first bytes (the B-tree header) as they were when the session began.
// A session writes that header last (after every block and the data file), noting in the journal
// first what it is about to write. A journal in progress is rolled back only when file 0 still
// begins with the guard or with a header the session noted: anything else means that a process
// that knows nothing of the journal changed the files since the writer died, and that process's
// change is not overwritten (the journal is left, stale, until the next session replaces it).
//
// Journal file layout; every integer little-endian, offsets from the file start.
//   Header page, bytes 0 .. 4095 (only the first 88 are used):
//      0  char[8]  magic      "BBSJNL1\n"
//      8  uint32   state      1 in progress; 2 in progress, at the power level: the header and
//                             every record carry sums; 0 finished or never used
//     12  uint32   salt       number of the session in progress, or of the last one
//     16  uint32   guard_len  bytes of the guard, 0 .. 64
//     20  byte[64] guard      file 0's first guard_len bytes when the session began
//     84  uint32   sum        state 2: the checksum of bytes 8 .. 83 as written at the session's
//                             start (a torn later write of the header, which would bring back an
//                             ended session with the state word of a new one, fails it); else 0
//   Records from offset 4096 on, back to back, each a multiple of 4 bytes long:
//      0  uint32   salt       the session's; a record of another session is not one
//      4  uint16   kind       1 bytes: `len` bytes at byte `offset` of the file held `image`
//                             2 block: block `offset` (of `len` bytes) of the file held `image`
//                             3 size: the file was `offset` bytes long (len 0)
//                             4 noted: file 0 is about to begin with `image` (the new header)
//      6  uint16   file       0 the B-tree file, 1 the data file
//      8  int64    offset
//     16  uint32   len        bytes of image
//     20  uint32   sum        state 2: the checksum of bytes 0 .. 19 with sum 0 and of the image;
//                             else 0
//     24  image, then zero bytes up to a multiple of 4
// A record is valid when its salt is the header's (and, state 2, its sum checks); the first
// invalid one ends the session's records (a record torn by a power loss was written before the
// file write it protects, which therefore did not happen). The death of a process tears none: a
// write through the table is one call, made whole or not at all, and through the mapping a
// record's salt, and the header's state word, are stored after everything else of it. A rollback
// applies the valid records from the last to the first (the first pre-image of any byte wins), cuts
// the files to their noted sizes and writes the guard at the start of file 0.
//
// Every access goes through the file-access table, except that the journal is also mapped shared
// (shmap.h) while the default functions are installed: a reader's check is then one load from
// memory, and records, marks and ends are stores into the mapping, with no system call. C++
// only; internal to the library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blockio/shmap.h"

constexpr int kJnlFiles = 2;
constexpr int kJnlBtreeFile = 0;  // carries the guard
constexpr int kJnlDataFile = 1;
constexpr int kJnlGuardMax = 64;
constexpr int kJnlPage = 4096;  // the header page; records start here

// Why jnl_open failed.
enum class JnlOpenError { kNone, kMissing, kNotJournal, kIo };

// A file the journal covers.
struct jnl_file {
  int fd = -1;  // -1 when the file is not attached
  bool writable = false;
  int blk_size = 0;  // file 0: the block size its block records use
  // Byte ranges [start, end) whose pre-image is in the session, sorted, apart, not touching.
  std::vector<std::pair<int64_t, int64_t>> covered;
  int64_t size_before = -1;  // the size record of the session; -1 none
  bool pending = false;      // the file's owner holds changes of the session not yet written
  bool unsynced = false;     // records of the file written since the journal's last commit
};

struct cb_journal {
  std::string path;
  int fd = -1;
  bool writable = false;
  cb_mapping map;
  jnl_file files[kJnlFiles];
  unsigned char guard[kJnlGuardMax] = {};  // file 0's first bytes as the file holds them now
  int guard_len = 0;
  // The session this process runs.
  bool active = false;
  uint32_t salt = 0;
  int64_t end = kJnlPage;        // where the next record goes
  bool header_unsynced = false;  // the session part of the header, since the last commit
  bool summed = false;           // the session's records carry sums (the power level)
  // The last header noted in the session (jnl_noted), which a second note of the same bytes
  // does not repeat; noted_len 0: none.
  unsigned char noted[kJnlGuardMax] = {};
  int noted_len = 0;
  int holds = 0;
  // A session in progress found stale (not hot): not examined again.
  bool stale_known = false;
  uint32_t stale_salt = 0;
  std::vector<char> scratch;
};

// While set, jnl_open finds no journal anywhere (kMissing): files are used as they were before
// journals existed. For measuring what the journal costs; never set by the library.
extern bool jnl_disabled;

// Opens the journal at `path`, for writing when `writable`, making it when `create` (otherwise a
// missing journal fails with kMissing), with the open-time lock that cb_openfile places for
// `shared`.
cb_journal *jnl_open(const char *path, bool writable, bool create, bool shared,
                     JnlOpenError *why = nullptr);
// Closes it; a session still active stays in progress in the file. 1, or -1 when the close failed.
int jnl_close(cb_journal *j);
// The files it covers, by descriptor (writable: open for writing).
void jnl_attach(cb_journal *j, int file, int fd, bool writable, int blk_size = 0);
void jnl_detach(cb_journal *j, int file);
// File 0's first bytes as the file holds them now (the guard of the next session).
void jnl_set_guard(cb_journal *j, const void *bytes, int len);

bool jnl_active(const cb_journal *j);
// Starts a session unless one is active: the journal is marked in progress. 1, or -1 (a write
// failed; no session).
int jnl_begin(cb_journal *j);
// True when the pre-image of [offset, offset + len) of the file is in the session.
bool jnl_covered(const cb_journal *j, int file, int64_t offset, int64_t len);
// Pre-images, each put in the journal (a session begun first) unless the session has them: the
// `len` bytes at `offset` of the file, block blk_no of file 0, the file's size. 1 or -1.
int jnl_bytes(cb_journal *j, int file, int64_t offset, int len, const void *old);
int jnl_block(cb_journal *j, int32_t blk_no, const void *old);
int jnl_size(cb_journal *j, int file, int64_t size);
// File 0 is about to begin with these bytes (a new header); the session must be active. The
// same bytes as the last noted are not noted again. 1 or -1.
int jnl_noted(cb_journal *j, const void *bytes, int len);
// Before covered file `file` is written: at the power level the journal is committed when the
// session's header or a record of that file was written since its last commit (the records of
// the other file wait for the first write of that one). 1, or -1 (the file must not be written).
int jnl_before_write(cb_journal *j, int file);
// A caller whose one operation is several changes keeps the session open over them.
void jnl_hold(cb_journal *j);
int jnl_release(cb_journal *j);  // ends the session when nothing holds it: as jnl_end
// The file's owner holds changes of the session that are not in the file yet.
void jnl_pending(cb_journal *j, int file, bool pending);
// Ends the session when it is active, nothing holds it and no file has changes pending. 1, or -1
// when the end could not be written (the session stays active).
int jnl_maybe_end(cb_journal *j);
// Ends the session: at the power level the covered files are committed, then the journal is
// marked finished (and committed). 1, or -1 with the session still active.
int jnl_end(cb_journal *j);

// A session in progress in the file that is not this process's and was not found stale: read
// from the mapping when there is one (no system call), else through the table.
bool jnl_candidate(cb_journal *j);
// Whether the session in progress is hot, for a caller that holds the B-tree file's read slot or
// write range, given file 0's first bytes as it read them: 1 hot, 0 not (finished, not valid, or
// stale), -1 when the journal could not be read.
int jnl_hot(cb_journal *j, const unsigned char *head, int len);
// Puts back every pre-image of the session in progress (this process's own, or a hot one), cuts
// the files to their old sizes, writes the guard and marks the journal finished. The caller holds
// the write range; the files must be attached writable. 1, or -1: the journal stays in progress
// (and is a candidate again for this process), to be rolled back by the next attempt.
int jnl_rollback(cb_journal *j);
// Marks the journal finished whatever it holds, its records made void (the files it covered
// were made anew). 1 or -1.
int jnl_reset(cb_journal *j);

// What a journal file holds, for the tools.
struct jnl_info {
  bool in_progress = false;
  bool valid = false;  // the header of the session in progress checks
  uint32_t salt = 0;
  int records = 0;  // valid records of that session
  int64_t image_bytes = 0;
  int guard_len = 0;
  unsigned char guard[kJnlGuardMax] = {};
  std::vector<std::vector<unsigned char>> noted;  // headers the session noted
};
// Reads the journal through j (or, j null, the file at path, read-only). 1, 0 when there is no
// such file, -1 when it cannot be read or is not a journal.
int jnl_inspect(cb_journal *j, const char *path, jnl_info *out);

// The checksum of journal headers and records.
uint32_t jnl_sum(const void *data, size_t len, uint32_t seed);
