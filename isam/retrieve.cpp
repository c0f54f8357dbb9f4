// SPDX-License-Identifier: MIT
// Record retrieval: reading the record under an index into caller buffers, and the internal
// fetches by data-file offset used by deletion, change and index building. Every read runs
// under a short-lived lock on the record's slot (none when the process already holds it).
//
// Nothing that the files say is taken on trust. A slot must start after the header, hold at
// least the least widths of its fields and end inside the data file; its fields must parse
// inside its body (walking the field types from the start); and a record reached through a
// keyed index must give, from its stored values, the very key that named it (a key whose item
// points into the middle of another slot, or at a slot that another record took since, does
// not). A slot that fails any of these is damage: the read fails with code 7 and delivers
// nothing of it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "btree/cbcursor.h"
#include "isam/isam_int.h"

fetched_rec Irec;

namespace {

// The key under the cursor of the keyed index whose record was located last (current_offset):
// the cursor's own copy, which stays as it is until the next call on that index's tree handle.
// Every read checks its record against it before it makes such a call.
const char *cursor_key = nullptr;
int cursor_key_len = 0;

// Releases the library's record lock on every path out, when this call took it.
class LibLock {
 public:
  explicit LibLock(db_obj *db, int locked = 0) : db_(db), locked_(locked) {}
  ~LibLock() { release(); }
  LibLock(const LibLock &) = delete;
  LibLock &operator=(const LibLock &) = delete;
  int take(int32_t offset) { return I_liblock(db_, offset, &locked_); }
  int release() {
    if (!locked_) return 1;
    locked_ = 0;
    return I_libunlock(db_);
  }

