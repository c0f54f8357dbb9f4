// SPDX-License-Identifier: MIT
// cbcheck: walks B-tree files and prints every broken structural invariant it finds.
//
//   cbcheck [--binary] [--isam] [--recover] FILE...
//
// Each file is opened shared and read-only, so the check may run beside processes that use the
// file; it holds a read slot only while it walks. Keys are ordered by the engine's default
// comparison (case-insensitive), or byte by byte with --binary. An ISAM index file (recognised
// by its index definitions, or named with --isam) orders its keys by its database's own compare
// function, which needs the database's fields: it is checked through its database, opened
// shared and read-only under its whole-database read lock. One whose definitions cannot be
// walked (it is damaged) is not recognised, and is checked in the default order, whose order
// findings then need not be problems: when a leaf still holds the physical index's definition,
// one line on standard error says so before the check, and that --isam checks it in its order.
// With --recover each file (or database) is first opened shared for writing, which rolls back a
// change that a crash cut short, and closed again. Exit status: 0 when every file is sound, 1
// when a problem was found, 2 when a file could not be opened or read, or on bad usage. Reports
// go to standard output, errors (a file that cannot be checked, and what it is instead) and
// notes to standard error.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btree/cbtree.h"
#include "isam/isamutil.h"
#include "tools/cli.h"

