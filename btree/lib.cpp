// SPDX-License-Identifier: MIT
// Library start and stop, the error triple, and the process's buffer pool with its reported size
// and count. The library is initialised exactly while B_cbtpool exists; cbbufsize() returning 0
// tells a client that it is not.
#include <climits>
#include <cstdint>

#include "btree/btree_int.h"

extern "C" {
int cberrcode = 0;
int cbfcncode = 0;
int cbconcode = 0;
}

blk_pool *B_cbtpool = nullptr;
int bufsize_actual = 0;
int bufcnt_actual = 0;

namespace {

constexpr int kDefaultBufs = 16;
constexpr unsigned kDefaultBufSize = 512;
constexpr int kMinBufs = 6;  // the pool never has fewer buffers
constexpr unsigned kMinBufSize = kHdrSize;

}  // namespace

void B_setbuf_size(int count, int size) {
  bufcnt_actual = count;
  bufsize_actual = size;
}

void B_clearbufs() {
  B_setbuf_size(0, 0);
}

extern "C" {

int cbget_errcode(void) {
  return cberrcode;
}
int cbget_fcncode(void) {
  return cbfcncode;
}
int cbget_concode(void) {
  return cbconcode;
}

void cbclear_error(void) {
  cberrcode = cbfcncode = cbconcode = 0;
}

int cbinit(int nbufs, unsigned int bufsize) {
  cbfcncode = CBF_INIT;
  if (B_cbtpool != nullptr) return B_fail(CBE_INIT, CBC_INIT);
  if (nbufs == 0) nbufs = kDefaultBufs;
  if (bufsize == 0) bufsize = kDefaultBufSize;
  if (nbufs < kMinBufs) nbufs = kMinBufs;
  if (bufsize < kMinBufSize) bufsize = kDefaultBufSize;  // a buffer must hold the file header
  if (bufsize > INT_MAX) return B_fail(CBE_NO_MEMORY, CBC_INIT);
  B_cbtpool = mk_pool(static_cast<int>(bufsize), nbufs);
  if (B_cbtpool == nullptr) return B_fail(CBE_NO_MEMORY, CBC_INIT);
  B_setbuf_size(nbufs, static_cast<int>(bufsize));
  cb_set_default_io();
  return 1;
}

int cbexit(void) {
  cbfcncode = CBF_EXIT;
  cberrcode = cbconcode = 0;
  if (B_cbtpool == nullptr) return B_fail(CBE_NOT_INIT, CBC_EXIT_NOT_INIT);
  while (B_valid_trees != nullptr) {
    if (cbclose(B_valid_trees) < 0) return -1;  // the pool and the other handles stay
  }
  int result = 1;
  if (free_pool(B_cbtpool) < 0) result = B_fail(CBE_INIT, CBC_EXIT_FREE);
  B_cbtpool = nullptr;
  B_clearbufs();
  return result;
}

int cbbufsize(void) {
  cbfcncode = CBF_BUFSIZE;
  return bufsize_actual;
}

int cbbufcnt(void) {
  cbfcncode = CBF_BUFCNT;
  return bufcnt_actual;
}

int cbaddbufs(int n) {
  cbfcncode = CBF_ADDBUFS;
  if (B_cbtpool == nullptr) {
    B_fail(CBE_NOT_INIT, CBC_INIT);
    return 0;
  }
  int added = expand_pool(B_cbtpool, n);
  if (added < n) B_fail(CBE_NO_MEMORY, CBC_INIT);
  bufcnt_actual += added;
  return added;
}

// Removes up to n buffers, never leaving fewer than 6; pinned buffers are not removed.
int cbrmbufs(int n) {
  cbfcncode = CBF_RMBUFS;
  if (B_cbtpool == nullptr) {
    B_fail(CBE_NOT_INIT, CBC_INIT);
    return 0;
  }
  if (static_cast<int64_t>(bufcnt_actual) - n < kMinBufs) n = bufcnt_actual - kMinBufs;
  int removed = shrink_pool(B_cbtpool, n);
  bufcnt_actual -= removed;
  return removed;
}

}  // extern "C"
