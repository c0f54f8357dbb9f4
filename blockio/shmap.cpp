// SPDX-License-Identifier: MIT
// Shared mappings (shmap.h).
#include "blockio/shmap.h"

#include <sys/mman.h>

#include "blockio/fileio.h"

bool cb_io_is_default() {
  return _cb_read == cb_read && _cb_write == cb_write;
}

bool cb_map(int fd, size_t len, bool writable, cb_mapping *m) {
  cb_unmap(m);
  if (len == 0 || !cb_io_is_default()) return false;
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void *p = mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  m->addr = static_cast<char *>(p);
  m->len = len;
  m->writable = writable;
  return true;
}

void cb_unmap(cb_mapping *m) {
  if (m->addr != nullptr) munmap(m->addr, m->len);
  m->addr = nullptr;
  m->len = 0;
  m->writable = false;
}
