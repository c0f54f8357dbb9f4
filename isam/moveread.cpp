// SPDX-License-Identifier: MIT
// Moves that read the record they reach: ifindrec, iheadrec, itailrec, inextrec, iprevrec. Each
// is the move (ifindkey, ifindhead, ...) followed by igetrec, with the results, codes, record
// bytes and cursor position of that two-call sequence, but as one step for other processes: in
// a shared database the index read lock (one read slot of the index file) is taken once, before
// the move, and let go once the record under the cursor is locked, exactly as igetrec lets go of
// its own. So the move, the location of the record and its lock share one slot and one look at
// the index file's header, where the two calls take a slot and read the header each. The slot
// is the same byte with the same lock type, taken in the same place (I_read_lock); the record is
// read under its own two-byte lock alone, as igetrec reads it.
//
// A caller that reads many records holds ilock_all(db, 1) around them instead: every call then
// runs under the caller's lock and takes no slot of its own (isam.h).
#include "isam/isam_int.h"

namespace {

// The move, and igetrec when it reached `reached` (the result of a move onto the record sought:
// 2 for a search, 1 for the others); any other result of the move is returned as it is, with
// nothing read. The physical index takes no index-file lock: its cursor holds its record.
template <class Move>
int move_and_read(db_obj *db, index_obj *ix, int reached, char **field_ptrs, char *rec,
                  int rec_size, Move move) {
  if (field_ptrs == nullptr || rec == nullptr || rec_size < 1) return I_fail(IE_ARGUMENT);
  I_read_lock read(db);
  if (ix->number != 0 && read.take() != 1) return I_fail(IE_INDEX_FILE);  // as the move's
  int r = move();
  if (r != reached) {
    if (read.release() != 1) return I_fail(IE_INDEX_FILE);
    return r;
  }
  return I_getrec(db, ix, &read, field_ptrs, rec, rec_size);
}

}  // namespace

int ifindrec(db_obj *db, index_obj *index, const void *const *values, char **field_ptrs, char *rec,
             int rec_size) {
  if (!I_enter(db, index)) return -1;
  if (index->number == 0) return I_fail(IE_PHYSICAL);
  return move_and_read(db, index, I_FOUND, field_ptrs, rec, rec_size,
                       [&] { return I_findkey(db, index, values); });
}

int iheadrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size) {
  if (!I_enter(db, index)) return -1;
  return move_and_read(db, index, 1, field_ptrs, rec, rec_size,
                       [&] { return I_findhead(db, index); });
}

int itailrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size) {
  if (!I_enter(db, index)) return -1;
  if (index->number == 0) return I_fail(IE_PHYSICAL);
  return move_and_read(db, index, 1, field_ptrs, rec, rec_size,
                       [&] { return I_findtail(db, index); });
}

int inextrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size) {
  if (!I_enter(db, index)) return -1;
  if (index->status == I_AFTER) return I_AFTER;  // ifindnext moves nowhere: no lock
  return move_and_read(db, index, 1, field_ptrs, rec, rec_size,
                       [&] { return I_findnext(db, index); });
}

int iprevrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size) {
  if (!I_enter(db, index)) return -1;
  if (index->number == 0) return I_fail(IE_PHYSICAL);
  if (index->status == I_BEFORE) return I_BEFORE;  // ifindprev moves nowhere: no lock
  return move_and_read(db, index, 1, field_ptrs, rec, rec_size,
                       [&] { return I_findprev(db, index); });
}
