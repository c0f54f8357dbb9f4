// matchclean: walks the matchmaker database in handle order, looks every handle up in the BBS
// account file and deletes the entries whose account is gone. Prints one line per deletion and a
// summary; changes nothing but the matchmaker database; exits with status 0 on every path.
//
// Safe beside running BBS nodes: the database is opened shared, and an entry is deleted only
// when the account file was read whole and names no live account for its handle. An account
// file that cannot be read stops the walk instead.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cleanup/account.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"

namespace {

constexpr const char *kDefaultName = "matchmkr.dat";
constexpr size_t kDataNameSize = 90;  // database name and its NUL
constexpr size_t kCfgPathSize = 100;  // base directory, "bbscfg.dat" and the NUL

constexpr const char *kUsage =
    "Usage: matchclean [--dry-run] [database]\n"
    "Deletes the matchmaker entries whose BBS account is gone.\n"
    "  database   matchmaker database name (default matchmkr.dat)\n"
    "  --dry-run  report the entries that would be deleted, delete nothing\n"
    "  --help     print this text\n"
    "The BBS base directory, which holds bbscfg.dat, is taken from TORVIMDIR.\n";
constexpr const char *kTorvimMsg = "\nError opening bbscfg.dat file, TORVIMDIR not right.\n";

struct Options {
  const char *name = kDefaultName;
  bool dry_run = false;
  bool help = false;
  const char *bad_option = nullptr;
};

// Arguments beginning with "--" are options; the first other argument is the database name,
// further ones are ignored.
Options parse_args(int argc, char **argv) {
  Options opt;
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (strncmp(arg, "--", 2) != 0) {
      if (!named) opt.name = arg;
      named = true;
    } else if (strcmp(arg, "--help") == 0) {
      opt.help = true;
    } else if (strcmp(arg, "--dry-run") == 0) {
      opt.dry_run = true;
    } else if (opt.bad_option == nullptr) {
      opt.bad_option = arg;
    }
  }
  return opt;
}

// The BBS base directory from TORVIMDIR, always ending in "/"; false when TORVIMDIR is unset.
bool base_directory(std::string *workpath) {
  const char *dir = getenv("TORVIMDIR");
  if (dir == nullptr) return false;
  *workpath = dir;
  if (workpath->empty() || workpath->back() != '/') *workpath += '/';
  return true;
}

// Reads the whole configuration record into cfg_record. Prints the reason and returns false
// when bbscfg.dat cannot be opened or holds less than one record.
bool read_config(const std::string &workpath, std::vector<char> *cfg_record) {
  char path[kCfgPathSize];
  snprintf(path, sizeof path, "%sbbscfg.dat", workpath.c_str());
  FILE *fp = fopen(path, "rb");
  if (fp == nullptr) {
    fputs(kTorvimMsg, stdout);
    return false;
  }
  size_t got = fread(cfg_record->data(), 1, cfg_record->size(), fp);
  fclose(fp);
  if (got != cfg_record->size()) {
    printf("\nError reading %s: not a whole %d-byte configuration record.\n", path,
           CFG_RECORD_SIZE);
    return false;
  }
  return true;
}

enum class Stop { kEnd, kFailed, kAccountFile };

struct Walk {
  bool dry_run = false;
  int processed = 0;
  int discarded = 0;
  Stop stop = Stop::kEnd;
  int error = 0;  // isam_errno of the step that failed
};

// Deletes the current entry, whose handle is in p, and reads the entry that followed it into p.
// Returns the result of the step that decides whether the walk goes on (1 goes on).
int discard_entry(Walk *walk, char *p) {
  std::string handle(p);
  int r = delete_match_db(nullptr, handle.c_str());
  if (r == 1) {
    printf("Matchmaker entry for %s deleted : not in account file.\n", handle.c_str());
    ++walk->discarded;
  } else if (r != 3) {  // 3: a BBS node deleted it meanwhile; go on after it
    return r == -3 || r == -2 ? -1 : r;
  }
  return search_match_db(p, handle.c_str());
}

