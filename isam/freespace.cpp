// SPDX-License-Identifier: MIT
// Free-space manager: where a new record's slot goes, and the holes that freed slots become.
//
// A hole is a slot whose length word is negative: -L, followed by a body of L bytes (1..32767)
// of no meaning. A hole never has an empty body: a length word of 0 is an empty record. Every
// hole of a database with an index file has exactly one entry in each of two lists, both kept
// in the index file and reached only through the database's second handle, space_tree, so that
// no index cursor moves:
//
//   offset entry  FE oo oo oo oo   (offset, 32 bits, most significant byte first)  item = L
//   size entry    FF ll ll         (body length, 16 bits, most significant first)  item = offset
//
// The size entries sort last in the whole file, by length and then by offset (the item), so
// the last entry of the file is the largest hole, the one at the highest offset among equals.
// Slot choice is worst fit: only that hole is considered; when it is too small the file grows.
//
// Invariant kept here: apart from holes whose joined body would pass 32767 bytes, no two holes
// are adjacent (the second starting where the first ends).
#include <cstdint>

#include "isam/isam_int.h"

namespace {

constexpr int kSizeKeyLen = 3;
constexpr int kOffsetKeyLen = 5;
constexpr int32_t kMaxFileOffset = INT32_MAX;  // data-file offsets are 32-bit items

// Releases the library lock taken on a slot that is then not handed out after all.
void drop_claim(db_obj *db, int locked) {
  if (locked) I_libunlock(db);
}

// A hole of body length `len` at `offset` just shrank or moved. When another hole now starts
// right where it ends and the two together fit one length word, they become one: the hole was
// only kept apart from it because the two did not fit before. 1, 0 (nothing to join) or -1.
int join_next(db_obj *db, int32_t offset, int16_t len) {
  char key[kOffsetKeyLen];
  int64_t next = int64_t{offset} + len + 2;
  if (next > kMaxFileOffset) return 0;
  I_mk_offset_key(static_cast<int32_t>(next), key);
  int32_t next_len = 0;
  int r = cbfind(db->space_tree, key, kOffsetKeyLen, &next_len);
  if (r == -1) return I_fail(IE_INDEX_FILE);
  if (r != 2 || next_len <= 0 || len + next_len + 2 > kMaxBody) return 0;
  if (I_check_hole(db, static_cast<int32_t>(next), static_cast<int16_t>(next_len)) != 1) return -1;
  int16_t joined = static_cast<int16_t>(len + next_len + 2);
  if (I_mod_hole(db, len, offset, joined, offset) == 0) return -1;
  if (I_rm_hole(db->space_tree, static_cast<int16_t>(next_len), static_cast<int32_t>(next)) == 0)
    return -1;
  return 1;
}

// Hands out (part of) the hole of body length `hole_len` at `offset` for a body of *len bytes;
// the slot's library lock is taken first, so that no other process's physical walk can see
// the claimed slot before its record is written, and nothing changes when it is refused.
int32_t take_hole(db_obj *db, int16_t *len, int32_t offset, int16_t hole_len) {
  if (I_check_hole(db, offset, hole_len) != 1) return 0;
  int locked = 0;
  if (I_liblock(db, offset, &locked) != 1) return 0;
  I_undo_word(db, offset, static_cast<int16_t>(-hole_len));
  int16_t want = *len;
  int keep_apart = db->min_reclen > 3 ? db->min_reclen : 3;  // the rest must have a body
  if (want + keep_apart > hole_len) {
    *len = hole_len;
    if (I_rm_hole(db->space_tree, hole_len, offset) == 0) {
      drop_claim(db, locked);
      return 0;
    }
    return offset;
  }
  int16_t rest_len = static_cast<int16_t>(hole_len - want - 2);
  int32_t rest = offset + want + 2;
  if (I_mod_hole(db, hole_len, offset, rest_len, rest) == 0) {
    drop_claim(db, locked);
    return 0;
  }
  // The slot is claimed; a failed join only leaves the two holes apart.
  int saved = isam_errno;
  join_next(db, rest, rest_len);
  isam_errno = saved;
  return offset;
}

// Claims a new slot at the end of the data file: its offset is the file's size, locked for the
// library. Nothing is written yet: the caller writes the whole slot, length word and fields, in
// one write (I_putslot) before anything else can append. A physical walk in another process
// cannot read the slot meanwhile: it must lock the slot's length word first, and this process
// holds that lock until the record is written (the write lock of the index file keeps every
// other writer out).
int32_t append_slot(db_obj *db, int16_t len) {
  int32_t size = 0;
  if (_cb_filesize(db->data_fd, &size) != 1 || size < 0) {
    isam_errno = IE_DATA_FILE;
    return 0;
  }
  // The data file never grows past the largest offset a 32-bit item can hold: a full file is
  // refused before anything is claimed or written, and stays as it was.
  if (int64_t{size} + 2 + len > kMaxFileOffset) {
    isam_errno = IE_DATA_FULL;
    return 0;
  }
  int locked = 0;
  if (I_liblock(db, size, &locked) != 1) return 0;
  I_undo_append(db, size);
  return size;
}

// A freed slot that the hole before it swallowed keeps a length word of its own, made
// negative: a physical walk in another process that read the hole's old length before the
// join, and waited for this slot's lock, must find free space here, not the deleted record.
// The join is done by then (the hole and its entries cover the slot), so a failed write here
// does not make it a failure: the caller must go on to drop the slot's keys.
int mark_swallowed(db_obj *db, int32_t offset, int16_t len) {
  int saved = isam_errno;
  I_dputlen(db, offset, static_cast<int16_t>(-len));
  isam_errno = saved;
  return 1;
}

int free_space_key_op(int r) {
  return r == -1 ? I_fail(IE_INDEX_FILE) : 1;
}

}  // namespace

