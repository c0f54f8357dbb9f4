// SPDX-License-Identifier: MIT
// mkdemo [--help] [--version] DIR: writes a small sample BBS into DIR for trying matchclean:
//   DIR/bbscfg.dat         the configuration record; its data path is "data/", relative to DIR
//   DIR/data/users.dat     accounts, some live and some removed
//   DIR/matchmkr.db, .idx  a matchmaker database with entries for live, removed and unknown users
// Run matchclean from DIR with TORVIMDIR=. afterwards.
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cleanup/account.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "tools/cli.h"

namespace {

const char kUsageText[] =
    "Usage: mkdemo [OPTION]... DIR\n"
    "Write a sample BBS into DIR (made if missing) for trying matchclean.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "DIR gets bbscfg.dat with the data path data/, data/users.dat with seven accounts (two\n"
    "removed), and the matchmaker database matchmkr.db and matchmkr.idx with ten entries; files\n"
    "of those names in DIR are replaced. Then, from DIR: TORVIMDIR=. matchclean --dry-run\n";

// The directory argument, or nullptr with *status set when the program ends here.
const char *parse_args(int argc, char **argv, int *status) {
  static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages below say it in this program's words
  for (int c; (c = getopt_long(argc, argv, ":hV", longopts, nullptr)) != -1;) {
    switch (c) {
      case 'h':
        fputs(kUsageText, stdout);
        *status = 0;
        return nullptr;
      case 'V':
        cli::print_version();
        *status = 0;
        return nullptr;
      default:
        *status = cli::usage_error(cli::option_problem(argv, c, longopts));
        return nullptr;
    }
  }
  if (argc - optind != 1) {
    *status = cli::usage_error(optind == argc ? "the directory is missing" : "one DIR only");
    return nullptr;
  }
  return argv[optind];
}

struct Account {
  const char *name;
  const char *handle;
  int32_t status;
};

constexpr int32_t kLive = 0;
const Account kAccounts[] = {
    {"Alice Archer", "Ace", kLive},
    {"Bob Baker", "Bobcat", kLive},
    {"Carol Chen", "Cee", USER_STATUS_REMOVED},
    {"Dave Dunn", "Diver", kLive},
    {"Erin Eck", "Echo", USER_STATUS_REMOVED},
    {"Frank Fox", "2000AD", kLive},
    {"Gina Gold", "Goldie", kLive},
};

// Matchmaker handles: live accounts by handle in another case or by name, removed accounts, a
// handle that begins with digits, a record number that names a removed account, and users the
// BBS never had.
const char *const kEntries[] = {"Ace",    "bobcat",       "Cee", "Diver", "Echo",
                                "2000AD", "Alice Archer", "3",   "Ghost", "Zorro"};

bool write_file(const std::string &path, const std::vector<char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

void put_text(std::vector<char> &rec, size_t offset, const char *text) {
  memcpy(rec.data() + offset, text, strlen(text) + 1);
}

bool write_config(const std::string &dir) {
  std::vector<char> rec(CFG_RECORD_SIZE, '\0');
  put_text(rec, CFG_DATA_PATH_OFFSET, "data/");
  return write_file(dir + "/bbscfg.dat", rec);
}

bool write_users(const std::string &dir) {
  std::vector<char> bytes;
  for (const Account &a : kAccounts) {
    std::vector<char> rec(USER_RECORD_SIZE, '\0');
    put_text(rec, USER_NAME_OFFSET, a.name);
    put_text(rec, USER_HANDLE_OFFSET, a.handle);
    auto s = static_cast<uint32_t>(a.status);
    for (int i = 0; i < 4; ++i) rec[USER_STATUS_OFFSET + i] = char(s >> (8 * i));
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  }
  return write_file(dir + "/data/users.dat", bytes);
}

bool write_matchmaker(const std::string &dir) {
  if (create_match_db((dir + "/matchmkr.dat").c_str()) != 1) return false;
  for (const char *handle : kEntries) {
    std::vector<char> body(MATCH_BODY_SIZE, '\0');
    snprintf(body.data(), body.size(), "%s", handle);
    snprintf(body.data() + MATCH_HANDLE_SIZE, body.size() - MATCH_HANDLE_SIZE,
             "Profile of %s: likes long walks and short messages.", handle);
    if (insert_match_db(body.data()) != 1) {
      int code = iget_errno();
      close_match_db();
      iset_errno(code);
      return false;
    }
  }
  close_match_db();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  cli::set_program("mkdemo");
  int status = 0;
  const char *arg = parse_args(argc, argv, &status);
  if (arg == nullptr) return status;
  const std::string dir = arg;
  if ((mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ||
      (mkdir((dir + "/data").c_str(), 0755) != 0 && errno != EEXIST)) {
    cli::error(dir + "/data: cannot be made: " + strerror(errno));
    return 1;
  }
  if (!write_config(dir) || !write_users(dir)) {
    cli::error(dir + ": the BBS files cannot be written there");
    return 1;
  }
  isaminit(0, 4096);
  if (!write_matchmaker(dir)) {
    cli::error(dir + "/matchmkr.dat: the matchmaker database cannot be made (ISAM error " +
               std::to_string(iget_errno()) + ")");
    return 1;
  }
  printf("Sample BBS in %s: %zu accounts, %zu matchmaker entries.\n", dir.c_str(),
         sizeof kAccounts / sizeof kAccounts[0], sizeof kEntries / sizeof kEntries[0]);
  return 0;
}
