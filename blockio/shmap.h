// SPDX-License-Identifier: MIT
// Shared mappings of a file: the one way round the file-access table. A MAP_SHARED mapping of a
// file shares its pages with the kernel's page cache, so it reads what the file holds as another
// process's write or store leaves it, and a store into it is in the file as soon as it is made,
// surviving the death of the process that made it (a commit of the file makes it durable, as for
// a write). Reading or writing there costs no system call, which is what the readers' check of a
// journal, the journal's records and the B-tree header read at the start of every shared
// operation need.
//
// A mapping bypasses the table, so that a replaced table (a test that counts, fails or kills at
// file calls) would no longer see those accesses: a mapping is made only while the default read
// and write functions are installed, and a user of one reads or stores through it only while
// they still are (cb_io_is_default), going through the table otherwise.
//
// It is made only where the kernel keeps it coherent with every write (cb_map_coherent): on a
// file system whose file data lives in this host's page cache alone and whose mappings are those
// very pages. fstatfs names the file system; the ones taken are ext2/3/4, XFS, Btrfs, F2FS and
// tmpfs. Left out, and so read and written through the table: network file systems (NFS, SMB,
// Ceph, 9p: another host's write reaches this page cache only when the file is read or locked
// again), FUSE (its server may give read() other bytes than a page it let be mapped), and
// overlay or stacking file systems (a mapping made before a copy-up goes on showing the lower
// file). A file system not named is treated as not coherent.
//
// A file can be cut short under a mapping by another process (an older program's create truncates
// before it locks), and a load from a page that then lies past the file's end raises SIGBUS.
// cb_map_read copies under a guard that catches exactly that fault: its page reads as zeros, the
// mapping is dropped and the caller reads through the table, which reports the short file as a
// failed read. The guard's handler is installed with the first guarded copy and passes every
// other SIGBUS on to the handler or default action that was in place before (a disposition the
// program sets afterwards replaces it). C++ only; internal to the library.
#pragma once

#include <cstddef>

struct cb_mapping {
  char *addr = nullptr;  // bytes [0, len) of the file; null when nothing is mapped
  size_t len = 0;
  bool writable = false;
};

// True while the default read and write functions are installed in the table.
bool cb_io_is_default();

// True when fd's file lies on a file system that keeps a shared mapping coherent with every
// write made on this host (see above).
bool cb_map_coherent(int fd);

// Maps bytes [0, len) of fd shared, for reading and writing when `writable` (fd must then be open
// for writing), replacing what *m mapped before. False, with nothing mapped, when the default
// file-access functions are not installed, the file system is not one that keeps the mapping
// coherent, or the system refuses: the caller goes through the table. A store, and an unguarded
// load, must stay within the file (a page of the mapping past the file's end cannot be read or
// written).
bool cb_map(int fd, size_t len, bool writable, cb_mapping *m);
void cb_unmap(cb_mapping *m);

// Copies bytes [off, off + len) of the mapping into buf while the default read and write
// functions are installed. False when they are not, when the mapping does not cover the bytes,
// or, with the mapping dropped, when the file no longer reaches them (SIGBUS, caught for this
// copy alone): the caller then reads through the table.
bool cb_map_read(cb_mapping *m, size_t off, size_t len, void *buf);
