// SPDX-License-Identifier: MIT
// Creating, opening and closing B-tree files. A file is opened once per process: every further
// open of the same name (byte for byte) is another handle on the same control record, with its
// own compare function and cursor, and the file closes with its last handle. Every failure path
// frees what it allocated and leaves no descriptor open and no handle registered.
//
// A new file is one block: the 36-byte header (block size, everything else 0, format_id 300,
// parity) followed by zero bytes up to blk_size, which are the read-lock slots.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "btree/btree_int.h"

namespace {

constexpr int kDefaultBlkSize = 512;
constexpr int kZeroChunk = 32;

// Frees a handle and its control record after a failed create or first open.
void drop(cbtree *tree, cbctl *ctl) {
  if (tree != nullptr) B_treefree(tree);
  if (ctl != nullptr) B_ctlfree(ctl);
}

// Fills bytes 36 .. blk_size-1 of block 0 with zeros; a file that ends early is still sound
// (slots are byte ranges, not contents), so the results are not examined.
void zero_rest_of_block0(int fd, int blk_size) {
  int len = blk_size - kHdrSize;
  try {
    std::vector<char> zeros(static_cast<size_t>(len));
    (void)_cb_write(fd, kHdrSize, len, zeros.data());
  } catch (const std::bad_alloc &) {
    static const char chunk[kZeroChunk] = {};
    for (int off = 0; off < len; off += kZeroChunk)
      (void)_cb_write(fd, kHdrSize + off, std::min(kZeroChunk, len - off), chunk);
  }
}

// Writes a new file's first block; the descriptor is closed on every path (which also drops the
// creation lock).
int write_new_file(cbctl *ctl, const char *name, int blk_size) {
  (void)_cb_remove(name);
  int fd = _cb_create(name);
  if (fd < 0) return B_fail(CBE_CREATE, CBC_CREATE);
  B_ctlmake(ctl, blk_size);
  if (_cb_write(fd, 0, kHdrSize, ctl->hdr) < 0) {
    _cb_closefile(fd);
    return B_fail(CBE_WRITE, CBC_CREATE);
  }
  zero_rest_of_block0(fd, blk_size);
  _cb_closefile(fd);
  return 1;
}

// A file made anew over an old one: a journal the old file left (hot or not) is made void, so
// that nothing of it is ever put into the new file.
void void_own_journal(const char *name) {
  std::string path = std::string(name) + "-jnl";
  cb_journal *j = jnl_open(path.c_str(), true, false, false);
  if (j == nullptr) return;
  jnl_reset(j);
  jnl_close(j);
}

}  // namespace

