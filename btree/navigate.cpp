// SPDX-License-Identifier: MIT
// The public cursor functions. Each holds the file's per-call read lock only for its own
// duration (B_ctl_sync ... B_ctl_unlock); between calls other processes may change the tree,
// which the cursor survives by its saved pair (cursor.cpp).
#include "btree/btree_int.h"
#include "btree/cbcursor.h"

namespace {

bool valid(cbtree *tree, bool check_ctl) {
  if (!B_is_tree_valid(tree)) return false;
  return !check_ctl || B_is_ctl_valid(tree->ctl);
}

// Start of a reading call: synchronise with the file (taking a read slot when shared).
int begin_read(cbtree *tree) {
  if (B_ctl_sync(tree->ctl) == 1) return 1;
  B_ctl_unlock(tree->ctl);
  return -1;
}

void store(int32_t *out, int32_t v) {
  if (out) *out = v;
}

// cbfind and cbfinditem: locate (key, item), release, report the landing entry's item. For 3,
// *key_equal tells whether the landing entry is known to hold the key (B_loc_key_equal: it
// landed on the leaf's entry that its search compared), else false.
int find_pair(cbtree *tree, const char *key, int len, int32_t item, int32_t *item_out,
              bool *key_equal) {
  if (!valid(tree, false) || begin_read(tree) != 1) return -1;
  int r = B_loc_leaf_find(tree, key, len, item, &tree->cursor, 1);
  *key_equal = r == 3 && B_loc_key_equal;
  if (B_ctl_unlock(tree->ctl) != 1) return -1;
  if (r == 2 || r == 3) store(item_out, tree->cursor.item);
  return r;
}

}  // namespace

extern "C" int cbfind(cbtree *tree, const char *key, int len, int32_t *item_out) {
  cbfcncode = CBF_FIND;
  bool equal = false;
  int r = find_pair(tree, key, len, 0, item_out, &equal);
  // Landing after entries of the key with negative items still counts as finding the key.
  if (r == 3 && (equal || tree->cmp(key, len, tree->cursor.key.data(), tree->cursor.key_len) == 0))
    r = 2;
  return r;
}

extern "C" int cbfinditem(cbtree *tree, const char *key, int len, int32_t *item_io) {
  cbfcncode = CBF_FINDITEM;
  bool equal = false;
  return find_pair(tree, key, len, item_io ? *item_io : 0, item_io, &equal);
}

extern "C" int cbnext(cbtree *tree, int32_t *item_out) {
  cbfcncode = CBF_NEXT;
  if (!valid(tree, true) || begin_read(tree) != 1) return -1;
  int r = B_key_sync(tree, &tree->cursor);
  if (r == 1) {
    r = B_pos_nextkey(tree);
    if (r == 1) r = B_get_curitem(tree, item_out);
  } else if (r == 3) {
    // The cursor's pair is gone and confirming moved it onto its successor: that is the next.
    cberrcode = CBE_KEY_GONE;
    r = B_get_curitem(tree, item_out);
  }
  B_ctl_unlock(tree->ctl);
  return r;
}

extern "C" int cbprev(cbtree *tree, int32_t *item_out) {
  cbfcncode = CBF_PREV;
  if (!valid(tree, true) || begin_read(tree) != 1) return -1;
  int r = B_key_sync(tree, &tree->cursor);
  if (r != -1) {
    r = B_pos_prevkey(tree);
    if (r == 1) r = B_get_curitem(tree, item_out);
  }
  B_ctl_unlock(tree->ctl);
  return r;
}

extern "C" int cbtail(cbtree *tree, int32_t *item_out) {
  cbfcncode = CBF_TAIL;
  if (!valid(tree, true) || begin_read(tree) != 1) return -1;
  int r = B_pos_lastkey(tree);
  if (r == 1) r = B_get_curitem(tree, item_out);
  B_ctl_unlock(tree->ctl);
  return r;
}

extern "C" int cbcurr(cbtree *tree, int32_t *item_out) {
  cbfcncode = CBF_CURR;
  if (!valid(tree, false)) return -1;
  if (tree->cursor.state != kPosOnKey) return tree->cursor.state;
  if (begin_read(tree) != 1) return -1;
  int r = B_get_curitem(tree, item_out);
  B_ctl_unlock(tree->ctl);
  return r;
}

extern "C" int cbkey(cbtree *tree, char *buf, int buf_len) {
  cbfcncode = CBF_KEY;
  if (!valid(tree, true)) return -1;
  tree_pos &c = tree->cursor;
  if (c.state != kPosOnKey) return c.state;
  if (begin_read(tree) != 1) return -1;
  int r = B_key_sync(tree, &c);
  B_ctl_unlock(tree->ctl);
  if (r == -1) return B_fail(cberrcode, CBC_SYNC);
  if (c.state != kPosOnKey) {
    cberrcode = CBE_KEY_GONE;
    return c.state;
  }
  if (r == 3) cberrcode = CBE_KEY_GONE;
  int n = buf_len < c.key_len ? buf_len : c.key_len;
  if (n > 0) std::memcpy(buf, c.key.data(), static_cast<size_t>(n));
  return 1;
}

extern "C" int cbkeylen(cbtree *tree, int32_t *len_out) {
  cbfcncode = CBF_KEYLEN;
  if (!valid(tree, false)) return -1;
  tree_pos &c = tree->cursor;
  if (c.state != kPosOnKey) return c.state;
  cbctl *ctl = tree->ctl;
  if (!ctl->shared && c.seen_cnt == ctl->seen_cnt) {
    store(len_out, c.key_len);
    return 1;
  }
  if (begin_read(tree) != 1) return -1;
  int r = B_key_sync(tree, &c);
  B_ctl_unlock(ctl);
  if (r == -1) return -1;
  if (r == 3) cberrcode = CBE_KEY_GONE;
  if (c.state != kPosOnKey) return c.state;
  store(len_out, c.key_len);
  return 1;
}

int cbcurpair(cbtree *tree, int32_t *item_out, const char **key, int *len) {
  cbfcncode = CBF_CURR;
  if (!valid(tree, true)) return -1;
  const tree_pos &c = tree->cursor;
  if (c.state != kPosOnKey) return c.state;
  if (begin_read(tree) != 1) return -1;
  int r = B_get_curitem(tree, item_out);
  B_ctl_unlock(tree->ctl);
  if (r != 1) return r;
  *key = c.key.data();
  *len = c.key_len;
  return 1;
}

int cbcurpeek(cbtree *tree, bool as_key, int32_t *item_out, const char **key, int *len) {
  const tree_pos &c = tree->cursor;
  const cbctl *ctl = tree->ctl;
  if (c.state != kPosOnKey || c.seen_cnt != ctl->seen_cnt) return 0;
  // Between calls only explicit locks are held; with one held and the header confirmed under
  // it, the read lock a call would take is already there and the header needs no new look.
  if (ctl->shared && (ctl->lock_state == 0 || !ctl->synced)) return 0;
  cbfcncode = as_key ? CBF_KEY : CBF_CURR;
  *item_out = c.item;
  *key = c.key.data();
  *len = c.key_len;
  return 1;
}