// A hole found through one of its entries is handed out or joined only when the data file holds
// it (length word -len, body inside the file, after the header) and both lists name it: a
// damaged entry or length word must never have a live record overwritten, and nothing is
// written before the changes of its entries are known to find them.
int I_check_hole(db_obj *db, int32_t offset, int16_t len) {
  int16_t word = 0;
  if (offset < db->data_start || len < 1 || I_data_covers(db, int64_t{offset} + 2 + len) != 1 ||
      _cb_read(db->data_fd, offset, 2, &word) != 1 || word != -len)
    return I_fail(IE_DATA_FILE);
  char size_key[kSizeKeyLen], offset_key[kOffsetKeyLen];
  I_mk_size_key(len, size_key);
  I_mk_offset_key(offset, offset_key);
  int32_t item = offset;
  int r = cbfinditem(db->space_tree, size_key, kSizeKeyLen, &item);
  if (r == 2) {
    item = len;
    r = cbfinditem(db->space_tree, offset_key, kOffsetKeyLen, &item);
  }
  if (r == -1) return I_fail(IE_INDEX_FILE);
  return r == 2 ? 1 : I_fail(IE_DATA_FILE);
}

// The slot for a new record of body length *len (raised to the hole's length when the record
// takes a whole hole). On success the slot is under the library lock (liblock_offset) when a
// lock had to be taken for it; the caller releases it once the record is written. 0 on failure.
int32_t I_emptyrec(db_obj *db, int16_t *len) {
  if (db->space_tree != nullptr) {
    int16_t hole_len = 0;
    int32_t hole = 0;
    int r = I_first_hole(db->space_tree, &hole_len, &hole);
    if (r == -1) return 0;
    if (r == 1 && hole_len >= *len) return take_hole(db, len, hole, hole_len);
  }
  return append_slot(db, *len);
}

int I_deldata(db_obj *db, int32_t offset, int16_t len) {
  return I_add_hole(db, offset, len);
}

