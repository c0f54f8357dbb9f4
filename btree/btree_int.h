// SPDX-License-Identifier: MIT
// B-tree engine internals: the file header and its control record, tree handles and positions,
// the node block format, error and context codes, and every B_ routine, grouped by the source
// file that defines it. C++ only; the C interface is cbtree.h.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "blockio/bufpool.h"
#include "blockio/fileio.h"
#include "blockio/journal.h"
#include "btree/cbtree.h"

// ---------------------------------------------------------------------------------------------
// Little-endian loads and stores. Every on-disk integer goes through these; buffers are never
// cast to structs.
inline int16_t ld16(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
}
inline int32_t ld32(const void *p) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) |
                              (static_cast<uint32_t>(b[3]) << 24));
}
inline void st16(void *p, int32_t v) {
  unsigned char *b = static_cast<unsigned char *>(p);
  uint16_t u = static_cast<uint16_t>(v);
  b[0] = static_cast<unsigned char>(u);
  b[1] = static_cast<unsigned char>(u >> 8);
}
inline void st32(void *p, int32_t v) {
  unsigned char *b = static_cast<unsigned char *>(p);
  uint32_t u = static_cast<uint32_t>(v);
  b[0] = static_cast<unsigned char>(u);
  b[1] = static_cast<unsigned char>(u >> 8);
  b[2] = static_cast<unsigned char>(u >> 16);
  b[3] = static_cast<unsigned char>(u >> 24);
}

// ---------------------------------------------------------------------------------------------
// File header (control block): 36 bytes at offset 0 of block 0, packed, little-endian.
//    0  int16  blk_size    block size in bytes (92..32767 for files this engine makes)
//    2  int32  root        root node; 0 = empty tree
//    6  int32  last_blk    highest block ever allocated; a new block gets last_blk + 1
//   10  int32  first_leaf  leftmost leaf
//   14  int32  last_leaf   rightmost leaf
//   18  int32  free_list   first released block; 0 = none (chained through `left`)
//   22  int16  levels      tree height; 0 = empty, 1 = the root is a leaf
//   24  int16  parity      XOR of the twelve 16-bit words at 0, 2, ..., 22
//   26  int16  format_id   300 when made; never examined
//   28  int32  change_cnt  +1 at the end of every change (processes notice each other by it)
//   32  int32  key_tally   +1 per cbinsert, -1 per cbdelete past locking; read by nothing
// Bytes 36 .. blk_size-1 of block 0 stay zero: they are the read-lock slots.
constexpr int kHdrSize = 36;
constexpr int kHdrBlkSize = 0;
constexpr int kHdrRoot = 2;
constexpr int kHdrLastBlk = 6;
constexpr int kHdrFirstLeaf = 10;
constexpr int kHdrLastLeaf = 14;
constexpr int kHdrFreeList = 18;
constexpr int kHdrLevels = 22;
constexpr int kHdrParity = 24;
constexpr int kHdrFormatId = 26;
constexpr int kHdrChangeCnt = 28;
constexpr int kHdrKeyTally = 32;
constexpr int kFormatId = 300;
constexpr int kMinBlkSize = 92;  // least block size creation makes
constexpr int kMaxBlkSize = 32767;
constexpr int kFirstSlot = 36;  // first read-lock slot byte

// lock_state bits of a cbctl.
constexpr int kLockReadExplicit = 0x01;
constexpr int kLockRead = 0x02;
constexpr int kLockWriteExplicit = 0x10;
constexpr int kLockWrite = 0x20;

// A bound of the pairs a block of a change's path may hold (order.cpp): a pair copied out of
// the separators above it, or none (open).
struct pair_bound {
  bool set = false;
  std::vector<char> key;
  int16_t len = 0;
  int32_t item = 0;
};

// One level of a change's descent: the block, and lo <= every pair below it < hi.
struct path_level {
  int32_t blk = 0;
  pair_bound lo, hi;
};

// What a change, or an undo scope over several, needs to put a file back (undo.cpp): the
// header image and the contents of every block it fetched to change, as they were at its start.
struct undo_record {
  unsigned char hdr[kHdrSize] = {};
  std::vector<int32_t> blks;
  // Per entry of blks: -1 when its image is the record's own (the next in data, in entry
  // order), else the entry of the open undo scope's record whose image it shares. A change
  // inside a scope shares the scope's copy of a block that the scope first noted in this very
  // change: both hold the block as it was before the change.
  std::vector<int32_t> shared;
  std::vector<char> data;  // one image of blk_size bytes per own entry
};

