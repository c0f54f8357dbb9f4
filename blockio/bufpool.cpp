// SPDX-License-Identifier: MIT
// Block buffer pool. Invariants kept by every function here:
//  - the recency chain runs lru -> (newer) -> mru through every buffer of the pool exactly once,
//    and back through `older`;
//  - a buffer holds a block (fd != -1, blk_no != -1) exactly when it is on the bucket chain of
//    ((fd + blk_no) mod 64), and at most one buffer holds a given (fd, blk_no);
//  - only a buffer that holds a block is dirty; pins only protect a buffer against replacement;
//  - a buffer is dirty exactly when it is on its owner's dirty list, which runs through the dirty
//    buffers of that file in the order of the recency chain, so a flush visits only the blocks
//    changed, in the order a walk of the whole chain would.
// Each buffer is one allocation: the blk_buf record, padded, then buf_size bytes of data.
#include "blockio/bufpool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "blockio/fileio.h"
#include "blockio/vlist.h"

extern "C" {
int bufpool_err = 0;
blk_pool *valid_pools = nullptr;
bfile *valid_bfiles = nullptr;
}

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kDataOffset = (sizeof(blk_buf) + kAlign - 1) / kAlign * kAlign;

blk_buf *new_buf(int buf_size) {
  void *mem = std::calloc(1, kDataOffset + static_cast<size_t>(buf_size));
  if (mem == nullptr) return nullptr;
  blk_buf *b = static_cast<blk_buf *>(mem);
  b->fd = -1;
  b->blk_no = -1;
  b->data = static_cast<char *>(mem) + kDataOffset;
  return b;
}

void free_buf(blk_buf *b) {
  std::free(b);
}

// The buffer whose data area `data` is; null when `data` is not one (a caller's mistake).
blk_buf *buf_of(char *data) {
  if (data == nullptr) return nullptr;
  blk_buf *b = reinterpret_cast<blk_buf *>(data - kDataOffset);
  return b->data == data ? b : nullptr;
}

unsigned bucket_of(int fd, int32_t blk_no) {
  return (static_cast<uint32_t>(fd) + static_cast<uint32_t>(blk_no)) % BP_BUCKETS;
}

bool is_pool(blk_pool *pool) {
  return is_member(&valid_pools, pool) != 0;
}

void unpin(blk_buf *b) {
  if (b->pins > 0) --b->pins;
}

// Takes a dirty buffer off its owner's list.
void unlink_dirty(blk_buf *b) {
  bfile *f = b->owner;
  if (b->dirty_older != nullptr) {
    b->dirty_older->dirty_newer = b->dirty_newer;
  } else {
    f->dirty_lru = b->dirty_newer;
  }
  if (b->dirty_newer != nullptr) {
    b->dirty_newer->dirty_older = b->dirty_older;
  } else {
    f->dirty_mru = b->dirty_older;
  }
  b->dirty_newer = b->dirty_older = nullptr;
}

// Puts a dirty buffer at the mru end of its owner's list.
void append_dirty(blk_buf *b) {
  bfile *f = b->owner;
  b->dirty_newer = nullptr;
  b->dirty_older = f->dirty_mru;
  if (f->dirty_mru != nullptr) {
    f->dirty_mru->dirty_newer = b;
  } else {
    f->dirty_lru = b;
  }
  f->dirty_mru = b;
}

void mark_dirty(bfile *f, blk_buf *b) {
  if (b->dirty) return;
  b->dirty = 1;
  b->owner = f;
  append_dirty(b);
}

