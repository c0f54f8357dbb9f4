// SPDX-License-Identifier: MIT
// Load: a new database from a dump (the format is dump.cpp's). The database is made under a
// temporary name beside the final one (its own .db and .idx), every record added, and both files
// renamed into place only when the whole dump has gone in: a failure leaves nothing under the
// final name, and a database replaced there stays as it was until the renames (a failed rename
// undoes those before it). The old data file stays locked whole throughout, so no other process
// opens the database while it is replaced; between the renames a process finds no data file and
// its open fails, so it never gets a new index file with an old data file.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "isam/maint/json.h"
#include "isam/maint/maint.h"

namespace {

constexpr size_t kMaxLine = 1 << 20;  // far above the longest record line a dump can hold

// Reads one line without its newline: 1, 0 at the end of the input, -1 when it is too long or
// the input cannot be read.
int read_line(FILE *in, std::string *line) {
  line->clear();
  char buf[8192];
  while (std::fgets(buf, sizeof buf, in) != nullptr) {
    size_t n = std::strlen(buf);
    line->append(buf, n);
    if (line->size() > kMaxLine) return -1;
    if (n > 0 && buf[n - 1] == '\n') {
      line->pop_back();
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return 1;
    }
  }
  if (std::ferror(in)) return -1;
  return line->empty() ? 0 : 1;
}

bool blank(const std::string &s) {
  return s.find_first_not_of(" \t\r") == std::string::npos;
}

template <class T>
bool parse_int(const ijson::Value &v, T *out) {
  if (!v.is(ijson::Value::Kind::number)) return false;
  long long x = 0;
  const char *b = v.text.data(), *e = b + v.text.size();
  auto [p, ec] = std::from_chars(b, e, x);
  if (ec != std::errc() || p != e || x < std::numeric_limits<T>::min() ||
      x > std::numeric_limits<T>::max())
    return false;
  *out = static_cast<T>(x);
  return true;
}

template <class F, class Bits>
bool parse_float(const ijson::Value &v, F *out) {
  if (v.is(ijson::Value::Kind::number)) {
    const char *b = v.text.data(), *e = b + v.text.size();
    auto [p, ec] = std::from_chars(b, e, *out);
    return ec == std::errc() && p == e;
  }
  if (!v.is(ijson::Value::Kind::string)) return false;
  const std::string &t = v.text;
  if (t == "inf" || t == "-inf") {
    *out = t[0] == '-' ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    return true;
  }
  if (t == "nan") {
    *out = std::numeric_limits<F>::quiet_NaN();
    return true;
  }
  constexpr size_t digits = 2 * sizeof(Bits);
  if (t.size() != 5 + digits || t.compare(0, 5, "bits:") != 0) return false;
  Bits bits = 0;
  const char *b = t.data() + 5, *e = t.data() + t.size();
  auto [p, ec] = std::from_chars(b, e, bits, 16);
  if (ec != std::errc() || p != e) return false;
  std::memcpy(out, &bits, sizeof bits);
  return true;
}

// Turns one record line into stored field bytes: "" or the reason it cannot be.
std::string record_values(db_obj *db, const ijson::Value &v, std::vector<std::string> *bytes) {
  if (!v.is(ijson::Value::Kind::array)) return "a record line must be a JSON array";
  if (static_cast<int>(v.items.size()) != db->nfields)
    return "the record has " + std::to_string(v.items.size()) + " values; the database has " +
           std::to_string(db->nfields) + " fields";
  bytes->assign(db->nfields, std::string());
  for (int i = 0; i < db->nfields; ++i) {
    const ijson::Value &e = v.items[i];
    std::string &out = (*bytes)[i];
    const std::string field = std::string("field ") + db->field_names[i];
    bool ok = true;
    switch (db->field_type[i]) {
      case FT_STRING:
      case FT_CSTRING:
        if (!e.is(ijson::Value::Kind::string)) return field + ": not a string";
        if (e.text.find('\0') != std::string::npos) return field + ": a text holds no NUL byte";
        out = e.text;
        out.push_back('\0');
        break;
      case FT_INT: {
        int16_t x = 0;
        ok = parse_int(e, &x);
        out.assign(reinterpret_cast<const char *>(&x), sizeof x);
        break;
      }
      case FT_UINT: {
        uint16_t x = 0;
        ok = parse_int(e, &x);
        out.assign(reinterpret_cast<const char *>(&x), sizeof x);
        break;
      }
      case FT_LONG: {
        int32_t x = 0;
        ok = parse_int(e, &x);
        out.assign(reinterpret_cast<const char *>(&x), sizeof x);
        break;
      }
      case FT_FLOAT: {
        float x = 0;
        ok = parse_float<float, uint32_t>(e, &x);
        out.assign(reinterpret_cast<const char *>(&x), sizeof x);
        break;
      }
      case FT_DOUBLE: {
        double x = 0;
        ok = parse_float<double, uint64_t>(e, &x);
        out.assign(reinterpret_cast<const char *>(&x), sizeof x);
        break;
      }
      default: {
        int w = I_field_width(db, i, nullptr, 0);
        if (!e.is(ijson::Value::Kind::string) || !ijson::get_base64(e.text, &out))
          return field + ": not base64";
        if (static_cast<int>(out.size()) != w)
          return field + ": " + std::to_string(out.size()) + " bytes; the field holds " +
                 std::to_string(w);
      }
    }
    if (!ok) return field + ": not a value of the field's type, or out of its range";
  }
  return "";
}

// The unique index of db that holds a key equal to the record's, or nullptr.
index_obj *refusing_index(db_obj *db, const void *const *values, std::string *key_out) {
  std::vector<char> key(I_db_key.size);
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == 0 || !ix->unique) continue;
    int n = I_mkkey(ix, values, key.data(), static_cast<int>(key.size()));
    int32_t item = 0;
    I_db_object = db;
    if (n > 0 && cbfind(ix->tree, key.data(), n, &item) == I_FOUND) {
      key_out->assign(key.data() + 1, n - 1);
      return ix;
    }
  }
  return nullptr;
}

