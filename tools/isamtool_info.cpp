// SPDX-License-Identifier: MIT
// isamtool info and check: what a database holds and whether it is sound, as text for a person
// or, with --json, as one JSON object per line for a program. Reports go to standard output,
// errors to standard error.
//
// info --json: one line, the whole report:
//   {"database":DB,"data_file":F,"index_file":F,"index_file_open":BOOL,
//    "fields":[{"name":N,"descriptor":D,"type":"S"|"C"|"I"|"U"|"L"|"F"|"D"|"B","width":W|null}],
//    "indexes":[{"name":N,"number":K,"unique":BOOL,"keys":K|null,"key_fields":[SPEC...]}
//               | {"name":N,"error":TEXT}],
//    "records":N,"record_bytes":N,"holes":N,"hole_bytes":N,"largest_hole":N,
//    "data_size":N,"data_start":N,"chain_end":N,
//    "index":{"block_size":N,"levels":N,"entries":N,"blocks":N,"leaf_blocks":N,
//             "leaf_fill_pct":N,"interior_blocks":N,"interior_fill_pct":N,"free_blocks":N,
//             "damaged_blocks":N} | null,
//    "journal":{"file":F,"in_progress":BOOL,"records":N,"rolled_back":N} | null}
// check --json: a line per phase, {"phase":TEXT}; a line per problem, {"problem":KIND,
// "code":ICHK,"offset":N|null,"block":N|null,"index":NAME|null,"text":TEXT}; and last
// {"database":DB,"opened":BOOL,"locks":"read"|"none","problems":N,"sound":BOOL,
//  "rollback_waiting":BOOL} (a change a crash cut short waits to be rolled back: the database
//  is not damaged by it, and not checked until it is rolled back).
// Strings are written as dump writes them (isam/maint/json.h): bytes that are not UTF-8 as \udcXX.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "isam/maint/json.h"
#include "tools/isamtool.h"

namespace isamtool {

namespace {

// One JSON object, member by member, printed as one line.
class JsonLine {
 public:
  // Every adding method returns the object, so calls can be chained, even on a temporary. Names
  // and text values pass through put_string(), which escapes them; only raw() takes its value as
  // it is.
  JsonLine &str(const char *name, std::string_view v) {
    key(name);
    ijson::put_string(&s_, v);
    return *this;
  }
  // long long is wide enough for every counter the reports pass in, so one method serves them all.
  JsonLine &num(const char *name, long long v) { return raw(name, std::to_string(v)); }
  JsonLine &flag(const char *name, bool v) { return raw(name, v ? "true" : "false"); }
  JsonLine &null(const char *name) { return raw(name, "null"); }
  // A member whose value is JSON text already (an array or an object).
  JsonLine &raw(const char *name, const std::string &json) {
    key(name);
    s_ += json;
    return *this;
  }
  // Adds the closing brace to a copy and leaves s_ open, so the object can still grow afterwards.
  // An object without members gives "{}".
  std::string text() const { return s_ + "}"; }
  void print() const { std::printf("%s\n", text().c_str()); }

