/* SPDX-License-Identifier: MIT */
/* A new temporary directory for the install test's C programs: under $TMPDIR (or /tmp), named
 * bbsmatch-WHAT-XXXXXX. Fills dir (size bytes) and returns 0; says why on standard error and
 * returns 1 when the name does not fit or the directory cannot be made. */
#ifndef TESTS_INSTALL_TEMP_DIR_H
#define TESTS_INSTALL_TEMP_DIR_H

#include <stdio.h>
#include <stdlib.h>

static int make_temp_dir(char *dir, size_t size, const char *what) {
  const char *tmp = getenv("TMPDIR");
  int n = snprintf(dir, size, "%s/bbsmatch-%s-XXXXXX", tmp && *tmp ? tmp : "/tmp", what);
  if (n < 0 || (size_t)n >= size) {
    fprintf(stderr, "%s: TMPDIR is too long\n", what);
    return 1;
  }
  if (mkdtemp(dir) == NULL) {
    fprintf(stderr, "%s: cannot make a temporary directory: ", what);
    perror(NULL);
    return 1;
  }
  return 0;
}

#endif
