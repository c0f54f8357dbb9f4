// SPDX-License-Identifier: MIT
// isamtool: inspect, check, dump, load, rebuild and compact ISAM databases.
//
//   isamtool COMMAND [OPTIONS] DB
//
// The commands are thin: each calls one function of isam/isamutil.h and prints what it reports.
// This file holds the command line and the output helpers; isamtool_cmd.cpp the commands.
#include "tools/isamtool.h"

#include <getopt.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bbsmatch/version.h"

namespace isamtool {

namespace {

bool g_progress_shown = false;
double g_progress_at = 0;

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

const char kUsage[] =
    "Usage: isamtool COMMAND [OPTIONS] DB\n"
    "Inspect, check, dump, load, rebuild and compact ISAM databases. DB names the database: its\n"
    "files are DB.db and DB.idx (an extension of DB is replaced: matchmkr.dat means\n"
    "matchmkr.db and matchmkr.idx).\n"
    "\n"
    "Commands:\n"
    "  info DB                   fields, indexes, records, holes, index file blocks and levels\n"
    "  check [--no-lock] DB      check the whole database; exit 0 sound, 1 problems found,\n"
    "                            2 cannot open. --no-lock: take no locks (the database must\n"
    "                            not be open in any other process)\n"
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
    "\n"
    "Options:\n"
    "  -h, --help                show this text and exit\n"
    "  -V, --version             show the version and exit\n"
    "\n"
    "rebuild and compact need the database to themselves; check, dump and info run beside BBS\n"
    "programs. See isamtool(1).\n";

int usage_error(const char *text) {
  std::fprintf(stderr, "isamtool: %s\nTry 'isamtool --help'.\n", text);
  return kFailed;
}

struct Command {
  const char *name;
  const char *short_opts;
  std::vector<option> long_opts;
};

enum : int { kOptIndex = 1000, kOptNoLock, kOptReplace, kOptInput, kOptSalvage, kOptSchema };

const option kHelp = {"help", no_argument, nullptr, 'h'};
const option kEnd = {nullptr, 0, nullptr, 0};

// Parses the options of command `c` from argv (argv[0] is the command's name) into *o.
// Returns -1 when they are fine, else an exit status.
int parse(const Command &c, int argc, char **argv, Options *o) {
  std::vector<option> longs = c.long_opts;
  longs.push_back(kHelp);
  longs.push_back(kEnd);
  std::string shorts = std::string(":h") + c.short_opts;
  optind = 1;
  opterr = 0;
  int ch;
  while ((ch = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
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
      case ':':
        return usage_error(
            (std::string(c.name) + ": " + argv[optind - 1] + " needs a value").c_str());
      default:
        return usage_error((std::string(c.name) + ": unknown option " + argv[optind - 1]).c_str());
    }
  }
  if (optind + 1 != argc)
    return usage_error((std::string(c.name) + (optind >= argc ? ": the database name is missing"
                                                              : ": give exactly one database name"))
                           .c_str());
  o->db = argv[optind];
  return -1;
}

}  // namespace

int fail(const std::string &text) {
  progress_done();
  std::fprintf(stderr, "isamtool: %s\n", text.c_str());
  return kFailed;
}

void progress(const char *phase, int64_t done, int64_t total, void *) {
  if (!isatty(STDERR_FILENO)) return;
  double t = now();
  bool last = total > 0 && done >= total;
  if (!last && t - g_progress_at < 0.1) return;
  g_progress_at = t;
  if (total > 0)
    std::fprintf(stderr, "\r%s: %3d%%", phase, static_cast<int>(done * 100 / total));
  else
    std::fprintf(stderr, "\r%s: %lld", phase, static_cast<long long>(done));
  g_progress_shown = true;
  if (last) progress_done();
}

void progress_done() {
  if (!g_progress_shown) return;
  std::fputs("\r\033[K", stderr);
  g_progress_shown = false;
}

}  // namespace isamtool

int main(int argc, char **argv) {
  using namespace isamtool;
  if (argc < 2) return usage_error("a command is missing");
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage, stdout);
    return kOk;
  }
  if (cmd == "-V" || cmd == "--version") {
    std::printf("isamtool (bbsmatch) %s\n", BBSMATCH_VERSION);
    return kOk;
  }
  const Command commands[] = {
      {"info", "", {}},
      {"check", "", {{"no-lock", no_argument, nullptr, kOptNoLock}}},
      {"dump", "", {{"index", required_argument, nullptr, kOptIndex}}},
      {"load",
       "",
       {{"replace", no_argument, nullptr, kOptReplace},
        {"input", required_argument, nullptr, kOptInput}}},
      {"rebuild",
       "",
       {{"salvage", no_argument, nullptr, kOptSalvage},
        {"schema", required_argument, nullptr, kOptSchema}}},
      {"compact",
       "",
       {{"salvage", no_argument, nullptr, kOptSalvage},
        {"schema", required_argument, nullptr, kOptSchema}}},
  };
  const Command *c = nullptr;
  for (const Command &k : commands)
    if (cmd == k.name) c = &k;
  if (c == nullptr) return usage_error(("unknown command " + cmd).c_str());
  Options o;
  int early = parse(*c, argc - 1, argv + 1, &o);
  if (early >= 0) return early;
  // Buffers large enough for every block size an index file can have.
  if (isaminit(32, 32768) != 1) return fail("the record manager cannot be started");
  if (cmd == "info") return cmd_info(o);
  if (cmd == "check") return cmd_check(o);
  if (cmd == "dump") return cmd_dump(o);
  if (cmd == "load") return cmd_load(o);
  return cmd_rebuild(o, cmd == "compact");
}