// Examines every entry once, in handle order.
void walk_entries(Walk *walk) {
  std::vector<char> p(MATCH_BODY_SIZE + 1, '\0');  // the extra NUL ends any handle text
  int r = getlow_match_db(p.data());
  while (r == 1) {
    ++walk->processed;
    int who = find_user_name(p.data());
    if (who == USER_FILE_UNREADABLE) {
      walk->stop = Stop::kAccountFile;
      return;
    }
    if (who != USER_NOT_FOUND) {
      r = getnext_match_db(p.data());
    } else if (walk->dry_run) {
      printf("Matchmaker entry for %s would be deleted : not in account file.\n", p.data());
      ++walk->discarded;
      r = getnext_match_db(p.data());
    } else {
      r = discard_entry(walk, p.data());
    }
  }
  if (r != -3) {
    walk->stop = Stop::kFailed;
    walk->error = iget_errno();
  }
}

void report(const Walk &walk) {
  if (walk.stop == Stop::kAccountFile) {
    char path[USER_PATH_SIZE];
    user_file_path(path, sizeof path);
    printf("Account file %s cannot be read: clean-up stopped, no further entries deleted.\n", path);
  } else if (walk.stop == Stop::kFailed) {
    printf("Matchmaker clean-up stopped early: ISAM error %d.\n", walk.error);
  }
  if (walk.dry_run)
    printf(
        "Matchmaker clean-up complete (dry run, nothing deleted).  %d records processed, %d "
        "would be discarded.\n\n",
        walk.processed, walk.discarded);
  else
    printf("Matchmaker clean-up complete.  %d records processed, %d discarded.\n\n", walk.processed,
           walk.discarded);
}

// Everything after the configuration record has been read.
void run(const Options &opt, const char *dataname) {
  isaminit(0, 4096);
  puts("\n\nMatchmaker user verification in progress....\n");
  if (open_match_db(dataname) != 1) {
    fputs("Error opening ISAM matchmaker file.\n", stdout);
    return;
  }
  Walk walk;
  walk.dry_run = opt.dry_run;
  walk_entries(&walk);
  close_match_db();
  report(walk);
}

}  // namespace

int main(int argc, char **argv) {
  Options opt = parse_args(argc, argv);
  if (opt.bad_option != nullptr) {
    printf("Unknown option %s.\n%s", opt.bad_option, kUsage);
    return 0;
  }
  if (opt.help) {
    fputs(kUsage, stdout);
    return 0;
  }
  char dataname[kDataNameSize];
  if (strlen(opt.name) >= sizeof dataname) {
    printf("\nError: matchmaker database name longer than %zu characters.\n", sizeof dataname - 1);
    return 0;
  }
  snprintf(dataname, sizeof dataname, "%s", opt.name);

  std::string workpath;
  if (!base_directory(&workpath)) {
    fputs(kTorvimMsg, stdout);
    return 0;
  }
  if (workpath.size() + strlen("bbscfg.dat") >= kCfgPathSize) {
    printf("\nError: TORVIMDIR longer than %zu characters with its trailing /.\n",
           kCfgPathSize - 1 - strlen("bbscfg.dat"));
    return 0;
  }
  std::vector<char> cfg_record;
  try {
    cfg_record.resize(CFG_RECORD_SIZE);
  } catch (const std::bad_alloc &) {
    fputs("\nError allocating memory for config record.\r", stdout);
    return 0;
  }
  if (!read_config(workpath, &cfg_record)) return 0;
  cfg = cfg_record.data();
  char users[USER_PATH_SIZE];
  if (!user_file_path(users, sizeof users)) {
    printf("\nError: the data path in bbscfg.dat is longer than %d characters.\n",
           USER_PATH_SIZE - 1 - int(strlen("users.dat")));
  } else {
    run(opt, dataname);
  }
  cfg = nullptr;
  return 0;
}
