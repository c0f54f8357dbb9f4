// SPDX-License-Identifier: MIT
// isamtool: inspect, check, dump, load, rebuild, compact and back up ISAM databases.
//
//   isamtool COMMAND [OPTION]... DB [DEST]
//
// The commands are thin: each calls one function of isam/isamutil.h and prints what it reports.
// This file holds the command line and the output helpers; isamtool_info.cpp the reports of
// info and check, isamtool_cmd.cpp the other commands.
#include "tools/isamtool.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace isamtool {

namespace {

// Shared with progress_done(): true while a progress line stands on the terminal, so that clearing
// writes its escape codes only when there is something to clear.
bool g_progress_shown = false;
// When the last progress line was drawn, in the seconds of now(); progress() measures its pause
// between two drawings from here.
double g_progress_at = 0;

// The monotonic clock does not jump when the time of day is set, so a changed wall clock can
// neither freeze the progress line nor make it flicker.
double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

const char kUsage[] =
    "Usage: isamtool COMMAND [OPTION]... DB [DEST]\n"
    "Inspect, check, dump, load, rebuild, compact and back up ISAM databases.\n"
    "\n"
    "Commands:\n"
    "  info [--json] DB          fields, indexes, records, holes, index file blocks and levels\n"
    "  check [--json] [--no-lock] DB\n"
    "                            check the whole database; --no-lock: take no locks (the\n"
    "                            database must not be open in any other process)\n"
    "  dump [--index NAME] DB    the schema and every record as JSON Lines on standard output,\n"
    "                            in data-file order or in the order of index NAME\n"
    "  load [--replace] [--input FILE] DB\n"
    "                            create DB from a dump read from FILE or standard input;\n"
    "                            --replace: replace an existing database\n"
    "  rebuild [--salvage] [--schema FILE] DB\n"
    "                            rebuild the index file from the data file; --salvage: mend\n"
    "                            damaged length words, skip damaged stretches, and look for\n"
    "                            lost index definitions in the index file and its backups;\n"
    "                            --schema: take the index definitions from a dump when the\n"
    "                            index file cannot be read\n"
    "  compact [--salvage] [--schema FILE] DB\n"
    "                            rewrite the data file without holes and rebuild the index file\n"
    "  backup DB DEST            copy DB, while BBS programs use it, to DEST.db and DEST.idx\n"
    "                            (which must not exist), and check the copy\n"
    "  recover DB                roll back a change that a crash cut short (any program that\n"
    "                            opens DB for writing does so by itself)\n"
    "\n"
    "Options:\n"
    "      --json                info, check: one JSON object per line instead of text\n"
    "  -h, --help                show this text and exit\n"
    "  -V, --version             show the version and exit\n"
    "\n"
    "DB names the database: its files are DB.db and DB.idx, and its journal DB.jnl (an\n"
    "extension of DB is replaced: matchmkr.dat means matchmkr.db, matchmkr.idx and\n"
    "matchmkr.jnl); DEST names the copy the same way. Keep the journal with the database.\n"
    "info, check, dump, backup and recover run beside BBS programs; load --replace, rebuild and\n"
    "compact need the database to themselves.\n"
    "Exit status: 0 done (check, backup: sound), 1 problems found, 2 bad usage or the work could\n"
    "not be done. See isamtool(1).\n";

// Values for long options that have no short form. They start at 1000, above every character code,
// so none can be taken for 'h' or for the '?' and ':' by which getopt_long reports a refusal.
enum : int {
  kOptIndex = 1000,
  kOptNoLock,
  kOptReplace,
  kOptInput,
  kOptSalvage,
  kOptSchema,
  kOptJson
};

// One row of the command table. parse() accepts just the options of the row, plus --help, and
// demands exactly nargs operands; the row holds neither --help nor the end mark, as parse() adds
// both.
struct Command {
  const char *name;
  const char *operands;  // the names it takes after its options, as the usage shows them
  int nargs;             // how many: DB, or DB and DEST
  std::vector<option> long_opts;
};

const option kHelp = {"help", no_argument, nullptr, 'h'};
// getopt_long reads its table up to an entry of zeros, so this one must come last in every table
// handed to it.
const option kEnd = {nullptr, 0, nullptr, 0};
const option kJson = {"json", no_argument, nullptr, kOptJson};
const option kSalvage = {"salvage", no_argument, nullptr, kOptSalvage};
const option kSchema = {"schema", required_argument, nullptr, kOptSchema};

// An option missing from a command's row is refused as unknown: dump --json is a usage error
// because only info and check list kJson. A new row also needs its own test in main(), where a
// name that no test catches ends up in cmd_rebuild().
const Command kCommands[] = {
    {"info", "DB", 1, {kJson}},
    {"check", "DB", 1, {kJson, {"no-lock", no_argument, nullptr, kOptNoLock}}},
    {"dump", "DB", 1, {{"index", required_argument, nullptr, kOptIndex}}},
    {"load",
     "DB",
     1,
     {{"replace", no_argument, nullptr, kOptReplace},
      {"input", required_argument, nullptr, kOptInput}}},
    {"rebuild", "DB", 1, {kSalvage, kSchema}},
    {"compact", "DB", 1, {kSalvage, kSchema}},
    {"backup", "DB and DEST", 2, {}},
    {"recover", "DB", 1, {}},
};

// Parses the options of command `c` from argv (argv[0] is the command's name) into *o.
// Returns -1 when they are fine, else an exit status.
int parse(const Command &c, int argc, char **argv, Options *o) {
  // A copy, because the table is constant and its rows lack the two closing entries. The help
  // entry may stand anywhere before kEnd, but nothing may follow kEnd.
  std::vector<option> longs = c.long_opts;
  longs.push_back(kHelp);
  longs.push_back(kEnd);
  // parse_global() has already run getopt_long over the full argv. Zero, rather than 1, makes the
  // library drop the state of that scan, its "+" mode included, so options may also follow the
  // operands, as in "info DB --json".
  optind = 0;  // a fresh scan
  // Silences getopt_long's own messages; cli::option_problem() words the refusal instead, so that
  // an error is told once and in the common form.
  opterr = 0;
  int ch;
  // The leading ':' makes a missing value come back as ':' instead of '?', which is how
  // option_problem() tells "needs a value" from "unknown option".
  while ((ch = getopt_long(argc, argv, ":h", longs.data(), nullptr)) != -1) {
    switch (ch) {
      case 'h':
        std::fputs(kUsage, stdout);
        return kOk;
      case kOptIndex:
        o->index = optarg;
        break;
      case kOptNoLock:
        o->no_lock = true;
        break;
      case kOptReplace:
        o->replace = true;
        break;
      case kOptInput:
        o->input = optarg;
        break;
      case kOptSalvage:
        o->salvage = true;
        break;
      case kOptSchema:
        o->schema = optarg;
        break;
      case kOptJson:
        o->json = true;
        break;
      default:
        return cli::usage_error(cli::option_problem(argv, ch, longs.data()));
    }
  }
  // getopt_long has moved the operands behind the options, and optind is the first of them. For
  // "backup --  A B" argc is 4 and optind 2, so given is 2.
  const int given = argc - optind;
  if (given > c.nargs)
    return cli::usage_error(std::string(c.name) + " takes " + c.operands + " only");
  if (given < c.nargs) {
    // Reached only with too few operands, so a command that takes one has none here, and backup
    // has either none or just DB.
    const char *missing = c.nargs == 1 ? "the database name is missing"
                          : given == 0 ? "DB and DEST are missing"
                                       : "DEST is missing";
    return cli::usage_error(std::string(c.name) + ": " + missing);
  }
  // The counts matched, so argv[optind], and for backup the word after it, are sure to exist.
  o->db = argv[optind];
  if (c.nargs == 2) o->dest = argv[optind + 1];
  return -1;
}

// The options before the command: --help and --version. Returns -1 to go on with the command
// at argv[optind], else an exit status.
int parse_global(int argc, char **argv) {
  // Only options that stand before the command are looked up here; --version is therefore known
  // before a command and refused after one.
  static const option longs[] = {kHelp, {"version", no_argument, nullptr, 'V'}, kEnd};
  opterr = 0;
  int ch;
  // "+": the first word that is not an option is the command; its options are its own.
  while ((ch = getopt_long(argc, argv, "+:hV", longs, nullptr)) != -1) {
    switch (ch) {
      case 'h':
        std::fputs(kUsage, stdout);
        return kOk;
      case 'V':
        cli::print_version();
        return kOk;
      default:
        return cli::usage_error(cli::option_problem(argv, ch, longs));
    }
  }
  // --help and --version have returned by now, so this is a bare "isamtool" or one followed by
  // nothing but "--".
  if (optind >= argc) return cli::usage_error("a command is missing");
  return -1;
}

}  // namespace

