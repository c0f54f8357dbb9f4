// Whole-database checks for the ISAM tests: the data file's slot chain, the free-space lists,
// every index's keys against the records they name, and the B-tree's own structure. Reads the
// files directly (not through the replaceable file-access table), so that a fault injected
// into the table does not disturb the check.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "isam/isam_int.h"

namespace isamtest {

struct Slot {
  int32_t offset;
  int16_t len;  // negative: a hole of -len bytes
};

// Creates a database with the given field descriptors and indexes {name, {specs}}.
inline db_obj *make_db(
    const std::string &name, const std::vector<const char *> &fields,
    const std::vector<std::pair<const char *, std::vector<const char *>>> &indexes = {},
    int block_size = 512) {
  std::vector<const char *> descs = fields;
  descs.push_back(nullptr);
  db_obj *db = icreate_db(name.c_str(), block_size, descs.data());
  if (db == nullptr) return nullptr;
  for (const auto &[ix_name, specs] : indexes) {
    std::vector<const char *> s = specs;
    s.push_back(nullptr);
    if (imkindex(db, ix_name, s.data()) != 1) {
      iclose_db(db);
      return nullptr;
    }
  }
  return db;
}

inline int32_t file_size(int fd) {
  off_t end = lseek(fd, 0, SEEK_END);
  return static_cast<int32_t>(end);
}

inline bool read_at(int fd, int32_t offset, void *buf, size_t len) {
  return pread(fd, buf, len, offset) == static_cast<ssize_t>(len);
}

inline int16_t len_word(db_obj *db, int32_t offset) {
  int16_t len = 0;
  read_at(db->data_fd, offset, &len, 2);
  return len;
}

// The data file's slots from data_start on; stops at the first slot that does not fit.
inline std::vector<Slot> read_slots(db_obj *db, std::vector<std::string> *problems = nullptr) {
  std::vector<Slot> slots;
  int32_t size = file_size(db->data_fd);
  int64_t at = db->data_start;
  while (at < size) {
    int16_t len = 0;
    if (at + 2 > size || !read_at(db->data_fd, static_cast<int32_t>(at), &len, 2)) {
      if (problems) problems->push_back("slot at " + std::to_string(at) + " has no length word");
      break;
    }
    int64_t body = len < 0 ? -int64_t{len} : len;
    if (at + 2 + body > size) {
      if (problems) problems->push_back("slot at " + std::to_string(at) + " runs past the end");
      break;
    }
    slots.push_back({static_cast<int32_t>(at), len});
    at += 2 + body;
  }
  return slots;
}

// One entry of the index file.
struct Entry {
  std::string key;
  int32_t item;
};

// Every entry of the index file in key order, read through a handle of its own.
inline std::vector<Entry> read_entries(db_obj *db) {
  std::vector<Entry> out;
  if (db->index_name.empty()) return out;
  I_db_object = db;
  cbtree *h = cbopen_shared(db->index_name.c_str(), I_compare, db->shared, db->read_only);
  if (h == nullptr) return out;
  char zero = 0;
  int32_t item = 0;
  int r = cbfind(h, &zero, 1, &item);
  while (r == 1 || r == 2 || r == 3) {
    int32_t len = 0;
    if (cbkeylen(h, &len) != 1) break;
    std::string key(static_cast<size_t>(len), '\0');
    if (cbkey(h, key.data(), len) != 1) break;
    if (cbcurr(h, &item) != 1) break;
    out.push_back({key, item});
    r = cbnext(h, &item);
  }
  cbclose(h);
  return out;
}

// The record at a slot, fields marked.
struct Record {
  std::vector<char> body;
  std::vector<const void *> fields;
};

inline Record read_record(db_obj *db, const Slot &s) {
  Record rec;
  rec.body.resize(static_cast<size_t>(s.len) + 1);
  read_at(db->data_fd, s.offset + 2, rec.body.data(), static_cast<size_t>(s.len));
  rec.fields.resize(db->nfields + 1);
  I_mark_fields(db, rec.body.data(), s.len, rec.fields.data());
  return rec;
}

inline void report_to(const char *message, void *ctx) {
  static_cast<std::vector<std::string> *>(ctx)->push_back(std::string("btree: ") + message);
}

// Checks the whole database; returns every broken invariant found (empty when sound):
// - the slots cover the data file from data_start to its end without gaps;
// - every record slot is in every keyed index exactly once, with its offset as item and the key
//   built from its stored fields, and no index key names anything else;
// - every hole has exactly one size entry and one offset entry, both with its length and
//   offset, no hole has an empty body, and no other free-space entries exist;
// - no two adjacent holes are left apart unless joining them would pass 32767 bytes;
// - one definition per index, and the B-tree checker finds nothing.
inline std::vector<std::string> check_db(db_obj *db) {
  std::vector<std::string> problems;
  std::vector<Slot> slots = read_slots(db, &problems);
  std::vector<Entry> entries = read_entries(db);
  I_db_object = db;

  std::map<int, std::multiset<std::pair<std::string, int32_t>>> keys;  // index number -> pairs
  std::multiset<std::pair<int32_t, int16_t>> by_offset, by_size;
  int definitions = 0;
  for (const Entry &e : entries) {
    unsigned char pfx = static_cast<unsigned char>(e.key[0]);
    if (pfx == I_pfx_index) {
      ++definitions;
    } else if (pfx == I_pfx_offset && e.key.size() == 5) {
      int32_t off = 0;
      I_get_offset(e.key.data(), &off);
      by_offset.insert({off, static_cast<int16_t>(e.item)});
    } else if (pfx == I_pfx_size && e.key.size() == 3) {
      int16_t len = 0;
      I_get_size(e.key.data(), &len);
      by_size.insert({e.item, len});
    } else if (pfx != I_pfx_offset && pfx != I_pfx_size) {
      keys[pfx].insert({e.key, e.item});
    } else {
      problems.push_back("malformed free-space entry");
    }
  }
  if (!db->index_name.empty() && definitions != db->nindexes)
    problems.push_back("definitions: " + std::to_string(definitions) + " for " +
                       std::to_string(db->nindexes) + " indexes");

  std::multiset<std::pair<int32_t, int16_t>> holes;
  std::vector<char> kbuf(static_cast<size_t>(I_db_key.size));
  for (size_t i = 0; i < slots.size(); ++i) {
    const Slot &s = slots[i];
    std::string where = " at " + std::to_string(s.offset);
    if (s.len < 0) {
      holes.insert({s.offset, static_cast<int16_t>(-s.len)});
      if (i + 1 < slots.size() && slots[i + 1].len < 0 &&
          -int32_t{s.len} - slots[i + 1].len + 2 <= kMaxBody)
        problems.push_back("adjacent holes left apart" + where);
      continue;
    }
    if (s.len == 0 && !db->index_name.empty()) problems.push_back("empty slot" + where);
    Record rec = read_record(db, s);
    for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
      if (ix->number == 0) continue;
      int len = I_mkkey(ix, rec.fields.data(), kbuf.data(), static_cast<int>(kbuf.size()));
      auto &set = keys[ix->number];
      auto it = len < 0 ? set.end() : set.find({std::string(kbuf.data(), len), s.offset});
      if (it == set.end()) {
        problems.push_back("record" + where + " missing from index " + ix->name);
      } else {
        set.erase(it);
      }
    }
  }
  for (const auto &[number, rest] : keys) {
    for (const auto &pair : rest)
      problems.push_back("index " + std::to_string(number) + " key names no record at " +
                         std::to_string(pair.second));
  }
  if (!db->index_name.empty()) {
    if (by_offset != holes) problems.push_back("offset entries differ from the holes");
    if (by_size != holes) problems.push_back("size entries differ from the holes");
  }
  if (db->def_tree != nullptr) {
    int r = cbcheck(db->def_tree, report_to, &problems);
    if (r < 0) problems.push_back("btree check failed to run");
  }
  return problems;
}

// The holes of the data file as {offset, body length}.
inline std::vector<std::pair<int32_t, int16_t>> holes_of(db_obj *db) {
  std::vector<std::pair<int32_t, int16_t>> out;
  for (const Slot &s : read_slots(db))
    if (s.len < 0) out.push_back({s.offset, static_cast<int16_t>(-s.len)});
  return out;
}

// The record slots of the data file as {offset, body length}.
inline std::vector<std::pair<int32_t, int16_t>> records_of(db_obj *db) {
  std::vector<std::pair<int32_t, int16_t>> out;
  for (const Slot &s : read_slots(db))
    if (s.len >= 0) out.push_back({s.offset, s.len});
  return out;
}

}  // namespace isamtest
