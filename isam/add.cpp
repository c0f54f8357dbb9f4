// SPDX-License-Identifier: MIT
// Adding records: measuring a record, writing it into a slot, and entering its key into every
// index, undone when an index refuses it.
//
// A record slot as written here:
//   0  int16  L        body length (may exceed the fields' sum when the slot is a whole hole)
//   2  ...    fields   each field's stored bytes in field order, back to back:
//                      S/C text + NUL, I/U 2, L/F 4, D 8, B its declared width
// Bytes of the body past the fields keep whatever they held.
#include <cstring>
#include <new>
#include <vector>

#include "btree/cbjournal.h"
#include "isam/isam_int.h"

namespace {

// Widths above this mark a field that cannot be stored whatever its neighbours.
constexpr int kWidthCap = kMaxBody + 1;

// Makes the new slot the physical cursor's: the slot's library lock (when one was taken for
// it) becomes the cursor's lock, and the previous record's lock goes unless held otherwise.
int phys_move_to(db_obj *db, index_obj *phys, int32_t offset, int locked) {
  if (db->shared && !locked && !I_locktest(db, offset) &&
      _cb_lock_area(db->data_fd, offset, kSlotLockLen, I_lock_tries, I_lock_delay,
                    I_lock_timeout) != 1)
    return I_fail(IE_LOCK);
  int32_t old = db->phys_offset;
  db->phys_offset = offset;
  phys->status = 1;
  if (locked) db->liblock_offset = 0;
  return db->shared && old != 0 && old != offset ? I_release_slot(db, old) : 1;
}

// Places a keyed index's cursor on the new record's key.
int place_on(index_obj *ix, const void *const *values, int32_t offset) {
  int len = I_mkkey(ix, values, I_db_key.buf.data(), I_db_key.size);
  if (len < 0) return -1;
  I_db_key.len = len;
  int32_t item = offset;
  if (cbfinditem(ix->tree, I_db_key.buf.data(), len, &item) != 2) return I_fail(IE_INDEX_FILE);
  return 1;
}

// A slot whose record could not be written would leave a torn record (or, at the end of the
// file, a length word whose body runs past the end) in the chain: a slot just appended is cut
// off again, which leaves the file exactly as it was; any other slot is made a hole again.
void give_back(db_obj *db, int32_t offset, int16_t len) {
  I_unclaim(db, offset, len, 1);
}

}  // namespace

// Frees the slot of body length len at offset that this change claimed and cannot keep. A slot
// appended by this change is cut off again when `cut` asks for it first; otherwise it becomes
// a hole again, its body first brought into the file. When that fails, the change is marked
// half made (it is then taken back whole when it ends, I_undo_end), and the chain is kept
// readable meanwhile: a second attempt at the hole (a first attempt that failed on its first
// write changed nothing), the appended slot cut off, or at least a negative length word. Codes
// are kept.
void I_unclaim(db_obj *db, int32_t offset, int16_t len, int cut) {
  int err = isam_errno;
  bool appended = offset == db->undo.last_append;
  if (appended && cut && I_dtruncate(db, offset) == 1) {
    isam_errno = err;
    return;
  }
  int32_t size = 0;
  bool inside = _cb_filesize(db->data_fd, &size) == 1 && size >= offset + 2 + len;
  if (!inside) {
    char zero = 0;
    inside = I_dwrite(db, offset + 1 + len, 1, &zero) == 1;
  }
  if (!inside || I_deldata(db, offset, len) != 1) {
    I_undo_broken(db);
    if (!(inside && I_deldata(db, offset, len) == 1) && !(appended && I_dtruncate(db, offset) == 1))
      I_dputlen(db, offset, static_cast<int16_t>(-len));
  }
  isam_errno = err;
}

