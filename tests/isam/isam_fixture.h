// SPDX-License-Identifier: MIT
// Shared helpers of the ISAM tests: a database made in a temporary directory with given fields
// and indexes, small record builders, and a whole-database check of every invariant the layer
// keeps between the data file and the index file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "isam/isam.h"
#include "isam/isam_int.h"
#include "support/testsupport.h"

namespace isamtest {

// First call in a forked child that opens databases of its own: the child inherits the
// parent's open databases and buffer pool but none of its locks, so it starts the layer
// afresh (databases the parent opened shared have nothing unwritten to flush).
inline void child_layer() {
  isamexit();
  isaminit(16, 4096);
}

// One index to make: its name and key-field specs.
struct IndexSpec {
  std::string name;
  std::vector<std::string> specs;
};

inline std::vector<const char *> c_list(const std::vector<std::string> &v) {
  std::vector<const char *> out;
  for (const std::string &s : v) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

// Makes (and by default keeps open, unshared) a database "<dir>/db" with the given fields and
// indexes. The layer is started once per process with 16 buffers of 4096 bytes.
class IsamDb {
 public:
  IsamDb(const std::vector<std::string> &fields, const std::vector<IndexSpec> &indexes,
         int block_size = 1024)
      : name_(dir_.file("db")) {
    if (cbbufsize() == 0) isaminit(16, 4096);
    std::vector<const char *> d = c_list(fields);
    db_ = icreate_db(name_.c_str(), block_size, d.data());
    if (db_ == nullptr) return;
    for (const IndexSpec &ix : indexes) {
      std::vector<const char *> s = c_list(ix.specs);
      if (imkindex(db_, ix.name.c_str(), s.data()) != 1) {
        ADD_FAILURE() << "imkindex " << ix.name << " failed, isam_errno " << isam_errno;
      }
    }
  }
  ~IsamDb() { close(); }
  IsamDb(const IsamDb &) = delete;
  IsamDb &operator=(const IsamDb &) = delete;

  db_obj *db() const { return db_; }
  const std::string &name() const { return name_; }
  const testsupport::TempDir &dir() const { return dir_; }
  std::string data_file() const { return name_ + ".db"; }
  std::string index_file() const { return name_ + ".idx"; }

  index_obj *index(const char *name) const { return ihandle(db_, name); }
  index_obj *physical() const { return ihandle(db_, iphysical); }

  int close() {
    int r = 1;
    if (db_ != nullptr) r = iclose_db(db_);
    db_ = nullptr;
    return r;
  }
  // Closes and opens again with the given mode.
  db_obj *reopen(int shared = 0, int read_only = 0) {
    close();
    db_ = iopen_db_shared(name_.c_str(), shared, read_only);
    return db_;
  }

 private:
  testsupport::TempDir dir_;
  std::string name_;
  db_obj *db_ = nullptr;
};

// Values of one record: owns the bytes each field pointer points at.
class Rec {
 public:
  Rec &str(const std::string &s) {
    parts_.emplace_back(s.begin(), s.end());
    parts_.back().push_back('\0');
    return *this;
  }
  template <class T>
  Rec &num(T v) {
    std::vector<char> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    parts_.push_back(std::move(b));
    return *this;
  }
  Rec &raw(const std::string &bytes) {
    parts_.emplace_back(bytes.begin(), bytes.end());
    return *this;
  }
  // One pointer per field (and a trailing null, which ends a partial key).
  const void *const *values() {
    ptrs_.clear();
    for (const std::vector<char> &p : parts_) ptrs_.push_back(p.data());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::vector<char>> parts_;
  std::vector<const void *> ptrs_;
};

// Every entry of an index file, read through a handle of its own.
struct TreeEntry {
  std::string key;
  int32_t item;
};

inline std::vector<TreeEntry> tree_entries(db_obj *db) {
  std::vector<TreeEntry> out;
  if (db->index_name.empty()) return out;
  I_db_object = db;
  cbtree *t = cbopen_shared(db->index_name.c_str(), I_compare, db->shared, db->read_only);
  if (t == nullptr) {
    ADD_FAILURE() << "cannot open a handle on " << db->index_name;
    return out;
  }
  int32_t item = 0;
  std::vector<char> buf(I_db_key.size > 0 ? I_db_key.size : 4096);
  while (cbnext(t, &item) == 1) {
    int32_t len = 0;
    cbkeylen(t, &len);
    cbkey(t, buf.data(), static_cast<int>(buf.size()));
    out.push_back({std::string(buf.data(), len), item});
  }
  cbclose(t);
  return out;
}

// One slot of the data file.
struct Slot {
  int32_t offset;
  int16_t len;  // negative: a hole
};

inline std::vector<Slot> data_slots(db_obj *db, std::vector<std::string> *problems) {
  std::vector<Slot> out;
  int32_t size = 0;
  _cb_filesize(db->data_fd, &size);
  int64_t at = db->data_start;
  while (at < size) {
    int16_t len = 0;
    if (at + 2 > size || _cb_read(db->data_fd, static_cast<int32_t>(at), 2, &len) != 1) {
      problems->push_back("slot chain: length word at " + std::to_string(at) + " unreadable");
      return out;
    }
    out.push_back({static_cast<int32_t>(at), len});
    at += 2 + (len < 0 ? -static_cast<int64_t>(len) : len);
  }
  if (at != size)
    problems->push_back("slot chain ends at " + std::to_string(at) + ", file size " +
                        std::to_string(size));
  return out;
}

// Stored index keys against the keys the records give: equal pairs under the index file's
// compare function (a key changed in place to one that compares equal, such as another letter
// case under an S field, keeps its stored bytes).
inline bool same_keys(const std::multiset<std::pair<std::string, int32_t>> &stored,
                      const std::multiset<std::pair<std::string, int32_t>> &want) {
  if (stored.size() != want.size()) return false;
  std::multimap<int32_t, std::string> by_item;
  for (const auto &[key, item] : stored) by_item.insert({item, key});
  for (const auto &[key, item] : want) {
    auto [lo, hi] = by_item.equal_range(item);
    auto it = lo;
    while (it != hi && I_compare(key.data(), static_cast<int>(key.size()), it->second.data(),
                                 static_cast<int>(it->second.size())) != 0)
      ++it;
    if (it == hi) return false;
    by_item.erase(it);
  }
  return true;
}

// Whole-database check: the slot chain covers the data file without gaps; every record slot
// is in every keyed index exactly once, under the key its stored values give; every hole has
// exactly one offset entry and one size entry and nothing else has any; no two adjacent holes
// are left unmerged unless merging would pass 32767 bytes; the B-tree checker finds nothing.
// Returns the problems found (empty when the database is sound).
inline std::vector<std::string> check_database(db_obj *db) {
  std::vector<std::string> problems;
  std::vector<Slot> slots = data_slots(db, &problems);
  std::vector<TreeEntry> entries = tree_entries(db);
  I_db_object = db;

  std::map<int, std::multiset<std::pair<std::string, int32_t>>> keys;  // number -> (key, item)
  std::multiset<std::pair<int32_t, int32_t>> offset_entries;           // (offset, len)
  std::multiset<std::pair<int32_t, int32_t>> size_entries;             // (offset, len)
  for (const TreeEntry &e : entries) {
    unsigned char pfx = static_cast<unsigned char>(e.key[0]);
    if (pfx == I_pfx_offset || pfx == I_pfx_size) {
      if (e.key.size() != (pfx == I_pfx_offset ? 5u : 3u)) {
        problems.push_back("malformed free-space entry");
      } else if (pfx == I_pfx_offset) {
        int32_t off = 0;
        I_get_offset(e.key.data(), &off);
        offset_entries.insert({off, e.item});
      } else {
        int16_t len = 0;
        I_get_size(e.key.data(), &len);
        size_entries.insert({e.item, len});
      }
    } else if (pfx != I_pfx_index) {
      keys[pfx].insert({e.key, e.item});
    }
  }

  std::multiset<std::pair<int32_t, int32_t>> holes;
  const Slot *prev = nullptr;
  for (const Slot &s : slots) {
    if (s.len < 0) {
      holes.insert({s.offset, -s.len});
      if (prev != nullptr && prev->len < 0 && -prev->len - s.len + 2 <= kMaxBody)
        problems.push_back("adjacent holes at " + std::to_string(prev->offset) + " and " +
                           std::to_string(s.offset) + " are not merged");
    }
    prev = &s;
  }
  if (!db->index_name.empty()) {
    if (offset_entries != holes) problems.push_back("offset entries differ from the holes");
    if (size_entries != holes) problems.push_back("size entries differ from the holes");
  }

  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == 0) continue;
    std::multiset<std::pair<std::string, int32_t>> want;
    std::vector<char> key(I_db_key.size);
    for (const Slot &s : slots) {
      if (s.len < 0) continue;
      fetched_rec *r = I_fetchrec(db, s.offset);
      if (r == nullptr) {
        problems.push_back("record at " + std::to_string(s.offset) + " unreadable");
        continue;
      }
      int n = I_mkkey(ix, r->rec_fields.data(), key.data(), static_cast<int>(key.size()));
      if (n > 0) want.insert({std::string(key.data(), n), s.offset});
    }
    I_rlserec(&Irec);
    if (!same_keys(keys[ix->number], want))
      problems.push_back("index " + ix->name + " does not hold each record exactly once");
    keys.erase(ix->number);
  }
  for (const auto &k : keys)
    problems.push_back("keys under prefix " + std::to_string(k.first) + " of no index");

  if (db->def_tree != nullptr) {
    int n = cbcheck(db->def_tree, nullptr, nullptr);
    if (n != 0) problems.push_back("B-tree checker: " + std::to_string(n));
  }
  return problems;
}

// gtest-friendly form: EXPECT_TRUE(isamtest::sound(db)).
inline ::testing::AssertionResult sound(db_obj *db) {
  std::vector<std::string> p = check_database(db);
  if (p.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  for (const std::string &s : p) r << s << "; ";
  return r;
}

// The data file's holes and record slots as {offset, body length}, its size and the length
// word at an offset, read through the file-access table.
inline std::vector<std::pair<int32_t, int16_t>> holes_of(db_obj *db) {
  std::vector<std::string> problems;
  std::vector<std::pair<int32_t, int16_t>> out;
  for (const Slot &s : data_slots(db, &problems))
    if (s.len < 0) out.push_back({s.offset, static_cast<int16_t>(-s.len)});
  return out;
}

inline std::vector<std::pair<int32_t, int16_t>> records_of(db_obj *db) {
  std::vector<std::string> problems;
  std::vector<std::pair<int32_t, int16_t>> out;
  for (const Slot &s : data_slots(db, &problems))
    if (s.len >= 0) out.push_back({s.offset, s.len});
  return out;
}

inline int32_t data_size(db_obj *db) {
  int32_t size = -1;
  _cb_filesize(db->data_fd, &size);
  return size;
}

inline int16_t len_word(db_obj *db, int32_t offset) {
  int16_t len = 0;
  _cb_read(db->data_fd, offset, 2, &len);
  return len;
}

// The free-space index's keys as the layer makes them: by offset (5 bytes) and by size (3).
inline std::string offset_key(int32_t offset) {
  char k[5];
  I_mk_offset_key(offset, k);
  return std::string(k, 5);
}

inline std::string size_key(int16_t len) {
  char k[3];
  I_mk_size_key(len, k);
  return std::string(k, 3);
}

}  // namespace isamtest
