// SPDX-License-Identifier: MIT
// Index creation and removal. An index is a definition entry in the index file
//   00  name NUL  key-field spec NUL ...  item = the index number (1..253)
// plus one key per record, all beginning with that number. Both operations need the database
// to themselves (opened unshared and read-write).
#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "blockio/vlist.h"
#include "isam/isam_int.h"

namespace {

// A key part's colon counts only among the first 255 characters of a key-field spec.
constexpr int kSpecNameScan = 255;

// 1 when an index of that name exists (names compared ignoring case), 0 when none, -1 failure.
int name_taken(db_obj *db, const char *name) {
  char **names = igetindexnames(db);
  if (names == nullptr) return -1;
  for (char **n = names; *n != nullptr; ++n) {
    if (strcasecmp(*n, name) == 0) return 1;
  }
  return 0;
}

// The key-field spec's field part (its text up to a key part's colon) names a field of the
// database.
bool names_field(db_obj *db, const char *spec) {
  size_t len = strlen(spec);
  const char *colon = static_cast<const char *>(memchr(spec, ':', len));
  if (colon != nullptr && colon - spec < kSpecNameScan) len = static_cast<size_t>(colon - spec);
  for (int i = 0; i < db->nfields; ++i) {
    const char *field = db->field_names[i];
    if (strlen(field) == len && strncasecmp(field, spec, len) == 0) return true;
  }
  return false;
}

// Puts a newly opened index object on the database's list unless opening it did.
void enlist(db_obj *db, index_obj *ix) {
  if (I_valid_index(db, ix)) return;
  add_member(&db->indexes, ix);
  ++db->nindexes;
}

// Builds the keys of the stored records and places the new index on its first key.
int build_index(db_obj *db, index_obj *ix) {
  int r = I_existing(db, ix);
  if (r == 1 && ifindhead(db, ix) == -1) r = -1;
  return r;
}

// Every key-field spec must name a field: 1, or -1 with code 18.
int check_specs(db_obj *db, const char *const *specs) {
  for (const char *const *s = specs; s != nullptr && *s != nullptr; ++s) {
    if (!names_field(db, *s)) return I_fail(IE_NO_FIELD);
  }
  return 1;
}

}  // namespace