// Ends a change: its undo scope closed, and, for a shared change that took the library write
// lock itself, the data file committed and the index file written back while the write lock is
// still held, then the lock released. A change is reported done (1) only when all of it is in
// both files.
//
// Such a change is a session of the journal of its own (undo.cpp), which holds the pre-images of
// both files. When it failed half made, or its index half cannot be written (the B-tree engine
// then rolls the session back itself), the database is put back as before the change from the
// journal, in every process at once, before the write lock goes; should even that fail, the
// journal stays in progress and the next process to look rolls it back. A refused commit of the
// data file (code 7) or of the index file (cberrcode 11) comes after every write: the change
// stays, reported failed. A failed release of the write lock leaves code 27 and the result as
// it was: the change is in the files, and the lock goes at this process's next index-file call.
// A change that failed before keeps its codes, the B-tree's error triple included.
//
// Without a journal (none could be made), a change that failed half made and that its undo scope
// could not put back is dropped whole (cbdiscard), and its data half taken back from the notes.
int I_commit_unlock(db_obj *db, int took_wlock, int result) {
  I_undo_end(db, result);
  if (!took_wlock) {
    if (I_undo_release(db) != 1 && result == 1) result = -1;
    return result;
  }
  int err = isam_errno, cb_err = cberrcode, cb_con = cbconcode, cb_fcn = cbfcncode;
  data_undo &u = db->undo;
  bool failed_before = result == -1;
  bool journalled = u.own_session;
  if (failed_before && u.broken && !u.restored) {
    if (journalled) {
      cbjournal_abandon(db->def_tree);  // the whole session, both files
      I_undo_locks(db);
    } else if (cbdiscard(db->def_tree) == 1) {
      I_data_undo(db);
    }
  }
  if (_cb_commitblk(db->data_fd) == -1 && result != -1) result = I_fail(IE_DATA_FILE);
  if (cbflush(db->def_tree) != 1) {
    if (journalled)
      I_undo_locks(db);  // the engine rolled the session back, the data file with it
    else if (cberrcode == CBE_WRITE)
      I_data_undo(db);
    if (result != -1) result = I_fail(IE_INDEX_FILE);
  }
  if (I_undo_release(db) != 1 && result != -1) result = -1;
  I_unlockfile(db, LK_LIB_WRITE);
  if (failed_before) {
    isam_errno = err;
    cberrcode = cb_err;
    cbconcode = cb_con;
    cbfcncode = cb_fcn;
  }
  return result;
}

// Takes the library write lock for one change unless a write lock is already held: 1 taken,
// 0 not needed, -1 refused (code 26).
int I_change_lock(db_obj *db) {
  if (!db->shared || (db->lock_state & LK_WRITE_BITS) != 0) return 0;
  if (I_lockfile(db, LK_LIB_WRITE) != 1) return I_fail(IE_LOCK);
  return 1;
}

int iaddrec(db_obj *db, index_obj *index, const void *const *values) {
  I_db_object = db;
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  if (index != nullptr && !I_valid_index(db, index)) return I_fail(IE_BAD_INDEX);
  if (db->read_only) return I_fail(IE_READ_ONLY);
  if (!I_values_given(db, values)) return -1;
  int took = I_change_lock(db);
  if (took < 0) return -1;
  I_undo_begin(db);
  int32_t offset = 0;
  int locked = 0;
  int result = I_adddata_locked(db, values, &offset, &locked);
  if (result == 1) result = I_upindexes(db, values, offset);
  if (result == 1 && index != nullptr) {
    if (index->number == 0) {
      result = phys_move_to(db, index, offset, locked);
      locked = 0;
    } else {
      index->status = 1;
      result = place_on(index, values, offset);
    }
  }
  if (locked && db->liblock_offset == offset) I_libunlock(db);
  result = I_commit_unlock(db, took, result);
  // A record taken back with its data half leaves no cursor on its slot.
  if (db->undo.applied && index != nullptr && index->number == 0 && db->phys_offset == offset)
    I_phys_takeoff(db, index);
  return result;
}

int I_adddata(db_obj *db, const void *const *values, int32_t *offset_out) {
  int locked = 0;
  int r = I_adddata_locked(db, values, offset_out, &locked);
  if (locked) I_libunlock(db);
  return r;
}

// Writes the values as a new record. The slot is chosen (and claimed under its library lock)
// by I_emptyrec; on success it stays locked for the caller when *locked_out is 1.
int I_adddata_locked(db_obj *db, const void *const *values, int32_t *offset_out, int *locked_out) {
  *locked_out = 0;
  std::vector<int> widths;
  int16_t len = 0;
  if (I_measure(db, values, &widths, &len) != 1) return -1;
  int32_t before = db->liblock_offset;
  int32_t offset = I_emptyrec(db, &len);
  if (offset == 0) return -1;
  db->undo.claimed_len = len;
  int locked = before == 0 && db->liblock_offset == offset;
  int took = 0;
  if (!locked && I_liblock(db, offset, &took) != 1) return -1;
  locked = locked || took;
  if (I_putslot(db, offset, len, values, widths.data()) != 1) {
    int err = isam_errno;
    give_back(db, offset, len);
    isam_errno = err;
    if (locked) I_libunlock(db);
    return -1;
  }
  *offset_out = offset;
  *locked_out = locked;
  return 1;
}

bool I_values_given(db_obj *db, const void *const *values) {
  if (values == nullptr) return I_fail(IE_ARGUMENT), false;
  for (int i = 0; i < db->nfields; ++i)
    if (values[i] == nullptr) return I_fail(IE_ARGUMENT), false;
  return true;
}