// One per B-tree file open in this process, shared by every handle on it.
struct cbctl {
  unsigned char hdr[kHdrSize];  // the header image, exactly as in the file
  cbctl *next;                  // link in valid_ctl
  int open_cnt;                 // handles referring to this record
  int shared;                   // nonzero: opened for shared access
  int lock_state;               // kLock... bits
  ::bfile *bfile;               // the file's record in the buffer pool
  std::string name;             // the file name as opened (byte-for-byte identity)
  int seen_cnt;                 // change_cnt this process last synchronised with
  int lock_slot;                // byte offset of the read slot to use or in use; starts at 36
  int synced;                   // nonzero while hdr is known to equal the file's header
  int sync_pending;             // nonzero while a header write and block flush are put off
  int read_only;                // the file was opened read-only in this process
  // Undo record of the change in progress (undo.cpp): the header image and the contents of
  // every block the change fetched, as they were when it began.
  bool in_change = false;
  undo_record change_undo;
  // Undo record of an open undo scope over several changes (cbchange_begin .. cbchange_end):
  // the same, as they were when the scope began.
  bool in_scope = false;
  undo_record scope_undo;
  // The blocks whose pairs this process knows to be in order (order.cpp), by block number: once
  // checked, a block stays in order under this process's changes, and in the file until another
  // process changes it.
  std::vector<bool> ordered;
  // The descent of the change in progress, root first (order.cpp): path_depth levels are valid.
  std::vector<path_level> path;
  int path_depth = 0;
  pair_bound scratch_lo, scratch_hi;  // a sibling's bounds while it is checked
  // The rollback journal that covers the file (recover.cpp): its own (FILE-jnl, made when the
  // file is opened for writing) or a caller's (an ISAM database's); null when there is none.
  cb_journal *journal = nullptr;
  bool own_journal = false;  // opened here, closed with the file
  bool no_journal = false;   // none to be made: the caller said so, or making it failed
  // The journal's session this file takes part in (salt), and the file's last block when it
  // joined: blocks past it were made in the session and need no pre-image.
  bool jnl_joined = false;
  uint32_t jnl_salt = 0;
  int32_t jnl_last_blk = 0;
  int jnl_rollbacks = 0;                  // rollbacks this process made of the file
  unsigned char file_hdr[kHdrSize] = {};  // the header as the file holds it (last read, written)
  std::vector<char> jnl_scratch;          // a block read from the file for its pre-image
  // A shared file's header as B_ctl_sync reads it (hdrmap.cpp): a shared mapping of its first
  // bytes, made at the first read under the default file-access functions; tried once.
  cb_mapping hdr_map;
  bool hdr_map_tried = false;
};

// Header field accessors on the image in a cbctl.
// clang-format off
inline int H_blk_size(const cbctl *c) { return ld16(c->hdr + kHdrBlkSize); }
inline int32_t H_root(const cbctl *c) { return ld32(c->hdr + kHdrRoot); }
inline int32_t H_last_blk(const cbctl *c) { return ld32(c->hdr + kHdrLastBlk); }
inline int32_t H_first_leaf(const cbctl *c) { return ld32(c->hdr + kHdrFirstLeaf); }
inline int32_t H_last_leaf(const cbctl *c) { return ld32(c->hdr + kHdrLastLeaf); }
inline int32_t H_free_list(const cbctl *c) { return ld32(c->hdr + kHdrFreeList); }
inline int H_levels(const cbctl *c) { return ld16(c->hdr + kHdrLevels); }
inline int32_t H_change_cnt(const cbctl *c) { return ld32(c->hdr + kHdrChangeCnt); }
inline int32_t H_key_tally(const cbctl *c) { return ld32(c->hdr + kHdrKeyTally); }
inline void H_set_root(cbctl *c, int32_t v) { st32(c->hdr + kHdrRoot, v); }
inline void H_set_last_blk(cbctl *c, int32_t v) { st32(c->hdr + kHdrLastBlk, v); }
inline void H_set_first_leaf(cbctl *c, int32_t v) { st32(c->hdr + kHdrFirstLeaf, v); }
inline void H_set_last_leaf(cbctl *c, int32_t v) { st32(c->hdr + kHdrLastLeaf, v); }
inline void H_set_free_list(cbctl *c, int32_t v) { st32(c->hdr + kHdrFreeList, v); }
inline void H_set_levels(cbctl *c, int v) { st16(c->hdr + kHdrLevels, v); }
inline void H_set_change_cnt(cbctl *c, int32_t v) { st32(c->hdr + kHdrChangeCnt, v); }
inline void H_set_key_tally(cbctl *c, int32_t v) { st32(c->hdr + kHdrKeyTally, v); }
// Adds delta (+1 or -1) to key_tally, wrapping from the largest int32 to the smallest and back
// as the change counter does: nothing reads the count, and it must never overflow a signed int.
inline void H_add_key_tally(cbctl *c, int delta) {
  H_set_key_tally(c, static_cast<int32_t>(static_cast<uint32_t>(H_key_tally(c)) +
                                          static_cast<uint32_t>(delta)));
}
// clang-format on

// A position in the tree with a private copy of the pair it stands on.
struct tree_pos {
  int32_t blk = -1;       // the leaf block; -1 = none
  int32_t state = -2;     // 1 on an entry, -2 before the first, -3 after the last, -1 never set
  int32_t index = -1;     // entry index in the leaf; -1 = none
  std::vector<char> key;  // saved key bytes (capacity key_cap)
  int16_t key_len = 0;
  int32_t item = 0;
  int16_t key_cap = 0;   // size of the key buffer
  int32_t seen_cnt = 0;  // the cbctl's seen_cnt when last placed or confirmed
};

constexpr int kPosOnKey = 1;
constexpr int kPosUnset = -1;
constexpr int kPosBeforeFirst = -2;
constexpr int kPosAfterLast = -3;

// One open handle.
struct cbtree {
  cbtree *next = nullptr;  // link in B_valid_trees
  cbctl *ctl = nullptr;
  cb_cmp_fn cmp = nullptr;
  tree_pos cursor;
  tree_pos mark;  // starts unset (state -1); only deletion adjusts it
  int read_only = 0;
};

