// SPDX-License-Identifier: MIT
// The suite's whole-database check, as another process sees the files: a forked child starts
// the layer afresh, opens the database shared by name and checks the data file (header, slot
// chain), every index (each live record exactly once under the key its values give, no key on a
// hole, inside a slot or past the end), the free-space lists against the holes, and the index
// tree under the ISAM compare; then it reads every record through every index, as a reader
// would, and reports what each reader saw. Built on check_database (isam_fixture.h).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "isam_fixture.h"

namespace isamtest {

// A database as one process reads it.
struct DbView {
  std::string open_error;               // empty when the database opened with its indexes
  std::vector<std::string> problems;    // what the check found; empty: sound
  std::vector<std::string> read_fails;  // readers that stopped on an error
  std::map<std::string, std::vector<std::string>> by_index;  // index name -> records read
  // The records as a physical walk reads them, sorted; each is its fields joined by '|'.
  std::vector<std::string> records() const {
    auto it = by_index.find(iphysical);
    return it == by_index.end() ? std::vector<std::string>{} : it->second;
  }
  bool sound() const { return open_error.empty() && problems.empty() && read_fails.empty(); }
  std::string describe() const {
    std::string s = open_error;
    for (const std::string &p : problems) s += "; " + p;
    for (const std::string &p : read_fails) s += "; reader: " + p;
    return s;
  }
};

// One record's fields joined by '|': texts as they are, numbers in decimal, raw fields as their
// length.
inline std::string record_text(db_obj *db, char *const *ptrs) {
  std::string out;
  for (int i = 0; i < db->nfields; ++i) {
    if (i > 0) out += '|';
    const char *p = ptrs[i];
    if (p == nullptr) {
      out += "(none)";
      continue;
    }
    switch (db->field_type[i]) {
      case FT_STRING:
      case FT_CSTRING:
        out += p;
        break;
      case FT_INT: {
        int16_t v;
        std::memcpy(&v, p, 2);
        out += std::to_string(v);
        break;
      }
      case FT_LONG: {
        int32_t v;
        std::memcpy(&v, p, 4);
        out += std::to_string(v);
        break;
      }
      default:
        out += "#" + std::to_string(db->bin_width.empty() ? 0 : db->bin_width[i]);
    }
  }
  return out;
}

// Keys that name no record: for every key of a keyed index, its item must be the offset of a
// record slot of the chain.
inline void check_key_targets(db_obj *db, std::vector<std::string> *problems) {
  std::vector<std::string> chain;
  std::set<int32_t> records, holes;
  for (const Slot &s : data_slots(db, &chain)) (s.len < 0 ? holes : records).insert(s.offset);
  for (const TreeEntry &e : tree_entries(db)) {
    unsigned char pfx = static_cast<unsigned char>(e.key[0]);
    if (pfx == I_pfx_index || pfx == I_pfx_offset || pfx == I_pfx_size) continue;
    if (records.count(e.item)) continue;
    problems->push_back("a key of index " + std::to_string(pfx) + " names " +
                        (holes.count(e.item) ? "the hole at " : "no slot start: ") +
                        std::to_string(e.item));
  }
}

// The header as read back: descriptor block and field count agree with the open database.
inline void check_header(db_obj *db, std::vector<std::string> *problems) {
  int16_t desc_len = -1, count = -1;
  int32_t size = 0;
  if (_cb_read(db->data_fd, 0, 2, &desc_len) != 1 || _cb_read(db->data_fd, 2, 2, &count) != 1 ||
      _cb_filesize(db->data_fd, &size) != 1) {
    problems->push_back("data-file header unreadable");
    return;
  }
  if (desc_len < 0 || 4 + desc_len != db->data_start || count != db->nfields || size < 4 + desc_len)
    problems->push_back("data-file header does not describe the file");
}

// Reads every record through ix (a whole walk), as a reader in another process would.
inline void read_through(db_obj *db, index_obj *ix, DbView *v) {
  std::vector<std::string> &out = v->by_index[ix->name];
  std::vector<char> buf(40000);
  std::vector<char *> ptrs(static_cast<size_t>(db->nfields) + 1);
  int r = ifindhead(db, ix);
  for (int steps = 0; r == 1 && steps < 100000; ++steps) {
    int g = igetrec(db, ix, ptrs.data(), buf.data(), static_cast<int>(buf.size()));
    if (g != 1) {
      v->read_fails.push_back(ix->name + ": igetrec " + std::to_string(g) + ", isam_errno " +
                              std::to_string(isam_errno));
      return;
    }
    out.push_back(record_text(db, ptrs.data()));
    r = ifindnext(db, ix);
  }
  if (r != I_AFTER)
    v->read_fails.push_back(ix->name + ": walk ended with " + std::to_string(r) + ", isam_errno " +
                            std::to_string(isam_errno));
  std::sort(out.begin(), out.end());
}

// Opens `name` shared in this process, checks it and reads it; closes it again.
inline DbView view_database(const std::string &name) {
  DbView v;
  db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
  if (db == nullptr || db->index_name.empty()) {
    v.open_error = "open failed, isam_errno " + std::to_string(isam_errno);
    if (db != nullptr) iclose_db(db);
    return v;
  }
  check_header(db, &v.problems);
  for (const std::string &p : check_database(db)) v.problems.push_back(p);
  check_key_targets(db, &v.problems);
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) read_through(db, ix, &v);
  for (const auto &[ix, recs] : v.by_index)
    if (recs != v.records()) v.read_fails.push_back(ix + " reads other records than a walk");
  iclose_db(db);
  return v;
}

