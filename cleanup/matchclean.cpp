// SPDX-License-Identifier: MIT
// matchclean: walks the matchmaker database in handle order, looks every handle up in the BBS
// account file and deletes the entries whose account is gone. Prints one line per deletion and a
// summary on standard output; changes nothing but the matchmaker database. Exits with status 0
// on every path unless --exit-status asks otherwise; a usage error exits with 2 after a message
// on standard error.
//
// Standard output keeps the BBS's own messages and the run's report, as a log of the run; every
// run that does not go through also says on standard error, in one line, which file (or
// setting) stopped it and why.
//
// Safe beside running BBS nodes: the database is opened shared, and an entry is deleted only
// when the account file, as it is after its latest change, was read whole and names no live
// account for its handle. An account file that cannot be read, or holds no whole record or a
// partial one, stops the walk instead; so does a database step that fails, and a gone entry
// whose body holds another handle than its key (which that handle cannot delete).
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cleanup/account.h"
#include "cleanup/cleanwalk.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "isam/isamutil.h"
#include "tools/cli.h"

namespace {

constexpr const char *kDefaultName = "matchmkr.dat";
constexpr size_t kDataNameSize = 90;  // database name and its NUL
constexpr size_t kCfgPathSize = 100;  // base directory, "bbscfg.dat" and the NUL

constexpr const char *kUsageText =
    "Usage: matchclean [OPTION]... [DATABASE]\n"
    "Delete the matchmaker entries whose BBS account is gone.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run          report the entries that would be deleted, delete nothing\n"
    "      --max-delete=N     stop before deleting more than N entries, or N% of the entries\n"
    "      --exit-status      exit 0 when complete, 1 when stopped early or on error, 2 on bad\n"
    "                         usage\n"
    "      --skip-mismatched  keep a gone entry whose body holds another handle than its own and\n"
    "                         go on, instead of stopping there\n"
    "  -h, --help             show this text and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "DATABASE names the matchmaker database (default matchmkr.dat: matchmkr.db and\n"
    "matchmkr.idx). TORVIMDIR names the BBS base directory, which holds bbscfg.dat. The run's\n"
    "report goes to standard output; what stopped a run also goes to standard error.\n"
    "See matchclean(1).\n";
constexpr const char *kTorvimMsg = "\nError opening bbscfg.dat file, TORVIMDIR not right.\n";

// Exit statuses under --exit-status; without it every run exits 0 (schedulers rely on that).
enum Status { kComplete = 0, kStopped = 1, kBadUsage = cli::kUsage };

struct Options {
  const char *name = kDefaultName;
  bool dry_run = false;
  bool exit_status = false;
  bool skip_mismatched = false;
  long max_delete = -1;
  long long max_delete_share = -1;
};

// Parses a --max-delete value: a count, or a percentage from 0 to 100 with "%" and at most six
// decimals. False when it is neither.
bool parse_limit(const char *text, Options *opt) {
  const char *p = text;
  long long whole = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if ((whole = whole * 10 + (*p - '0')) > 2147483647) return false;
  if (p == text) return false;
  if (*p == '\0') {
    opt->max_delete = long(whole);
    return true;
  }
  long long millionths = 0;  // of a percent
  int decimals = 0;
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9'; ++p, ++decimals) {
      if (decimals == 6) return false;
      millionths = millionths * 10 + (*p - '0');
    }
    if (decimals == 0) return false;
  }
  if (p[0] != '%' || p[1] != '\0') return false;
  for (; decimals < 6; ++decimals) millionths *= 10;
  long long share = whole * 1000000 + millionths;
  if (share > 100LL * 1000000) return false;
  opt->max_delete_share = share;
  return true;
}