// A pair on its way through insertion and search.
struct key_info {
  const char *key = nullptr;  // not owned
  int16_t len = 0;
  int32_t item = 0;
  int16_t dups_ok = 0;
  int32_t child = 0;  // interior entries only
  // What B_node_keycmp found for this pair against entries eq_at - 1 and eq_at of block eq_node
  // (-1: not asked yet), while one insertion looks at that block before it changes it
  // (NodeKeycmpMemo); eq_node null when nothing is kept.
  mutable const char *eq_node = nullptr;
  mutable int eq_at = 0;
  mutable signed char eq[2] = {-1, -1};
};

// Keeps the results of B_node_keycmp for k against entries pos - 1 and pos of `node` while it
// lives: the duplicate check, the space measure and the addition of one insertion ask for the
// same two compares. The holder must not change the block while the memo lives, except by the
// one addition that ends it.
class NodeKeycmpMemo {
 public:
  NodeKeycmpMemo(const key_info *k, const char *node, int pos) : k_(k) {
    k->eq_node = node;
    k->eq_at = pos;
    k->eq[0] = k->eq[1] = -1;
  }
  ~NodeKeycmpMemo() { k_->eq_node = nullptr; }
  NodeKeycmpMemo(const NodeKeycmpMemo &) = delete;
  NodeKeycmpMemo &operator=(const NodeKeycmpMemo &) = delete;

 private:
  const key_info *k_;
};

// ---------------------------------------------------------------------------------------------
// Node block, every block after block 0; little-endian, offsets from the block start.
//    0  int32  low_path  -1 in a leaf; interior: leftmost child (pairs below entry 0);
//                        0 in a free block
//    4  int32  left      neighbour on this level, 0 = none (free block: next free block)
//    8  int32  right     neighbour on this level, 0 = none
//   12  int16  key_cnt   entries; interior: -1 = no child yet, 0 = only the low path
//   14  int16  key_base  first byte of the key area (block size while no bytes are stored)
// Entries from 16: {int16 key_off, int16 key_len, int32 item} in a leaf (8 bytes),
// plus {int32 child} in an interior block (12 bytes).
// Key bytes fill [key_base, block end) in entry order with no gaps; adjacent entries whose keys
// compare equal share one copy (same key_off and key_len).
constexpr int kNodeHdr = 16;
constexpr int kLeafEntry = 8;
constexpr int kNodeEntry = 12;
constexpr int32_t kLeafMark = -1;

// clang-format off
inline int32_t N_low_path(const char *n) { return ld32(n + 0); }
inline int32_t N_left(const char *n) { return ld32(n + 4); }
inline int32_t N_right(const char *n) { return ld32(n + 8); }
inline int N_key_cnt(const char *n) { return ld16(n + 12); }
inline int N_key_base(const char *n) { return ld16(n + 14); }
inline void N_set_low_path(char *n, int32_t v) { st32(n + 0, v); }
inline void N_set_left(char *n, int32_t v) { st32(n + 4, v); }
inline void N_set_right(char *n, int32_t v) { st32(n + 8, v); }
inline void N_set_key_cnt(char *n, int v) { st16(n + 12, v); }
inline void N_set_key_base(char *n, int v) { st16(n + 14, v); }
inline bool N_is_leaf(const char *n) { return N_low_path(n) == kLeafMark; }
inline int N_entry_size(const char *n) { return N_is_leaf(n) ? kLeafEntry : kNodeEntry; }
inline char *N_entry(char *n, int i) { return n + kNodeHdr + i * N_entry_size(n); }
inline const char *N_entry(const char *n, int i) { return n + kNodeHdr + i * N_entry_size(n); }
inline int E_key_off(const char *n, int i) { return ld16(N_entry(n, i) + 0); }
inline int E_key_len(const char *n, int i) { return ld16(N_entry(n, i) + 2); }
inline int32_t E_item(const char *n, int i) { return ld32(N_entry(n, i) + 4); }
inline int32_t E_child(const char *n, int i) { return ld32(N_entry(n, i) + 8); }
inline const char *E_key(const char *n, int i) { return n + E_key_off(n, i); }
inline void E_set_key_off(char *n, int i, int v) { st16(N_entry(n, i) + 0, v); }
inline void E_set_key_len(char *n, int i, int v) { st16(N_entry(n, i) + 2, v); }
inline void E_set_item(char *n, int i, int32_t v) { st32(N_entry(n, i) + 4, v); }
inline void E_set_child(char *n, int i, int32_t v) { st32(N_entry(n, i) + 8, v); }
// child(i) of an interior block: the low path for i = -1, entry i's child otherwise.
inline int32_t N_child(const char *n, int i) { return i < 0 ? N_low_path(n) : E_child(n, i); }
// clang-format on

// Adds delta to key_off of entries 0..count-1: their key bytes moved by delta. The entry size is
// a constant of the loop (a store through the block could otherwise change it for the
// compiler), and on a little-endian host each key_off is one 16-bit word in host order, so the
// loop is a load, an add and a store an entry.
template <int esz>
inline void B_shift_key_offs(char *entries, int count, int delta) {
  if constexpr (std::endian::native == std::endian::little) {
    for (int i = 0; i < count; ++i) {
      char *e = entries + i * esz;
      uint16_t off;
      std::memcpy(&off, e, 2);
      off = static_cast<uint16_t>(off + delta);
      std::memcpy(e, &off, 2);
    }
  } else {
    for (int i = 0; i < count; ++i) st16(entries + i * esz, ld16(entries + i * esz) + delta);
  }
}
inline void N_shift_key_offs(char *n, int count, int delta) {
  if (N_is_leaf(n))
    B_shift_key_offs<kLeafEntry>(n + kNodeHdr, count, delta);
  else
    B_shift_key_offs<kNodeEntry>(n + kNodeHdr, count, delta);
}

