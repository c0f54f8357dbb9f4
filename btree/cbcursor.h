// SPDX-License-Identifier: MIT
// The cursor's pair in one call, for the layer above within the library (not installed): what
// cbcurr, cbkeylen and cbkey give one after the other, with one confirmation of the cursor's
// place and one look at the file.
#pragma once

#include <cstdint>

#include "btree/cbtree.h"

// The item and key under the cursor: 1 with the item stored and *key, *len set to the cursor's
// copy of the key (valid until the next call on the handle), or the cursor's state (-2 before
// the first pair, -3 after the last), or -1. As for cbcurr, a pair that has gone since the
// cursor was placed leaves it on the next pair, with cberrcode 27.
int cbcurpair(cbtree *tree, int32_t *item_out, const char **key, int *len);
