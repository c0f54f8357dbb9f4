/* Compiled as C: the public headers of the clean-up libraries must be usable from C. */
#include "cleanup/account.h"
#include "cleanup/matchdb.h"

/* The first entry of the open matchmaker database read through the C interface. */
int matchdb_first_from_c(char *dst) {
  int (*lookup)(const char *) = find_user_name;
  (void)lookup;
  return getlow_match_db(dst);
}