// ---------------------------------------------------------------------------------------------
// Function codes (cbfcncode): the public function entered last.
enum : int {
  CBF_NONE = 0,
  CBF_INIT = 1,
  CBF_EXIT = 2,
  CBF_CLOSE = 3,
  CBF_CREATE = 4,
  CBF_FLUSH = 6,
  CBF_OPEN = 7,
  CBF_OPEN_SHARED = 8,
  CBF_TAIL = 10,
  CBF_NEXT = 11,
  CBF_PREV = 12,
  CBF_CURR = 13,
  CBF_KEY = 14,
  CBF_KEYLEN = 15,
  CBF_INSERT = 16,
  CBF_DELETE = 17,
  CBF_MODIFY = 18,
  CBF_FIND = 19,
  CBF_FINDITEM = 20,
  CBF_BUFCNT = 23,
  CBF_BUFSIZE = 24,
  CBF_ADDBUFS = 25,
  CBF_RMBUFS = 26,
  CBF_LOCK = 29,
  CBF_UNLOCK = 30,
  CBF_DISCARD = 31,
  CBF_CHANGE_BEGIN = 32,
  CBF_CHANGE_END = 33,
  CBF_READ_RAW = 34,
  CBF_OPEN_ELSEWHERE = 35,
  CBF_RECOVER = 36,
};

// Context codes (cbconcode): a step of the open/create/close functions, or the internal
// routine that detected the error.
enum : int {
  CBC_NONE = 0,
  CBC_CREATE = 1,         // cbscreate: checking, creating and writing the new file
  CBC_OPEN = 2,           // cbopen_shared, and the final open in cbscreate
  CBC_EXIT_NOT_INIT = 3,  // cbexit without a pool
  CBC_INIT = 4,           // cbinit, cbaddbufs, cbrmbufs
  CBC_EXIT_FREE = 5,      // cbexit freeing the pool
  CBC_CTL_ALLOC = 6,
  CBC_CTL_LOAD = 7,
  CBC_CTL_SAVE = 8,
  CBC_BLK_SIZE = 9,  // cbscreate: block size larger than the buffer size
  CBC_VALIDATE = 10,
  CBC_TREE_ALLOC = 12,
  CBC_TREE_FREE = 13,
  CBC_CURITEM = 14,
  CBC_LASTKEY = 15,
  CBC_NEXTKEY = 17,
  CBC_PREVKEY = 18,
  CBC_CLOSE_BLKS = 19,
  CBC_KEY_MATCH = 20,
  CBC_LOC_LEAF = 21,  // locating a leaf and key; modification
  CBC_INSERT = 22,
  CBC_INS_NEW_TREE = 23,
  CBC_EMPTY_BLOCK = 24,
  CBC_LOW_PATH = 25,
  CBC_DELETE = 26,
  CBC_DEL_TREE = 27,
  CBC_DEL_NODE = 28,
  CBC_RIGHT_OFFLOAD = 29,
  CBC_LEFT_OFFLOAD = 30,  // also header load: releasing its lock
  CBC_SUBTREE = 31,
  CBC_LOW_BLK = 32,
  CBC_FIX_RIGHT = 33,
  CBC_FIX_LEFT = 34,
  CBC_MOVE_RIGHT = 35,
  CBC_MOVE_LEFT = 36,
  CBC_MOVE_LP_RIGHT = 37,
  CBC_MAKE_ROOT = 39,
  CBC_GET_RIGHT = 40,
  CBC_GET_LEFT = 41,
  CBC_GET_KEY_CNT = 42,
  CBC_ADD_CHILDREN = 43,
  CBC_NODE_SPACE = 46,
  CBC_COMPRESS = 47,
  CBC_JOIN = 48,
  CBC_RMV_ROOT = 49,
  CBC_FLUSH = 50,
  CBC_SYNC = 52,
  CBC_RESYNC = 53,
  CBC_LOCK = 54,
  CBC_FIRSTKEY = 56,
  CBC_JOURNAL = 57,  // the rollback journal: a pre-image, a mark, a rollback
};

// Sets the error code and context and returns -1, for `return B_fail(CBE_READ, CBC_...);`.
inline int B_fail(int err, int ctx) {
  cberrcode = err;
  cbconcode = ctx;
  return -1;
}

// Result codes passed up a level during insertion and deletion.
constexpr int kDone = 1;
constexpr int kSplit = 3;     // a new right neighbour lacks an entry in the parent
constexpr int kReleased = 4;  // blocks of this level were released
constexpr int kMovedNotPlaced = 5;
constexpr int kMovedPlaced = 6;

