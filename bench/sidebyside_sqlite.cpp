// SPDX-License-Identifier: MIT
// SQLite's side of the side-by-side benchmark: WAL journal, synchronous=OFF (for the
// full-durability figures, synchronous=FULL with the rollback journal, journal_mode=DELETE, or
// with WAL), every statement its own transaction (autocommit), prepared statements throughout.
// Matchmaker entries live in a rowid table whose primary key is the handle COLLATE NOCASE; small
// pairs in a WITHOUT ROWID table keyed by the blob. An unshared store takes the database with
// locking_mode=EXCLUSIVE.
#include "bench/sidebyside.h"

#ifdef BBS_HAVE_SQLITE3

#include <sqlite3.h>

#include <cstring>

namespace sidebyside {
namespace {

// How a store journals and syncs.
enum class Mode {
  kFast,          // WAL, synchronous=OFF
  kFullRollback,  // the rollback journal (journal_mode=DELETE), synchronous=FULL
  kFullWal,       // WAL, synchronous=FULL
};

class Db {
 public:
  Db(const std::string &file, bool shared, Mode mode) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      fail("open");
    sqlite3_busy_timeout(db_, 10000);
    // The locking mode must be set before WAL is entered for it to keep the WAL index private.
    if (!shared) exec("PRAGMA locking_mode=EXCLUSIVE");
    exec(mode == Mode::kFullRollback ? "PRAGMA journal_mode=DELETE" : "PRAGMA journal_mode=WAL");
    exec(mode == Mode::kFast ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=FULL");
  }
  ~Db() {
    for (sqlite3_stmt *s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;

  void exec(const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The text is copied before err is freed, since SQLite allocated it and die() does not
      // return.
      std::string msg = std::string(sql) + ": " + (err ? err : "?");
      sqlite3_free(err);
      die("SQLite", msg);
    }
  }
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail(sql);
    stmts_.push_back(s);
    return s;
  }
  // Runs a statement that returns no row, then resets it (ending its transaction).
  void run(sqlite3_stmt *s, const char *what) {
    // A constraint failure, such as a duplicate handle, also arrives here as something other than
    // SQLITE_DONE and ends the run.
    if (sqlite3_step(s) != SQLITE_DONE) fail(what);
    sqlite3_reset(s);
  }
  // sqlite3_errmsg describes the latest call on the connection, so call this before any other
  // SQLite call.
  [[noreturn]] void fail(const char *what) {
    die("SQLite", std::string(what) + ": " + sqlite3_errmsg(db_));
  }

 private:
  sqlite3 *db_ = nullptr;
  std::vector<sqlite3_stmt *> stmts_;
};

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the string must stay alive and
// unchanged until the statement has run. Parameters count from 1, result columns from 0.
void bind_text(sqlite3_stmt *s, int i, const std::string &t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
}

// The blob pointer is valid only until the statement is stepped or reset, so callers copy first
// and reset afterwards.
void copy_body(sqlite3_stmt *s, int col, char *out) {
  const void *b = sqlite3_column_blob(s, col);
  if (b == nullptr || sqlite3_column_bytes(s, col) != kBodyLen) die("SQLite", "body of wrong size");
  std::memcpy(out, b, kBodyLen);
}

class SqliteMatch : public MatchStore {
 public:
  SqliteMatch(const std::string &path, bool shared, bool create, Mode mode)
      : db_(path + ".sqlite", shared, mode) {
    if (create)
      db_.exec("CREATE TABLE mm(handle TEXT PRIMARY KEY COLLATE NOCASE, body BLOB NOT NULL)");
    insert_ = db_.prepare("INSERT INTO mm(handle, body) VALUES(?1, ?2)");
    find_ = db_.prepare("SELECT body FROM mm WHERE handle = ?1");
    scan_ = db_.prepare("SELECT handle, body FROM mm ORDER BY handle");
    first_ = db_.prepare("SELECT handle, body FROM mm ORDER BY handle LIMIT 1");
    next_rec_ =
        db_.prepare("SELECT handle, body FROM mm WHERE handle > ?1 ORDER BY handle LIMIT 1");
    next_key_ = db_.prepare("SELECT handle FROM mm WHERE handle > ?1 ORDER BY handle LIMIT 1");
    delete_ = db_.prepare("DELETE FROM mm WHERE handle = ?1");
  }
  void insert(const std::string &handle, const char *body) override {
    bind_text(insert_, 1, handle);
    sqlite3_bind_blob(insert_, 2, body, kBodyLen, SQLITE_STATIC);
    db_.run(insert_, "insert");
  }
  void find(const std::string &handle, char *body_out) override {
    bind_text(find_, 1, handle);
    if (sqlite3_step(find_) != SQLITE_ROW) db_.fail("find");
    copy_body(find_, 0, body_out);
    sqlite3_reset(find_);
  }
  long scan(char *body_out) override {
    long n = 0;
    int r;
    while ((r = sqlite3_step(scan_)) == SQLITE_ROW) {
      copy_body(scan_, 1, body_out);
      ++n;
    }
    if (r != SQLITE_DONE) db_.fail("scan");
    sqlite3_reset(scan_);
    return n;
  }
  // The walk steps by key, each step its own statement: "the entry after the one I stand on".
  std::vector<std::string> walk_delete(char *body_out) override {
    std::vector<std::string> gone;
    std::string cur;
    bool have = step(first_, nullptr, &cur, body_out);
    while (have) {
      gone.push_back(cur);
      bind_text(delete_, 1, cur);
      db_.run(delete_, "delete");
      std::string kept;
      if (!step(next_key_, &cur, &kept, nullptr)) break;
      have = step(next_rec_, &kept, &cur, body_out);
    }
    return gone;
  }