// First call of a forked child that uses the layer: the parent's open databases and buffers
// are dropped without writing anything of theirs (every write refused while the layer stops),
// so that the child sees the files exactly as the parent left them.
inline void fresh_child_layer() {
  _cb_write = [](int, int32_t, int, const void *) { return -1; };
  _cb_writeblk = [](int, int32_t, int, const void *) { return -1; };
  _cb_truncate = [](int, int32_t) { return -1; };
  isamexit();
  isaminit(16, 4096);  // stores the default file-access functions again
}

// Runs `body` in a forked child (which starts the layer afresh) and returns what it wrote.
// Bounded: a child that does not finish within `seconds` is killed and reported.
inline std::string in_other_process(const std::function<std::string()> &body, int seconds = 20) {
  int status = 0;
  std::string out = testsupport::output_of(
      [&] {
        fresh_child_layer();
        return body();
      },
      &status, seconds);
  if (status != 0) out += "\n(child exit status " + std::to_string(status) + ")";
  return out;
}

// DbView through a pipe: one line per item, tagged.
inline std::string encode(const DbView &v) {
  std::string s = "O" + v.open_error + "\n";
  for (const std::string &p : v.problems) s += "P" + p + "\n";
  for (const std::string &p : v.read_fails) s += "F" + p + "\n";
  for (const auto &[ix, recs] : v.by_index) {
    s += "I" + ix + "\n";
    for (const std::string &r : recs) s += "R" + r + "\n";
  }
  return s;
}

inline DbView decode(const std::string &s) {
  DbView v;
  std::string ix;
  size_t at = 0;
  bool any = false;
  while (at < s.size()) {
    size_t end = s.find('\n', at);
    if (end == std::string::npos) end = s.size();
    std::string line = s.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::string rest = line.substr(1);
    switch (line[0]) {
      case 'O':
        v.open_error = rest;
        any = true;
        break;
      case 'P':
        v.problems.push_back(rest);
        break;
      case 'F':
        v.read_fails.push_back(rest);
        break;
      case 'I':
        ix = rest;
        v.by_index[ix];
        break;
      case 'R':
        v.by_index[ix].push_back(rest);
        break;
      default:
        v.problems.push_back("checker: " + line);
    }
  }
  if (!any) v.open_error = "the checking process reported nothing";
  return v;
}

// The database `name` as another process finds it now.
inline DbView view_from_other_process(const std::string &name) {
  return decode(in_other_process([&] { return encode(view_database(name)); }));
}

}  // namespace isamtest