// Options come before, after or between the arguments; "--" ends them. The first argument is
// the database name, further ones are ignored. Returns -1 to go on, else the exit status.
int parse_args(int argc, char **argv, Options *opt) {
  enum { kMaxDelete = 256, kExitStatus, kSkipMismatched };
  static const option longopts[] = {{"dry-run", no_argument, nullptr, 'n'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {"max-delete", required_argument, nullptr, kMaxDelete},
                                    {"exit-status", no_argument, nullptr, kExitStatus},
                                    {"skip-mismatched", no_argument, nullptr, kSkipMismatched},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages below say it in this program's words
  bool named = false;
  // "-" first: arguments come back in order among the options (code 1), so that an option after
  // the database name counts even where POSIXLY_CORRECT would end the options at the name.
  for (int c; (c = getopt_long(argc, argv, "-:nhV", longopts, nullptr)) != -1;) {
    switch (c) {
      case 1:
        if (!named) opt->name = optarg;
        named = true;
        break;
      case 'n':
        opt->dry_run = true;
        break;
      case 'h':
        fputs(kUsageText, stdout);
        return 0;
      case 'V':
        cli::print_version();
        return 0;
      case kMaxDelete:
        if (!parse_limit(optarg, opt))
          return cli::usage_error(std::string("--max-delete needs a count or a percentage such "
                                              "as 5%, not '") +
                                  optarg + "'");
        break;
      case kExitStatus:
        opt->exit_status = true;
        break;
      case kSkipMismatched:
        opt->skip_mismatched = true;
        break;
      default:
        return cli::usage_error(cli::option_problem(argv, c, longopts));
    }
  }
  if (!named && optind < argc) opt->name = argv[optind];  // after "--"
  return -1;
}

// The BBS base directory from TORVIMDIR, always ending in "/"; false when TORVIMDIR is unset.
bool base_directory(std::string *workpath) {
  const char *dir = getenv("TORVIMDIR");
  if (dir == nullptr) return false;
  *workpath = dir;
  if (workpath->empty() || workpath->back() != '/') *workpath += '/';
  return true;
}

// Reads the whole configuration record into cfg_record. Says why and returns false when
// bbscfg.dat cannot be opened, is not a regular file (a FIFO or a device would block the run or
// feed it made-up bytes) or holds less than one record.
bool read_config(const std::string &workpath, std::vector<char> *cfg_record) {
  char path[kCfgPathSize];
  snprintf(path, sizeof path, "%sbbscfg.dat", workpath.c_str());
  switch (read_bbs_config(path, cfg_record->data())) {
    case CFG_READ:
      return true;
    case CFG_CANNOT_OPEN: {
      int err = errno;
      fputs(kTorvimMsg, stdout);
      cli::error(std::string(path) + (err == ENOENT
                                          ? std::string(": does not exist")
                                          : ": cannot be opened: " + std::string(strerror(err))));
      return false;
    }
    case CFG_NOT_REGULAR:
      printf("\nError reading %s: not a regular file.\n", path);
      cli::error(std::string(path) + ": not a regular file");
      return false;
    default:
      printf("\nError reading %s: not a whole %d-byte configuration record.\n", path,
             CFG_RECORD_SIZE);
      cli::error(std::string(path) + ": not a whole " + std::to_string(CFG_RECORD_SIZE) +
                 "-byte configuration record");
      return false;
  }
}

// Why the run stopped, in one line on standard error (the report on standard output says it in
// the run's own words).
void say_why_stopped(const clean_walk &walk) {
  const std::string db = walk.dataname;
  if (walk.stop == CLEAN_ACCOUNT_FILE) {
    char path[USER_PATH_SIZE];
    user_file_path(path, sizeof path);
    // What the file is, when that is why it could not be read.
    struct stat st {};
    std::string what = "cannot be read, or holds no whole account record or ends in a partial one";
    if (::stat(path, &st) != 0 && errno == ENOENT)
      what = "does not exist";
    else if (S_ISDIR(st.st_mode))
      what = "is a directory, not an account file";
    else if (st.st_mode != 0 && !S_ISREG(st.st_mode))
      what = "is not a regular file";
    cli::error(std::string(path) + ": " + what + ": clean-up stopped, no further entries deleted");
  } else if (walk.stop == CLEAN_FAILED) {
    std::string why = db + ": clean-up stopped early: ISAM error " + std::to_string(walk.error) +
                      " (" + istrerror(walk.error) + ")";
    if (clean_walk_damage(walk.error))
      why += "; the database may be damaged: check it before running again";
    cli::error(why);
  } else if (walk.stop == CLEAN_LIMIT) {
    cli::error(db + ": clean-up stopped before deleting the entry for " + walk.limit_handle +
               ": --max-delete allows " + cli::counted(walk.limit, "deletion"));
  }
}

void report(const clean_walk &walk) {
  if (walk.stop == CLEAN_ACCOUNT_FILE) {
    char path[USER_PATH_SIZE];
    user_file_path(path, sizeof path);
    printf("Account file %s cannot be read: clean-up stopped, no further entries deleted.\n", path);
  } else if (walk.stop == CLEAN_FAILED && clean_walk_damage(walk.error)) {
    printf(
        "Matchmaker clean-up stopped early: ISAM error %d. The matchmaker database %s may be "
        "damaged: check it before running again.\n",
        walk.error, walk.dataname);
  } else if (walk.stop == CLEAN_FAILED) {
    printf("Matchmaker clean-up stopped early: ISAM error %d.\n", walk.error);
  } else if (walk.stop == CLEAN_LIMIT) {
    printf(
        "Matchmaker clean-up stopped before deleting the entry for %s: --max-delete allows %ld "
        "deletion%s.\n",
        walk.limit_handle, walk.limit, walk.limit == 1 ? "" : "s");
  }
  say_why_stopped(walk);
  if (walk.dry_run)
    printf(
        "Matchmaker clean-up complete (dry run, nothing deleted).  %d records processed, %d "
        "would be discarded.\n\n",
        walk.processed, walk.discarded);
  else
    printf("Matchmaker clean-up complete.  %d records processed, %d discarded.\n\n", walk.processed,
           walk.discarded);
}

// Why open_match_db failed: the database did not open, or it is no matchmaker database.
std::string open_problem(const char *dataname) {
  if (isam_errno == IE_NO_INDEX)
    return std::string(dataname) + ": not a matchmaker database: it has no handle index";
  return iopen_reason(dataname);
}

// Everything after the configuration record has been read. Whether the walk went through.
bool run(const Options &opt, const char *dataname) {
  isaminit(0, 4096);
  clean_walk_pool();  // the walk's deletions keep the free-space lists' leaves cached
  puts("\n\nMatchmaker user verification in progress....\n");
  if (open_match_db(dataname) != 1) {
    std::string why = open_problem(dataname);
    fputs("Error opening ISAM matchmaker file.\n", stdout);
    cli::error(why);
    return false;
  }
  clean_walk walk{};
  walk.dataname = dataname;
  walk.dry_run = opt.dry_run;
  walk.max_delete = opt.max_delete;
  walk.max_delete_share = opt.max_delete_share;
  walk.skip_mismatched = opt.skip_mismatched;
  walk.progress = isatty(STDERR_FILENO);
  clean_walk_run(&walk);
  close_match_db();
  report(walk);
  return walk.stop == CLEAN_END;
}

// The clean-up itself, once the options are known. Whether it went through.
bool clean_up(const Options &opt) {
  char dataname[kDataNameSize];
  if (strlen(opt.name) >= sizeof dataname) {
    printf("\nError: matchmaker database name longer than %zu characters.\n", sizeof dataname - 1);
    cli::error("the matchmaker database name is longer than " +
               std::to_string(sizeof dataname - 1) + " characters");
    return false;
  }
  snprintf(dataname, sizeof dataname, "%s", opt.name);

  std::string workpath;
  if (!base_directory(&workpath)) {
    fputs(kTorvimMsg, stdout);
    cli::error("TORVIMDIR is not set: it names the BBS base directory, which holds bbscfg.dat");
    return false;
  }
  if (workpath.size() + strlen("bbscfg.dat") >= kCfgPathSize) {
    const size_t most = kCfgPathSize - 1 - strlen("bbscfg.dat");
    printf("\nError: TORVIMDIR longer than %zu characters with its trailing /.\n", most);
    cli::error("TORVIMDIR is longer than " + std::to_string(most) +
               " characters with its trailing /");
    return false;
  }
  std::vector<char> cfg_record;
  try {
    cfg_record.resize(CFG_RECORD_SIZE);
  } catch (const std::bad_alloc &) {
    fputs("\nError allocating memory for config record.\r", stdout);
    cli::error("out of memory for the configuration record");
    return false;
  }
  if (!read_config(workpath, &cfg_record)) return false;
  cfg = cfg_record.data();
  char users[USER_PATH_SIZE];
  bool done = false;
  if (!user_file_path(users, sizeof users)) {
    const int most = USER_PATH_SIZE - 1 - int(strlen("users.dat"));
    printf("\nError: the data path in bbscfg.dat is longer than %d characters.\n", most);
    cli::error(workpath + "bbscfg.dat: its data path is longer than " + std::to_string(most) +
               " characters");
  } else {
    done = run(opt, dataname);
  }
  cfg = nullptr;
  return done;
}

}  // namespace

int main(int argc, char **argv) {
  cli::set_program("matchclean");
  Options opt;
  int status = parse_args(argc, argv, &opt);
  if (status >= 0) return status;
  bool done = clean_up(opt);
  fflush(stdout);
  return opt.exit_status && !done ? kStopped : kComplete;
}