// ---------------------------------------------------------------------------------------------
// validate.cpp: checks of what is read from the file, before anything uses it.
//
// No sound file has a tree this tall (every level above the leaves at least halves the blocks,
// and a file holds fewer than 2^25 blocks), so a deeper descent can only be a damaged file.
constexpr int kMaxLevels = 64;
// Why the last B_fetch_node failed: CBE_READ (6) or CBE_DAMAGED (25).
extern int B_fetch_err;
// Block blk_no of the tree's file, pinned; null when it is not a node block of the file
// (outside 1..last_blk: CBE_DAMAGED), cannot be read (CBE_READ), or fails the checks of
// B_node_sound (CBE_DAMAGED), or is to be changed (`to_change`, during a change) and out of
// order (B_node_ordered, CBE_DAMAGED). Each check is made once per load from the file; blocks
// this process made or changed in memory are trusted. During a change a block to change is
// copied into the change's undo record (undo.cpp); `to_change` false: only looked at.
// `entries` false: the change is to change only the block's links, which moves nothing that a
// search there finds, and needs no order check.
char *B_fetch_node(cbtree *tree, int32_t blk_no, bool to_change = true, bool entries = true);
// For `return B_fail_fetch(ctx);` after a failed fetch: -1 with the fetch's reason.
inline int B_fail_fetch(int ctx) {
  cberrcode = B_fetch_err;
  cbconcode = ctx;
  return -1;
}
// The layout of a node block as read from the file: counts in range for its kind, key_base and
// every entry's key bytes inside the area after the entries, packed in entry order, links and
// children naming blocks 1..last_blk other than itself. Says nothing about key order.
bool B_node_sound(const cbctl *ctl, const char *node, int32_t blk_no);
// A header image against the file it came from: block size, every block number in
// 0..last_blk, last_blk within the file's size, levels bounded and agreeing with root.
bool B_header_sound(const unsigned char *hdr, int blk_size, int32_t file_size);

// order.cpp: order checks of a change's path (see there). All refuse with CBE_DAMAGED.
//
// Entries in strictly ascending (key, item) order under the tree's compare function.
bool B_node_ordered(cbtree *tree, const char *node);
// What this process knows of the order of its file's blocks (cbctl::ordered): block blk_no was
// found in order, or made by this process, since the file's blocks last came from another
// writer. B_order_forget drops it all (another process changed the file; unwritten changes
// were dropped).
bool B_order_known(const cbctl *ctl, int32_t blk_no);
void B_order_note(cbctl *ctl, int32_t blk_no);
void B_order_forget(cbctl *ctl);
// The block's first pair is at or above lo and its last below hi (a block without entries: yes).
bool B_node_within(cbtree *tree, const char *node, const pair_bound &lo, const pair_bound &hi);
bool B_pair_within(cbtree *tree, const key_info *k, const pair_bound &lo, const pair_bound &hi);
// The start of a descent: the root, alone on its level, recorded as level 0 with open bounds;
// its low_path in *low_path. 1, or -1 (codes with context ctx).
int B_path_root(cbtree *tree, int32_t *low_path, int ctx);
// One step of a descent from interior block blk_no, recorded at level `depth` (0 = the root):
// the child for k, its position in *pos and its low_path in *low_path. The child's bounds, from
// the entries around it (or blk_no's own past them), are recorded at depth + 1: those entries
// must lie inside blk_no's own bounds, and a child in use inside the child's. The child's
// number, or -1 (codes with context ctx).
int32_t B_path_child(cbtree *tree, const key_info *k, int32_t blk_no, int depth, int *pos,
                     int32_t *low_path, int ctx);
// The recorded level of block blk_no in the current descent; null when it is not on the path.
const path_level *B_path_find(const cbctl *ctl, int32_t blk_no);
// Child j (-1 = low path) of block `parent`, held as `child`, lies inside the parent's separators
// around it (past them, the parent's own recorded bounds): 1, 0 when not, -1 on failure.
int B_child_within(cbtree *tree, int32_t parent, int j, const char *child);
// A walk along the level reaches block blk_no (held as `node`) from its left neighbour: that
// neighbour's right link names it, or, having none, it is the first leaf. 1, 0 when not, -1 on
// failure (a failed read: B_fetch_err).
int B_reached_from_left(cbtree *tree, int32_t blk_no, const char *node);
// A leaf's links agree with the header about the ends of the chain: it has no left neighbour
// exactly when it is first_leaf, and no right one exactly when it is last_leaf. A change that
// releases or splits a leaf moves those header fields by its links, so a leaf that disagrees
// (the header naming another leaf as first) would leave the walks starting at a released block.
bool B_leaf_ends_agree(const cbctl *ctl, int32_t blk_no, const char *leaf);
// A pair about to go to position pos of a leaf: when that is its first (last) place and a leaf
// precedes (follows) it on the chain, the pair sorts after that leaf's last pair (before its
// first). 1, 0 when not, -1 on failure (a failed read: B_fetch_err).
int B_leaf_boundary_in_order(cbtree *tree, const key_info *k, const char *leaf, int pos);

// undo.cpp: a change that fails leaves the file as it was. Between B_undo_start (once the
// change holds its lock and is synchronised) and B_undo_end, every block the change fetches
// to change is copied before it is first used; a failed change puts every copy back and restores
// the header's block fields, so that the write-back at its end writes the tree as it was (the
// change counter and key_tally still move, as for every change that got past locking).
void B_undo_start(cbctl *ctl);
void B_undo_block(cbctl *ctl, int32_t blk_no, const char *data);
// failed: undo the change. Returns -1 when some block could not be put back (codes set).
int B_undo_end(cbctl *ctl, bool failed);
// Closes an open undo scope without putting anything back: the file's unwritten changes have
// been dropped (cbdiscard, a failed write-back), and with them what the scope would undo.
void B_scope_drop(cbctl *ctl);

