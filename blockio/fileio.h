/* SPDX-License-Identifier: MIT */
/* File access table: every file operation of the buffer pool, the B-tree engine and the ISAM
 * layer goes through these replaceable pointers. The defaults (cb_...) work on POSIX file
 * descriptors. Results: 1 success, -1 failure with errno in _cbt_doserrno; the open and create
 * functions return a descriptor, cb_closeblk 0. Offsets are 32-bit.
 *
 * To replace an entry, install the function after cbinit (or isaminit), which stores the
 * defaults again; keep the pointer that was there, call through it for the work and put it back
 * afterwards. A replacement keeps the entry's result convention and never waits in the kernel
 * for a lock (callers retry by their own settings). The default commit, cb_commitblk, does
 * nothing and returns 1: written data reaches the operating system at once, but is not synced;
 * install one that calls fsync for commits that reach the disk. The table is process-wide: one
 * thread. Usable from C and C++. Reference: fileio(3). */
#ifndef BLOCKIO_FILEIO_H
#define BLOCKIO_FILEIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is libbbsmatch's interface and is exported from it; the library's
 * other names are hidden (it is built with -fvisibility=hidden). */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

typedef int (*cb_openfile_fn)(const char *path, int rw, int shared);
typedef int (*cb_create_fn)(const char *path);
typedef int (*cb_closefile_fn)(int fd);
typedef int (*cb_read_fn)(int fd, int32_t offset, int len, void *buf);
typedef int (*cb_readblk_fn)(int fd, int32_t blk_no, int blk_size, void *buf);
typedef int (*cb_write_fn)(int fd, int32_t offset, int len, const void *data);
typedef int (*cb_writeblk_fn)(int fd, int32_t blk_no, int blk_size, const void *data);
typedef int (*cb_remove_fn)(const char *path);
typedef int (*cb_lock_area_fn)(int fd, int32_t start, int32_t len, int tries, int delay_ms,
                               int timeout_ms);
typedef int (*cb_unlock_area_fn)(int fd, int32_t start, int32_t len);
typedef int (*cb_commitblk_fn)(int fd);
typedef int (*cb_delay_fn)(int ms);
typedef int (*cb_prints_fn)(const char *text);
typedef int (*cb_can_share_fn)(void);
typedef int (*cb_filesize_fn)(int fd, int32_t *size_out);
typedef int (*cb_rename_fn)(const char *from, const char *to);
typedef int (*cb_truncate_fn)(int fd, int32_t size);
typedef int (*cb_opencreate_fn)(const char *path, int shared);
typedef int (*cb_lock_test_fn)(int fd, int32_t start, int32_t len);

/* The table. Every caller calls through these pointers, never the defaults directly. */
extern cb_openfile_fn _cb_openfile;
extern cb_create_fn _cb_create;
extern cb_closefile_fn _cb_closefile;
extern cb_read_fn _cb_read;
extern cb_readblk_fn _cb_readblk;
extern cb_write_fn _cb_write;
extern cb_writeblk_fn _cb_writeblk;
extern cb_remove_fn _cb_remove;
extern cb_lock_area_fn _cb_lock_area;
extern cb_unlock_area_fn _cb_unlock_area;
extern cb_commitblk_fn _cb_commitblk;
extern cb_delay_fn _cb_delay;
extern cb_prints_fn _cb_prints;
extern cb_can_share_fn _cb_can_share;
extern cb_filesize_fn _cb_filesize;
extern cb_rename_fn _cb_rename; /* renames a file in one step, replacing `to` */
extern cb_truncate_fn _cb_truncate;
extern cb_opencreate_fn _cb_opencreate; /* opens read-write; creates, never empties */
extern cb_lock_test_fn _cb_lock_test;   /* asks whether another process holds a lock there */

/* Default implementations. */
/* A descriptor from cb_openfile or cb_create is closed with cb_closeblk: they note its open mode,
 * which decides the type of every lock cb_lock_area places on it. */
