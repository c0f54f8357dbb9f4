/* SPDX-License-Identifier: MIT */
/* Block buffer pool: a fixed set of equal-sized buffers caching the blocks of every open
 * B-tree file of the process, found through 64 hash chains, replaced least recently used
 * first, written back lazily. Usable from C and C++; inside libbbsmatch only (not installed,
 * none of its names exported): programs size the pool through cbaddbufs and cbrmbufs. */
#ifndef BLOCKIO_BUFPOOL_H
#define BLOCKIO_BUFPOOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BP_BUCKETS 64

/* One buffer; its data area of buf_size bytes follows the record in the same allocation. */
typedef struct blk_buf {
  struct blk_buf *newer;     /* recency chain, toward mru; null at the mru end */
  struct blk_buf *older;     /* recency chain, toward lru; null at the lru end */
  struct blk_buf *hash_next; /* next buffer on the same bucket chain */
  int pins;                  /* holders, never negative */
  int fd;                    /* file of the block held; -1 = none */
  int32_t blk_no;            /* block held; -1 = none */
  int blk_len;               /* bytes to write back: the file's block size at load */
  int dirty;                 /* 1 when the data differs from the file */
  int checked;               /* set by the pool's user once it trusts the data (see below) */
  char *data;
  struct bfile *owner;         /* the file of a dirty buffer; null when clean */
  struct blk_buf *dirty_newer; /* the owner's dirty list, in recency order, toward mru */
  struct blk_buf *dirty_older; /* toward lru */
} blk_buf;

typedef struct blk_pool {
  struct blk_pool *next;       /* link in valid_pools */
  blk_buf *lru;                /* least recently used end of the recency chain */
  blk_buf *mru;                /* most recently used end */
  blk_buf *bucket[BP_BUCKETS]; /* chain of bucket ((fd + blk_no) mod 64) */
  int buf_size;
} blk_pool;

/* Called before a block of the file is written to it (by put_blk, flush_blks, or to free a
 * buffer), with the block's number: 1 lets the write go on; anything else fails it as a refused
 * write fails. The file's owner keeps its journal with it. */
typedef int (*bp_write_hook)(void *ctx, int32_t blk_no);

/* One open B-tree file registered with a pool. */
typedef struct bfile {
  struct bfile *next; /* link in valid_bfiles */
  int fd;
  blk_pool *pool;
  int blk_size;           /* the header's first two bytes, a signed 16-bit number */
  unsigned char modified; /* set by the first put_blk; never cleared while open */
  blk_buf *dirty_lru;     /* its dirty buffers, least recently used first, through dirty_newer */
  blk_buf *dirty_mru;     /* the last of them */
  bp_write_hook before_write; /* null: none */
  void *hook_ctx;
} bfile;

/* bufpool_err codes. */
enum {
  BP_OK = 0,
  BP_NOT_POOL = 1,  /* the pool handle is not a registered pool */
  BP_NO_MEMORY = 2, /* out of memory */
  BP_NO_BUFFER = 3, /* no unpinned buffer is available */
  BP_IO = 4,        /* opening, reading, writing or committing a file failed */
  BP_PINNED = 6,    /* a buffer being purged was still pinned */
  BP_TOO_BIG = 7,   /* the file's block size is larger than the pool's buffer size */
  BP_DISCARDED = 9  /* a buffer being purged was dirty; its changes were discarded */
};

extern int bufpool_err;
extern blk_pool *valid_pools;
extern bfile *valid_bfiles;

blk_pool *mk_pool(int buf_size, int count);
int free_pool(blk_pool *pool);
int expand_pool(blk_pool *pool, int n);
int shrink_pool(blk_pool *pool, int n);

bfile *open_blks(const char *path, blk_pool *pool, int shared, int read_only);
int close_blks(bfile *f);

char *get_blk(bfile *f, int32_t blk_no);
char *empty_blk(bfile *f, int32_t blk_no);
int put_blk(bfile *f, char *data, int write_now);
int rlse_blk(bfile *f, char *data);
int flush_blks(bfile *f);
int B_need_to_flush(bfile *f);
int flush_sys(int fd);
int purge_blks(bfile *f);
int purge_blk(bfile *f, int32_t blk_no);

/* Trust in a block's contents. A block read from the file starts unchecked; a block made by
 * empty_blk starts checked (its contents come from this process). The B-tree layer checks a
 * freshly read block once and marks it, so that later pins of the same buffer cost nothing. */
int blk_checked(const char *data);
void set_blk_checked(char *data);
/* 1 when the block's buffer holds changes that are not in the file. */
int blk_dirty(const char *data);

#ifdef __cplusplus
}
#endif

#endif
