// SPDX-License-Identifier: MIT
// A B-tree file read as it stands, for a copy taken while other processes use the file (the
// ISAM backup). The bytes come from the file itself through the descriptor the pool holds: a
// second descriptor on the file would drop every lock of this process on it when closed (POSIX
// record locks belong to the process and the file). Nothing is cached and nothing changes.
#include <algorithm>

#include "btree/btree_int.h"

extern "C" int cbread_raw(cbtree *tree, int32_t offset, int len, void *buf, int32_t *size,
                          int32_t *change_cnt) {
  cbfcncode = CBF_READ_RAW;
  cberrcode = cbconcode = 0;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  const int fd = tree->ctl->bfile->fd;
  int32_t file_size = 0;
  if (offset < 0 || len < 0 || (len > 0 && buf == nullptr) || _cb_filesize(fd, &file_size) != 1)
    return B_fail(CBE_READ, CBC_NONE);
  if (change_cnt != nullptr) {
    unsigned char hdr[kHdrSize];
    if (file_size < kHdrSize || _cb_read(fd, 0, kHdrSize, hdr) != 1)
      return B_fail(CBE_READ, CBC_NONE);
    *change_cnt = ld32(hdr + kHdrChangeCnt);
  }
  if (size != nullptr) *size = file_size;
  int n = offset >= file_size ? 0 : static_cast<int>(std::min<int64_t>(len, file_size - offset));
  if (n > 0 && _cb_read(fd, offset, n, buf) != 1) return B_fail(CBE_READ, CBC_NONE);
  return n;
}
