// SPDX-License-Identifier: MIT
// Library state: process-wide variables, start and stop of the layer, the error code.
#include <cstdlib>

#include "blockio/vlist.h"
#include "isam/isam_int.h"

int isam_errno = 0;
void (*I_progress)(int) = nullptr;
const char *iphysical = "Physical Index";

db_obj *I_db_objs = nullptr;
db_obj *I_db_object = nullptr;
db_obj *I_db_last = nullptr;
key_buffer I_db_key;
int I_lock_tries = 25;
int I_lock_delay = 50;
int I_lock_timeout = 10000;
int I_msb_first = 0;

bool I_valid_db(db_obj *db) {
  return db != nullptr && is_member(&I_db_objs, db) == 1;
}

bool I_valid_index(db_obj *db, index_obj *ix) {
  return ix != nullptr && is_member(&db->indexes, ix) == 1;
}

int I_fail(int code) {
  isam_errno = code;
  return -1;
}

bool I_enter(db_obj *db, index_obj *ix) {
  I_db_object = db;
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) return I_fail(IE_BAD_DB), false;
  if (!I_valid_index(db, ix)) return I_fail(IE_BAD_INDEX), false;
  return I_jnl_check(db) == 1;
}

extern "C" int idurability(int level) {
  return cb_set_durability(level);
}

// Every step that reads without the index file's read lock (the physical walk, a record read
// through the physical index) must not read a change that a dead writer left half made either;
// a keyed step finds it too, under its read slot, in the B-tree engine. With nothing in progress
// this costs a load from the journal's mapped header page; a live writer's session makes the
// lock wait for it to end, as any reader's would.
int I_jnl_check(db_obj *db) {
  if (db->journal == nullptr || !db->shared || db->lock_state != 0 || !jnl_candidate(db->journal))
    return 1;
  I_read_lock lock(db);
  int r = lock.take();
  int hot = cberrcode == CBE_HOT;
  if (lock.release() != 1 && r == 1) return -1;
  if (r == 1) return 1;
  return I_fail(hot ? IE_ROLLBACK : IE_LOCK);
}

namespace {

void at_process_exit() {
  exit_fn();
}

// 1 when the most significant byte of a 32-bit integer is stored first, 0 when the least
// significant is, -1 for any other order.
int host_byte_order() {
  const uint32_t probe = 0x01020304u;
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = reinterpret_cast<const unsigned char *>(&probe)[i];
  if (b[0] == 1 && b[1] == 2 && b[2] == 3 && b[3] == 4) return 1;
  if (b[0] == 4 && b[1] == 3 && b[2] == 2 && b[3] == 1) return 0;
  return -1;
}

}  // namespace

int isaminit(int nbufs, unsigned int bufsize) {
  if (cbbufsize() != 0) {
    isam_errno = IE_STARTED;
    return -1;
  }
  // Once per process however often the layer is started and stopped: each registration would
  // run the exit function again, and atexit's slots are limited.
  static bool exit_registered = false;
  if (!exit_registered) exit_registered = std::atexit(at_process_exit) == 0;
  if (cbinit(nbufs, bufsize) != 1) {
    isam_errno = IE_INDEX_FILE;
    return -1;
  }
  I_msb_first = host_byte_order();
  isam_errno = IE_NONE;
  return 1;
}

int isamexit(void) {
  isam_errno = IE_NONE;
  int first = IE_NONE;
  igetindexnames(nullptr);
  igetdesc(nullptr, nullptr);
  while (I_db_objs != nullptr) {
    if (iclose_db(I_db_objs) != 1 && first == IE_NONE) first = isam_errno;
  }
  if (cbbufsize() != 0 && cbexit() != 1) first = IE_INDEX_FILE;
  I_db_key.buf.clear();
  I_db_key.buf.shrink_to_fit();
  I_db_key.size = 0;
  I_db_key.len = 0;
  isam_errno = first;
  return first == IE_NONE ? 1 : -1;
}

int exit_fn(void) {
  return isamexit();
}

void iset_errno(int code) {
  isam_errno = code;
}

int iget_errno(void) {
  return isam_errno;
}
