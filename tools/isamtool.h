// SPDX-License-Identifier: MIT
// isamtool internals shared by its main program and its commands.
#pragma once

#include <string>

#include "isam/isamutil.h"
#include "tools/cli.h"

namespace isamtool {

// Exit statuses.
constexpr int kOk = 0;                // done; the database (or the copy) is sound
constexpr int kProblems = 1;          // problems found, records set aside, or input refused
constexpr int kFailed = cli::kUsage;  // usage error, or the work could not be done

// Options of every command.
struct Options {
  std::string db;        // the database name
  std::string dest;      // backup: the copy's name
  std::string index;     // dump --index
  std::string schema;    // rebuild/compact --schema
  std::string input;     // load --input (standard input when empty)
  bool json = false;     // info/check --json
  bool no_lock = false;  // check --no-lock
  bool replace = false;  // load --replace
  bool salvage = false;  // rebuild/compact --salvage
};

int cmd_info(const Options &o);
int cmd_check(const Options &o);
int cmd_dump(const Options &o);
int cmd_load(const Options &o);
int cmd_rebuild(const Options &o, bool compact);
int cmd_backup(const Options &o);
int cmd_recover(const Options &o);

// Clears the progress line, says "isamtool: " and the text on standard error; kFailed.
int fail(const std::string &text);
// The database opened shared and read-only, so that BBS programs go on using it; nullptr after
// saying why not (with the hint to roll back when a crash left a change to roll back).
db_obj *open_shared(const Options &o);
// The hint for a database whose journal waits to be rolled back.
std::string recover_hint(const Options &o);
// A progress hook for the library: a line on standard error that is rewritten in place, shown
// only when standard error is a terminal.
void progress(const char *phase, int64_t done, int64_t total, void *ctx);
// Clears a progress line before other output.
void progress_done();

}  // namespace isamtool
