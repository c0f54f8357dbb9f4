/* SPDX-License-Identifier: MIT */
/* A function of the program's own for every name that libbbsmatch exported before its internals
 * were hidden: the buffer pool, the validity lists, the account lookup and the ISAM and B-tree
 * internals, calls and data alike (a program's function named like one of the library's
 * variables is the worst case: a library that bound to it would write into the program's code).
 * With OWN_PUBLIC_CALLS also public calls that the library makes itself, which a program linked
 * with the shared library may define too. No library header is included: the program's
 * functions need not have the library's types. */
/* clang-format off */
#define OWN_INTERNAL_NAMES(X)                                                                     \
  X(B_cbtpool) X(B_delay_sync) X(B_fetch_err) X(B_need_to_flush) X(B_valid_trees) X(I_db_key)     \
  X(I_db_last) X(I_db_object) X(I_db_objs) X(I_desc_list) X(I_desc_size) X(I_lock_delay)          \
  X(I_lock_timeout) X(I_lock_tries) X(I_msb_first) X(I_nm_count) X(I_nm_list) X(I_pfx_index)      \
  X(I_pfx_offset) X(I_pfx_size) X(Irec) X(_b_no_flush) X(account_index_build)                     \
  X(account_index_current) X(account_index_find) X(account_index_free) X(account_index_new)       \
  X(account_index_partial) X(account_index_records) X(add_member) X(blk_checked)                  \
  X(bufcnt_actual) X(bufpool_err) X(bufsize_actual) X(cfg) X(close_blks) X(del_member)            \
  X(empty_blk) X(expand_pool) X(f_close) X(f_lock_delay) X(f_lock_fd) X(f_lock_tries) X(f_open)   \
  X(file_size) X(find_user_name) X(flush_blks) X(flush_sys) X(free_pool) X(get_blk) X(is_member)  \
  X(load_user_account) X(mk_pool) X(open_blks) X(parity_words) X(purge_blk) X(purge_blks)         \
  X(put_blk) X(read_bbs_config) X(rlse_blk) X(set_blk_checked) X(shrink_pool) X(user_field_len)   \
  X(user_file_path) X(user_record_status) X(valid_bfiles) X(valid_ctl) X(valid_pools)

#if defined(OWN_PUBLIC_CALLS)
/* Called inside the library on every path the program takes, and not by the program itself: the
 * default file functions that cbinit stores in the table, and the ISAM and B-tree calls that the
 * matchmaker access and the check make. */
#define OWN_PUBLIC_NAMES(X)                                                                       \
  X(cb_openfile) X(cb_read) X(cb_write) X(cb_readblk) X(cb_writeblk) X(cb_lock_area)              \
  X(cb_unlock_area) X(cb_set_default_io) X(cbinit) X(cbopen_shared) X(cbclose) X(cbfind)          \
  X(cbinsert) X(cbdelete) X(cbnext) X(cbkey) X(cbkeycmp) X(icreate_db) X(iaddrec) X(idelrec)      \
  X(ifindkey) X(ifindhead) X(ifindnext) X(igetrec) X(ihandle) X(ifindrec) X(iheadrec)             \
  X(inextrec) X(cb_lock_test)
#else
#define OWN_PUBLIC_NAMES(X)
#endif
/* clang-format on */

int own_name_calls = 0;

#define OWN_DEFINE(name)     \
  int name(void) {           \
    return ++own_name_calls; \
  }
OWN_INTERNAL_NAMES(OWN_DEFINE)
OWN_PUBLIC_NAMES(OWN_DEFINE)

#define OWN_ENTRY(name) name,
static int (*const own_names[])(void) = {OWN_INTERNAL_NAMES(OWN_ENTRY) OWN_PUBLIC_NAMES(OWN_ENTRY)};

/* Calls every one of the program's functions once; the number of them, or -1 when one of them
 * was not the one called. */
int own_names_call_all(void) {
  int n = (int)(sizeof own_names / sizeof own_names[0]);
  int i;
  for (i = 0; i < n; ++i)
    if (own_names[i]() != i + 1) return -1;
  return n;
}