 private:
  db_obj *db_;
  int locked_;
};

// The slot read last by read_slot: its length word and the body bytes that came with it.
std::vector<char> slot_bytes;
int slot_have = 0;  // body bytes in slot_bytes, from offset 2 on
int body_hint = 0;  // the last body read, rounded up: what the next read takes at once

// Reads and checks the length word of the record slot at offset, 1 or -1 with code 7, taking
// in the same call as much of its body as the last body read (rounded up to 256 bytes), at most
// `room` bytes (room < 0: no limit of the caller's). Bytes past a shorter slot are read with it
// and left unused; slot_body hands out the body and reads whatever this read did not take.
//
// The data file's size bounds the read and the slot. The size measured last is tried first:
// files grow (a slot past it, appended since, makes the check fail), and shrink only when a
// failed append is cut off (a read past the end then comes short). When either fails, the file
// is measured again, and only a size that changed gets a second read: every verdict rests on
// the file as it is, and a read that fails by itself fails the call.
int read_slot(db_obj *db, int32_t offset, int room, int16_t *len) {
  *len = 0;
  slot_have = 0;
  int32_t size = db->size_seen;
  bool fresh = false;  // size measured by this call
  if (int64_t{offset} + 2 > size) {
    if (_cb_filesize(db->data_fd, &size) != 1) return I_fail(IE_DATA_FILE);
    db->size_seen = size;
    fresh = true;
  }
  for (;;) {
    if (offset < 0 || int64_t{size} - offset < 2) return I_fail(IE_DATA_FILE);
    int want = 2 + (room >= 0 && room < body_hint ? room : body_hint);
    if (want > size - offset) want = size - offset;
    try {
      if (slot_bytes.size() < static_cast<size_t>(want)) slot_bytes.resize(want);
    } catch (const std::bad_alloc &) {
      return I_fail(IE_NO_MEMORY);
    }
    int16_t l = 0;
    bool read = _cb_read(db->data_fd, offset, want, slot_bytes.data()) == 1;
    if (read) std::memcpy(&l, slot_bytes.data(), 2);
    bool sound = read && I_check_body_in(db, offset, l, size) == 1;
    if (!sound) {
      int32_t now = 0;
      if (fresh || _cb_filesize(db->data_fd, &now) != 1 || now == size) return I_fail(IE_DATA_FILE);
      db->size_seen = size = now;
      fresh = true;
      continue;
    }
    slot_have = want - 2;
    body_hint = (l + 255) / 256 * 256;
    *len = l;
    return 1;
  }
}

// Copies count bytes of the body of the slot at offset, which read_slot has just read, into
// dst: 1, or -1 with code 7 when the part it did not take cannot be read.
int slot_body(db_obj *db, int32_t offset, int count, char *dst) {
  int have = count < slot_have ? count : slot_have;
  if (have > 0) std::memcpy(dst, slot_bytes.data() + 2, have);
  if (count > have && _cb_read(db->data_fd, offset + 2 + have, count - have, dst + have) != 1)
    return I_fail(IE_DATA_FILE);
  return 1;
}

// Marks the start of each field inside `length` bytes of body; entries from the first field
// that does not fit up to entry nfields are null. Returns the number of fields marked.
template <class P>
int mark(db_obj *db, const char *body, int length, P *field_ptrs) {
  int used = 0;
  int i = 0;
  for (; i < db->nfields; ++i) {
    int w = I_field_width(db, i, body + used, length - used);
    if (w < 0 || length - used - w < 0) break;
    field_ptrs[i] = const_cast<char *>(body + used);
    used += w;
  }
  int marked = i;
  for (; i <= db->nfields; ++i) field_ptrs[i] = nullptr;
  return marked;
}

// Marks every field of a whole body: 1, or -1 with code 7 when they do not all fit in it.
template <class P>
int mark_all(db_obj *db, const char *body, int length, P *field_ptrs) {
  return mark(db, body, length, field_ptrs) == db->nfields ? 1 : I_fail(IE_DATA_FILE);
}

// The record a keyed index's cursor named gives, from its stored values, the key under that
// cursor (cursor_key, compared as the index file orders keys): 1, or -1 with code 7. The
// physical index names its records by their place in the chain and needs no such check.
template <class P>
int key_names_record(index_obj *ix, const P *fields) {
  if (ix->number == 0) return 1;
  db_obj *db = ix->db;
  const int have = cursor_key_len;
  // The common index, one whole text field: its key is the prefix byte and the text with its
  // NUL, so the stored key is compared with the record's text in place. A key of other bytes
  // goes the long way below, which also tells a key that orders equal from damage.
  if (ix->nkeyfields == 1 && (ix->keypart.empty() || ix->keypart[0].length <= 0)) {
    const int f = ix->keyfield[0];
    const int type = db->field_type[f];
    if ((type == FT_STRING || type == FT_CSTRING) && fields[f] != nullptr) {
      const char *text = static_cast<const char *>(fields[f]);
      const int n = static_cast<int>(std::strlen(text)) + 1;  // mark_all found its NUL
      if (have == n + 1 && have <= I_db_key.size &&
          static_cast<unsigned char>(cursor_key[0]) == (ix->number & 0xff) &&
          std::memcmp(cursor_key + 1, text, static_cast<size_t>(n)) == 0)
        return 1;
    }
  }
  const void *const *values = nullptr;
  if constexpr (std::is_same_v<P, const void *>) {
    values = fields;
  } else {
    // The caller's field pointers as values; the list is kept from call to call.
    static std::vector<const void *> as_values;
    try {
      as_values.assign(fields, fields + db->nfields + 1);
    } catch (const std::bad_alloc &) {
      return I_fail(IE_NO_MEMORY);
    }
    values = as_values.data();
  }
  int n = I_mkkey(ix, values, I_db_key.buf.data(), I_db_key.size);
  if (n < 0) return I_fail(IE_DATA_FILE);
  // The key stored for a record is the one built from it, byte for byte, unless the record
  // changed since (or another record's key names it); keys of the same bytes always compare
  // equal, so only keys that differ need the index's compare.
  if (have == n && std::memcmp(cursor_key, I_db_key.buf.data(), static_cast<size_t>(n)) == 0)
    return 1;
  if (I_compare(cursor_key, have, I_db_key.buf.data(), n) != 0) return I_fail(IE_DATA_FILE);
  return 1;
}

// Keeps the cursor's copy of the key under a keyed index's cursor as cursor_key: 1, or -1 with
// code 9 (an empty key).
int keep_cursor_key(const char *key, int len) {
  if (len < 1) return I_fail(IE_INDEX_FILE);
  cursor_key = key;
  cursor_key_len = len;
  return 1;
}

// Keeps the key under a keyed index's cursor as cursor_key: 1, or -1 with code 9.
int take_cursor_key(index_obj *ix) {
  int32_t item = 0;
  const char *key = nullptr;
  int len = 0;
  if (cbcurpair(ix->tree, &item, &key, &len) != 1) return I_fail(IE_INDEX_FILE);
  return keep_cursor_key(key, len);
}

// Offset of the record under an index: its status when it stands on none; phys_offset for the
// physical index; for a keyed index the item under its cursor, whose key must still belong to
// the index (and is kept in cursor_key). On success the status is 1 and the index read lock
// (`read`) stays held so that the record can be locked under it: a writer cannot move or free
// the record in between.
int current_offset(db_obj *db, index_obj *ix, I_read_lock *read, int32_t *offset) {
  if (ix->status != 1) return ix->status;
  *offset = db->phys_offset;
  if (ix->number == 0) return *offset == 0 ? I_fail(IE_NO_CURRENT) : 1;
  if (read->take() != 1) return I_fail(IE_LOCK);
  // The item and the whole key in one look at the tree; the key's prefix byte tells whether it
  // is still one of this index's keys (I_check_prefix's verdict, without asking the tree for
  // the byte again).
  const char *key = nullptr;
  int len = 0;
  int r = cbcurpeek(ix->tree, false, offset, &key, &len);
  if (r != 1) r = cbcurpair(ix->tree, offset, &key, &len);
  if (r == 1) r = keep_cursor_key(key, len);
  if (r == 1) {
    int pfx = static_cast<unsigned char>(cursor_key[0]);
    r = ix->status = pfx == ix->number ? 1 : (pfx > ix->number ? I_AFTER : I_BEFORE);
  } else if (r == I_BEFORE || r == I_AFTER) {
    ix->status = r;
  } else {
    r = I_fail(IE_INDEX_FILE);
  }
  if (r != 1) {
    read->release();
    return r;
  }
  ix->status = 1;
  return 1;
}

// I_lock_cur once the database and the index are known to be sound (the public entry checked
// them), under the index read lock `read`, which the caller may hold already (a move just made
// under it): it is let go once the record is locked, or the record proved not to be there.
int lock_current(db_obj *db, index_obj *ix, I_read_lock *read, int32_t *offset_out,
                 int *locked_out) {
  *offset_out = 0;
  *locked_out = 0;
  int32_t offset = 0;
  int r = current_offset(db, ix, read, &offset);
  if (r != 1) return r;
  r = I_liblock(db, offset, locked_out);
  read->release();
  if (r == 1) *offset_out = offset;
  return r;
}

int lock_current(db_obj *db, index_obj *ix, int32_t *offset_out, int *locked_out) {
  I_read_lock read(db);
  return lock_current(db, ix, &read, offset_out, locked_out);
}

// Copies each field of a body into its own buffer (igetrec2, igetrec3). The fields are known
// to lie inside the body.
int copy_fields(db_obj *db, const std::vector<char> &body, void **values, int *sizes, bool grow) {
  int used = 0;
  const int length = static_cast<int>(body.size());
  for (int i = 0; i < db->nfields; ++i) {
    int w = I_field_width(db, i, body.data() + used, length - used);
    if (w < 0 || w > length - used) return I_fail(IE_DATA_FILE);
    bool text = db->field_type[i] == FT_STRING || db->field_type[i] == FT_CSTRING;
    if (grow && text && w > sizes[i]) {
      void *p = std::realloc(values[i], w);
      if (p == nullptr) return I_fail(IE_NO_MEMORY);
      values[i] = p;
      sizes[i] = w;
    }
    if (sizes != nullptr && w > sizes[i]) return I_fail(IE_FIELD_BUF);
    if (w > 0 && values[i] == nullptr) return I_fail(IE_ARGUMENT);
    if (w > 0) std::memcpy(values[i], body.data() + used, w);
    used += w;
  }
  return 1;
}

// Locates, locks and reads the whole record under an index into `body`, checking it as a
// record of that index. 1, the status when the index stands on no record, or -1 with a code.
int read_current(db_obj *db, index_obj *ix, std::vector<char> *body) {
  int32_t offset = 0;
  int locked = 0;
  int r = lock_current(db, ix, &offset, &locked);
  LibLock lock(db, locked);
  if (r != 1) return r;
  int16_t len = 0;
  if (read_slot(db, offset, -1, &len) != 1) return -1;
  try {
    body->resize(len);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  if (len > 0 && slot_body(db, offset, len, body->data()) != 1) return -1;
  lock.release();
  std::vector<const char *> fields;
  try {
    fields.resize(db->nfields + 1);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  if (mark_all(db, body->data(), len, fields.data()) != 1) return -1;
  return key_names_record(ix, fields.data());
}

int getrec_fields(db_obj *db, index_obj *ix, void **values, int *sizes, bool grow) {
  if (!I_enter(db, ix)) return -1;
  if (values == nullptr || (grow && sizes == nullptr)) return I_fail(IE_ARGUMENT);
  std::vector<char> body;
  int r = read_current(db, ix, &body);
  if (r != 1) return r;
  return copy_fields(db, body, values, sizes, grow);
}

}  // namespace

int I_field_width(db_obj *db, int i, const char *p, int room) {
  switch (db->field_type[i]) {
    case FT_STRING:
    case FT_CSTRING: {
      const void *nul = room > 0 ? std::memchr(p, '\0', room) : nullptr;
      return nul ? static_cast<int>(static_cast<const char *>(nul) - p) + 1 : -1;
    }
    case FT_INT:
    case FT_UINT:
      return 2;
    case FT_LONG:
    case FT_FLOAT:
      return 4;
    case FT_DOUBLE:
      return 8;
    case FT_BINARY:
      return db->bin_width.empty() ? 1 : db->bin_width[i];
    default:
      return 0;
  }
}

int I_mark_fields(db_obj *db, const char *body, int length, const void **field_ptrs) {
  mark(db, body, length, field_ptrs);
  return db->nfields + 1;
}

int I_check_current(db_obj *db, index_obj *ix, int32_t offset, const fetched_rec *rec) {
  if (ix->number != 0) {
    if (take_cursor_key(ix) != 1) return -1;
    if (key_names_record(ix, rec->rec_fields.data()) != 1) return -1;
  }
  for (index_obj *other = db->indexes; other != nullptr; other = other->next) {
    if (other->number == 0) continue;
    int n = I_mkkey(other, rec->rec_fields.data(), I_db_key.buf.data(), I_db_key.size);
    if (n < 0) return I_fail(IE_DATA_FILE);
    // def_tree's cursor serves no position of its own once the database is open.
    int32_t item = offset;
    int r = cbfinditem(db->def_tree, I_db_key.buf.data(), n, &item);
    if (r == -1) return I_fail(IE_INDEX_FILE);
    if (r != 2) return I_fail(IE_DATA_FILE);
  }
  return 1;
}

int I_lock_cur(db_obj *db, index_obj *index, int32_t *offset_out, int *locked_out) {
  *offset_out = 0;
  *locked_out = 0;
  if (!I_enter(db, index)) return -1;
  return lock_current(db, index, offset_out, locked_out);
}

int igetrec(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size) {
  if (!I_enter(db, index)) return -1;
  if (field_ptrs == nullptr || rec == nullptr || rec_size < 1) return I_fail(IE_ARGUMENT);
  I_read_lock read(db);
  return I_getrec(db, index, &read, field_ptrs, rec, rec_size);
}

int I_getrec(db_obj *db, index_obj *index, I_read_lock *read, char **field_ptrs, char *rec,
             int rec_size) {
  int32_t offset = 0;
  int locked = 0;
  int r = lock_current(db, index, read, &offset, &locked);
  LibLock lock(db, locked);
  if (r != 1) return r;
  int16_t len = 0;
  if (read_slot(db, offset, rec_size, &len) != 1) {
    mark(db, rec, 0, field_ptrs);  // nothing of a damaged slot is handed out
    return -1;
  }
  if (rec_size < len) {
    int n = rec_size - 1;
    int rd = n > 0 ? slot_body(db, offset, n, rec) : 1;
    rec[n] = '\0';
    if (rd == 1) mark(db, rec, n, field_ptrs);
    return I_fail(IE_REC_BUF);
  }
  if (len > 0 && slot_body(db, offset, len, rec) != 1) return -1;
  if (mark_all(db, rec, len, field_ptrs) != 1 || key_names_record(index, field_ptrs) != 1) {
    mark(db, rec, 0, field_ptrs);  // nothing of a damaged slot is handed out
    return -1;
  }
  return 1;
}

int igetrec2(db_obj *db, index_obj *index, void **values, int *sizes) {
  return getrec_fields(db, index, values, sizes, false);
}

int igetrec3(db_obj *db, index_obj *index, void **values, int *sizes) {
  return getrec_fields(db, index, values, sizes, true);
}

int igetreclen(db_obj *db, index_obj *index, int16_t *len_out) {
  if (len_out != nullptr) *len_out = 0;
  if (!I_enter(db, index)) return -1;
  if (len_out == nullptr) return I_fail(IE_ARGUMENT);
  // The whole slot is read and checked: a length from a slot that is not the index's record
  // would be a length of nothing.
  std::vector<char> body;
  int r = read_current(db, index, &body);
  if (r == 1) *len_out = static_cast<int16_t>(body.size());
  if (r == -1 && isam_errno == IE_NONE) isam_errno = IE_DATA_FILE;  // the body read failed
  return r;
}

int I_reclen(db_obj *db, int32_t offset, int16_t *len_out) {
  *len_out = 0;
  LibLock lock(db);
  if (lock.take(offset) != 1) return -1;
  int16_t len = 0;
  if (read_slot(db, offset, 0, &len) != 1) return -1;
  *len_out = len;
  return 1;
}

// The record's buffers are kept for the next fetch (every deletion and change fetches one):
// only its length and field marks go.
int I_rlserec(fetched_rec *rec) {
  std::fill(rec->rec_fields.begin(), rec->rec_fields.end(), nullptr);
  rec->rec_len = 0;
  return 1;
}

namespace {

// Makes Irec ready for a slot body of len bytes: 1, or 0 with code IE_NO_MEMORY (Irec
// released). The buffer is grown only, never cleared: the body is read over what it held.
int size_irec(db_obj *db, int16_t len) {
  Irec.rec_len = len;
  try {
    if (Irec.rec_buf.size() < static_cast<size_t>(len)) Irec.rec_buf.resize(len);
    Irec.rec_fields.assign(db->nfields + 1, nullptr);
  } catch (const std::bad_alloc &) {
    I_rlserec(&Irec);
    isam_errno = IE_NO_MEMORY;
    return 0;
  }
  return 1;
}

// The whole body of the slot at offset (len bytes, Irec sized for it) read into Irec and its
// fields marked: Irec, or none with code 7 and Irec released.
fetched_rec *irec_whole_body(db_obj *db, int32_t offset, int16_t len) {
  if ((len > 0 && slot_body(db, offset, len, Irec.rec_buf.data()) != 1) ||
      mark_all(db, Irec.rec_buf.data(), len, Irec.rec_fields.data()) != 1) {
    I_rlserec(&Irec);
    return nullptr;
  }
  return &Irec;
}

}  // namespace

fetched_rec *I_fetchrec(db_obj *db, int32_t offset) {
  LibLock lock(db);
  if (lock.take(offset) != 1) return nullptr;
  int16_t len = 0;
  if (read_slot(db, offset, -1, &len) != 1) return nullptr;
  if (size_irec(db, len) != 1) return nullptr;
  return irec_whole_body(db, offset, len);
}

namespace {

// Body bytes taken at once when only the key fields are wanted.
constexpr int kKeyRead = 256;

// True when field i is a key field of one of the database's keyed indexes.
bool is_key_field(const db_obj *db, int i) {
  for (const index_obj *ix = db->indexes; ix != nullptr; ix = ix->next)
    for (int j = 0; j < ix->nkeyfields && ix->number != 0; ++j)
      if (ix->keyfield[j] == i) return true;
  return false;
}

// Marks the fields of a slot body of len bytes of which the first `have` were read (at
// `body`), as mark_all would on the whole body: 1 with *reach the bytes that the key and text
// fields need, 0 when they need bytes past `have`, -1 (code 7) when the fields do not fit the
// body. Field pointers are set into `out`, relative to `dst`.
int mark_keys(db_obj *db, const char *body, int have, int len, char *dst, int *reach,
              const void **out) {
  int used = 0;
  *reach = 0;
  for (int i = 0; i < db->nfields; ++i) {
    const bool text = db->field_type[i] == FT_STRING || db->field_type[i] == FT_CSTRING;
    int w = I_field_width(db, i, body + used, text ? have - used : 0);
    if (w < 0) return have < len ? 0 : I_fail(IE_DATA_FILE);  // no NUL among the bytes read
    if (len - used - w < 0) return I_fail(IE_DATA_FILE);
    if (text || is_key_field(db, i)) {
      if (used + w > have) return 0;
      *reach = used + w;
    }
    out[i] = dst + used;
    used += w;
  }
  out[db->nfields] = nullptr;
  return 1;
}

}  // namespace

fetched_rec *I_fetchkeys(db_obj *db, int32_t offset) {
  LibLock lock(db);
  if (lock.take(offset) != 1) return nullptr;
  int16_t len = 0;
  if (read_slot(db, offset, kKeyRead, &len) != 1) return nullptr;
  if (size_irec(db, len) != 1) return nullptr;
  int have = slot_have < len ? slot_have : len;
  int reach = 0;
  int m = mark_keys(db, slot_bytes.data() + 2, have, len, Irec.rec_buf.data(), &reach,
                    Irec.rec_fields.data());
  if (m == 1) {
    if (reach > 0) std::memcpy(Irec.rec_buf.data(), slot_bytes.data() + 2, reach);
    return &Irec;
  }
  if (m == 0) return irec_whole_body(db, offset, len);  // the keys reach past the first read
  I_rlserec(&Irec);                                     // mark_keys set the code
  return nullptr;
}

namespace {

// The whole body of the slot at offset (len bytes), read into `body`, checked as a record of ix:
// 1, or -1 with the code.
int check_whole_body(db_obj *db, index_obj *ix, int32_t offset, int16_t len,
                     std::vector<char> *body, std::vector<const void *> *fields) {
  try {
    body->resize(len);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  if (len > 0 && slot_body(db, offset, len, body->data()) != 1) return -1;
  if (mark_all(db, body->data(), len, fields->data()) != 1) return -1;
  return key_names_record(ix, fields->data());
}

}  // namespace

int I_getrecpart(db_obj *db, index_obj *ix, I_read_lock *read, char **field_ptrs, char *rec,
                 int rec_size, int16_t *len_out) {
  int32_t offset = 0;
  int locked = 0;
  int r = lock_current(db, ix, read, &offset, &locked);
  LibLock lock(db, locked);
  if (r != 1) return r;
  // Kept from call to call: the field marks of the checked body, and a whole body when the
  // check needs more than the part asked for.
  static std::vector<const void *> checked;
  static std::vector<char> whole;
  try {
    checked.resize(db->nfields + 1);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  int16_t len = 0;
  int give = 0;  // the bytes handed out: the part asked for, or the whole body when shorter
  auto read_part = [&]() -> int {
    if (read_slot(db, offset, rec_size, &len) != 1) return -1;
    const int have = slot_have < len ? slot_have : len;
    give = rec_size < len ? rec_size : len;
    char *read_body = slot_bytes.data() + 2;
    int reach = 0;
    int m = mark_keys(db, read_body, have, len, read_body, &reach, checked.data());
    if (m < 0) return -1;
    if (m == 0) {
      // A key or text field reaches past the part read: the record is checked whole.
      if (check_whole_body(db, ix, offset, len, &whole, &checked) != 1) return -1;
      if (give > 0) std::memcpy(rec, whole.data(), give);
      return 1;
    }
    if (key_names_record(ix, checked.data()) != 1) return -1;
    return give > 0 ? slot_body(db, offset, give, rec) : 1;
  };
  if (read_part() != 1) {
    mark(db, rec, 0, field_ptrs);  // nothing of a damaged slot is handed out
    return -1;
  }
  mark(db, rec, give, field_ptrs);
  if (len_out != nullptr) *len_out = len;
  return 1;
}

int igetrecpart(db_obj *db, index_obj *index, char **field_ptrs, char *rec, int rec_size,
                int16_t *len_out) {
  if (len_out != nullptr) *len_out = 0;
  if (!I_enter(db, index)) return -1;
  if (field_ptrs == nullptr || rec == nullptr || rec_size < 1) return I_fail(IE_ARGUMENT);
  I_read_lock read(db);
  return I_getrecpart(db, index, &read, field_ptrs, rec, rec_size, len_out);
}

int I_get_rec(db_obj *db, int32_t offset, fetched_rec *rec) {
  LibLock lock(db);
  if (lock.take(offset) != 1) return -1;
  int16_t len = 0;
  if (read_slot(db, offset, -1, &len) != 1) return -1;
  try {
    if (rec->rec_len < len || rec->rec_buf.size() < static_cast<size_t>(len)) {
      std::vector<char>().swap(rec->rec_buf);
      rec->rec_buf.resize(len);
      rec->rec_len = len;
    }
    if (rec->rec_fields.size() < static_cast<size_t>(db->nfields) + 1)
      rec->rec_fields.resize(db->nfields + 1);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  if (len > 0 && slot_body(db, offset, len, rec->rec_buf.data()) != 1) return I_fail(IE_DATA_FILE);
  return mark_all(db, rec->rec_buf.data(), len, rec->rec_fields.data());
}
