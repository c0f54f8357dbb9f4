/* SPDX-License-Identifier: MIT */
/* Compiled as C: the headers of the clean-up must be usable from C. */
#include "cleanup/account.h"
#include "cleanup/cleanwalk.h"
#include "cleanup/matchdb.h"

/* The first entry of the open matchmaker database read through the C interface. */
int matchdb_first_from_c(char *dst) {
  int (*lookup)(const char *) = find_user_name;
  int (*fast)(const account_index *, const char *) = account_index_find;
  const char *(*key)(void) = key_match_db;
  struct clean_walk walk = {0};
  walk.stop = CLEAN_END;
  (void)lookup;
  (void)fast;
  (void)key;
  (void)walk;
  return getlow_match_db(dst);
}
