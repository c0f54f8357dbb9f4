// SPDX-License-Identifier: MIT
// The commands of isamtool: each opens the database the way its work needs, calls the library
// and prints what it reports. Reports go to standard output, errors to standard error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btree/cbtree.h"
#include "tools/isamtool.h"

namespace isamtool {

namespace {

// Why the last open failed, in words.
std::string open_reason() {
  std::string r = istrerror(isam_errno);
  if ((isam_errno == IE_INDEX_FILE || isam_errno == IE_INDEX_OPEN) && cberrcode != 0)
    r += std::string(" (") + cbstrerror(cberrcode) + ")";
  return r;
}

// The database opened shared and read-only, so that BBS programs go on using it; nullptr after
// printing why not.
db_obj *open_shared(const Options &o) {
  db_obj *db = iopen_db_shared(o.db.c_str(), 1, 1);
  if (db == nullptr) fail(o.db + ": cannot open the database: " + open_reason());
  return db;
}

std::string index_file_of(db_obj *db) {
  std::string d = igetfilename(db);
  if (d.size() > 3 && d.compare(d.size() - 3, 3, ".db") == 0) d.resize(d.size() - 3);
  return d + ".idx";
}

const char *type_words(int type) {
  switch (type) {
    case 0:
      return "text, compared ignoring case";
    case 1:
      return "text, compared exactly";
    case 2:
      return "16-bit integer";
    case 3:
      return "16-bit unsigned integer";
    case 4:
      return "32-bit integer";
    case 5:
      return "32-bit float";
    case 6:
      return "64-bit float";
    default:
      return "raw bytes";
  }
}

void print_problem(const isam_problem *p, void *) {
  progress_done();
  std::printf("  %s\n", p->text);
}

void print_phase(const char *phase, void *) {
  progress_done();
  std::printf("%s\n", phase);
}

void print_report(int kind, int32_t, int32_t, const char *text, void *) {
  progress_done();
  (void)kind;
  std::printf("  %s\n", text);
}

}  // namespace

int cmd_info(const Options &o) {
  db_obj *db = open_shared(o);
  if (db == nullptr) return kFailed;
  isam_stats st;
  if (istat_db(db, &st) != 1) {
    iclose_db(db);
    return fail(imaint_message());
  }
  std::printf("Database %s: data file %s, index file %s%s\n", o.db.c_str(), igetfilename(db),
              index_file_of(db).c_str(), st.has_index_file ? "" : " (not opened)");
  std::printf("Fields (%d):\n", st.nfields);
  char **names = igetfldnames(db);
  for (int i = 0; i < st.nfields; ++i) {
    int width = 0;
    int type = ifield_type(db, i, &width);
    if (type == 7)
      std::printf("  %-24s %s, %d\n", names[i], type_words(type), width);
    else
      std::printf("  %-24s %s\n", names[i], type_words(type));
  }
  std::printf("Indexes (%d):\n", st.nindexes);
  char **ixnames = igetindexnames(db);
  std::vector<std::string> ixs;
  for (char **p = ixnames; p && *p; ++p) ixs.emplace_back(*p);
  for (const std::string &name : ixs) {
    index_obj *ix = ihandle(db, name.c_str());
    isam_index_stats is;
    if (ix == nullptr || istat_index(db, ix, &is) != 1) {
      std::printf("  %-24s cannot be read: %s\n", name.c_str(), imaint_message());
      continue;
    }
    if (is.number == 0) {
      std::printf("  %-24s data-file order\n", name.c_str());
      continue;
    }
    std::string specs;
    for (char **p = igetdesc(db, ix); p && *p; ++p)
      specs += (specs.empty() ? "" : ", ") + std::string(*p);
    std::printf("  %-24s %s, number %d, %d keys; key fields: %s\n", name.c_str(),
                is.unique ? "unique" : "not unique", is.number, is.keys, specs.c_str());
  }
  std::printf("Records: %d (%lld bytes)\n", st.records, static_cast<long long>(st.record_bytes));
  std::printf("Holes: %d (%lld bytes), the largest %d bytes\n", st.holes,
              static_cast<long long>(st.hole_bytes), st.largest_hole);
  std::printf("Data file: %d bytes, header %d bytes\n", st.data_size, st.data_start);
  if (st.chain_end != st.data_size)
    std::printf("  the slot chain breaks at offset %d: run isamtool check\n", st.chain_end);
  if (st.has_index_file) {
    std::printf("Index file: blocks of %d bytes, %d levels, %lld entries\n", st.index_blk_size,
                st.index_levels, static_cast<long long>(st.index_entries));
    std::printf("  %d blocks: %d leaves (%d%% full), %d interior (%d%% full), %d free\n",
                st.index_blocks, st.index_leaf_blocks, st.leaf_fill_pct, st.index_inner_blocks,
                st.inner_fill_pct, st.index_free_blocks);
    if (st.index_bad_blocks > 0)
      std::printf("  %d damaged blocks: run isamtool check\n", st.index_bad_blocks);
  } else {
    std::printf(
        "Index file: missing: the records have no keys and freed space is not reused "
        "(isamtool rebuild --schema FILE makes one)\n");
  }
  iclose_db(db);
  return kOk;
}

int cmd_check(const Options &o) {
  isam_check_hooks hooks{print_phase, print_problem, progress, nullptr};
  db_obj *db = nullptr;
  if (o.no_lock) {
    db = iopen_db_exclusive(o.db.c_str());
    if (db == nullptr && isam_errno == IME_IN_USE)
      return fail(o.db +
                  ": --no-lock needs the database to itself, but another process has it "
                  "open; check without --no-lock");
    if (db == nullptr) return fail(imaint_message());
    std::printf("Checking %s without locks: no other process has it open\n", o.db.c_str());
  } else {
    db = iopen_db_shared(o.db.c_str(), 1, 1);
    if (db == nullptr) {
      // Name what keeps the database from opening, when it is damage.
      std::string reason = open_reason();
      int n = icheck_unopened(o.db.c_str(), &hooks);
      progress_done();
      if (n < 0) return fail(o.db + ": cannot open the database: " + reason);
      std::printf("%s: %d problem%s found; the database cannot be opened\n", o.db.c_str(), n,
                  n == 1 ? "" : "s");
      return kProblems;
    }
    std::printf(
        "Checking %s under its whole-database read lock: other processes can read "
        "meanwhile, their changes wait until the check ends\n",
        o.db.c_str());
  }
  int n = icheck_db(db, &hooks);
  iclose_db(db);
  progress_done();
  if (n < 0) return fail(imaint_message());
  if (n == 0) {
    std::printf("%s: sound\n", o.db.c_str());
    return kOk;
  }
  std::printf("%s: %d problem%s found\n", o.db.c_str(), n, n == 1 ? "" : "s");
  return kProblems;
}

int cmd_dump(const Options &o) {
  db_obj *db = open_shared(o);
  if (db == nullptr) return kFailed;
  index_obj *ix = nullptr;
  if (!o.index.empty() && (ix = ihandle(db, o.index.c_str())) == nullptr) {
    std::string names;
    for (char **p = igetindexnames(db); p && *p; ++p)
      names += std::string(names.empty() ? "" : ", ") + "\"" + *p + "\"";
    iclose_db(db);
    return fail(o.db + ": no index \"" + o.index + "\"; its indexes are " + names);
  }
  int64_t n = idump_db(db, ix, stdout, progress, nullptr);
  iclose_db(db);
  progress_done();
  if (n < 0) return fail(imaint_message());
  return kOk;
}

int cmd_load(const Options &o) {
  FILE *in = stdin;
  if (!o.input.empty() && (in = std::fopen(o.input.c_str(), "rb")) == nullptr)
    return fail(o.input + ": cannot be opened: " + std::strerror(errno));
  isam_load_opts lo{o.replace ? 1 : 0, progress, nullptr};
  int64_t n = iload_db(o.db.c_str(), in, &lo);
  if (in != stdin) std::fclose(in);
  progress_done();
  if (n < 0) {
    int code = isam_errno;
    fail(imaint_message());
    return code == IME_BAD_DUMP || code == IME_REFUSED ? kProblems : kFailed;
  }
  std::printf("%s: %lld records loaded\n", o.db.c_str(), static_cast<long long>(n));
  return kOk;
}

int cmd_rebuild(const Options &o, bool compact) {
  isam_rebuild_opts ro{o.salvage ? 1 : 0, o.schema.empty() ? nullptr : o.schema.c_str(),
                       print_report, progress, nullptr};
  isam_rebuild_result res;
  std::printf("%s %s\n", compact ? "Compacting" : "Rebuilding the index file of", o.db.c_str());
  int r = compact ? icompact_db(o.db.c_str(), &ro, &res) : irebuild_db(o.db.c_str(), &ro, &res);
  progress_done();
  if (r != 1) {
    if (isam_errno == IME_IN_USE)
      return fail(std::string(imaint_message()) + "; " + (compact ? "compact" : "rebuild") +
                  " needs the database to itself: stop the programs that use it and try again");
    return fail(imaint_message());
  }
  if (compact)
    std::printf("%s: compacted: %d records, no holes\n", o.db.c_str(), res.records);
  else
    std::printf("%s: index file rebuilt: %d records, %d holes\n", o.db.c_str(), res.records,
                res.holes);
  if (res.index_backup[0]) std::printf("  the old index file is kept as %s\n", res.index_backup);
  if (res.data_backup[0])
    std::printf("  %s kept as %s\n",
                compact ? "the old data file is" : "a copy of the data file as it was is",
                res.data_backup);
  if (res.mended > 0)
    std::printf("  %d damaged length word%s mended\n", res.mended, res.mended == 1 ? "" : "s");
  if (res.skipped > 0)
    std::printf("  %d damaged stretch%s skipped (%lld bytes)\n", res.skipped,
                res.skipped == 1 ? "" : "es", static_cast<long long>(res.skipped_bytes));
  if (res.rejected > 0)
    std::printf("  %d record%s set aside in %s (a dump: fix them and load or add them again)\n",
                res.rejected, res.rejected == 1 ? "" : "s", res.rejects_file);
  return res.rejected > 0 || res.skipped > 0 || res.mended > 0 ? kProblems : kOk;
}

}  // namespace isamtool