// The progress line has to go first: both are written to standard error, and the message would
// otherwise begin at the end of the percentage. Returning kFailed lets a command write "return
// fail(...)".
int fail(const std::string &text) {
  progress_done();
  cli::error(text);
  return kFailed;
}

std::string recover_hint(const Options &o) {
  return "isamtool recover " + o.db + " rolls it back (so does any program that opens " + o.db +
         " for writing)";
}

db_obj *open_shared(const Options &o) {
  db_obj *db = iopen_db_shared(o.db.c_str(), 1, 1);
  if (db != nullptr) return db;
  // Taken before iopen_reason() is called, so that the choice of the hint rests on the code left
  // by the failed open itself.
  bool hot = isam_errno == IE_ROLLBACK;
  std::string why = iopen_reason(o.db.c_str());
  fail(hot ? why + "; " + recover_hint(o) : why);
  return nullptr;
}

// Does nothing when standard error is not a terminal, so logs and pipes get no control characters.
// Otherwise it redraws at most about ten times a second, however often the library calls it.
void progress(const char *phase, int64_t done, int64_t total, void *) {
  if (!isatty(STDERR_FILENO)) return;
  double t = now();
  // The closing call is exempt from the pause, so that it always reaches progress_done() below and
  // the line does not stay behind. With a total of 0 or less the end is unknown and last stays
  // false, so the caller has to clear the line.
  bool last = total > 0 && done >= total;
  if (!last && t - g_progress_at < 0.1) return;
  g_progress_at = t;
  // With a known total a percentage is shown, 50 of 200 as " 25%"; without one the bare count. The
  // test also keeps the division from meeting a zero.
  if (total > 0)
    std::fprintf(stderr, "\r%s: %3d%%", phase, static_cast<int>(done * 100 / total));
  else
    std::fprintf(stderr, "\r%s: %lld", phase, static_cast<long long>(done));
  g_progress_shown = true;
  if (last) progress_done();
}

