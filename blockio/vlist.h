/* SPDX-License-Identifier: MIT */
/* Validity lists: process-wide singly linked lists of live objects, so that a public function
 * can check that a pointer it is given is a registered object of the right kind before use.
 * Every member carries its link to the next member as its first field; the functions touch
 * nothing but that field and the head. `head` is the address of the head pointer variable.
 * Members stand newest first. Usable from C and C++; inside libbbsmatch only (not installed,
 * none of its names exported). */
#ifndef BLOCKIO_VLIST_H
#define BLOCKIO_VLIST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes obj the first member; returns the old first member. Checks nothing. */
void *add_member(void *head, void *obj);
/* 1 when obj is a member, else 0 (a null obj is never found). */
int is_member(void *head, const void *obj);
/* Unlinks obj and nulls its link: 1; 0 when obj is null or not a member (nothing changes). */
int del_member(void *head, void *obj);

#ifdef __cplusplus
}
#endif

#endif
