// SPDX-License-Identifier: MIT
// The commands of isamtool that move records and files: dump, load, rebuild, compact and
// backup. Each opens the database the way its work needs, calls the library and prints what it
// reports; the library's messages are neutral, and the hints that name this program's options
// are added here. Reports go to standard output, errors to standard error.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/isamtool.h"

namespace isamtool {

namespace {

// A hook that the library calls during rebuild or compact. The progress line is cleared first
// because it and the report usually share one terminal, though they are written to different
// streams. Only the text is used.
void print_report(int, int32_t, int32_t, const char *text, void *) {
  progress_done();
  std::printf("  %s\n", text);
}

// The same for problems that the library finds in the copy during a backup.
void print_problem(const isam_problem *p, void *) {
  progress_done();
  std::printf("  %s\n", p->text);
}

// Why the dump at `path` cannot be read, in the words of every message about a file that is not
// what was expected; empty when it can be.
std::string unreadable_dump(const std::string &path) {
  // Looks only at whether the path exists and is a directory; it does not test permissions, so an
  // empty answer does not promise that opening will work, and cmd_load() still checks fopen().
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return path + (errno == ENOENT ? ": does not exist"
                                   : ": cannot be opened: " + std::string(std::strerror(errno)));
  // On Linux fopen() opens a directory for reading without complaint and only the later read
  // fails, so the case is caught here, where it can be named plainly.
  if (S_ISDIR(st.st_mode)) return path + ": is a directory, not a dump";
  return "";
}

}  // namespace

int cmd_dump(const Options &o) {
  db_obj *db = open_shared(o);
  if (db == nullptr) return kFailed;
  // Stays null when no index was named, and idump_db() then writes the records in data-file order.
  index_obj *ix = nullptr;
  // The lookup runs only when --index was given, so a null ix inside the block always means that
  // the name is unknown.
  if (!o.index.empty() && (ix = ihandle(db, o.index.c_str())) == nullptr) {
    // The names are joined while the database is still open, as "A", "B" with a comma before each
    // but the first, so that the user can correct a mistyped one.
    std::string names;
    for (char **p = igetindexnames(db); p && *p; ++p)
      names += std::string(names.empty() ? "" : ", ") + "\"" + *p + "\"";
    iclose_db(db);
    return fail(o.db + ": no index \"" + o.index + "\"; its indexes are " + names);
  }
  int64_t n = idump_db(db, ix, stdout, progress, nullptr);
  // Message and code are both saved before the close, so that nothing the close does can put
  // another error in their place.
  std::string why = imaint_message();
  int code = isam_errno;
  iclose_db(db);
  progress_done();
  // Only these three codes point at the files themselves, so only they get the advice to run
  // check; other failures are reported in the library's words alone.
  if (n < 0 && (code == IE_DATA_FILE || code == IE_INDEX_FILE || code == IME_DAMAGED))
    why += "; isamtool check " + o.db + " says what is damaged";
  if (n < 0) return fail(why);
  return kOk;
}

int cmd_load(const Options &o) {
  // Standard input stays the source unless --input names a file; the test before fclose() below
  // relies on this to close only what was opened here.
  FILE *in = stdin;
  if (!o.input.empty()) {
    std::string why = unreadable_dump(o.input);
    if (!why.empty()) return fail(why);
    if ((in = std::fopen(o.input.c_str(), "rb")) == nullptr)
      return fail(o.input + ": cannot be opened: " + std::strerror(errno));
  }
  isam_load_opts lo{o.replace ? 1 : 0, progress, nullptr};
  int64_t n = iload_db(o.db.c_str(), in, &lo);
  if (in != stdin) std::fclose(in);
  progress_done();
  if (n < 0) {
    // The code picks up to two additions to the message and then the exit status, so it is kept in
    // a variable from the start.
    int code = isam_errno;
    std::string why = imaint_message();
    if (code == IME_EXISTS) why += "; give --replace to replace it";
    // The library numbers the dump's lines; the file they are in is this program's to name.
    if (code == IME_BAD_DUMP || code == IME_REFUSED || code == IE_BLOCK_SIZE)
      why = (o.input.empty() ? std::string("standard input") : o.input) + ": " + why;
    // The value of fail() is dropped on purpose, as the status depends on the code: a dump that is
    // malformed or refused gives 1, all else gives 2. A block size error is told with the input's
    // name too, yet ends with 2.
    fail(why);
    return code == IME_BAD_DUMP || code == IME_REFUSED ? kProblems : kFailed;
  }
  std::printf("%s: %s loaded\n", o.db.c_str(), cli::counted(n, "record").c_str());
  return kOk;
}

int cmd_rebuild(const Options &o, bool compact) {
  // A schema named but unreadable is refused before anything is done, even when the index file
  // would have given the definitions: a mistyped name must not pass unnoticed.
  if (!o.schema.empty()) {
    std::string why = unreadable_dump(o.schema);
    if (!why.empty()) return fail(why);
  }
  // A null schema tells the library that none was given; the pointer otherwise refers into o,
  // which outlives the call.
  isam_rebuild_opts ro{o.salvage ? 1 : 0, o.schema.empty() ? nullptr : o.schema.c_str(),
                       print_report, progress, nullptr};
  // Filled in by the library; it is read only after r has turned out to be 1.
  isam_rebuild_result res;
  std::printf("%s %s\n", compact ? "Compacting" : "Rebuilding the index file of", o.db.c_str());
  // Both calls take the same options and fill the same result, which is why one function can serve
  // the two commands.
  int r = compact ? icompact_db(o.db.c_str(), &ro, &res) : irebuild_db(o.db.c_str(), &ro, &res);
  progress_done();
  // A hint names an option only while it has not been given. Without index definitions, a plain
  // run is told of --schema and --salvage, a run with --salvage of --schema alone, and a run that
  // had --schema gets no hint.
  if (r != 1) {
    std::string why = imaint_message();
    if (isam_errno == IME_IN_USE)
      why += std::string("; ") + (compact ? "compact" : "rebuild") +
             " needs the database to itself: stop the programs that use it and try again";
    else if (isam_errno == IME_NO_SCHEMA && o.schema.empty())
      why += o.salvage ? "; give a dump's schema with --schema FILE"
                       : "; give a dump's schema with --schema FILE, or --salvage to look for "
                         "the definitions in the index file's blocks and its backups";
    else if (isam_errno == IME_DAMAGED && !o.salvage)
      why += "; --salvage skips damaged stretches";
    return fail(why);
  }
  if (compact)
    std::printf("%s: compacted: %s, no holes\n", o.db.c_str(),
                cli::counted(res.records, "record").c_str());
  else
    std::printf("%s: index file rebuilt: %s, %s\n", o.db.c_str(),
                cli::counted(res.records, "record").c_str(),
                cli::counted(res.holes, "hole").c_str());
  // An empty name means that no such file was kept, so nothing is said about it.
  if (res.index_backup[0]) std::printf("  the old index file is kept as %s\n", res.index_backup);
  if (res.data_backup[0])
    std::printf("  %s kept as %s\n",
                compact ? "the old data file is" : "a copy of the data file as it was is",
                res.data_backup);
  if (res.mended > 0)
    std::printf("  %s mended\n", cli::counted(res.mended, "damaged length word").c_str());
  if (res.skipped > 0)
    std::printf("  %s skipped (%s)\n",
                cli::counted(res.skipped, "damaged stretch", "damaged stretches").c_str(),
                cli::counted(res.skipped_bytes, "byte").c_str());
  if (res.rejected > 0)
    std::printf("  %s set aside in %s (a dump: fix them and load or add them again)\n",
                cli::counted(res.rejected, "record").c_str(), res.rejects_file);
  // The work is done, but a file that needed mending, skipping or setting aside was not sound, and
  // the status says so: one mended length word and nothing else already gives 1, although the new
  // index file is in place.
  return res.rejected > 0 || res.skipped > 0 || res.mended > 0 ? kProblems : kOk;
}

int cmd_backup(const Options &o) {
  db_obj *db = open_shared(o);
  if (db == nullptr) return kFailed;
  // Cleared as a whole first, so that options not set by name below are zero and not whatever the
  // stack held.
  isam_backup_opts bo{};
  bo.problem = print_problem;
  bo.progress = progress;
  isam_backup_result res;
  std::printf("Backing up %s to %s\n", o.db.c_str(), o.dest.c_str());
  int r = ibackup_db(db, o.dest.c_str(), &bo, &res);
  // Saved before the source is closed, as in cmd_dump(); the result in res is plain data and is
  // still read afterwards.
  std::string why = imaint_message();
  int code = isam_errno;
  iclose_db(db);
  progress_done();
  if (r != 1) {
    if (code == IME_EXISTS) why += "; give another DEST, or move the old copy away first";
    if (code == IME_CHANGING) why += "; try again when the BBS is quieter";
    return fail(why);
  }
  // More than one attempt means that writers got in between. Three attempts with whole set read
  // "copied again (3 attempts, the last under one hold of the read lock)".
  if (res.attempts > 1)
    std::printf("  the database changed while it was copied: copied again (%s%s)\n",
                cli::counted(res.attempts, "attempt").c_str(),
                res.whole ? ", the last under one hold of the read lock" : "");
  std::printf("  %s and %s: %s, %s\n", res.data_file, res.index_file,
              cli::counted(res.records, "record").c_str(), cli::counted(res.bytes, "byte").c_str());
  // The copy was made and is left where it is; the status is 1 and not 2 because the work was done
  // and problems were found.
  if (res.problems > 0) {
    std::printf(
        "%s: copied, but the check of the copy found %s (so has %s: run isamtool check %s)\n",
        o.dest.c_str(), cli::counted(res.problems, "problem").c_str(), o.db.c_str(), o.db.c_str());
    return kProblems;
  }
  std::printf("%s: copied and checked: sound\n", o.dest.c_str());
  return kOk;
}

// Having nothing to roll back is a success too: both outcomes give status 0, and only the printed
// line tells them apart.
int cmd_recover(const Options &o) {
  int rolled_back = 0;
  if (irecover_db(o.db.c_str(), &rolled_back) != 1) return fail(imaint_message());
  if (rolled_back)
    std::printf("%s: a change cut short by a crash was rolled back; the database is as before it\n",
                o.db.c_str());
  else
    std::printf("%s: no change to roll back\n", o.db.c_str());
  return kOk;
}

}  // namespace isamtool