// Frees the slot of body length len at offset: it joins the holes right before and after it,
// or becomes a hole of its own with its two list entries.
int I_add_hole(db_obj *db, int32_t offset, int16_t len) {
  cbtree *t = db->space_tree;
  if (t == nullptr) return I_fail(IE_INDEX_FILE);  // no index file: no lists, nothing written
  char key[kOffsetKeyLen];
  I_mk_offset_key(offset, key);
  int32_t item = 0;
  if (cbfind(t, key, kOffsetKeyLen, &item) == -1) return I_fail(IE_INDEX_FILE);
  int32_t n_off = 0, p_off = 0;
  int16_t n_len = 0, p_len = 0;
  if (I_rd_hole_info(t, &n_off, &n_len) != 1) return -1;
  if (cbprev(t, &item) == -1) return I_fail(IE_INDEX_FILE);
  if (I_rd_hole_info(t, &p_off, &p_len) != 1) return -1;
  // A listed hole that overlaps the freed slot means the lists or the slot are damaged:
  // nothing is written.
  if ((n_off != 0 && n_off < int64_t{offset} + 2 + len) ||
      (p_off != 0 && int64_t{p_off} + 2 + p_len > offset))
    return I_fail(IE_DATA_FILE);
  I_undo_word(db, offset, len);
  int merged = I_merge_holes(db, p_off, p_len, offset, len, n_off, n_len);
  if (merged != 0) return merged;
  if (I_dputlen(db, offset, static_cast<int16_t>(-len)) != 1) return -1;
  if (I_add_size_hole(t, len, offset) != 1) return -1;
  if (I_add_offset_hole(t, len, offset) != 1) {
    I_rm_size_hole(t, len, offset);
    return I_fail(IE_INDEX_FILE);
  }
  return 1;
}

// The hole whose offset entry is under the tree's cursor; offset and length 0 when the cursor
// stands on no offset entry.
int I_rd_hole_info(cbtree *tree, int32_t *offset_out, int16_t *len_out) {
  *offset_out = 0;
  *len_out = 0;
  char key[kOffsetKeyLen] = {};
  int r = cbkey(tree, key, kOffsetKeyLen);
  if (r == -1) return I_fail(IE_INDEX_FILE);
  if (r != 1 || static_cast<unsigned char>(key[0]) != I_pfx_offset) return 1;
  int32_t item = 0;
  r = cbcurr(tree, &item);
  if (r == -1) return I_fail(IE_INDEX_FILE);
  if (r != 1) return 1;
  I_get_offset(key, offset_out);
  *len_out = static_cast<int16_t>(item);
  return 1;
}

// Joins the freed slot F with the hole P before it and/or the hole N after it, as long as the
// joined body fits one length word. A missing neighbour has offset 0 and never touches F.
int I_merge_holes(db_obj *db, int32_t p_offset, int16_t p_len, int32_t f_offset, int16_t f_len,
                  int32_t n_offset, int16_t n_len) {
  if (p_len < 0 || f_len < 0 || n_len < 0) return 0;
  bool pf = p_offset != 0 && I_adjacent(p_offset, p_len, f_offset);
  bool fn = n_offset != 0 && I_adjacent(f_offset, f_len, n_offset);
  // A neighbour is joined only when the data file holds it as its entries say.
  if ((pf && I_check_hole(db, p_offset, p_len) != 1) ||
      (fn && I_check_hole(db, n_offset, n_len) != 1))
    return -1;
  int all = p_len + f_len + n_len + 4;
  if (pf) I_undo_word(db, p_offset, static_cast<int16_t>(-p_len));
  if (pf && fn && all <= kMaxBody) {
    if (I_mod_hole(db, p_len, p_offset, static_cast<int16_t>(all), p_offset) == 0) return -1;
    if (I_rm_hole(db->space_tree, n_len, n_offset) == 0) return -1;
    return mark_swallowed(db, f_offset, f_len);
  }
  if (pf && p_len + f_len + 2 <= kMaxBody) {
    int16_t joined = static_cast<int16_t>(p_len + f_len + 2);
    if (I_mod_hole(db, p_len, p_offset, joined, p_offset) == 0) return -1;
    return mark_swallowed(db, f_offset, f_len);
  }
  if (fn && f_len + n_len + 2 <= kMaxBody) {
    int16_t joined = static_cast<int16_t>(f_len + n_len + 2);
    return I_mod_hole(db, n_len, n_offset, joined, f_offset) == 0 ? -1 : 1;
  }
  return 0;
}