// recover.cpp: the file's rollback journal (blockio/journal.h), all or nothing for every change
// across a crash. Each change of a journalled file takes part in the journal's session
// (B_jnl_change), whose pre-images it writes before anything reaches the file: a block before it
// is first changed (B_jnl_capture), the header as it is about to be written (B_jnl_header); the
// pool asks before it writes a block (B_jnl_before_write, which also writes a pre-image missed).
// A complete write-back ends the session (B_jnl_written); one that could not write everything
// rolls it back (B_jnl_unwritten). Every header read under a lock is checked against the journal
// (B_jnl_check): a hot one, left by a writer that died, is rolled back before anything is read.
// The file's journal at its open: the one the layer above asked for (cbjournal_use), else its
// own, FILE-jnl, when it exists (create: made when missing). 1 a journal, 0 none, -1 failure.
int B_jnl_open_own(cbctl *ctl, bool create);
// The layer above has asked for a journal of its own (or none) for this file's next open.
bool B_jnl_wanted(const char *name);
// A further handle on a file open already: the file keeps the journal it has.
void B_jnl_unwant(const char *name);
// At the close of the file: a session it could not finish is rolled back; its own journal closed.
void B_jnl_close(cbctl *ctl);
// Start of a change: the session joined (begun when none is active), the file marked as holding
// changes of it. 1, or -1 (codes set).
int B_jnl_change(cbctl *ctl);
// Before block blk_no (held as `data`) is first changed in the session: its pre-image. 1 or -1.
int B_jnl_capture(cbctl *ctl, int32_t blk_no, const char *data);
// Before the header `hdr` is written: noted in the journal (and, at the power level, the
// journal committed). 1 or -1.
int B_jnl_header(cbctl *ctl, const unsigned char *hdr);
// The header `hdr` a write-back is about to write after its blocks, noted ahead of them, so that
// at the power level the commit of the journal before the first block covers it too. 1 or -1.
int B_jnl_note(cbctl *ctl, const unsigned char *hdr);
// The pool's hook before it writes a block of the file (ctx is the cbctl).
int B_jnl_before_write(void *ctx, int32_t blk_no);
// Every change of the file is in it: the session ends unless the journal's owner holds it.
// 1, or -1 when the end could not be written (the session is then hot for the next process).
int B_jnl_written(cbctl *ctl);
// A write-back that could not write everything (shared file): the session rolled back.
void B_jnl_unwritten(cbctl *ctl);
// Before the write range of a shared file goes: no session may outlive it (another process
// would find it hot). It ends when the file holds everything (a change that changed nothing,
// or refused before it did), else it is rolled back and what was not written dropped.
void B_jnl_leave(cbctl *ctl);
// After the header `hdr` was read from the file under a lock (or at an unshared open): 0 no hot
// journal; 1 a hot one was rolled back (the caller reads the header again); -1 failure (codes).
int B_jnl_check(cbctl *ctl, const unsigned char *hdr);
// The header as the file holds it now (read or written): the guard of the next session.
void B_jnl_seen(cbctl *ctl, const unsigned char *hdr);

// ---------------------------------------------------------------------------------------------
// Holds one pinned block of a tree's file and gives it back on every path out.
class PinnedBlock {
 public:
  PinnedBlock() = default;
  // A node block of the tree, checked, that the holder may change (B_fetch_node).
  PinnedBlock(cbtree *t, int32_t blk) : file_(t->ctl->bfile), data_(B_fetch_node(t, blk)) {}
  // A node block of the tree, checked, that the holder only looks at: a change does not copy it
  // into its undo record (a block it changes is fetched to be changed first).
  static PinnedBlock to_read(cbtree *t, int32_t blk) {
    return adopt(t->ctl->bfile, B_fetch_node(t, blk, false));
  }
  // A node block of the tree, checked, of which the holder may change only the links.
  static PinnedBlock for_links(cbtree *t, int32_t blk) {
    return adopt(t->ctl->bfile, B_fetch_node(t, blk, true, false));
  }
  // Any block of a pool file, unchecked: for the checker and for raw access.
  PinnedBlock(::bfile *f, int32_t blk) : file_(f), data_(get_blk(f, blk)) {}
  // Adopts a block the caller already holds (for example from B_get_empty_block).
  static PinnedBlock adopt(::bfile *f, char *data) {
    PinnedBlock p;
    p.file_ = f;
    p.data_ = data;
    return p;
  }
  ~PinnedBlock() { release(); }
  PinnedBlock(const PinnedBlock &) = delete;
  PinnedBlock &operator=(const PinnedBlock &) = delete;
  PinnedBlock(PinnedBlock &&o) noexcept : file_(o.file_), data_(std::exchange(o.data_, nullptr)) {}
  PinnedBlock &operator=(PinnedBlock &&o) noexcept {
    if (this != &o) {
      release();
      file_ = o.file_;
      data_ = std::exchange(o.data_, nullptr);
    }
    return *this;
  }

  bool ok() const { return data_ != nullptr; }
  char *data() const { return data_; }
  // Hands the block back as changed; afterwards nothing is held. Result of put_blk.
  int put(int write_now = 0) {
    if (!data_) return -1;
    return put_blk(file_, std::exchange(data_, nullptr), write_now);
  }
  // Hands the block back unchanged; afterwards nothing is held. Result of rlse_blk (1).
  int release() {
    if (!data_) return 1;
    return rlse_blk(file_, std::exchange(data_, nullptr));
  }

 private:
  ::bfile *file_ = nullptr;
  char *data_ = nullptr;
};

inline int T_blk_size(const cbtree *t) {
  return H_blk_size(t->ctl);
}

// ---------------------------------------------------------------------------------------------
// lib.cpp: library state, pool and buffer counts.
extern blk_pool *B_cbtpool;
extern int bufsize_actual;
extern int bufcnt_actual;
void B_setbuf_size(int count, int size);
void B_clearbufs();

