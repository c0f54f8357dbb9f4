// SPDX-License-Identifier: MIT
// The journal of a B-tree file, for the layer above within the library (not installed). A file
// opened for writing through cbtree.h alone keeps its own journal, FILE-jnl, made by the open. A
// caller whose files are one database (the ISAM layer: its index file and data file) covers them
// with one journal of its own, attached here as the journal's file 0 right after the open; a caller
// that makes a file under a temporary name attaches none.
#pragma once

#include "blockio/journal.h"
#include "btree/cbtree.h"

// The next create or first open of the file `name` (byte for byte) in this process covers it
// with j instead of its own journal (j null: no journal at all); the open checks the file
// against j as it would against its own, rolling back a hot one. The next create or open of
// that name takes the request, whether it succeeds or not.
void cbjournal_use(const char *name, cb_journal *j);

// Takes back the journal's session in progress, this process's own (a change the layer above
// cannot finish): every file the journal covers put back as before it, and what the file's
// handles hold unwritten dropped. The write range must be held (or the file unshared). 1, or
// -1 (the journal stays in progress and is rolled back by the next operation that can).
int cbjournal_abandon(cbtree *tree);

// Hot journals this process rolled back onto the file since it opened it.
int cbjournal_rollbacks(cbtree *tree);

// The file's journal now: its own, an attached one, or null.
cb_journal *cbjournal_of(cbtree *tree);

// Checks the file against its journal now and rolls back a hot one (what every reading
// operation does when it takes its lock): 1 nothing to roll back, 2 rolled back, -1 failure.
int cbjournal_recover(cbtree *tree);
