// SPDX-License-Identifier: MIT
// Create, open, close and flush a database: the data file (see datafile.cpp) and the index
// file, one B-tree opened through several handles (def_tree for the definitions and the
// whole-database locks, space_tree for the free-space lists, one per keyed index) that share
// the file's control block. A new index file holds the physical index's definition alone:
// 0x00 "Physical Index" 0x00, item 0. A database without an index file is opened with the
// physical index alone; one whose index file exists but cannot be opened, locked or read is not
// opened at all (see index_unusable).
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "blockio/vlist.h"
#include "btree/cbjournal.h"
#include "isam/isam_int.h"

namespace {

// First steps of a create or open: start the layer if needed (16 buffers of 512 bytes), and
// refuse a missing name or a database already open in this process (code 3).
bool open_prologue(const char *name) {
  isam_errno = IE_NONE;
  if (cbbufsize() == 0 && isaminit(16, 512) != 1) return false;
  if (name == nullptr) return I_fail(IE_ARGUMENT), false;
  if (idbhandle(name) != nullptr) return I_fail(IE_OPEN), false;
  return true;
}

// The file names of a database name; false with code 16 when any is too long.
bool derive_names(const char *name, char *data_name, char *index_name, char *journal_name) {
  if (I_mkdata_filename(name, data_name, kNameBufSize) == nullptr ||
      I_mkindex_filename(name, index_name, kNameBufSize) == nullptr ||
      I_mkjournal_filename(name, journal_name, kNameBufSize) == nullptr) {
    isam_errno = IE_NAME_LONG;
    return false;
  }
  return true;
}

// The database's journal, beside its files: made when the database is opened for writing and
// it is missing (where it cannot be made, the database goes without), used when it exists.
// 1 (db->journal may still be null), or -1 with code 10 when one exists but cannot be read, 26
// when its lock is refused.
int open_journal(db_obj *db, const char *journal_name, int shared, int read_only) {
  bool writable = !read_only;
  JnlOpenError why = JnlOpenError::kNone;
  cb_journal *j = nullptr;
  if (writable) j = jnl_open(journal_name, true, true, shared != 0, &why);
  if (j == nullptr && why != JnlOpenError::kNotJournal)
    j = jnl_open(journal_name, writable, false, shared != 0, &why);
  if (j == nullptr) {
    if (why == JnlOpenError::kMissing) return 1;
    // Its open-time lock (as the data file's) is refused while another process has the
    // database open in a way this open cannot stand beside.
    bool locked = why == JnlOpenError::kIo && (_cbt_doserrno == EAGAIN || _cbt_doserrno == EACCES);
    return I_fail(locked ? IE_LOCK : IE_DATA_OPEN);
  }
  jnl_attach(j, kJnlDataFile, db->data_fd, writable);
  db->journal = j;
  return 1;
}

void close_journal(db_obj *db) {
  jnl_close(db->journal);
  db->journal = nullptr;
}

// A database made anew over an old one: a journal the old one left is made void.
void void_journal(const char *journal_name) {
  cb_journal *j = jnl_open(journal_name, true, false, false);
  if (j == nullptr) return;
  jnl_reset(j);
  jnl_close(j);
}

void free_index(index_obj *ix) {
  std::unique_ptr<index_obj> gone(ix);
}

// After a failed index-file open: 0 when the index file does not exist (the database is opened
// with its physical index alone), else the code the whole open fails with. Falling back to the
// physical index beside an index file that exists would add records that no index holds, and
// beside other processes would do so without their locks: the index file's open-time lock is
// what shows that another process has the database open (an unshared open is refused it while
// anyone holds the file; a shared one while another process holds it unshared), and a read slot
// refused within the lock settings shows a whole-database write lock. Those refusals give code
// 26, index blocks larger than the pool's buffers code 20; any other failure keeps the code of
// the step that failed.
int index_unusable(db_obj *db, int code) {
  if (db->def_tree == nullptr && cberrcode == CBE_OPEN) {
    if (_cbt_doserrno == ENOENT) return 0;
    if (_cbt_doserrno == EAGAIN || _cbt_doserrno == EACCES) return IE_LOCK;
  }
  if (cberrcode == CBE_LOCK) return IE_LOCK;
  if (cberrcode == CBE_HOT) return IE_ROLLBACK;
  return cberrcode == CBE_BLK_SIZE ? IE_BLOCK_SIZE : code;
}

int close_tree(cbtree *&tree) {
  if (tree == nullptr) return 1;
  int r = cbclose(tree);
  tree = nullptr;
  return r == 1 ? 1 : I_fail(IE_INDEX_FILE);
}

}  // namespace