int I_adjacent(int32_t offset, int16_t len, int32_t other_offset) {
  return int64_t{offset} + len + 2 == other_offset ? 1 : 0;
}

// The largest hole: the last entry of the index file, when it is a size entry.
int I_first_hole(cbtree *tree, int16_t *len_out, int32_t *offset_out) {
  int32_t item = 0;
  int r = cbtail(tree, &item);
  if (r == -1) return I_fail(IE_INDEX_FILE);
  if (r != 1) return 0;
  char key[kSizeKeyLen] = {};
  r = cbkey(tree, key, kSizeKeyLen);
  if (r == -1) return I_fail(IE_INDEX_FILE);
  if (r != 1 || static_cast<unsigned char>(key[0]) != I_pfx_size) return 0;
  I_get_size(key, len_out);
  *offset_out = item;
  return 1;
}

int I_add_size_hole(cbtree *tree, int16_t len, int32_t offset) {
  char key[kSizeKeyLen];
  I_mk_size_key(len, key);
  return free_space_key_op(cbinsert(tree, key, kSizeKeyLen, offset, 1));
}

int I_add_offset_hole(cbtree *tree, int16_t len, int32_t offset) {
  char key[kOffsetKeyLen];
  I_mk_offset_key(offset, key);
  return free_space_key_op(cbinsert(tree, key, kOffsetKeyLen, len, 0));
}

int32_t I_rm_hole(cbtree *tree, int16_t len, int32_t offset) {
  if (I_rm_size_hole(tree, len, offset) != 1) return 0;
  if (I_rm_offset_hole(tree, len, offset) != 1) return 0;
  return offset;
}

int I_rm_size_hole(cbtree *tree, int16_t len, int32_t offset) {
  char key[kSizeKeyLen];
  I_mk_size_key(len, key);
  return free_space_key_op(cbdelete(tree, key, kSizeKeyLen, offset));
}

int I_rm_offset_hole(cbtree *tree, int16_t len, int32_t offset) {
  char key[kOffsetKeyLen];
  I_mk_offset_key(offset, key);
  return free_space_key_op(cbdelete(tree, key, kOffsetKeyLen, len));
}

// Rewrites a hole that grew, shrank or moved: its new length word, then both list entries.
int32_t I_mod_hole(db_obj *db, int16_t old_len, int32_t old_offset, int16_t new_len,
                   int32_t new_offset) {
  if (new_offset == old_offset) I_undo_word(db, old_offset, static_cast<int16_t>(-old_len));
  if (I_dputlen(db, new_offset, static_cast<int16_t>(-new_len)) != 1) return 0;
  if (I_mod_size_hole(db->space_tree, old_len, old_offset, new_len, new_offset) != 1) return 0;
  if (I_mod_offset_hole(db->space_tree, old_len, old_offset, new_len, new_offset) != 1) return 0;
  return new_offset;
}

int I_mod_size_hole(cbtree *tree, int16_t old_len, int32_t old_offset, int16_t new_len,
                    int32_t new_offset) {
  char old_key[kSizeKeyLen], new_key[kSizeKeyLen];
  I_mk_size_key(old_len, old_key);
  I_mk_size_key(new_len, new_key);
  return free_space_key_op(
      cbmodify(tree, old_key, kSizeKeyLen, old_offset, new_key, kSizeKeyLen, new_offset, 1));
}

int I_mod_offset_hole(cbtree *tree, int16_t old_len, int32_t old_offset, int16_t new_len,
                      int32_t new_offset) {
  char old_key[kOffsetKeyLen], new_key[kOffsetKeyLen];
  I_mk_offset_key(old_offset, old_key);
  I_mk_offset_key(new_offset, new_key);
  return free_space_key_op(
      cbmodify(tree, old_key, kOffsetKeyLen, old_len, new_key, kOffsetKeyLen, new_len, 1));
}