// ctl.cpp: control records, handles, header.
extern cbctl *valid_ctl;
extern cbtree *B_valid_trees;
extern int parity_words;
cbctl *B_ctlalloc(const char *name, int shared);
cbctl *B_ctlfind(const char *name);
int B_ctlfree(cbctl *ctl);
int B_ctlmake(cbctl *ctl, int blk_size);
int B_ctlload(cbctl *ctl);
// B_header_sound for a header image read from ctl's file, against the file's current size;
// blocks up to known_held are known to be in the file (no need to ask its size for them).
bool B_ctl_header_fits(cbctl *ctl, const unsigned char *hdr, int32_t known_held = -1);
int B_ctlsave(cbctl *ctl);
// The header image with its parity word set, as B_ctlsave writes it, noted in the journal ahead
// of a write-back's blocks (B_jnl_note). 1, or -1.
int B_ctlnote(cbctl *ctl);
int B_is_ctl_valid(cbctl *ctl);
uint16_t B_calc_parity(const unsigned char *words, int count);
cbtree *B_treealloc(cb_cmp_fn cmp, cbctl *ctl);
int B_treefree(cbtree *tree);
int B_is_tree_valid(cbtree *tree);

// hdrmap.cpp: the header of a shared file read at the start of an operation, from a shared
// mapping of the file's first bytes where one can be had (blockio/shmap.h), else through the
// table. B_hdr_read: 1, or -1 (a failed read; _cbt_doserrno set as the table sets it).
int B_hdr_read(cbctl *ctl, unsigned char *hdr);
void B_hdr_unmap(cbctl *ctl);
// True while the header is read from the mapping.
bool B_hdr_mapped(const cbctl *ctl);

// sync.cpp: sharing between processes, explicit locks, flushing.
extern int B_delay_sync;
extern int _b_no_flush;
int B_read_lock(cbctl *ctl);
int B_write_lock(cbctl *ctl);
int B_ctl_sync(cbctl *ctl);
int B_ctl_resync(cbctl *ctl, int bump, int may_delay);
int B_ctl_unlock(cbctl *ctl);
int B_ctl_unlock_all(cbctl *ctl);
int B_is_read_locked(cbctl *ctl);
int B_is_write_locked(cbctl *ctl);
int B_flush(cbtree *tree);
// For the rollback of a hot journal found under a read slot: gives up the read slot (explicit or
// not) and takes the whole write range, saving the lock bits; B_rollback_unlock gives the range
// back and takes a read slot again with the bits as they were. 1, or -1 (codes set; nothing
// taken, the slot held again as far as it can be).
int B_rollback_lock(cbctl *ctl, int *saved_state);
int B_rollback_unlock(cbctl *ctl, int saved_state);

// cursor.cpp: positions and navigation.
int B_loc_leaf_find(cbtree *tree, const char *key, int len, int32_t item, tree_pos *pos, int save);
int B_key_save(const char *leaf, int index, tree_pos *pos);
int B_key_sync(cbtree *tree, tree_pos *pos);
int B_get_curitem(cbtree *tree, int32_t *item_out);
int B_pos_firstkey(cbtree *tree);
int B_pos_lastkey(cbtree *tree);
int B_pos_nextkey(cbtree *tree);
int B_pos_prevkey(cbtree *tree);
int B_pos_nextmark(cbtree *tree);
int pos_next(cbtree *tree, tree_pos *pos);

// node.cpp: in-block operations, links, allocation.
int B_get_left(cbtree *tree, int32_t blk_no, int32_t *out);
int B_get_right(cbtree *tree, int32_t blk_no, int32_t *out);
int B_get_key_cnt(cbtree *tree, int32_t blk_no, int *out);
int B_get_low_path(cbtree *tree, int32_t blk_no, int32_t *out);
// Sets the left (right) link of block blk_no to value. A link that is to name `expect` (the block
// it is moved off) and names another block is a damaged level: refused with 25, nothing stored.
constexpr int32_t kAnyLink = -1;
int B_fix_left(cbtree *tree, int32_t blk_no, int32_t value, int32_t expect = kAnyLink);
int B_fix_right(cbtree *tree, int32_t blk_no, int32_t value, int32_t expect = kAnyLink);
void B_init_leaf(char *node, int32_t left, int32_t right, int block_size);
void B_init_node(char *node, int32_t low_path, int32_t left, int32_t right, int block_size);
int B_loc_low_blk(cbtree *tree, int32_t blk_no, int32_t *leaf);
char *B_get_empty_block(cbtree *tree, int32_t *blk_no);
int B_calc_used_space(cbtree *tree, const char *node);
int B_calc_free_space(cbtree *tree, const char *node);
int B_calc_key_space(const char *node, int first, int last);
int B_key_fit(cbtree *tree, const key_info *k, const char *node, int pos, int first, int last);
int B_addkey_here(cbtree *tree, const key_info *k, char *node, int pos);
void B_rmvkey_here(char *node, int pos);
// The pair of entry i of a block as a key_info; the key bytes stay in the block (not copied).
key_info B_entry_key_info(const char *node, int i, int dups_ok);
// Pins into `leaf` the leftmost leaf below block blk_no, whose entry 0 is the low key of that
// subtree. 1, or -1 (a failed read: cberrcode 6 with context ctx; a damaged descent: no code).
int B_pin_low_leaf(cbtree *tree, int32_t blk_no, PinnedBlock *leaf, int ctx);

