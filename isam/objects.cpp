// SPDX-License-Identifier: MIT
// Database and index objects, file names derived from a database name, and the lookup of an
// open database by the file its name designates.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>

#include "blockio/vlist.h"
#include "isam/isam_int.h"

db_obj *I_new_db_obj(void) {
  std::unique_ptr<db_obj> db;
  try {
    db = std::make_unique<db_obj>();
  } catch (const std::bad_alloc &) {
    isam_errno = IE_NO_MEMORY;
    return nullptr;
  }
  db_obj *raw = db.release();  // owned by I_db_objs until I_dfclose
  add_member(&I_db_objs, raw);
  I_db_object = raw;
  return raw;
}

index_obj *I_new_index_obj(void) {
  try {
    return std::make_unique<index_obj>().release();  // owned by the caller, then its database
  } catch (const std::bad_alloc &) {
    isam_errno = IE_NO_MEMORY;
    return nullptr;
  }
}

char *abs_filename(const char *name, char *out, int size) {
  if (size < 1) return nullptr;
  out[0] = '\0';
  size_t len = std::strlen(name);
  if (len + 1 > static_cast<size_t>(size)) return nullptr;
  std::memcpy(out, name, len + 1);
  return out;
}

namespace {

// Where the extension of `file` begins: at the last `dot` after the last slash, else at its
// end. The first character is never taken as the dot, so ".profile" keeps its name.
size_t extent_start(const char *file, char dot) {
  size_t len = std::strlen(file);
  for (size_t i = len; i-- > 1;) {
    if (file[i] == '/') break;
    if (file[i] == dot) return i;
  }
  return len;
}

// abs_filename + chg_extent, refusing a result that would not fit in size bytes.
char *derive_name(const char *name, char *out, int size, const char *ext) {
  if (abs_filename(name, out, size) == nullptr) return nullptr;
  if (extent_start(out, ext[0]) + std::strlen(ext) + 1 > static_cast<size_t>(size)) {
    out[0] = '\0';
    return nullptr;
  }
  return chg_extent(out, ext);
}

}  // namespace

char *chg_extent(char *file, const char *ext) {
  std::strcpy(file + extent_start(file, ext[0]), ext);
  return file;
}

char *I_mkdata_filename(const char *name, char *out, int size) {
  return derive_name(name, out, size, ".db");
}

char *I_mkindex_filename(const char *name, char *out, int size) {
  return derive_name(name, out, size, ".idx");
}

char *I_mkjournal_filename(const char *name, char *out, int size) {
  return derive_name(name, out, size, ".jnl");
}

db_obj *idbhandle(const char *name) {
  if (name == nullptr) {
    isam_errno = IE_ARGUMENT;
    return nullptr;
  }
  char data_name[kNameBufSize];
  if (I_mkdata_filename(name, data_name, sizeof data_name) == nullptr) {
    isam_errno = IE_NAME_LONG;
    return nullptr;
  }
  struct stat want;
  if (stat(data_name, &want) != 0) return nullptr;
  for (db_obj *db = I_db_objs; db != nullptr; db = db->next) {
    struct stat have;
    if (db->data_fd >= 0 && fstat(db->data_fd, &have) == 0 && have.st_dev == want.st_dev &&
        have.st_ino == want.st_ino)
      return db;
  }
  return nullptr;
}