extern "C" {

cbtree *cbscreate(const char *name, cb_cmp_fn cmp, int blk_size, int shared) {
  cbfcncode = CBF_CREATE;
  cberrcode = cbconcode = 0;
  if (cmp == nullptr) cmp = cbkeycmp;
  unsigned size = static_cast<unsigned>(blk_size);
  if (size == 0) size = kDefaultBlkSize;
  if (size < static_cast<unsigned>(kMinBlkSize)) size = kMinBlkSize;
  // The header holds the size as a signed 16-bit number, and a block must fit a buffer.
  if (size > static_cast<unsigned>(kMaxBlkSize) || size > static_cast<unsigned>(bufsize_actual)) {
    B_fail(CBE_BLK_SIZE, CBC_BLK_SIZE);
    return nullptr;
  }
  cbconcode = CBC_CREATE;
  if (B_cbtpool == nullptr) {
    cberrcode = CBE_NOT_INIT;
    return nullptr;
  }
  if (B_ctlfind(name) != nullptr) {
    cberrcode = CBE_CREATE;
    return nullptr;
  }
  cbctl *ctl = B_ctlalloc(name, 0);
  if (ctl == nullptr) return nullptr;
  cbtree *tree = B_treealloc(cmp, ctl);
  if (tree == nullptr) {
    drop(nullptr, ctl);
    return nullptr;
  }
  if (write_new_file(ctl, name, static_cast<int>(size)) < 0) {
    int err = cberrcode;
    drop(tree, ctl);
    B_fail(err, CBC_CREATE);
    return nullptr;
  }
  if (!B_jnl_wanted(name)) void_own_journal(name);
  if (shared) {
    drop(tree, ctl);
    return cbopen_shared(name, cmp, shared, 0);
  }
  ctl->bfile = open_blks(name, B_cbtpool, 0, 0);
  if (ctl->bfile == nullptr) {
    drop(tree, ctl);
    B_fail(CBE_OPEN, CBC_OPEN);
    return nullptr;
  }
  B_jnl_seen(ctl, ctl->hdr);
  if (B_jnl_open_own(ctl, true) < 0) {
    int err = cberrcode, ctx = cbconcode;
    close_blks(ctl->bfile);
    ctl->bfile = nullptr;
    drop(tree, ctl);
    B_fail(err, ctx);
    return nullptr;
  }
  ctl->open_cnt = 1;
  return tree;  // the header image is the one just written
}

cbtree *cbcreate(const char *name, cb_cmp_fn cmp, int blk_size) {
  cbtree *tree = cbscreate(name, cmp, blk_size, 0);
  cbfcncode = CBF_CREATE;
  return tree;
}

// Opens the file in the pool and loads its header: the first handle on a file.
static int open_first(cbctl *ctl, const char *name, int shared, int read_only) {
  ctl->bfile = open_blks(name, B_cbtpool, shared, read_only);
  if (ctl->bfile == nullptr)
    return B_fail(bufpool_err == BP_TOO_BIG ? CBE_BLK_SIZE : CBE_OPEN, CBC_OPEN);
  ctl->read_only = read_only != 0;
  if (B_jnl_open_own(ctl, true) < 0 || B_ctlload(ctl) < 0) {
    int err = cberrcode, ctx = cbconcode;
    B_ctl_unlock(ctl);
    B_jnl_close(ctl);
    close_blks(ctl->bfile);
    ctl->bfile = nullptr;
    return B_fail(err, ctx);
  }
  return 1;
}

cbtree *cbopen_shared(const char *name, cb_cmp_fn cmp, int shared, int read_only) {
  cbfcncode = CBF_OPEN_SHARED;
  cberrcode = cbconcode = 0;
  if (cmp == nullptr) cmp = cbkeycmp;
  if (B_cbtpool == nullptr) {
    B_fail(CBE_NOT_INIT, CBC_OPEN);
    return nullptr;
  }
  shared = shared != 0;
  cbctl *ctl = B_ctlfind(name);
  if (ctl == nullptr && (ctl = B_ctlalloc(name, shared)) == nullptr) return nullptr;
  if (ctl->open_cnt > 0 && ctl->shared != shared) {
    B_fail(CBE_SHARE_MODE, CBC_OPEN);
    return nullptr;
  }
  cbctl *own_ctl = ctl->open_cnt == 0 ? ctl : nullptr;  // freed again if this open fails
  if (own_ctl == nullptr) B_jnl_unwant(name);
  cbtree *tree = B_treealloc(cmp, ctl);
  if (tree == nullptr) {
    drop(nullptr, own_ctl);
    return nullptr;
  }
  if (own_ctl != nullptr) {
    if (open_first(ctl, name, shared, read_only) < 0) {
      int err = cberrcode, ctx = cbconcode;
      drop(tree, ctl);
      B_fail(err, ctx);
      return nullptr;
    }
  } else if (B_ctl_sync(ctl) < 0) {
    int err = cberrcode, ctx = cbconcode;
    B_ctl_unlock(ctl);
    drop(tree, nullptr);
    B_fail(err, ctx);
    return nullptr;
  }
  // A file opened read-only in this process has only read locks to offer: every handle on it
  // is read-only.
  tree->read_only = read_only != 0 || ctl->read_only;
  B_ctl_unlock(ctl);
  ++ctl->open_cnt;
  return tree;
}

cbtree *cbopen(const char *name, cb_cmp_fn cmp) {
  cbtree *tree = cbopen_shared(name, cmp, 0, 0);
  cbfcncode = CBF_OPEN;
  return tree;
}

int cbclose(cbtree *tree) {
  cbfcncode = CBF_CLOSE;
  cberrcode = cbconcode = 0;
  if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) return -1;
  cbctl *ctl = tree->ctl;
  int err = 0, ctx = 0;
  auto remember = [&](int e, int c) {
    if (err == 0) {
      err = e;
      ctx = c;
    }
  };
  if (B_flush(tree) < 0) remember(cberrcode, cbconcode);
  B_treefree(tree);
  if (ctl->open_cnt > 1) {
    --ctl->open_cnt;
  } else {
    (void)B_ctl_unlock_all(ctl);
    B_jnl_close(ctl);
    if (close_blks(ctl->bfile) < 0) remember(CBE_CLOSE, CBC_CLOSE_BLKS);
    ctl->bfile = nullptr;
    if (B_ctlfree(ctl) < 0) remember(cberrcode, cbconcode);
  }
  cberrcode = err;
  cbconcode = err ? ctx : 0;
  return err ? -1 : 1;
}

}  // extern "C"