// May be called at any time and repeatedly; after the first call the flag is down and the rest
// return at once. The sequence goes back to the start of the line and erases to its end.
void progress_done() {
  if (!g_progress_shown) return;
  std::fputs("\r\033[K", stderr);
  g_progress_shown = false;
}

}  // namespace isamtool

int main(int argc, char **argv) {
  using namespace isamtool;
  cli::set_program("isamtool");
  // A status of 0 or more means the program is finished, 0 after help or version included; only -1
  // goes on, with optind on the command's name.
  int early = parse_global(argc, argv);
  if (early >= 0) return early;
  const std::string cmd = argv[optind];
  const Command *c = nullptr;
  for (const Command &k : kCommands)
    if (cmd == k.name) c = &k;
  if (c == nullptr) return cli::usage_error("unknown command " + cmd);
  Options o;
  // The command's name becomes argv[0] of the second scan, the place getopt_long skips. Both
  // arguments are computed from optind before parse() resets it.
  early = parse(*c, argc - optind, argv + optind, &o);
  if (early >= 0) return early;
  // Buffers large enough for every block size an index file can have.
  if (isaminit(32, 32768) != 1) return fail("the record manager cannot be started");
  if (cmd == "info") return cmd_info(o);
  if (cmd == "check") return cmd_check(o);
  if (cmd == "dump") return cmd_dump(o);
  if (cmd == "load") return cmd_load(o);
  if (cmd == "backup") return cmd_backup(o);
  if (cmd == "recover") return cmd_recover(o);
  // Only rebuild and compact are left here, since every other name of the table was tested above;
  // the flag tells the two apart.
  return cmd_rebuild(o, cmd == "compact");
}