// Each field's stored width and the body length of a record of these values. A record over
// 32767 bytes is refused (code 36): its length word could not hold it.
int I_measure(db_obj *db, const void *const *values, std::vector<int> *widths, int16_t *len) {
  try {
    widths->resize(db->nfields);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  I_calc_fieldlens(values, db, widths->data());
  int body = I_calc_reclen(widths->data(), db->nfields);
  if (body > kMaxBody) return I_fail(IE_REC_TOO_LONG);
  *len = static_cast<int16_t>(body);
  return 1;
}

namespace {
// A new slot's length word and fields, laid out as they go to the file, for one write.
std::vector<char> slot_image;
}  // namespace

int I_putslot(db_obj *db, int32_t offset, int16_t len, const void *const *values,
              const int *widths) {
  size_t total = 2;
  for (int i = 0; i < db->nfields; ++i) total += widths[i] > 0 ? widths[i] : 0;
  try {
    if (slot_image.size() < total) slot_image.resize(total);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  char *p = slot_image.data();
  std::memcpy(p, &len, 2);
  size_t at = 2;
  for (int i = 0; i < db->nfields; ++i) {
    if (widths[i] <= 0) continue;
    std::memcpy(p + at, values[i], widths[i]);
    at += widths[i];
  }
  if (I_dwrite(db, offset, static_cast<int>(total), p) != 1) return -1;
  if (int64_t{offset} + static_cast<int64_t>(total) > db->size_seen)
    db->size_seen = offset + static_cast<int32_t>(total);  // the file reaches that far now
  return 1;
}

int I_putrec(db_obj *db, int32_t offset, int16_t len, int nfields, const void *const *values,
             const int *widths) {
  if (I_dputlen(db, offset, len) != 1) return -1;
  int32_t at = offset + 2;
  for (int i = 0; i < nfields; ++i) {
    if (widths[i] > 0 && I_dwrite(db, at, widths[i], values[i]) != 1) return -1;
    at += widths[i];
  }
  return 1;
}

void I_calc_fieldlens(const void *const *values, db_obj *db, int *widths) {
  for (int i = 0; i < db->nfields; ++i) {
    int w = 0;
    switch (db->field_type[i]) {
      case FT_STRING:
      case FT_CSTRING: {
        size_t n = strnlen(static_cast<const char *>(values[i]), kWidthCap);
        w = static_cast<int>(n) + 1;
        break;
      }
      case FT_INT:
      case FT_UINT:
        w = 2;
        break;
      case FT_LONG:
      case FT_FLOAT:
        w = 4;
        break;
      case FT_DOUBLE:
        w = 8;
        break;
      case FT_BINARY:
        w = db->bin_width.empty() ? 1 : db->bin_width[i];
        break;
      default:
        w = 0;
        break;
    }
    widths[i] = w;
  }
}

// The body length: the widths' sum (above 32767 when the record cannot be stored).
int I_calc_reclen(const int *widths, int count) {
  int64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += widths[i];
  return sum > kWidthCap ? kWidthCap : static_cast<int>(sum);
}

// Enters the new record at offset into every keyed index. When one refuses it, its key leaves
// the indexes that took it and its slot becomes a hole again; isam_errno and the B-tree's error
// triple still tell why the index refused.
int I_upindexes(db_obj *db, const void *const *values, int32_t offset) {
  index_obj *failed = nullptr;
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == 0) continue;
    if (I_up1index(ix, values, offset) != 1) {
      failed = ix;
      break;
    }
  }
  if (failed == nullptr) return 1;
  int err = isam_errno, cb_err = cberrcode, cb_con = cbconcode, cb_fcn = cbfcncode;
  for (index_obj *ix = db->indexes; ix != failed; ix = ix->next) {
    if (ix->number != 0 && I_del1index(ix, values, offset) != 1) I_undo_broken(db);
  }
  // The slot's length as written (read back, or as claimed when the read fails), and the slot
  // freed again.
  int16_t len = 0;
  if (I_reclen(db, offset, &len) != 1) len = db->undo.claimed_len;
  I_unclaim(db, offset, len, 0);
  // Restored only now: the free-space calls leave codes of their own even when they succeed.
  cberrcode = cb_err;
  cbconcode = cb_con;
  cbfcncode = cb_fcn;
  isam_errno = err;
  return -1;
}

int I_up1index(index_obj *index, const void *const *values, int32_t offset) {
  int len = I_mkkey(index, values, I_db_key.buf.data(), I_db_key.size);
  if (len < 0) return -1;
  I_db_key.len = len;
  int dups_ok = index->unique ? 0 : 1;
  if (cbinsert(index->tree, I_db_key.buf.data(), len, offset, dups_ok) == -1)
    return I_fail(IE_INDEX_FILE);
  return 1;
}