// search.cpp: comparison, in-block search, descent choice, duplicate rules.
inline int B_key_item_cmp(cbtree *tree, const char *key1, int len1, int32_t item1, const char *key2,
                          int len2, int32_t item2) {
  int r = tree->cmp(key1, len1, key2, len2);
  if (r != 0) return r;
  return item1 < item2 ? -1 : item1 > item2 ? 1 : 0;
}
int B_loc_key(cbtree *tree, const char *key, int len, int32_t item, const char *node, int *pos);
// Left by the last B_loc_key: the entry at the place it returned holds the key searched for
// (its compare found the keys equal and the items decided), so a caller that lands there needs
// no compare of its own to know it.
extern bool B_loc_key_equal;
int B_key_info_loc(cbtree *tree, const key_info *k, const char *node, int *pos);
int32_t B_loc_subtree(cbtree *tree, const key_info *k, int32_t blk_no, int *pos);
int B_cmp_low_path(cbtree *tree, const key_info *k, const char *node, int *result);
int B_node_keycmp(cbtree *tree, const key_info *k, const char *node, int pos);
int B_key_match(cbtree *tree, const char *node1, int pos1, const char *node2, int pos2);
// Also reports the lending entry's key_len in *len when len is given: an entry that shares an
// equal neighbour's bytes takes its length with them.
int B_is_k_info_dup(cbtree *tree, const key_info *k, const char *node, int pos, int *off,
                    int *len = nullptr);
int B_is_dup_error(cbtree *tree, const key_info *k, const char *node, int pos);
int B_cur_key_match(cbtree *tree, const char *key, int len);

// insert.cpp: insertion, re-entry of children, root growth.
int B_is_key_valid(cbtree *tree, int len);
int B_ins_new_tree(cbtree *tree, key_info *k);
int B_ins_tree(cbtree *tree, key_info *k);
// depth: the level of blk_no, the root being 1; bounded by the tree's height.
int ins_subtree(cbtree *tree, key_info *k, int32_t blk_no, int32_t parent, int parent_pos,
                int depth = 1);
// placed, when given: the entry the pair became in block blk_no when it went straight there
// (no offload, no split, not the low path), else -1.
int B_ins_node(cbtree *tree, key_info *k, int32_t blk_no, int32_t parent, int parent_pos,
               int *placed = nullptr);
int add_children(cbtree *tree, int32_t blk_no, int pos, int32_t parent, int parent_pos);
int B_add_low_key(cbtree *tree, int32_t blk_no, char *node, int32_t child, int32_t parent,
                  int parent_pos, int *pos);
int B_make_root(cbtree *tree);

// offload.cpp, split.cpp: offloading to siblings and splitting.
int B_ins_complications(cbtree *tree, const key_info *k, char *node, int pos);
int B_make_key_fit(cbtree *tree, key_info *k, int32_t blk_no, char *node, int pos, int32_t parent,
                   int parent_pos);
int B_right_offload(cbtree *tree, key_info *k, char *node, int pos, int32_t parent, int parent_pos);
int B_left_offload(cbtree *tree, key_info *k, char *node, int pos, int32_t parent, int parent_pos);
int split_node(cbtree *tree, key_info *k, int32_t blk_no, char *node, int pos, int32_t parent,
               int parent_pos);

// move.cpp: bulk moves between neighbours.
int B_move_right(cbtree *tree, int32_t blk_no, int n);
int B_move_left(cbtree *tree, int32_t blk_no, int n);

// delete.cpp: deletion, cursor adjustment, removal of released children, root removal.
// B_inc_matches adjusts only the handles on `ctl`'s file.
int B_inc_matches(cbctl *ctl, const char *key, int len, int32_t item);
int locate_key(cbtree *tree, const char *key, int len, int32_t item, int32_t *blk_no, int *pos);
int B_del_tree(cbtree *tree, key_info *k);
int del_subtree(cbtree *tree, key_info *k, int32_t blk_no, int32_t parent, int parent_pos,
                int depth = 1);
int B_del_node(cbtree *tree, key_info *k, int32_t blk_no, int32_t parent, int parent_pos);
int rmv_unused_keys(cbtree *tree, int32_t blk_no, int pos, int32_t parent, int parent_pos);
int B_rmv_root(cbtree *tree);
// Start of a change through `tree` (whose handle and control record are valid): refuses a
// read-only handle or file (cberrcode 32), takes the write lock, synchronises and starts the
// change's undo record (B_undo_start). 1, or -1 with nothing held.
int B_begin_change(cbtree *tree);

// merge.cpp: joining shrunken blocks, releasing blocks to the free list.
int B_compress_tree(cbtree *tree, int32_t parent, int pos);
int try_join(cbtree *tree, int32_t left, int32_t right);
int B_combined_space(cbtree *tree, int32_t left, int32_t right);
int B_join_node(cbtree *tree, int32_t blk_no);
int B_release_node(cbtree *tree, int32_t blk_no, char *node);
// A block whose used space is below this is offered to its neighbours, and two neighbours are
// joined when the block they would make stays below it: (3 * blk_size - 48) / 4.
inline int B_join_threshold(const cbtree *tree) {
  return (3 * T_blk_size(tree) - 48) / 4;
}
// 1 when block blk_no has been released (low_path 0), 0 when it is in use, -1 on failure.
int B_is_released(cbtree *tree, int32_t blk_no);

// check.cpp: structural checker; one message per broken invariant, empty when the file is sound.
// Sets ok = false when the walk itself failed (a block could not be read).
std::vector<std::string> B_check_tree(cbtree *tree, bool *ok = nullptr);