 private:
  // One row of `s` (bound to *after when given): its handle, and its body when asked.
  bool step(sqlite3_stmt *s, const std::string *after, std::string *handle, char *body_out) {
    if (after != nullptr) bind_text(s, 1, *after);
    int r = sqlite3_step(s);
    if (r == SQLITE_ROW) {
      // The text is fetched before its byte count, so that the count belongs to the UTF-8 form
      // just returned.
      handle->assign(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      // next_key_ has no second column, so its caller passes a null body_out.
      if (body_out != nullptr) copy_body(s, 1, body_out);
    } else if (r != SQLITE_DONE) {
      db_.fail("walk");
    }
    // Reset only after the row has been copied out, and on both outcomes, because a statement must
    // be reset before it can be bound again.
    sqlite3_reset(s);
    return r == SQLITE_ROW;
  }

  Db db_;
  sqlite3_stmt *insert_, *find_, *scan_, *first_, *next_rec_, *next_key_, *delete_;
};

class SqliteSmall : public SmallStore {
 public:
  SqliteSmall(const std::string &path, bool shared, Mode mode)
      : db_(path + ".small.sqlite", shared, mode) {
    db_.exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v INTEGER NOT NULL) WITHOUT ROWID");
    insert_ = db_.prepare("INSERT INTO kv(k, v) VALUES(?1, ?2)");
    find_ = db_.prepare("SELECT v FROM kv WHERE k = ?1");
    scan_ = db_.prepare("SELECT k, v FROM kv ORDER BY k");
    delete_ = db_.prepare("DELETE FROM kv WHERE k = ?1");
  }
  void insert(const std::string &key, int32_t item) override {
    sqlite3_bind_blob(insert_, 1, key.data(), kSmallKeyLen, SQLITE_STATIC);
    sqlite3_bind_int(insert_, 2, item);
    db_.run(insert_, "insert");
  }
  int32_t find(const std::string &key) override {
    sqlite3_bind_blob(find_, 1, key.data(), kSmallKeyLen, SQLITE_STATIC);
    if (sqlite3_step(find_) != SQLITE_ROW) db_.fail("find");
    int32_t v = sqlite3_column_int(find_, 0);
    sqlite3_reset(find_);
    return v;
  }
  long scan() override {
    long n = 0;
    int r;
    while ((r = sqlite3_step(scan_)) == SQLITE_ROW) ++n;
    if (r != SQLITE_DONE) db_.fail("scan");
    sqlite3_reset(scan_);
    return n;
  }
  void remove(const std::string &key, int32_t) override {
    sqlite3_bind_blob(delete_, 1, key.data(), kSmallKeyLen, SQLITE_STATIC);
    db_.run(delete_, "delete");
  }

 private:
  Db db_;
  sqlite3_stmt *insert_, *find_, *scan_, *delete_;
};

template <Mode M>
void fill(Engine *e) {
  e->name = M == Mode::kFast ? "SQLite" : M == Mode::kFullRollback ? "SQLite DEL" : "SQLite WAL";
  e->create_match = [](const std::string &path, bool shared) -> std::unique_ptr<MatchStore> {
    return std::make_unique<SqliteMatch>(path, shared, true, M);
  };
  e->open_match = [](const std::string &path, bool shared) -> std::unique_ptr<MatchStore> {
    return std::make_unique<SqliteMatch>(path, shared, false, M);
  };
  e->create_small = [](const std::string &path, bool shared) -> std::unique_ptr<SmallStore> {
    return std::make_unique<SqliteSmall>(path, shared, M);
  };
  e->start = nullptr;
  e->version = [] { return std::string(sqlite3_libversion()); };
}

}  // namespace

bool sqlite_engine(Engine *e) {
  fill<Mode::kFast>(e);
  return true;
}

bool sqlite_full_engine(Engine *e, bool wal) {
  if (wal)
    fill<Mode::kFullWal>(e);
  else
    fill<Mode::kFullRollback>(e);
  return true;
}

}  // namespace sidebyside

#else

bool sidebyside::sqlite_engine(Engine *) {
  return false;
}

bool sidebyside::sqlite_full_engine(Engine *, bool) {
  return false;
}

#endif
