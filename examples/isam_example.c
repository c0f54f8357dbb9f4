/* SPDX-License-Identifier: MIT */
/* isam_example DIR: an ISAM database of people in DIR (default: the working directory).
 *
 * Creates the database (people.db and people.idx), adds a unique index on the handle and a
 * second index by city and age, adds records, finds one ignoring letter case, shows the refusal
 * of a duplicate handle, walks both indexes, deletes a record and closes. Look at the files
 * afterwards with `isamtool info DIR/people.dat`.
 *
 * Build: cc -o isam_example isam_example.c $(pkg-config --cflags --libs bbsmatch) */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <bbsmatch/btree/cbtree.h>
#include <bbsmatch/isam/isam.h>
#include <bbsmatch/isam/isamutil.h>

/* Says what failed, with the record manager's reason (and the B-tree engine's for code 9). */
static int fail(const char *what) {
  fprintf(stderr, "isam_example: %s: %s", what, istrerror(isam_errno));
  if (isam_errno == IE_INDEX_FILE) fprintf(stderr, " (%s)", cbstrerror(cberrcode));
  fprintf(stderr, "\n");
  return 1;
}

/* The fields, by their whole descriptors: a text compared ignoring case, a 16-bit number and
 * a text compared exactly. */
static const char *const fields[] = {"handle,S", "age,I", "city,C", NULL};

/* Adds one record: one value pointer per field, in field order. */
static int add(db_obj *db, const char *handle, int16_t age, const char *city) {
  const void *values[] = {handle, &age, city};
  return iaddrec(db, NULL, values);
}

/* Prints the record under the index's cursor. igetrec copies the whole record into rec and
 * points fields[i] at field i; a number is copied out, since it need not be aligned there. */
static int print_current(db_obj *db, index_obj *ix) {
  char rec[256];
  char *f[4];
  int16_t age;
  if (igetrec(db, ix, f, rec, sizeof rec) != 1) return fail("igetrec");
  memcpy(&age, f[1], sizeof age);
  printf("  %-8s %3d  %s\n", f[0], age, f[2]);
  return 0;
}

/* Every record in the order of the index: ifindhead, then ifindnext until -3. */
static int walk(db_obj *db, index_obj *ix, const char *title) {
  int r;
  printf("%s:\n", title);
  for (r = ifindhead(db, ix); r == 1; r = ifindnext(db, ix))
    if (print_current(db, ix) != 0) return 1;
  return r == I_AFTER ? 0 : fail("walk");
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  char name[1024];
  db_obj *db;
  index_obj *by_handle, *by_city;
  static const char *const handle_key[] = {"handle,S", NULL};
  static const char *const city_key[] = {"city,C", "age,I", NULL};

  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "usage: isam_example [DIR]\n");
    return 2;
  }
  snprintf(name, sizeof name, "%s/people.dat", dir);

  /* Start the layer first: 16 buffers of 4096 bytes serve index blocks up to 4096 bytes. */
  if (isaminit(0, 4096) != 1) return fail("isaminit");

  /* A new database, opened unshared, read-write; index blocks of 1024 bytes. */
  db = icreate_db(name, 1024, fields);
  if (db == NULL) return fail(name);
  /* ",U" in the name makes the index unique; a key spec names a field by its descriptor. */
  if (imkindex(db, "handle_index,U", handle_key) != 1) return fail("imkindex handle_index,U");
  if (imkindex(db, "by_city", city_key) != 1) return fail("imkindex by_city");

  if (add(db, "alice", 34, "Oslo") != 1 || add(db, "Bob", 27, "Bergen") != 1 ||
      add(db, "carol", 41, "Oslo") != 1 || add(db, "dave", 19, "Bergen") != 1)
    return fail("iaddrec");

  /* A unique index refuses a second "ALICE": isam_errno 9, the reason 22 in cberrcode. */
  if (add(db, "ALICE", 50, "Tromso") != -1) {
    fprintf(stderr, "isam_example: a duplicate handle was accepted\n");
    return 1;
  }
  printf("adding ALICE again: %s (%s)\n", istrerror(isam_errno), cbstrerror(cberrcode));

  /* ihandle needs the whole name, ",U" included. */
  by_handle = ihandle(db, "handle_index,U");
  by_city = ihandle(db, "by_city");
  if (by_handle == NULL || by_city == NULL) return fail("ihandle");

  /* "handle,S" compares ignoring case: "BOB" finds Bob exactly (2). */
  {
    const void *key[] = {"BOB", NULL};
    if (ifindkey(db, by_handle, key) != I_FOUND) return fail("ifindkey BOB");
    printf("found BOB:\n");
    if (print_current(db, by_handle) != 0) return 1;
  }

  /* A partial key: the city alone positions on the first record of that city (3). */
  {
    const void *key[] = {"Oslo", NULL};
    if (ifindkey(db, by_city, key) != I_NEXT_KEY) return fail("ifindkey Oslo");
    printf("first in Oslo:\n");
    if (print_current(db, by_city) != 0) return 1;
  }

  if (walk(db, by_handle, "by handle") != 0 || walk(db, by_city, "by city, then age") != 0)
    return 1;

  /* Delete Bob: position on him, then delete the record under the cursor. */
  {
    const void *key[] = {"bob", NULL};
    if (ifindkey(db, by_handle, key) != I_FOUND) return fail("ifindkey bob");
    if (idelrec(db, by_handle) != 1) return fail("idelrec");
    printf("deleted bob\n");
  }
  if (walk(db, by_handle, "by handle") != 0) return 1;

  if (iclose_db(db) != 1) return fail("iclose_db");
  if (isamexit() != 1) return fail("isamexit");
  return 0;
}