 private:
  // s_ begins as a lone "{", so a size of 1 means that no member has been written and no comma is
  // due; from the second member on one is put in front.
  void key(const char *name) {
    s_ += s_.size() > 1 ? "," : "";
    ijson::put_string(&s_, name);
    s_ += ':';
  }
  std::string s_ = "{";
};

// A JSON array of the given elements, each JSON text already.
std::string json_array(const std::vector<std::string> &items) {
  std::string s = "[";
  // The same test as in JsonLine::key(): only the first element finds s at size 1 and gets no
  // comma, so the items "1" and "2" give [1,2] and an empty list gives [].
  for (const std::string &i : items) s += (s.size() > 1 ? "," : "") + i;
  return s + "]";
}

// put_string() appends to what it is given, so it starts from an empty string here.
std::string json_string(std::string_view v) {
  std::string s;
  ijson::put_string(&s, v);
  return s;
}

// Derived from the data file's name: "pets.db" gives "pets.idx", while a name without that ending
// just gets ".idx" added. It is worked out even when no index file was opened, so the report can
// say which one was meant.
std::string index_file_of(db_obj *db) {
  std::string d = igetfilename(db);
  if (d.size() > 3 && d.compare(d.size() - 3, 3, ".db") == 0) d.resize(d.size() - 3);
  return d + ".idx";
}

// The numbers are those of ifield_type(), and kLetters in info_json() is indexed by the same ones;
// a change to one has to be made in the other.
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

// One index as info reports it.
struct IndexInfo {
  std::string name;
  std::string error;  // why it cannot be read; empty when it can
  // Filled by istat_index(). This and specs mean something only while error is empty.
  isam_index_stats st{};
  std::vector<std::string> specs;
};

// An index that cannot be read becomes an entry with its error, and the loop goes on, so one bad
// index does not hide the others or fail the whole report.
std::vector<IndexInfo> indexes_of(db_obj *db) {
  std::vector<IndexInfo> out;
  // The names are copied out first, so that the library calls in the loop below do not depend on
  // its own list staying as it was.
  std::vector<std::string> names;
  for (char **p = igetindexnames(db); p && *p; ++p) names.emplace_back(*p);
  for (const std::string &name : names) {
    IndexInfo info;
    info.name = name;
    index_obj *ix = ihandle(db, name.c_str());
    if (ix == nullptr || istat_index(db, ix, &info.st) != 1) {
      info.error = imaint_message();
      // Not every failure leaves a maintenance message; the general text for isam_errno stands in,
      // because an empty error would make the entry look readable.
      if (info.error.empty()) info.error = istrerror(isam_errno);
    } else {
      for (char **p = igetdesc(db, ix); p && *p; ++p) info.specs.emplace_back(*p);
    }
    out.push_back(info);
  }
  return out;
}

void info_text(const Options &o, db_obj *db, const isam_stats &st) {
  std::printf("Database %s: data file %s, index file %s%s\n", o.db.c_str(), igetfilename(db),
              index_file_of(db).c_str(), st.has_index_file ? "" : " (not opened)");
  std::printf("Fields (%d):\n", st.nfields);
  char **names = igetfldnames(db);
  for (int i = 0; i < st.nfields; ++i) {
    int width = 0;
    int type = ifield_type(db, i, &width);
    // Type 7, raw bytes, is the only one whose words do not already tell its size or that it is
    // text, so only here is the width printed.
    if (type == 7)
      std::printf("  %-24s %s, %d\n", names[i], type_words(type), width);
    else
      std::printf("  %-24s %s\n", names[i], type_words(type));
  }
  std::vector<IndexInfo> ixs = indexes_of(db);
  std::printf("Indexes (%d):\n", st.nindexes);
  for (const IndexInfo &ix : ixs) {
    if (!ix.error.empty()) {
      std::printf("  %-24s cannot be read: %s\n", ix.name.c_str(), ix.error.c_str());
    } else if (ix.st.number == 0) {
      // Number 0 stands for the order of the data file itself; it has no keys, so neither a count
      // nor key fields are shown.
      std::printf("  %-24s data-file order\n", ix.name.c_str());
    } else {
      std::string specs;
      for (const std::string &s : ix.specs) specs += (specs.empty() ? "" : ", ") + s;
      std::printf("  %-24s %s, number %d, %s; key fields: %s\n", ix.name.c_str(),
                  ix.st.unique ? "unique" : "not unique", ix.st.number,
                  cli::counted(ix.st.keys, "key").c_str(), specs.c_str());
    }
  }
  std::printf("Records: %d (%s)\n", st.records, cli::counted(st.record_bytes, "byte").c_str());
  std::printf("Holes: %d (%s), the largest %s\n", st.holes,
              cli::counted(st.hole_bytes, "byte").c_str(),
              cli::counted(st.largest_hole, "byte").c_str());
  std::printf("Data file: %s, header %s\n", cli::counted(st.data_size, "byte").c_str(),
              cli::counted(st.data_start, "byte").c_str());
  // In a sound file the chain of slots ends exactly where the file does. With 5000 bytes of data
  // file and a chain that ends at 3200, the line names offset 3200 as the break.
  if (st.chain_end != st.data_size)
    std::printf("  the slot chain breaks at offset %d: run isamtool check\n", st.chain_end);
  // Nothing can be said about blocks and levels without an index file, so the report of it ends
  // here; cmd_info() still prints the journal after this.
  if (!st.has_index_file) {
    std::printf(
        "Index file: missing: the records have no keys and freed space is not reused "
        "(isamtool rebuild --schema FILE makes one)\n");
    return;
  }
  std::printf("Index file: blocks of %d bytes, %s, %s\n", st.index_blk_size,
              cli::counted(st.index_levels, "level").c_str(),
              cli::counted(st.index_entries, "entry", "entries").c_str());
  std::printf("  %s: %s (%d%% full), %d interior (%d%% full), %d free\n",
              cli::counted(st.index_blocks, "block").c_str(),
              cli::counted(st.index_leaf_blocks, "leaf", "leaves").c_str(), st.leaf_fill_pct,
              st.index_inner_blocks, st.inner_fill_pct, st.index_free_blocks);
  if (st.index_bad_blocks > 0)
    std::printf("  %s: run isamtool check\n",
                cli::counted(st.index_bad_blocks, "damaged block").c_str());
}

// The number of pre-images is shown only while another process has a change in progress; the JSON
// form gives it in either case.
void journal_text(const isam_journal_info &j) {
  if (!j.present) {
    std::printf(
        "Journal: none (%s cannot be made): changes are not all or nothing across a "
        "crash\n",
        j.path);
    return;
  }
  if (j.in_progress)
    std::printf("Journal: %s, a change in progress in another process (%s)\n", j.path,
                cli::counted(j.records, "pre-image").c_str());
  else
    std::printf("Journal: %s, no change in progress\n", j.path);
}

// Returns the bare word null or a whole object, either of which raw() can take as the value of
// "journal".
std::string journal_json(const isam_journal_info &j) {
  if (!j.present) return "null";
  JsonLine line;
  line.str("file", j.path).flag("in_progress", j.in_progress != 0);
  line.num("records", j.records).num("rolled_back", j.rolled_back);
  return line.text();
}

void info_json(const Options &o, db_obj *db, const isam_stats &st, const isam_journal_info &jn) {
  // One letter per type number, in the order of type_words(): type 0 gives S, type 4 gives L, type
  // 7 gives B.
  static const char kLetters[] = "SCIULFDB";
  std::vector<std::string> fields;
  char **names = igetfldnames(db);
  for (int i = 0; i < st.nfields; ++i) {
    int width = 0;
    int type = ifield_type(db, i, &width);
    std::string desc = names[i];
    JsonLine f;
    // The name is the part of the descriptor before its first comma. Without a comma find()
    // returns npos, and substr() then takes the whole text.
    f.str("name", desc.substr(0, desc.find(','))).str("descriptor", desc);
    // A type number outside 0 to 7 is shown as '?', so that the letter is never read from beyond
    // the table.
    f.str("type", std::string(1, type >= 0 && type < 8 ? kLetters[type] : '?'));
    // The two text types have no fixed width to report, so a reader gets null and not a misleading
    // 0.
    if (type == 0 || type == 1)
      f.null("width");
    else
      f.num("width", width);
    fields.push_back(f.text());
  }
  std::vector<std::string> indexes;
  for (const IndexInfo &ix : indexes_of(db)) {
    JsonLine j;
    j.str("name", ix.name);
    // An unreadable index has only "name" and "error"; a reader of the output can tell the two
    // shapes apart by the presence of "error".
    if (!ix.error.empty()) {
      j.str("error", ix.error);
    } else {
      j.num("number", ix.st.number).flag("unique", ix.st.unique != 0);
      // Null, as distinct from 0: the data-file order has no keys by nature, while a real index
      // may simply be empty.
      if (ix.st.number == 0)
        j.null("keys");
      else
        j.num("keys", ix.st.keys);
      std::vector<std::string> specs;
      for (const std::string &s : ix.specs) specs.push_back(json_string(s));
      j.raw("key_fields", json_array(specs));
    }
    indexes.push_back(j.text());
  }
  JsonLine line;
  line.str("database", o.db)
      .str("data_file", igetfilename(db))
      .str("index_file", index_file_of(db));
  line.flag("index_file_open", st.has_index_file != 0);
  line.raw("fields", json_array(fields)).raw("indexes", json_array(indexes));
  line.num("records", st.records).num("record_bytes", st.record_bytes);
  line.num("holes", st.holes).num("hole_bytes", st.hole_bytes).num("largest_hole", st.largest_hole);
  line.num("data_size", st.data_size).num("data_start", st.data_start);
  line.num("chain_end", st.chain_end);
  // The member "index" is written either way, as an object or as null, so the line has the same
  // members for every database.
  if (st.has_index_file) {
    JsonLine ix;
    ix.num("block_size", st.index_blk_size).num("levels", st.index_levels);
    ix.num("entries", st.index_entries).num("blocks", st.index_blocks);
    ix.num("leaf_blocks", st.index_leaf_blocks).num("leaf_fill_pct", st.leaf_fill_pct);
    ix.num("interior_blocks", st.index_inner_blocks).num("interior_fill_pct", st.inner_fill_pct);
    ix.num("free_blocks", st.index_free_blocks).num("damaged_blocks", st.index_bad_blocks);
    line.raw("index", ix.text());
  } else {
    line.null("index");
  }
  line.raw("journal", journal_json(jn));
  // The report is built in memory and printed in one go, so standard output gets one complete
  // line.
  line.print();
}

// What the check reports as it goes, as text or as JSON lines.
struct CheckOut {
  // Chooses between text and JSON in the hooks, which receive a pointer to this struct as their
  // ctx.
  bool json;
};

// The check's hook for one finding. The problem is printed as it comes and nothing is collected
// here; the total in the verdict comes from the library's return value.
void print_problem(const isam_problem *p, void *ctx) {
  progress_done();
  if (!static_cast<CheckOut *>(ctx)->json) {
    std::printf("  %s\n", p->text);
    return;
  }
  JsonLine j;
  j.str("problem", icheck_name(p->code)).num("code", p->code);
  // A negative offset or block means that the problem has no such place. Zero is a real position,
  // so the test is for 0 or more and the absent case is written as null.
  if (p->offset >= 0)
    j.num("offset", p->offset);
  else
    j.null("offset");
  if (p->block >= 0)
    j.num("block", p->block);
  else
    j.null("block");
  if (p->index)
    j.str("index", p->index);
  else
    j.null("index");
  j.str("text", p->text).print();
}

// Called by the library as it enters a part of the check; the progress line of the part before is
// cleared so that the new heading starts on a clean line.
void print_phase(const char *phase, void *ctx) {
  progress_done();
  if (static_cast<CheckOut *>(ctx)->json)
    JsonLine().str("phase", phase).print();
  else
    std::printf("%s\n", phase);
}

// The last line of every check that reached a result, and its exit status. A waiting rollback is
// tested before the count, because it comes with n at 0 and would otherwise be announced as sound.
int verdict(const Options &o, bool opened, int n, bool rollback_waiting = false) {
  if (o.json) {
    JsonLine()
        .str("database", o.db)
        .flag("opened", opened)
        .str("locks", o.no_lock ? "none" : "read")
        .num("problems", n)
        .flag("sound", n == 0 && !rollback_waiting)
        .flag("rollback_waiting", rollback_waiting)
        .print();
  } else if (rollback_waiting) {
    std::printf("%s: not checked: a change cut short by a crash waits to be rolled back\n",
                o.db.c_str());
  } else if (n == 0) {
    std::printf("%s: sound\n", o.db.c_str());
  } else {
    std::printf("%s: %s found%s\n", o.db.c_str(), cli::counted(n, "problem").c_str(),
                opened ? "" : "; the database cannot be opened");
  }
  // The same condition as the "sound" member above; the two must stay alike, or the status and the
  // JSON would contradict each other.
  return n == 0 && !rollback_waiting ? kOk : kProblems;
}

// The check of a database that did not open: what keeps it from opening, when it is damage, as
// problems found (status 1); icheck_unopened opens the files as the failed open did, so under
// --no-lock it takes no lock either.
int check_unopened(const Options &o, const isam_check_hooks *hooks) {
  // A negative count means that the files could not even be examined, which is a failure with
  // status 2; any other count goes to the verdict with opened false.
  int n = icheck_unopened(o.db.c_str(), hooks);
  progress_done();
  if (n < 0) return fail(imaint_message());
  return verdict(o, false, n);
}

}  // namespace

int cmd_info(const Options &o) {
  db_obj *db = open_shared(o);
  if (db == nullptr) return kFailed;
  isam_stats st;
  isam_journal_info jn;
  // Both sets of figures are fetched before anything is printed, so a failure leaves standard
  // output empty instead of half a report.
  if (istat_db(db, &st) != 1 || ijournal_info(db, &jn) != 1) {
    // Copied before the close, so that the message still tells of the call that failed.
    std::string why = imaint_message();
    iclose_db(db);
    return fail(why);
  }
  if (o.json) {
    info_json(o, db, st, jn);
  } else {
    info_text(o, db, st);
    journal_text(jn);
  }
  iclose_db(db);
  return kOk;
}

int cmd_check(const Options &o) {
  // The hooks hold a pointer to this variable, so it has to live until the last check call has
  // returned; both belong to this function's frame.
  CheckOut out{o.json};
  isam_check_hooks hooks{print_phase, print_problem, progress, &out};
  db_obj *db = nullptr;
  if (o.no_lock) {
    // Without locks nothing would hold back another writer, so the database is opened exclusively
    // and the open itself refuses when another process has it.
    db = iopen_db_exclusive(o.db.c_str());
    // Being in use says nothing about the state of the files, so it ends as a failure with status
    // 2 and not as a problem found.
    if (db == nullptr && isam_errno == IME_IN_USE)
      return fail(std::string(imaint_message()) +
                  "; --no-lock needs the database to itself: check without --no-lock");
    if (db == nullptr) return check_unopened(o, &hooks);
    // Held back under --json, as are the other remarks here, because standard output must then
    // carry nothing but one JSON object per line.
    if (!o.json)
      std::printf("Checking %s without locks: no other process has it open\n", o.db.c_str());
    isam_journal_info jn;
    // An exclusive open may already have undone an interrupted change; the user is told, since the
    // files checked are then not quite those found on disk. A failure of ijournal_info() only
    // drops this remark.
    if (!o.json && ijournal_info(db, &jn) == 1 && jn.rolled_back > 0)
      std::printf("A change cut short by a crash was rolled back first\n");
  } else {
    // Opened directly and not through open_shared(), which would print an error and lead to status
    // 2; here a database that does not open is itself a finding, to be examined further.
    db = iopen_db_shared(o.db.c_str(), 1, 1);
    if (db == nullptr && isam_errno == IE_ROLLBACK) {
      // What a crash cut short is not damage: the rollback takes it back.
      std::string why = iopen_reason(o.db.c_str());
      if (!o.json) std::printf("%s; %s\n", why.c_str(), recover_hint(o).c_str());
      // Gives problems 0, sound false and rollback_waiting true, with status 1: nothing is known
      // to be damaged, but nothing was checked either.
      return verdict(o, false, 0, true);
    }
    if (db == nullptr) return check_unopened(o, &hooks);
    if (!o.json)
      std::printf(
          "Checking %s under its whole-database read lock: other processes can read "
          "meanwhile, their changes wait until the check ends\n",
          o.db.c_str());
  }
  // The count and the message are both taken before the close. A negative count means that the
  // check could not be carried through, so no verdict is printed and the status is 2.
  int n = icheck_db(db, &hooks);
  std::string why = imaint_message();
  iclose_db(db);
  progress_done();
  if (n < 0) return fail(why);
  return verdict(o, true, n);
}

}  // namespace isamtool