int cb_openfile(const char *path, int rw, int shared);
int cb_create(const char *path);
int cb_closeblk(int fd); /* 0 on success, -1 on failure */
int cb_read(int fd, int32_t offset, int len, void *buf);
int cb_readblk(int fd, int32_t blk_no, int blk_size, void *buf);
int cb_write(int fd, int32_t offset, int len, const void *data);
int cb_writeblk(int fd, int32_t blk_no, int blk_size, const void *data);
int cb_readseq(int fd, int len, void *buf);
int cb_writeseq(int fd, int len, const void *data);
int cb_remove(const char *path);
int cb_lock_area(int fd, int32_t start, int32_t len, int tries, int delay_ms, int timeout_ms);
int cb_unlock_area(int fd, int32_t start, int32_t len);
int cb_commitblk(int fd); /* does nothing: no sync */
int cb_delay(int ms);
int cb_prints(const char *text);
int cb_can_share(void);
int cb_filesize(int fd, int32_t *size_out);
int cb_rename(const char *from, const char *to);
/* Cuts the file (or extends it with zero bytes) to size bytes: 1, or -1 with _cbt_doserrno. */
int cb_truncate(int fd, int32_t size);
/* Opens `path` read-write with the open-time lock of cb_openfile (rw 2), creating it (mode
 * 02644) when it does not exist; an existing file keeps its contents. Two processes creating the
 * same file at once both open the one file. The descriptor, or -1 with _cbt_doserrno. */
int cb_opencreate(const char *path, int shared);

/* Durability. At CB_DURABLE_PROCESS (the default) a change survives the death of any process
 * at any point: what is written reaches the kernel's page cache, and cb_commitblk does nothing.
 * At CB_DURABLE_POWER a change also survives a power loss: cb_commitblk makes everything
 * written to its file durable (fdatasync), and the journals that make changes all or nothing
 * commit themselves before the files they protect are overwritten and after the files were
 * committed. Until a program sets a level, cbinit takes it from the environment variable
 * BBSMATCH_DURABILITY ("power" or "full" for CB_DURABLE_POWER, anything else the default), for
 * programs that cannot be changed. Returns the level in force before; an unknown level changes
 * nothing. */
enum { CB_DURABLE_PROCESS = 0, CB_DURABLE_POWER = 1 };
int cb_set_durability(int level);
int cb_durability(void);

/* Whether another process holds a lock on some byte of len bytes from start (len 0: to the end
 * of the file and beyond), of any type: 1 yes, 0 no, -1 the test failed. Places no lock and
 * waits for none (F_GETLK for a write lock); this process's own locks never count. */
int cb_lock_test(int fd, int32_t start, int32_t len);

/* A lock request waiting between its attempts. While one is set, the default delay function
 * cb_delay does not sleep the whole delay at once: it calls probe(ctx) (one non-waiting attempt,
 * 1 when the lock is now held) after short sleeps that grow from 50 microseconds to at most
 * 2 ms, and returns as soon as a probe succeeds. The caller makes its own attempt after every
 * delay as before, so the number of attempts and the total wait stay those of its settings; a
 * lock given up meanwhile is taken within about one short sleep. A replacement delay function
 * may ignore the probe. Set by the retry loops while they wait; probe null clears it. */
typedef int (*cb_wait_probe_fn)(void *ctx);
void cb_set_wait_probe(cb_wait_probe_fn probe, void *ctx);

/* Stores the default function into every entry of the table (called by cbinit), and takes the
 * durability level from BBSMATCH_DURABILITY unless a program chose one (cb_set_durability). */
void cb_set_default_io(void);

/* Installs print_fn as _cb_prints; returns the function installed before. */
cb_prints_fn cbset_print(cb_prints_fn print_fn);

/* Lock-retry settings of the B-tree engine (changed through cblock_timeout). */
extern int _cb_lock_tries;   /* attempts per request, initially 25 */
extern int _cb_lock_delay;   /* ms between attempts, initially 50 */
extern int _cb_lock_timeout; /* ms a write-lock request should wait in all, initially 10000 */

/* errno of the last failing default function; 30 = short read, 29 = short write. Never
 * cleared. */
extern int _cbt_doserrno;

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
