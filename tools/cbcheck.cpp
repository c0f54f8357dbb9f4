// SPDX-License-Identifier: MIT
// cbcheck: walks B-tree files and prints every broken structural invariant it finds.
//
//   cbcheck [--binary] [--isam] FILE...
//
// Each file is opened shared and read-only, so the check may run beside processes that use the
// file; it holds a read slot only while it walks. Keys are ordered by the engine's default
// comparison (case-insensitive), or byte by byte with --binary. An ISAM index file (recognised
// by its index definitions, or named with --isam) orders its keys by its database's own compare
// function, which needs the database's fields: it is checked through its database, opened
// shared and read-only under its whole-database read lock. Exit status: 0 when every file is
// sound, 1 when a problem was found, 2 when a file could not be opened or read, or on bad usage.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bbsmatch/version.h"
#include "btree/cbtree.h"
#include "isam/isamutil.h"

namespace {

constexpr int kSound = 0, kProblems = 1, kFailed = 2;

const char kUsage[] =
    "Usage: cbcheck [--binary] [--isam] FILE...\n"
    "Check the structure of B-tree files and print every broken invariant.\n"
    "\n"
    "  -b, --binary   order keys byte by byte instead of ignoring letter case\n"
    "  -i, --isam     FILE names an ISAM database (DB, DB.db or DB.idx): check its index file\n"
    "                 under the database's compare function (ISAM index files are recognised\n"
    "                 without it)\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: 0 every file sound, 1 problems found, 2 a file could not be checked.\n"
    "To check a whole ISAM database, data file included, run isamtool check DB.\n";

// Byte order; a key that is a prefix of another sorts first.
int binary_cmp(const char *k1, int l1, const char *k2, int l2) {
  int n = l1 < l2 ? l1 : l2;
  int r = n > 0 ? std::memcmp(k1, k2, static_cast<size_t>(n)) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  return l1 == l2 ? 0 : (l1 < l2 ? -1 : 1);
}

void print_problem(const char *message, void *ctx) {
  std::printf("%s: %s\n", static_cast<const char *>(ctx), message);
}

// Why the last B-tree open failed, in words.
std::string open_reason() {
  std::string r = cbstrerror(cbget_errcode());
  if (cbget_errcode() == CBE_OPEN && _cbt_doserrno != 0)
    r += std::string(": ") + std::strerror(_cbt_doserrno);
  return r;
}

int verdict(const char *name, int found) {
  if (found > 0) {
    std::printf("%s: %d problem%s\n", name, found, found == 1 ? "" : "s");
    return kProblems;
  }
  std::printf("%s: sound\n", name);
  return kSound;
}

// Checks the index file of the ISAM database `name` under its compare function.
int check_isam(const char *name, const char *shown) {
  db_obj *db = iopen_db_shared(name, 1, 1);
  if (db == nullptr) {
    std::printf(
        "%s: an ISAM index file, but its database cannot be opened: %s; run isamtool "
        "check on the database\n",
        shown, istrerror(isam_errno));
    return kFailed;
  }
  int found = icheck_index_file(db, print_problem, const_cast<char *>(shown));
  iclose_db(db);
  if (found < 0) {
    std::printf("%s: check stopped: %s\n", shown, imaint_message());
    return kFailed;
  }
  return verdict(shown, found);
}

// 0 sound, 1 problems found, 2 not checked.
int check_file(const char *name, cb_cmp_fn cmp, bool isam) {
  if (isam || iis_index_file(name) == 1) return check_isam(name, name);
  cbtree *tree = cbopen_shared(name, cmp, 1, 1);
  if (!tree) {
    std::printf("%s: cannot open: %s\n", name, open_reason().c_str());
    return kFailed;
  }
  int found = cbcheck(tree, print_problem, const_cast<char *>(name));
  int rc;
  if (found < 0) {
    std::printf("%s: check stopped: %s\n", name, cbstrerror(cbget_errcode()));
    rc = kFailed;
  } else {
    rc = verdict(name, found);
  }
  cbclose(tree);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  static const option longs[] = {{"binary", no_argument, nullptr, 'b'},
                                 {"isam", no_argument, nullptr, 'i'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  cb_cmp_fn cmp = nullptr;
  bool isam = false;
  opterr = 0;
  int ch;
  while ((ch = getopt_long(argc, argv, "bihV", longs, nullptr)) != -1) {
    switch (ch) {
      case 'b':
        cmp = binary_cmp;
        break;
      case 'i':
        isam = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return kSound;
      case 'V':
        std::printf("cbcheck (bbsmatch) %s\n", BBSMATCH_VERSION);
        return kSound;
      default:
        std::fprintf(stderr, "cbcheck: unknown option %s\nTry 'cbcheck --help'.\n",
                     argv[optind - 1]);
        return kFailed;
    }
  }
  if (optind >= argc) {
    std::fputs("cbcheck: no file to check\nTry 'cbcheck --help'.\n", stderr);
    return kFailed;
  }
  // Buffers large enough for any block size a file can declare.
  if (cbinit(16, 32768) != 1) {
    std::fprintf(stderr, "cbcheck: cannot start the B-tree library: %s\n",
                 cbstrerror(cbget_errcode()));
    return kFailed;
  }
  int worst = kSound;
  for (int i = optind; i < argc; ++i) {
    int rc = check_file(argv[i], cmp, isam);
    if (rc > worst) worst = rc;
  }
  isamexit();
  return worst;
}