int imkindex(db_obj *db, const char *name, const char *const *specs) {
  I_db_object = db;
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  if (name == nullptr || specs == nullptr) return I_fail(IE_ARGUMENT);
  int taken = name_taken(db, name);
  if (taken != 0) return taken < 0 ? -1 : I_fail(IE_INDEX_EXISTS);
  isam_errno = IE_NONE;
  if (db->read_only) return I_fail(IE_READ_ONLY);
  if (check_specs(db, specs) != 1) return -1;
  int len = I_mkdesc(name, specs, I_db_key.buf.data(), I_db_key.size);
  if (len < 0) return -1;
  std::string entry;
  try {
    entry.assign(I_db_key.buf.data(), len);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  int number = I_newnbr(db);
  if (number < 0) return -1;
  if (db->shared) return I_fail(IE_SHARED);
  if (db->def_tree == nullptr || cbinsert(db->def_tree, entry.data(), len, number, 0) == -1)
    return I_fail(IE_INDEX_FILE);
  index_obj *ix = I_iopen(db, entry.data(), len, number, db->shared, db->read_only);
  I_db_object = db;
  if (ix == nullptr) {
    int err = isam_errno;
    cbdelete(db->def_tree, entry.data(), len, number);
    isam_errno = err;
    return -1;
  }
  enlist(db, ix);
  if (build_index(db, ix) == 1) return 1;
  int err = isam_errno;
  irmindex(db, name);
  isam_errno = err;
  return -1;
}

// Enters the key of every stored record into the new index, walking the data file. The
// physical cursor's position and status are put back afterwards.
int I_existing(db_obj *db, index_obj *ix) {
  index_obj *phys = ihandle(db, iphysical);
  if (phys == nullptr) return -1;
  int32_t saved_offset = db->phys_offset;
  int saved_status = phys->status;
  fetched_rec work;
  try {
    work.rec_buf.resize(256);
    work.rec_fields.resize(db->nfields + 1);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  work.rec_len = 256;
  int result = 1;
  int count = 0;
  int r = ifindhead(db, phys);
  while (r == 1) {
    if (I_get_rec(db, db->phys_offset, &work) != 1 ||
        I_up1index(ix, work.rec_fields.data(), db->phys_offset) != 1) {
      result = -1;
      break;
    }
    r = I_next_phys(db, phys);
    if (I_progress != nullptr) {
      I_progress(++count);
      I_db_object = db;
    }
  }
  if (r == -1) result = -1;
  db->phys_offset = saved_offset;
  phys->status = saved_status;
  return result;
}

// The lowest index number that no index of the database uses.
int I_newnbr(db_obj *db) {
  for (int n = 1; n <= kMaxIndexNumber; ++n) {
    bool used = false;
    for (index_obj *ix = db->indexes; ix != nullptr && !used; ix = ix->next) used = ix->number == n;
    if (!used) return n;
  }
  return I_fail(IE_NO_NUMBER);
}

int irmindex(db_obj *db, const char *name) {
  I_db_object = db;
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB);
  if (name == nullptr) return I_fail(IE_ARGUMENT);
  index_obj *ix = ihandle(db, name);
  if (ix == nullptr) return -1;
  if (ix->number == 0) return I_fail(IE_PHYSICAL);
  if (db->read_only) return I_fail(IE_READ_ONLY);
  if (db->shared) return I_fail(IE_SHARED);
  if (I_rmentries(ix) != 1 || I_rmdef(db, ix) != 1) return -1;
  int before = db->nindexes;
  I_forget_memo();
  int r = I_iclose(db, ix);
  if (db->nindexes == before) --db->nindexes;
  return r;
}

// Deletes every key of the index, from its first key on. An index with no keys is done at once.
int I_rmentries(index_obj *ix) {
  db_obj *db = ix->db;
  char prefix = static_cast<char>(ix->number);
  int32_t item = 0;
  int r = cbfind(ix->tree, &prefix, 1, &item);
  if (r == -1) return I_fail(IE_INDEX_FILE);
  int removed = 0;
  while (r == 2 || r == 3 || r == 1) {
    int32_t len = 0;
    r = cbkeylen(ix->tree, &len);
    if (r == -1) return I_fail(IE_INDEX_FILE);
    if (r != 1) return 1;
    if (len > I_db_key.size) return I_fail(IE_KEY_SIZE);
    if (cbkey(ix->tree, I_db_key.buf.data(), len) != 1) return I_fail(IE_INDEX_FILE);
    if (static_cast<unsigned char>(I_db_key.buf[0]) != ix->number) return 1;
    if (cbdelete(ix->tree, I_db_key.buf.data(), len, item) != 1) return I_fail(IE_INDEX_FILE);
    r = cbcurr(ix->tree, &item);
    if (r == -1) return I_fail(IE_INDEX_FILE);
    if (I_progress != nullptr) {
      I_progress(++removed);
      I_db_object = db;
    }
  }
  return 1;
}

// Deletes the index's definition entry.
int I_rmdef(db_obj *db, index_obj *ix) {
  int len = I_mkdesc(ix->name.c_str(), nullptr, I_db_key.buf.data(), I_db_key.size);
  if (len < 0) return -1;
  int32_t item = 0;
  int r = cbfind(db->def_tree, I_db_key.buf.data(), len, &item);
  if (r != 2 && r != 3) return I_fail(IE_NO_INDEX);
  int32_t found_len = 0;
  if (cbkeylen(db->def_tree, &found_len) != 1) return I_fail(IE_INDEX_FILE);
  std::vector<char> entry;
  try {
    entry.resize(static_cast<size_t>(found_len) + 1);
  } catch (const std::bad_alloc &) {
    return I_fail(IE_NO_MEMORY);
  }
  if (cbkey(db->def_tree, entry.data(), found_len) != 1) return I_fail(IE_INDEX_FILE);
  entry[found_len] = '\0';  // bounds the name if the entry lacks its NUL
  if (found_len < 1 || strcasecmp(entry.data() + 1, ix->name.c_str()) != 0)
    return I_fail(IE_NO_INDEX);
  if (cbdelete(db->def_tree, entry.data(), found_len, item) == -1) return I_fail(IE_INDEX_FILE);
  return 1;
}
