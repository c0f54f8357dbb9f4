// SPDX-License-Identifier: MIT
// What the default commit (cb_commitblk) knows of a descriptor at the power level, where a
// commit is an fdatasync: nothing written through it since its last commit makes the next one
// free, and while a journal session holds a file's commits they are left to the session's end,
// which makes every file it wrote durable at once before it marks itself finished. Until then a
// crash, a power loss included, rolls the whole session back, so that a commit earlier in it
// makes nothing safer. A table whose commit is not the default one keeps its own counsel. C++
// only; internal to the library.
#pragma once

// A write through fd that went round the table's write functions (a store into a shared mapping
// of its file): its next commit syncs.
void cb_note_written(int fd);

// While held, cb_commitblk(fd) returns 1 at once and what was written stays to be synced by the
// first commit after the hold ends.
void cb_hold_commits(int fd, bool hold);
bool cb_commits_held(int fd);
