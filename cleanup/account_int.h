/* SPDX-License-Identifier: MIT */
/* Internals of the account lookup shared by its two forms, the per-call lookup and the account
 * index. Not installed; usable from C and C++ like the public header. */
#ifndef CLEANUP_ACCOUNT_INT_H
#define CLEANUP_ACCOUNT_INT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes an exclusive flock on fd, waiting while another process holds it; a lock call that fails
 * with an error is retried f_lock_tries times, f_lock_delay ms apart. 1 locked, 0 given up. */
int f_lock_fd(int fd);

/* user_status of a USER_RECORD_SIZE-byte record (int32 little-endian). */
int32_t user_record_status(const char *rec);

/* Length of a record's text field: up to its NUL, at most width bytes (an unterminated field is
 * taken as width bytes, so that no comparison reads past it). */
size_t user_field_len(const char *rec, int offset, int width);

#ifdef __cplusplus
}
#endif

#endif
