// SPDX-License-Identifier: MIT
// cberrcode values in words, for programs that report a B-tree failure to a person.
#include "btree/cbtree.h"

// One switch picks a string literal and reads no global state, so the caller passes cberrcode
// itself, before a later call overwrites it. The default branch means the result is never null;
// the text has static storage and must not be freed or changed.
extern "C" const char *cbstrerror(int code) {
  switch (code) {
    case CBE_NONE:
      return "no error";
    case CBE_CREATE:
      return "the file cannot be created (or is open in this process)";
    case CBE_OPEN:
      return "the file cannot be opened or locked";
    case CBE_NOT_INIT:
      return "the B-tree library is not started";
    case CBE_INIT:
      return "the B-tree library is already started, or buffers were left unwritten";
    case CBE_NO_MEMORY:
      return "out of memory";
    case CBE_READ:
      return "a block or the file header cannot be read";
    case CBE_NO_BUFFER:
      return "no buffer is free for a new block";
    // On a shared file B_ctl_resync and B_flush leave this code when the second write pass failed
    // too and the unwritten change was dropped.
    case CBE_WRITE:
      return "a block or the file header cannot be written";
    case CBE_RELEASE:
      return "a block cannot be released";
    // B_ctl_sync reports this after the new header and its change count are already taken.
    case CBE_PURGE:
      return "another process's change found blocks still in use";
    case CBE_FLUSH:
      return "the file's changed blocks cannot be written back";
    case CBE_CLOSE:
      return "the file cannot be closed";
    // B_ctl_sync also reports this when another process's header fails B_ctl_header_fits; the old
    // image then stays.
    case CBE_PARITY:
      return "the file header is damaged (parity check failed)";
    case CBE_BLK_SIZE:
      return "the file's block size is larger than the buffers";
    case CBE_BAD_CTL:
      return "not an open file";
    case CBE_BAD_TREE:
      return "not an open handle";
    case CBE_BAD_CURSOR:
      return "the cursor does not stand on a valid entry";
    case CBE_DUP_KEY:
      return "an equal key exists and duplicates are not allowed";
    case CBE_DUP_PAIR:
      return "the same key with the same item is already in the tree";
    case CBE_EMPTY:
      return "the tree is empty";
    case CBE_NO_LOW_PATH:
      return "a block of the file is damaged";
    case CBE_NOT_FOUND:
      return "the key was not found";
    case CBE_SHARE_MODE:
      return "the file is open in this process with the other sharing mode";
    // cblock turns this code into -4; its other failures return -1. cbdiscard also sets it when no
    // explicit write lock is held.
    case CBE_LOCK:
      return "the file is locked by another process";
    case CBE_UNLOCK:
      return "a lock cannot be released";
    case CBE_KEY_GONE:
      return "the cursor's key was removed";
    case CBE_READ_ONLY:
      return "the file is open read-only";
    case CBE_SCOPE:
      return "no undo scope is open, one is open already, or the shared file is not write-locked";
    // B_ctl_sync stops with this when the journal is still hot after one rollback.
    case CBE_HOT:
      return "a change cut short by a crash must be rolled back, by a process that may write the "
             "file";
    default:
      return "unknown error";
  }
}
