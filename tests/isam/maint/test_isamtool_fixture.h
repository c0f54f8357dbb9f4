// SPDX-License-Identifier: MIT
// Helpers of the maintenance tests: databases of a known shape, the check as isamtool runs it
// (the database opened shared and read-only), raw edits of the files, and the entries of an
// index file found by their key bytes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "isam/isamutil.h"
#include "isam/isam_fixture.h"

namespace tooltest {

using isamtest::IndexSpec;
using isamtest::IsamDb;
using isamtest::Rec;

// One problem the check reported.
struct Found {
  int code;
  int32_t offset;
  int32_t block;
  std::string text;
};

inline void collect_problem(const isam_problem *p, void *ctx) {
  static_cast<std::vector<Found> *>(ctx)->push_back({p->code, p->offset, p->block, p->text});
}

// Checks the database `name` as isamtool does: opened shared and read-only, or, when it does not
// open, what keeps it from opening. *ran is false when the check could not run at all.
inline std::vector<Found> check(const std::string &name, bool *ran = nullptr) {
  std::vector<Found> found;
  isam_check_hooks hooks{nullptr, collect_problem, nullptr, &found};
  db_obj *db = iopen_db_shared(name.c_str(), 1, 1);
  int n;
  if (db == nullptr) {
    n = icheck_unopened(name.c_str(), &hooks);
  } else {
    n = icheck_db(db, &hooks);
    iclose_db(db);
  }
  if (ran) *ran = n >= 0;
  if (n < 0 && !ran) ADD_FAILURE() << "the check did not run: " << imaint_message();
  return found;
}

inline bool has(const std::vector<Found> &f, int code) {
  for (const Found &x : f)
    if (x.code == code) return true;
  return false;
}

inline std::string describe(const std::vector<Found> &f) {
  std::string s;
  for (const Found &x : f) s += "[" + std::string(icheck_name(x.code)) + "] " + x.text + "\n";
  return s.empty() ? "(nothing)" : s;
}

// gtest form: EXPECT_TRUE(tooltest::sound(name)).
inline ::testing::AssertionResult sound(const std::string &name) {
  bool ran = false;
  std::vector<Found> f = check(name, &ran);
  if (ran && f.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (ran ? describe(f) : imaint_message());
}

inline std::string read_file(const std::string &path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Writes `bytes` as the whole of the file at path (made when missing).
inline void write_file(const std::string &path, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline void write_at(const std::string &path, off_t off, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline std::string le16(int v) {
  std::string s(2, '\0');
  st16(s.data(), v);
  return s;
}

inline std::string le32(int32_t v) {
  std::string s(4, '\0');
  st32(s.data(), v);
  return s;
}

// The slots of the data file at path along its chain: {offset, length word}.
inline std::vector<std::pair<int32_t, int16_t>> slots_of(const std::string &path) {
  std::string f = read_file(path);
  std::vector<std::pair<int32_t, int16_t>> out;
  if (f.size() < 4) return out;
  size_t at = 4 + static_cast<size_t>(ld16(f.data()));
  while (at + 2 <= f.size()) {
    int16_t len = ld16(f.data() + at);
    out.push_back({static_cast<int32_t>(at), len});
    at += 2 + static_cast<size_t>(len < 0 ? -len : len);
  }
  return out;
}

// Where a leaf entry lies in an index file: its block, its entry number and the file offset of
// the entry (its key_off field).
struct LeafEntry {
  int32_t blk = -1;
  int index = -1;
  off_t at = -1;  // file offset of the entry in its block
  int32_t item = 0;
};

// The leaf entry whose key bytes are exactly `key` (the first one of that key in file order).
inline LeafEntry find_entry(const std::string &index_path, const std::string &key) {
  std::string f = read_file(index_path);
  LeafEntry e;
  if (f.size() < 2) return e;
  int bs = ld16(f.data());
  for (size_t blk = 1; (blk + 1) * bs <= f.size(); ++blk) {
    const char *n = f.data() + blk * bs;
    if (!N_is_leaf(n)) continue;
    for (int i = 0; i < N_key_cnt(n) && kNodeHdr + (i + 1) * kLeafEntry <= bs; ++i) {
      int off = E_key_off(n, i), len = E_key_len(n, i);
      if (len == static_cast<int>(key.size()) && off >= 0 && off + len <= bs &&
          std::string(n + off, len) == key) {
        e.blk = static_cast<int32_t>(blk);
        e.index = i;
        e.at = static_cast<off_t>(blk * bs + kNodeHdr + i * kLeafEntry);
        e.item = E_item(n, i);
        return e;
      }
    }
  }
  return e;
}

// The test database of the check and rebuild tests, "<dir>/db": 24 records h00 .. h23 (an age
// and a note each), three indexes (unique by handle, by age, by the note's characters 2 to 4)
// in 512-byte blocks, and three holes where h03, h10 and h17 were.
class Sample {
 public:
  Sample()
      : db_({"handle,S", "age,I", "note,C"},
            {{"handle_index,U", {"handle,S"}},
             {"age_index", {"age,I"}},
             {"note_index", {"note,C:2,3"}}},
            512) {
    for (int i = 0; i < 24; ++i) {
      Rec r;
      r.str(handle(i)).num<int16_t>(static_cast<int16_t>(i % 5)).str(note(i));
      EXPECT_EQ(iaddrec(db_.db(), nullptr, r.values()), 1);
    }
    for (int i : {3, 10, 17}) del(i);
    db_.close();
  }
  static std::string handle(int i) {
    char b[8];
    std::snprintf(b, sizeof b, "h%02d", i);
    return b;
  }
  static std::string note(int i) { return "note " + std::to_string(i * 7) + " of the sample"; }
  // The index key of handle i: prefix 1, the handle and its NUL.
  static std::string handle_key(int i) { return std::string("\x01", 1) + handle(i) + '\0'; }

  const std::string &name() const { return db_.name(); }
  std::string data() const { return db_.data_file(); }
  std::string index() const { return db_.index_file(); }
  const testsupport::TempDir &dir() const { return db_.dir(); }

  // Offsets of the record slots and the holes, read from the data file.
  std::vector<std::pair<int32_t, int16_t>> slots() const { return slots_of(data()); }
  int32_t offset_of(int i) const { return find_entry(index(), handle_key(i)).item; }

 private:
  void del(int i) {
    Rec r;
    r.str(handle(i));
    index_obj *ix = db_.index("handle_index,U");
    ASSERT_EQ(ifindkey(db_.db(), ix, r.values()), I_FOUND);
    ASSERT_EQ(idelrec(db_.db(), ix), 1);
  }
  IsamDb db_;
};

// What a rebuild or a compaction reported (isam_rebuild_opts::report).
struct Reports {
  struct Report {
    int kind;
    int32_t offset, length;
    std::string text;
  };
  std::vector<Report> seen;
  static void add(int kind, int32_t offset, int32_t length, const char *text, void *ctx) {
    static_cast<Reports *>(ctx)->seen.push_back({kind, offset, length, text});
  }
  int count(int kind) const {
    return static_cast<int>(
        std::count_if(seen.begin(), seen.end(), [&](const Report &r) { return r.kind == kind; }));
  }
  // The first report of a kind, or null.
  const Report *first(int kind) const {
    for (const Report &r : seen)
      if (r.kind == kind) return &r;
    return nullptr;
  }
  // The reports of one kind, one per line.
  std::string texts(int kind) const {
    std::string out;
    for (const Report &r : seen)
      if (r.kind == kind) out += r.text + "\n";
    return out;
  }
};

// Everything written to a temporary file, which is closed.
inline std::string read_back(FILE *f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  std::fclose(f);
  return out;
}

// The dump of a closed database, in data-file order or in the order of an index.
inline std::string dump_of(const std::string &name, const char *index = nullptr) {
  db_obj *db = iopen_db_shared(name.c_str(), 1, 1);
  EXPECT_NE(db, nullptr) << name;
  if (db == nullptr) return "";
  FILE *f = std::tmpfile();
  index_obj *ix = index ? ihandle(db, index) : nullptr;
  EXPECT_GE(idump_db(db, ix, f, nullptr, nullptr), 0) << imaint_message();
  iclose_db(db);
  return read_back(f);
}

// The record lines of a dump, as a set.
inline std::set<std::string> records(const std::string &dump) {
  std::set<std::string> out;
  size_t at = dump.find('\n') + 1;
  for (size_t nl; (nl = dump.find('\n', at)) != std::string::npos; at = nl + 1)
    if (dump[at] == '[') out.insert(dump.substr(at, nl - at));
  return out;
}

// The names in a directory, sorted.
inline std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Another process that holds the database open shared (read-write) until let_go().
class OpenElsewhere {
 public:
  explicit OpenElsewhere(const std::string &name)
      : child_([this, name] {
          isamtest::child_layer();
          db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
          opened_.open();
          done_.wait_for(20000);
          if (db) iclose_db(db);
          return db ? 0 : 1;
        }) {
    EXPECT_TRUE(opened_.wait_for(20000)) << "the other process did not open " << name;
  }
  ~OpenElsewhere() { let_go(); }
  // Closes the database in the other process; its exit status (0: it had the database open).
  int let_go() {
    if (status_ < 0) {
      done_.open();
      status_ = child_.wait();
    }
    return status_;
  }

 private:
  testsupport::Gate opened_, done_;
  testsupport::Child child_;
  int status_ = -1;
};

// Runs body in a forked child and returns its exit status (128 + signal when it was killed, or
// 124 when it ran longer than timeout_s seconds): a crash or a hang of the code under test shows
// as a status instead of taking the test down.
inline int in_child(const std::function<int()> &body, int timeout_s = 60) {
  testsupport::Child c([&] {
    alarm(static_cast<unsigned>(timeout_s));
    isamtest::child_layer();
    return body();
  });
  int st = c.wait();
  return st == 128 + SIGALRM ? 124 : st;
}

}  // namespace tooltest