// The database being made: removed again unless it is handed over.
class TempDb {
 public:
  explicit TempDb(std::string name) : name_(std::move(name)) {}
  ~TempDb() {
    int code = isam_errno;  // the caller's failure, not that of the clean-up
    if (db != nullptr) iclose_db(db);
    if (!kept_) I_remove_db_files(name_.c_str());
    isam_errno = code;
  }
  TempDb(const TempDb &) = delete;
  TempDb &operator=(const TempDb &) = delete;
  const std::string &name() const { return name_; }
  db_obj *db = nullptr;
  // Closes the database: 1, or -1 with the message set.
  int close() {
    db_obj *d = db;
    db = nullptr;
    if (iclose_db(d) != 1)
      return I_mfail(isam_errno, "%s: cannot be written: %s", name_.c_str(), I_reason().c_str());
    return 1;
  }
  void keep() { kept_ = true; }

 private:
  std::string name_;
  bool kept_ = false;
};

// Holds the database being replaced: its data file locked whole, its index file free.
class OldDb {
 public:
  ~OldDb() {
    if (fd_ >= 0) _cb_closefile(fd_);
  }
  int hold(const std::string &data_name, const std::string &index_name) {
    if (I_file_exists(data_name)) {
      fd_ = _cb_openfile(data_name.c_str(), 2, 0);
      if (fd_ < 0) {
        if (I_lock_conflict(data_name))
          return I_mfail(IME_IN_USE, "%s: another process has the database open",
                         data_name.c_str());
        return I_mfail(IE_DATA_OPEN, "%s: cannot be opened for replacing: %s", data_name.c_str(),
                       I_os_reason().c_str());
      }
    }
    bool exists = false;
    return I_probe_index(index_name, &exists);
  }

 private:
  int fd_ = -1;
};

}  // namespace

