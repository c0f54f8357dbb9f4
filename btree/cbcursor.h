// SPDX-License-Identifier: MIT
// The cursor's pair in one call, for the layer above within the library (not installed): what
// cbcurr, cbkeylen and cbkey give one after the other, with one confirmation of the cursor's
// place and one look at the file; and the pair as the cursor holds it, when no look is needed.
#pragma once

#include <cstdint>

#include "btree/cbtree.h"

// The item and key under the cursor: 1 with the item stored and *key, *len set to the cursor's
// copy of the key (valid until the next call on the handle), or the cursor's state (-2 before
// the first pair, -3 after the last), or -1. As for cbcurr, a pair that has gone since the
// cursor was placed leaves it on the next pair, with cberrcode 27.
int cbcurpair(cbtree *tree, int32_t *item_out, const char **key, int *len);

// The cursor's pair without a look at the file, when that look could change nothing: the cursor
// stands on a pair placed or confirmed under the header image the handle holds now, and no other
// process can have changed the file since (it is not shared, or a lock of the caller's has kept
// writers out since the header was confirmed under it). Then cbcurpair (as_key false) or cbkey
// (as_key true) would give this very pair, and 1 is returned with the function code either would
// leave, the item stored and *key, *len set to the cursor's copy of the key (valid until the next
// call on the handle). Otherwise 0, with nothing set: the caller asks the tree.
int cbcurpeek(cbtree *tree, bool as_key, int32_t *item_out, const char **key, int *len);