int I_dfcreate(const char *data_name, const char *const *descriptors) {
  _cb_remove(data_name);
  int fd = _cb_create(data_name);
  if (fd < 0) return I_fail(IE_DATA_FILE);
  if (I_init_header(fd, descriptors) != 1) {
    _cb_closefile(fd);
    _cb_remove(data_name);
    return -1;
  }
  if (_cb_closefile(fd) == -1) {
    _cb_remove(data_name);
    return I_fail(IE_DATA_FILE);
  }
  return 1;
}

int I_ins_phys(cbtree *tree) {
  std::string key;
  try {
    key.assign(1, static_cast<char>(I_pfx_index));
    key += iphysical;
    key += '\0';
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  if (cbinsert(tree, key.data(), static_cast<int>(key.size()), 0, 0) != 1)
    return I_fail(IE_INDEX_FILE);
  return 1;
}

int I_ifcreate(const char *index_name, int block_size) {
  cbjournal_use(index_name, nullptr);
  cbtree *tree = cbcreate(index_name, I_compare, block_size);
  if (tree == nullptr) {
    int code = cberrcode == CBE_BLK_SIZE ? IE_BLOCK_SIZE : IE_INDEX_FILE;
    if (cberrcode != CBE_CREATE) _cb_remove(index_name);
    return I_fail(code);
  }
  if (I_ins_phys(tree) != 1) {
    cbclose(tree);
    _cb_remove(index_name);
    return -1;
  }
  if (cbclose(tree) != 1) {
    _cb_remove(index_name);
    return I_fail(IE_INDEX_FILE);
  }
  return 1;
}

db_obj *icreate_db(const char *name, int block_size, const char *const *descriptors) {
  if (!open_prologue(name)) return nullptr;
  if (descriptors == nullptr) return I_fail(IE_ARGUMENT), nullptr;  // no fields: {NULL}
  char data_name[kNameBufSize];
  char index_name[kNameBufSize];
  char journal_name[kNameBufSize];
  if (!derive_names(name, data_name, index_name, journal_name)) return nullptr;
  if (I_dfcreate(data_name, descriptors) != 1) return nullptr;
  if (I_ifcreate(index_name, block_size) != 1) {
    _cb_remove(data_name);
    return nullptr;
  }
  void_journal(journal_name);
  return iopen_db(name);
}

db_obj *iopen_db(const char *name) {
  return iopen_db_shared(name, 0, 0);
}

int I_dfopen(db_obj *db, const char *data_name, int shared, int read_only) {
  try {
    db->data_name = data_name;
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  int fd = _cb_openfile(data_name, read_only ? 0 : 2, shared);
  if (fd < 0) return I_fail(IE_DATA_OPEN);
  db->data_fd = fd;
  db->shared = shared ? 1 : 0;
  db->read_only = read_only ? 1 : 0;
  return I_rd_header(db);
}

int I_next_index(cbtree *tree, char *key_buf, int key_size, int *key_len_out, int32_t *item_out) {
  int r = cbnext(tree, item_out);
  if (r == I_AFTER) return I_AFTER;
  if (r != 1) return I_fail(IE_INDEX_FILE);
  int32_t len = 0;
  if (cbkeylen(tree, &len) != 1) return I_fail(IE_INDEX_FILE);
  if (len > key_size) return I_fail(IE_KEY_SIZE);
  if (cbkey(tree, key_buf, key_size) != 1) return I_fail(IE_INDEX_FILE);
  *key_len_out = len;
  if (len < 1 || static_cast<unsigned char>(key_buf[0]) != I_pfx_index) return I_AFTER;
  return 1;
}

index_obj *I_iopen(db_obj *db, const char *definition, int definition_len, int number, int shared,
                   int read_only) {
  // A definition's item is its index number: 0 for the physical index alone, else 1..253, the
  // prefix byte of the index's keys. Anything else is damage of the index file.
  if (number < 0 || number > kMaxIndexNumber) {
    isam_errno = IE_INDEX_FILE;
    return nullptr;
  }
  index_obj *ix = I_new_index_obj();
  if (ix == nullptr) return nullptr;
  ix->number = number;
  ix->db = db;
  try {
    const char *name = definition + 1;
    const void *nul = std::memchr(name, '\0', definition_len > 1 ? definition_len - 1 : 0);
    ix->name.assign(name, nul ? static_cast<const char *>(nul) - name : definition_len - 1);
  } catch (const std::bad_alloc &) {
    free_index(ix);
    isam_errno = IE_NO_MEMORY;
    return nullptr;
  }
  if ((number == 0) != (strcasecmp(ix->name.c_str(), iphysical) == 0)) {
    free_index(ix);
    isam_errno = IE_INDEX_FILE;
    return nullptr;
  }
  if (number != 0) {
    ix->tree = cbopen_shared(db->index_name.c_str(), I_compare, shared, read_only);
    if (ix->tree == nullptr) {
      free_index(ix);
      isam_errno = IE_INDEX_FILE;
      return nullptr;
    }
  }
  if (I_pull_desc(db, definition, definition_len, ix) != 1) {
    close_tree(ix->tree);
    free_index(ix);
    return nullptr;
  }
  return ix;
}

int I_ifopen(db_obj *db, const char *index_name, int shared, int read_only) {
  try {
    db->index_name = index_name;
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  // The index file is the database journal's file 0: the B-tree engine checks it at this open,
  // and rolls a hot journal back (both files) before anything is read.
  cbjournal_use(index_name, db->journal);
  db->def_tree = cbopen_shared(index_name, I_compare, shared, read_only);
  if (db->def_tree == nullptr) return I_fail(IE_INDEX_OPEN);
  db->space_tree = cbopen_shared(index_name, I_compare, shared, read_only);
  if (db->space_tree == nullptr) return I_fail(IE_INDEX_OPEN);
  for (;;) {
    int len = 0;
    int32_t item = 0;
    int r = I_next_index(db->def_tree, I_db_key.buf.data(), I_db_key.size, &len, &item);
    // Every index file holds the physical index's definition from its creation on, and no
    // number belongs to two indexes.
    if (r == I_AFTER) return ihandle(db, iphysical) != nullptr ? 1 : I_fail(IE_INDEX_FILE);
    if (r != 1) return -1;
    for (index_obj *seen = db->indexes; seen != nullptr; seen = seen->next)
      if (seen->number == item) return I_fail(IE_INDEX_FILE);
    index_obj *ix = I_iopen(db, I_db_key.buf.data(), len, item, shared, read_only);
    if (ix == nullptr) return -1;
    add_member(&db->indexes, ix);
    ++db->nindexes;
  }
}

int I_kludge_physical(db_obj *db) {
  index_obj *ix = I_new_index_obj();
  if (ix == nullptr) return -1;
  try {
    ix->name = iphysical;
    ix->keyfield.resize(db->nfields);
  } catch (const std::bad_alloc &) {
    free_index(ix);
    return I_fail(IE_NO_MEMORY);
  }
  ix->db = db;
  ix->nkeyfields = db->nfields;
  for (int i = 0; i < db->nfields; ++i) ix->keyfield[i] = i;
  db->phys_offset = 0;
  add_member(&db->indexes, ix);
  db->nindexes = 1;
  return 1;
}

int I_iclose(db_obj *db, index_obj *index) {
  int r = close_tree(index->tree);
  if (del_member(&db->indexes, index) == 1) --db->nindexes;
  I_forget_memo();
  free_index(index);
  return r;
}

int I_ifclose(db_obj *db) {
  I_forget_memo();
  int r = 1;
  db->index_name.clear();
  if (close_tree(db->def_tree) != 1) r = -1;
  if (close_tree(db->space_tree) != 1) r = -1;
  while (db->indexes != nullptr)
    if (I_iclose(db, db->indexes) != 1) r = -1;
  db->nindexes = 0;
  return r;
}

int I_dfclose(db_obj *db) {
  int r = 1;
  if (db->shared && db->data_fd >= 0) {
    if (I_libunlock(db) != 1) r = -1;
    int32_t phys = db->phys_offset;
    db->phys_offset = 0;
    if (I_release_slot(db, phys) != 1) r = -1;
    int32_t first = db->reclock_offset;
    db->reclock_offset = 0;
    if (I_release_slot(db, first) != 1) r = -1;
  }
  while (db->reclock_next != nullptr) {
    std::unique_ptr<reclock> gone(db->reclock_next);
    db->reclock_next = gone->next;
    if (db->shared && db->data_fd >= 0 && I_release_slot(db, gone->offset) != 1) r = -1;
  }
  db->data_name.clear();
  if (db->data_fd >= 0 && _cb_closefile(db->data_fd) == -1) r = I_fail(IE_DATA_FILE);
  db->data_fd = -1;
  close_journal(db);
  del_member(&I_db_objs, db);
  if (I_db_object == db) I_db_object = nullptr;
  if (I_db_last == db) I_forget_memo();
  std::unique_ptr<db_obj> gone(db);
  return r;
}

db_obj *iopen_db_shared(const char *name, int shared, int read_only) {
  if (!open_prologue(name)) return nullptr;
  if (I_db_key.buf.empty()) {
    try {
      I_db_key.buf.assign(cbbufsize(), '\0');
    } catch (const std::bad_alloc &) {
      isam_errno = IE_NO_MEMORY;
      return nullptr;
    }
    I_db_key.size = cbbufsize();
    I_db_key.len = 0;
  }
  char data_name[kNameBufSize];
  char index_name[kNameBufSize];
  char journal_name[kNameBufSize];
  if (!derive_names(name, data_name, index_name, journal_name)) return nullptr;
  db_obj *db = I_new_db_obj();
  if (db == nullptr) return nullptr;
  if (I_dfopen(db, data_name, shared, read_only) != 1 ||
      open_journal(db, journal_name, shared, read_only) != 1) {
    int code = isam_errno;
    I_dfclose(db);
    isam_errno = code;
    return nullptr;
  }
  if (I_ifopen(db, index_name, shared, read_only) != 1) {
    int code = index_unusable(db, isam_errno);
    // Closing the handles clears the B-tree engine's codes; the caller reads the reason the
    // index file failed in them (a damaged block, a lock not obtained).
    const int cb_error = cberrcode, cb_place = cbconcode;
    I_ifclose(db);
    cberrcode = cb_error;
    cbconcode = cb_place;
    if (code != 0) {
      I_dfclose(db);
      isam_errno = code;
      return nullptr;
    }
    close_journal(db);  // without an index file: no journal
    code = IE_INDEX_OPEN;
    if (I_kludge_physical(db) != 1) {
      I_dfclose(db);
      return nullptr;
    }
    isam_errno = code;
  }
  db->shared = shared ? 1 : 0;
  db->read_only = read_only ? 1 : 0;
  db->lock_state = db->shared ? 0 : (LK_LIB_READ | LK_LIB_WRITE);
  return db;
}

int iflush_db(db_obj *db) {
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  I_db_object = db;
  bool flushed = false;
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->tree == nullptr) continue;
    if (cbflush(ix->tree) != 1) return I_fail(IE_INDEX_FILE);
    flushed = true;
  }
  // Definitions and free-space lists change in the same file: write it out even when no
  // keyed index did.
  if (!flushed && db->def_tree != nullptr && cbflush(db->def_tree) != 1)
    return I_fail(IE_INDEX_FILE);
  if (_cb_commitblk(db->data_fd) == -1) return I_fail(IE_DATA_FILE);
  return 1;
}

int iclose_db(db_obj *db) {
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  I_db_object = db;
  int r = 1;
  if (iflush_db(db) != 1) r = -1;
  int code = isam_errno;
  if (I_ifclose(db) != 1) r = -1, code = isam_errno;
  if (I_dfclose(db) != 1) r = -1, code = isam_errno;
  isam_errno = r == 1 ? IE_NONE : code;
  return r;
}