extern "C" int64_t iload_db(const char *name, FILE *in, const isam_load_opts *opts) {
  I_mclear();
  isam_errno = IE_NONE;
  isam_load_opts o = opts ? *opts : isam_load_opts{};
  if (in == nullptr) return I_mfail(IE_ARGUMENT, "no input given");
  if (cbbufsize() == 0 && isaminit(16, 32768) != 1)
    return I_mfail(isam_errno, "the record manager cannot be started: %s", I_reason().c_str());
  std::string data_name, index_name;
  if (!I_file_names(name, &data_name, &index_name)) return -1;
  if (idbhandle(name) != nullptr)
    return I_mfail(IE_OPEN, "%s: the database is open in this process", data_name.c_str());
  bool exists = I_file_exists(data_name) || I_file_exists(index_name);
  if (exists && !o.replace)
    return I_mfail(IME_EXISTS, "%s: the database exists, and replacing it was not asked for",
                   data_name.c_str());

  std::string line, why;
  int64_t lineno = 1;
  if (read_line(in, &line) != 1)
    return I_mfail(IME_BAD_DUMP, "line 1: the dump is empty or cannot be read");
  I_schema schema;
  if (I_parse_schema(line, &schema, &why) != 1)
    return I_mfail(IME_BAD_DUMP, "line 1: %s", why.c_str());
  if (schema.block_size > cbbufsize())
    return I_mfail(IE_BLOCK_SIZE, "line 1: index block size %d is larger than the buffers (%d)",
                   schema.block_size, cbbufsize());

  OldDb old;
  if (exists && old.hold(data_name, index_name) != 1) return -1;
  TempDb tmp(I_temp_db_name(data_name, "load"));
  I_remove_db_files(tmp.name().c_str());
  tmp.db = I_create_from_schema(tmp.name().c_str(), schema);
  if (tmp.db == nullptr) return I_mfail(isam_errno, "line 1: %s", imaint_message());
  db_obj *db = tmp.db;

  int64_t loaded = 0;
  bool closed = false;
  std::vector<std::string> bytes;
  std::vector<const void *> values;
  for (;;) {
    int got = read_line(in, &line);
    ++lineno;
    if (got < 0)
      return I_mfail(IME_BAD_DUMP, "line %lld: too long, or the input cannot be read",
                     static_cast<long long>(lineno));
    if (got == 0) break;
    if (blank(line)) continue;
    if (closed)
      return I_mfail(IME_BAD_DUMP, "line %lld: text after the closing line",
                     static_cast<long long>(lineno));
    ijson::Value v;
    if (!ijson::parse(line, &v, &why))
      return I_mfail(IME_BAD_DUMP, "line %lld: %s", static_cast<long long>(lineno), why.c_str());
    if (v.is(ijson::Value::Kind::object)) {
      const ijson::Value *n = v.get("records");
      if (n == nullptr || n->text != std::to_string(loaded))
        return I_mfail(IME_BAD_DUMP, "line %lld: the closing line does not give %lld records",
                       static_cast<long long>(lineno), static_cast<long long>(loaded));
      closed = true;
      continue;
    }
    why = record_values(db, v, &bytes);
    if (!why.empty())
      return I_mfail(IME_BAD_DUMP, "line %lld: %s", static_cast<long long>(lineno), why.c_str());
    values.clear();
    for (const std::string &b : bytes) values.push_back(b.data());
    values.push_back(nullptr);
    if (iaddrec(db, nullptr, values.data()) != 1) {
      std::string key;
      index_obj *ix = (isam_errno == IE_INDEX_FILE && cberrcode == CBE_DUP_KEY)
                          ? refusing_index(db, values.data(), &key)
                          : nullptr;
      if (ix != nullptr)
        return I_mfail(IME_REFUSED,
                       "line %lld: unique index \"%s\" refuses the record: another record "
                       "already has its key \"%s\"",
                       static_cast<long long>(lineno), ix->name.c_str(), key.c_str());
      return I_mfail(IME_REFUSED, "line %lld: the record cannot be added: %s",
                     static_cast<long long>(lineno), I_reason().c_str());
    }
    ++loaded;
    if (o.progress && (loaded & 1023) == 0) o.progress("Loading records", loaded, 0, o.ctx);
  }
  if (!closed)
    return I_mfail(IME_BAD_DUMP,
                   "the dump ends at line %lld without its closing line {\"records\":N}: it may "
                   "have been cut short",
                   static_cast<long long>(lineno - 1));
  if (tmp.close() != 1) return -1;
  std::string tmp_data, tmp_index;
  if (!I_file_names(tmp.name().c_str(), &tmp_data, &tmp_index)) return -1;
  // The old files move aside first (so that a failed rename can be undone), and go once the
  // new ones are in place.
  std::vector<std::pair<std::string, std::string>> steps, aside;
  for (const std::string &f : {index_name, data_name})
    if (I_file_exists(f)) aside.push_back({f, I_temp_name(f, "old")});
  steps = aside;
  steps.push_back({tmp_index, index_name});
  steps.push_back({tmp_data, data_name});
  if (I_rename_all(steps) != 1) return -1;
  tmp.keep();
  for (const auto &a : aside) _cb_remove(a.second.c_str());
  // The new files have no change in progress: the temporary database's journal goes, and the
  // old files' journal is made void.
  std::string tmp_journal = I_journal_name(tmp.name().c_str());
  if (!tmp_journal.empty()) _cb_remove(tmp_journal.c_str());
  I_void_journal(name);
  if (o.progress) o.progress("Loading records", loaded, loaded, o.ctx);
  return loaded;
}