void mark_clean(blk_buf *b) {
  if (!b->dirty) return;
  unlink_dirty(b);
  b->dirty = 0;
  b->owner = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Internal helpers: bucket chains, recency chain, replacement.

// A buffer found further down its chain moves to the chain's head: the blocks a caller keeps
// coming back to (a tree's root and upper levels) are then found first, however many buffers a
// large pool puts on one chain.
static blk_buf *find_rec(blk_pool *pool, int fd, int32_t blk_no) {
  blk_buf **head = &pool->bucket[bucket_of(fd, blk_no)];
  for (blk_buf **p = head; *p != nullptr; p = &(*p)->hash_next) {
    blk_buf *b = *p;
    if (b->fd != fd || b->blk_no != blk_no) continue;
    if (p != head) {
      *p = b->hash_next;
      b->hash_next = *head;
      *head = b;
    }
    return b;
  }
  return nullptr;
}

static void add_bucket(blk_pool *pool, blk_buf *b) {
  blk_buf **head = &pool->bucket[bucket_of(b->fd, b->blk_no)];
  b->hash_next = *head;
  *head = b;
}

// Takes a buffer that holds a block off its bucket chain.
static void rmv_bucket(blk_pool *pool, blk_buf *b) {
  if (b->fd == -1) return;
  for (blk_buf **p = &pool->bucket[bucket_of(b->fd, b->blk_no)]; *p != nullptr;
       p = &(*p)->hash_next) {
    if (*p == b) {
      *p = b->hash_next;
      break;
    }
  }
  b->hash_next = nullptr;
}

// Unlinks a buffer from the recency chain, moving the chain's ends past it where needed.
static void rm_buf(blk_pool *pool, blk_buf *b) {
  if (b->older != nullptr) {
    b->older->newer = b->newer;
  } else {
    pool->lru = b->newer;
  }
  if (b->newer != nullptr) {
    b->newer->older = b->older;
  } else {
    pool->mru = b->older;
  }
  b->newer = b->older = nullptr;
}

// Makes a buffer the most recently used (and the last of its file's dirty ones). The buffer
// already at the mru end stays where it is.
static void set_mru(blk_pool *pool, blk_buf *b) {
  if (pool->mru == b) return;
  if (b->dirty && b->owner->dirty_mru != b) {
    unlink_dirty(b);
    append_dirty(b);
  }
  rm_buf(pool, b);
  b->older = pool->mru;
  b->newer = nullptr;
  if (pool->mru != nullptr) {
    pool->mru->newer = b;
  } else {
    pool->lru = b;
  }
  pool->mru = b;
}

// Drops whatever block a buffer holds; it keeps its place in the recency chain.
static void clear_buf(blk_pool *pool, blk_buf *b) {
  rmv_bucket(pool, b);
  mark_clean(b);
  b->fd = -1;
  b->blk_no = -1;
}

// Asks the file's owner before a block of it is written (bfile::before_write).
static bool may_write(bfile *f, int32_t blk_no) {
  return f == nullptr || f->before_write == nullptr || f->before_write(f->hook_ctx, blk_no) == 1;
}

static bool write_back(blk_buf *b) {
  return may_write(b->owner, b->blk_no) && _cb_writeblk(b->fd, b->blk_no, b->blk_len, b->data) >= 0;
}

// Replacement: the least recently used unpinned buffer whose block is clean or can be written
// back. A buffer whose write-back fails stays cached and dirty (code 4) and the walk goes on.
// The buffer returned holds no block and keeps its recency place.
static blk_buf *empty_rec(blk_pool *pool) {
  for (blk_buf *b = pool->lru; b != nullptr; b = b->newer) {
    if (b->pins > 0) continue;
    if (b->dirty && !write_back(b)) {
      bufpool_err = BP_IO;
      continue;
    }
    clear_buf(pool, b);
    return b;
  }
  bufpool_err = BP_NO_BUFFER;
  return nullptr;
}

// Places a buffer that holds no block at the lru end, so that it is used before older ones.
static void push_lru(blk_pool *pool, blk_buf *b) {
  b->older = nullptr;
  b->newer = pool->lru;
  if (pool->lru != nullptr) {
    pool->lru->older = b;
  } else {
    pool->mru = b;
  }
  pool->lru = b;
}

// Makes `b` stand for block blk_no of f, pinned once and clean; `checked` as the caller says.
static void take_block(blk_pool *pool, blk_buf *b, bfile *f, int32_t blk_no, int checked) {
  b->pins = 1;
  b->checked = checked;
  b->fd = f->fd;
  b->blk_no = blk_no;
  b->blk_len = f->blk_size;
  b->dirty = 0;
  add_bucket(pool, b);
  set_mru(pool, b);
}

// Empties one buffer of a purge: 9 for discarded changes, 6 for a buffer still pinned (tested in
// that order, so a buffer that is both reports 6). False when either was found.
static bool purge_one(blk_pool *pool, blk_buf *b) {
  bool clean = true;
  if (b->dirty) {
    bufpool_err = BP_DISCARDED;
    clean = false;
  }
  if (b->pins > 0) {
    bufpool_err = BP_PINNED;
    clean = false;
  }
  clear_buf(pool, b);
  b->pins = 0;
  return clean;
}

extern "C" {

// ---------------------------------------------------------------------------------------------
// Pools.

blk_pool *mk_pool(int buf_size, int count) {
  bufpool_err = BP_OK;
  if (buf_size <= 0 || count < 0) {
    bufpool_err = BP_NO_MEMORY;
    return nullptr;
  }
  blk_pool *pool = static_cast<blk_pool *>(std::calloc(1, sizeof(blk_pool)));
  if (pool == nullptr) {
    bufpool_err = BP_NO_MEMORY;
    return nullptr;
  }
  pool->buf_size = buf_size;
  add_member(&valid_pools, pool);
  int made = expand_pool(pool, count);
  if (made < count) {
    shrink_pool(pool, made);
    del_member(&valid_pools, pool);
    std::free(pool);
    bufpool_err = BP_NO_MEMORY;
    return nullptr;
  }
  return pool;
}

int free_pool(blk_pool *pool) {
  bufpool_err = BP_OK;
  if (!is_pool(pool)) {
    bufpool_err = BP_NOT_POOL;
    return -1;
  }
  int result = 1;
  for (blk_buf *b = pool->lru; b != nullptr;) {
    blk_buf *next = b->newer;
    if (b->dirty && !write_back(b)) {
      bufpool_err = BP_IO;
      result = -1;
    }
    mark_clean(b);
    free_buf(b);
    b = next;
  }
  del_member(&valid_pools, pool);
  std::free(pool);
  return result;
}

int expand_pool(blk_pool *pool, int n) {
  bufpool_err = BP_OK;
  if (!is_pool(pool)) {
    bufpool_err = BP_NOT_POOL;
    return 0;
  }
  int added = 0;
  for (; added < n; ++added) {
    blk_buf *b = new_buf(pool->buf_size);
    if (b == nullptr) {
      bufpool_err = BP_NO_MEMORY;
      break;
    }
    push_lru(pool, b);
  }
  return added;
}

int shrink_pool(blk_pool *pool, int n) {
  bufpool_err = BP_OK;
  if (!is_pool(pool)) {
    bufpool_err = BP_NOT_POOL;
    return 0;
  }
  int removed = 0;
  for (; removed < n; ++removed) {
    blk_buf *b = empty_rec(pool);
    if (b == nullptr) break;
    rm_buf(pool, b);
    free_buf(b);
  }
  bufpool_err = BP_OK;
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Files.

bfile *open_blks(const char *path, blk_pool *pool, int shared, int read_only) {
  bufpool_err = BP_OK;
  bfile *f = static_cast<bfile *>(std::calloc(1, sizeof(bfile)));
  if (f == nullptr) {
    bufpool_err = BP_NO_MEMORY;
    return nullptr;
  }
  int fd = _cb_openfile(path, read_only ? 0 : 2, shared);
  if (fd < 0) {
    std::free(f);
    bufpool_err = BP_IO;
    return nullptr;
  }
  // The block size is the file's first two bytes, a little-endian signed 16-bit number.
  unsigned char size_field[2];
  if (_cb_readblk(fd, 0, 2, size_field) < 0) {
    _cb_closefile(fd);
    std::free(f);
    bufpool_err = BP_IO;
    return nullptr;
  }
  int blk_size = static_cast<int16_t>(static_cast<uint16_t>(size_field[0] | size_field[1] << 8));
  if (blk_size > pool->buf_size) {
    _cb_closefile(fd);
    std::free(f);
    bufpool_err = BP_TOO_BIG;
    return nullptr;
  }
  f->fd = fd;
  f->pool = pool;
  f->blk_size = blk_size;
  f->modified = 0;
  f->dirty_lru = f->dirty_mru = nullptr;
  f->before_write = nullptr;
  f->hook_ctx = nullptr;
  add_member(&valid_bfiles, f);
  return f;
}

int close_blks(bfile *f) {
  int flushed = flush_blks(f);
  int purged = purge_blks(f);
  (void)_cb_closefile(f->fd);
  del_member(&valid_bfiles, f);
  std::free(f);
  return (flushed < 0 || purged < 0) ? -1 : 1;
}

// ---------------------------------------------------------------------------------------------
// Blocks.

char *get_blk(bfile *f, int32_t blk_no) {
  bufpool_err = BP_OK;
  blk_pool *pool = f->pool;
  blk_buf *b = find_rec(pool, f->fd, blk_no);
  if (b != nullptr) {
    ++b->pins;
    set_mru(pool, b);
    return b->data;
  }
  b = empty_rec(pool);
  if (b == nullptr) return nullptr;
  // A failed read leaves the buffer holding no block.
  if (_cb_readblk(f->fd, blk_no, f->blk_size, b->data) < 0) {
    bufpool_err = BP_IO;
    return nullptr;
  }
  take_block(pool, b, f, blk_no, 0);
  return b->data;
}

// A buffer for a block that has never been written: zero-filled, set up as a read would set it
// (descriptor, block, the file's block size as write-back length, bucket chain), not dirty.
char *empty_blk(bfile *f, int32_t blk_no) {
  bufpool_err = BP_OK;
  blk_pool *pool = f->pool;
  blk_buf *b = empty_rec(pool);
  if (b == nullptr) return nullptr;
  std::memset(b->data, 0, static_cast<size_t>(pool->buf_size));
  take_block(pool, b, f, blk_no, 1);
  return b->data;
}

// Hands a block back as changed. write_now = 0 defers the write; otherwise the block is written at
// once, except block 0 of a file that nothing has changed since it was opened. A buffer purged
// while its holder still had it stands for no block any more: the change is refused (code 6)
// rather than cached under no file, where no write-back could ever succeed.
int put_blk(bfile *f, char *data, int write_now) {
  bufpool_err = BP_OK;
  blk_buf *b = buf_of(data);
  if (b == nullptr) {
    bufpool_err = BP_NOT_POOL;
    return -1;
  }
  unpin(b);
  if (b->fd == -1) {
    bufpool_err = BP_PINNED;
    return -1;
  }
  if (!write_now) {
    mark_dirty(f, b);
    f->modified = 1;
  } else if (f->modified || b->blk_no != 0) {
    if (!may_write(f, b->blk_no) || _cb_writeblk(f->fd, b->blk_no, f->blk_size, b->data) < 0) {
      bufpool_err = BP_IO;
      return -1;
    }
    f->modified = 1;
    mark_clean(b);
  } else {
    mark_clean(b);
  }
  set_mru(f->pool, b);
  return 1;
}

int rlse_blk(bfile *f, char *data) {
  blk_buf *b = buf_of(data);
  if (b == nullptr) return 1;
  unpin(b);
  set_mru(f->pool, b);
  return 1;
}

// Writes the file's dirty blocks in recency order; the cost is the blocks changed, whatever the
// size of the pool.
int flush_blks(bfile *f) {
  bufpool_err = BP_OK;
  int result = 1;
  for (blk_buf *b = f->dirty_lru; b != nullptr;) {
    blk_buf *next = b->dirty_newer;
    if (!may_write(f, b->blk_no) || _cb_writeblk(f->fd, b->blk_no, f->blk_size, b->data) < 0) {
      bufpool_err = BP_IO;
      result = -1;
    } else {
      mark_clean(b);
    }
    b = next;
  }
  if (_cb_commitblk(f->fd) < 0 && result > 0) {
    bufpool_err = BP_IO;
    result = -1;
  }
  return result;
}

int B_need_to_flush(bfile *f) {
  return f->dirty_lru != nullptr ? 1 : 0;
}

int flush_sys(int fd) {
  return _cb_commitblk(fd);
}

int purge_blks(bfile *f) {
  bufpool_err = BP_OK;
  int result = 1;
  for (blk_buf *b = f->pool->lru; b != nullptr; b = b->newer) {
    if (b->fd == f->fd && !purge_one(f->pool, b)) result = -1;
  }
  return result;
}

int blk_checked(const char *data) {
  blk_buf *b = buf_of(const_cast<char *>(data));
  return b != nullptr && b->checked;
}

void set_blk_checked(char *data) {
  blk_buf *b = buf_of(data);
  if (b != nullptr) b->checked = 1;
}

int blk_dirty(const char *data) {
  blk_buf *b = buf_of(const_cast<char *>(data));
  return b != nullptr && b->dirty;
}

int purge_blk(bfile *f, int32_t blk_no) {
  bufpool_err = BP_OK;
  blk_buf *b = find_rec(f->pool, f->fd, blk_no);
  if (b == nullptr) return 1;
  return purge_one(f->pool, b) ? 1 : -1;
}

}  // extern "C"
