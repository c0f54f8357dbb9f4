// SPDX-License-Identifier: MIT
// Shared mappings of a file: the one way round the file-access table. A MAP_SHARED mapping of a
// file shares its pages with the kernel's page cache, so it reads what the file holds as another
// process's write or store leaves it, and a store into it is in the file as soon as it is made,
// surviving the death of the process that made it (a commit of the file makes it durable, as for
// a write). Reading or writing there costs no system call, which is what the readers' check of a
// journal and the journal's records need.
//
// A mapping bypasses the table, so that a replaced table (a test that counts, fails or kills at
// file calls) would no longer see those accesses: a mapping is made only while the default read
// and write functions are installed, and a user of one stores through it only while they still
// are (cb_io_is_default), going through the table otherwise. C++ only; internal to the library.
#pragma once

#include <cstddef>

struct cb_mapping {
  char *addr = nullptr;  // bytes [0, len) of the file; null when nothing is mapped
  size_t len = 0;
  bool writable = false;
};

// True while the default read and write functions are installed in the table.
bool cb_io_is_default();

// Maps bytes [0, len) of fd shared, for reading and writing when `writable` (fd must then be open
// for writing), replacing what *m mapped before. False, with nothing mapped, when the default
// file-access functions are not installed or the system refuses: the caller goes through the
// table. The file must reach past every byte the caller touches in the mapping (a page of the
// mapping past the file's end cannot be read or written).
bool cb_map(int fd, size_t len, bool writable, cb_mapping *m);
void cb_unmap(cb_mapping *m);
