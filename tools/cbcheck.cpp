// cbcheck: walks B-tree files and prints every broken structural invariant it finds.
//
//   cbcheck [--binary] FILE...
//
// Each file is opened shared and read-only, so the check may run beside processes that use the
// file; it holds a read slot only while it walks. Keys are ordered by the engine's default
// comparison (case-insensitive), or byte by byte with --binary. Exit status: 0 when every file is
// sound, 1 when a problem was found, 2 when a file could not be opened or read, or on bad usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btree/cbtree.h"

namespace {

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

int usage() {
  std::fputs("usage: cbcheck [--binary] FILE...\n", stderr);
  return 2;
}

// 0 sound, 1 problems found, 2 not checked.
int check_file(const char *name, cb_cmp_fn cmp) {
  cbtree *tree = cbopen_shared(name, cmp, 1, 1);
  if (!tree) {
    std::printf("%s: cannot open (error %d, context %d)\n", name, cbget_errcode(), cbget_concode());
    return 2;
  }
  int found = cbcheck(tree, print_problem, const_cast<char *>(name));
  int rc;
  if (found < 0) {
    std::printf("%s: check stopped, a block could not be read (error %d)\n", name, cbget_errcode());
    rc = 2;
  } else if (found > 0) {
    std::printf("%s: %d problem%s\n", name, found, found == 1 ? "" : "s");
    rc = 1;
  } else {
    std::printf("%s: sound\n", name);
    rc = 0;
  }
  cbclose(tree);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  cb_cmp_fn cmp = nullptr;
  std::vector<const char *> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--binary") == 0)
      cmp = binary_cmp;
    else if (std::strncmp(argv[i], "--", 2) == 0)
      return usage();
    else
      files.push_back(argv[i]);
  }
  if (files.empty()) return usage();
  // Buffers large enough for any block size a file can declare.
  if (cbinit(16, 32768) != 1) {
    std::fputs("cbcheck: cannot start the B-tree library\n", stderr);
    return 2;
  }
  int worst = 0;
  for (const char *f : files) {
    int rc = check_file(f, cmp);
    if (rc > worst) worst = rc;
  }
  cbexit();
  return worst;
}