namespace {

constexpr int kSound = 0, kProblems = 1, kFailed = 2;
constexpr int kHeaderSize = 36;    // a B-tree file's header
constexpr int kFormatId = 300;     // at offset 26 of every header this engine writes
constexpr int kMinBlockSize = 92;  // the least block size a B-tree file has

const char kUsage[] =
    "Usage: cbcheck [OPTION]... FILE...\n"
    "Check the structure of B-tree files and print every broken invariant.\n"
    "\n"
    "Options:\n"
    "  -b, --binary   order keys byte by byte instead of ignoring letter case (an ISAM index\n"
    "                 file keeps its database's order)\n"
    "  -i, --isam     FILE names an ISAM database (DB, DB.db or DB.idx): check its index file\n"
    "                 under the database's compare function (ISAM index files are recognised\n"
    "                 without it)\n"
    "  -r, --recover  first roll back a change that a crash cut short (FILE-jnl, or an ISAM\n"
    "                 database's DB.jnl), as any program that opens the file for writing does\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: 0 every file sound, 1 problems found, 2 a file could not be checked, or bad\n"
    "usage. To check a whole ISAM database, data file included, run isamtool check DB.\n"
    "See cbcheck(1).\n";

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

int failed(const std::string &text) {
  cli::error(text);
  return kFailed;
}

// What a file that does not open as a B-tree file is, in words, from the reason the open left
// and, when the file is there, its first bytes.
std::string not_a_tree(const char *name) {
  const int err = cbget_errcode(), os_error = _cbt_doserrno;
  struct stat st {};
  if (::stat(name, &st) != 0)
    return errno == ENOENT ? "does not exist"
                           : std::string("cannot be opened: ") + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory, not a B-tree file";
  if (st.st_size == 0) return "is empty, not a B-tree file";
  if (err == CBE_OPEN && os_error != 0 && os_error != 30) {
    // A lock refused is EAGAIN or EACCES; EACCES on a file this process may read is a lock too.
    if (os_error == EAGAIN || (os_error == EACCES && ::access(name, R_OK) == 0))
      return "another process has it open for itself alone";
    return std::string("cannot be opened: ") + std::strerror(os_error);
  }
  unsigned char hdr[kHeaderSize] = {};
  int fd = _cb_openfile(name, 0, 1);
  bool read = fd >= 0 && st.st_size >= kHeaderSize && _cb_read(fd, 0, kHeaderSize, hdr) == 1;
  if (fd >= 0) _cb_closefile(fd);
  auto le16 = [&](int at) { return static_cast<int16_t>(hdr[at] | hdr[at + 1] << 8); };
  if (!read || le16(26) != kFormatId || le16(0) < kMinBlockSize) return "not a B-tree file";
  return std::string("a B-tree file, but ") + cbstrerror(err);
}

// The physical index's definition, as every ISAM index file holds it from its creation: the
// definitions' prefix byte 0, the index's name, its NUL; item 0.
struct PhysicalSearch {
  std::string key = std::string(1, '\0') + iphysical + std::string(1, '\0');
  bool found = false;
};

void find_physical(int32_t, int leaf, const char *key, int len, int32_t item, void *ctx) {
  auto *s = static_cast<PhysicalSearch *>(ctx);
  if (leaf && item == 0 && len == static_cast<int>(s->key.size()) &&
      std::memcmp(key, s->key.data(), s->key.size()) == 0)
    s->found = true;
}

// A file that iis_index_file does not take for an ISAM index file, since its definitions
// cannot be walked, but one of whose leaves still holds the physical index's definition intact.
bool looks_like_isam(cbtree *tree) {
  PhysicalSearch s;
  cbscan(tree, find_physical, &s);  // the blocks that read are enough to tell
  return s.found;
}

int verdict(const char *name, int found) {
  if (found > 0) {
    std::printf("%s: %s found\n", name, cli::counted(found, "problem").c_str());
    return kProblems;
  }
  std::printf("%s: sound\n", name);
  return kSound;
}

// Checks the index file of the ISAM database `name` under its compare function; `named`: the
// user said it is one (--isam), rather than its definitions showing it.
int check_isam(const char *name, bool named, bool binary) {
  db_obj *db = iopen_db_shared(name, 1, 1);
  if (db == nullptr) {
    std::string why = iopen_reason(name);
    if (named) return failed(why);
    return failed(std::string(name) +
                  ": an ISAM index file, but its database does not open: " + why);
  }
  if (binary)
    std::printf(
        "%s: an ISAM index file: checked in its database's key order; --binary does not "
        "apply to it\n",
        name);
  int found = icheck_index_file(db, print_problem, const_cast<char *>(name));
  std::string why = imaint_message();
  iclose_db(db);
  if (found < 0) return failed(std::string(name) + ": the check stopped: " + why);
  return verdict(name, found);
}

// Rolls back what a crash cut short in the file or its database; false after saying why not.
bool recover(const char *name, bool isam) {
  int rolled_back = 0;
  if (isam) {
    if (irecover_db(name, &rolled_back) != 1) return failed(imaint_message()), false;
  } else if (cbrecover(name, &rolled_back) != 1) {
    return failed(std::string(name) + ": " + not_a_tree(name)), false;
  }
  if (rolled_back) std::printf("%s: a change cut short by a crash was rolled back\n", name);
  return true;
}

// 0 sound, 1 problems found, 2 not checked.
int check_file(const char *name, cb_cmp_fn cmp, bool isam, bool roll) {
  bool is_isam = isam || iis_index_file(name) == 1;
  if (roll && !recover(name, is_isam)) return kFailed;
  if (is_isam) return check_isam(name, isam, cmp != nullptr);
  cbtree *tree = cbopen_shared(name, cmp, 1, 1);
  if (!tree) return failed(std::string(name) + ": " + not_a_tree(name));
  if (looks_like_isam(tree))
    cli::error(std::string(name) +
               ": looks like an ISAM index file whose definitions cannot be read: its keys are "
               "in its database's order, which cbcheck --isam checks; in the order checked "
               "here, order problems may be none");
  int found = cbcheck(tree, print_problem, const_cast<char *>(name));
  int rc;
  if (found < 0)
    rc = failed(std::string(name) + ": the check stopped: " + cbstrerror(cbget_errcode()));
  else
    rc = verdict(name, found);
  cbclose(tree);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  cli::set_program("cbcheck");
  static const option longs[] = {
      {"binary", no_argument, nullptr, 'b'},  {"isam", no_argument, nullptr, 'i'},
      {"recover", no_argument, nullptr, 'r'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
  cb_cmp_fn cmp = nullptr;
  bool isam = false, roll = false;
  opterr = 0;
  int ch;
  while ((ch = getopt_long(argc, argv, ":birhV", longs, nullptr)) != -1) {
    switch (ch) {
      case 'b':
        cmp = binary_cmp;
        break;
      case 'i':
        isam = true;
        break;
      case 'r':
        roll = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return kSound;
      case 'V':
        cli::print_version();
        return kSound;
      default:
        return cli::usage_error(cli::option_problem(argv, ch, longs));
    }
  }
  if (optind >= argc) return cli::usage_error("no file to check");
  // Buffers large enough for any block size a file can declare.
  if (cbinit(16, 32768) != 1)
    return failed(std::string("the B-tree library cannot be started: ") +
                  cbstrerror(cbget_errcode()));
  int worst = kSound;
  for (int i = optind; i < argc; ++i) {
    int rc = check_file(argv[i], cmp, isam, roll);
    if (rc > worst) worst = rc;
  }
  isamexit();
  return worst;
}
