// SPDX-License-Identifier: MIT
// The whole-database check. What a sound database looks like:
//  - data file: the header's descriptor block holds exactly field_count descriptors; slots cover
//    the file from data_start to its end without gaps, every one inside the file, every record
//    slot's fields parse within its body;
//  - index file: a sound tree under the ISAM compare function; entries only under the
//    definition prefix, the numbers of defined indexes and the two free-space prefixes;
//  - every keyed index holds every record exactly once, under the key its stored values give,
//    found again by a search for that key and its offset; a unique index no two equal keys;
//    no key points anywhere but at the start of a record slot;
//  - free-space lists: every hole has exactly one offset entry (its offset, item its body
//    length) and one size entry (its body length, item its offset), no entry names anything
//    else, and no two adjacent holes are left apart unless joining them would pass 32767 bytes.
// The check reads the data file directly under the whole-database read lock (a writer needs
// the index file's write lock to change it), not through record locks: a record another
// process has locked for a long edit would otherwise stall the check.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "btree/cbjournal.h"
#include "isam/maint/maint.h"

namespace {

// A key's bytes after its prefix, printable: at most 40 characters, others as \xHH.
std::string key_text(const std::string &key) {
  std::string out = "\"";
  for (size_t i = 1; i < key.size() && out.size() < 41; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0 && i + 1 == key.size()) break;
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out + (out.size() >= 41 ? "...\"" : "\"");
}

class Checker {
 public:
  // index_failure: why the database's index file could not be opened, when it was not.
  Checker(db_obj *db, const isam_check_hooks *h, std::string index_failure = "")
      : db_(db), h_(h ? *h : isam_check_hooks{}), index_failure_(std::move(index_failure)) {}

  int run() {
    I_db_object = db_;
    if (_cb_filesize(db_->data_fd, &size_) != 1)
      return I_mfail(IE_DATA_FILE, "%s: its size cannot be read", db_->data_name.c_str());
    I_data_reader reader(db_->data_fd, size_);
    r_ = &reader;
    phase("Checking data file");
    check_header();
    check_chain();
    if (reader.failed())
      return I_mfail(IE_DATA_FILE, "%s: cannot be read: %s", db_->data_name.c_str(),
                     I_os_reason().c_str());
    phase("Checking index file");
    if (check_index_file()) {
      std::vector<index_obj *> ixs;
      for (index_obj *ix = db_->indexes; ix != nullptr; ix = ix->next)
        if (ix->number != 0) ixs.push_back(ix);
      std::sort(ixs.begin(), ixs.end(),
                [](const index_obj *a, const index_obj *b) { return a->number < b->number; });
      for (index_obj *ix : ixs) check_index(ix);
      check_free_space();
    }
    return problems_;
  }

 private:
  db_obj *db_;
  isam_check_hooks h_;
  std::string index_failure_;
  I_data_reader *r_ = nullptr;
  int32_t size_ = 0;
  int problems_ = 0;
  cbstats st_{};
  std::vector<int32_t> records_;                       // offsets of record slots that parse
  std::vector<std::pair<int32_t, int32_t>> holes_;     // (offset, body length), in file order
  std::vector<int32_t> bad_records_;                   // record slots whose fields do not parse
  std::vector<I_stretch> damaged_;                     // stretches that do not form slots
  std::vector<std::pair<int32_t, int32_t>> unmerged_;  // adjacent holes that could be one

  void phase(const char *text) {
    if (h_.phase) h_.phase(text, h_.ctx);
  }
  void progress(const char *text, int64_t done, int64_t total) {
    if (h_.progress) h_.progress(text, done, total, h_.ctx);
  }

  __attribute__((format(printf, 6, 7))) void report(int code, int32_t offset, int32_t block,
                                                    const char *index, const char *fmt, ...) {
    ++problems_;
    if (!h_.problem) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    isam_problem p{code, offset, block, index, buf};
    h_.problem(&p, h_.ctx);
  }

  static bool sorted_has(const std::vector<int32_t> &v, int32_t x) {
    return std::binary_search(v.begin(), v.end(), x);
  }

  void check_header() {
    int found = 0;
    for (char c : db_->desc_text) found += c == '\0';
    if (found != db_->nfields)
      report(ICHK_HEADER, -1, -1, nullptr,
             "data file header: field count %d, but the descriptor block holds %s", db_->nfields,
             I_counted(found, "descriptor").c_str());
    if (db_->data_start > size_)
      report(ICHK_HEADER, -1, -1, nullptr, "data file header: %s long, but the file holds only %s",
             I_counted(db_->data_start, "byte").c_str(), I_counted(size_, "byte").c_str());
  }

  void check_chain() {
    if (db_->data_start > size_) return;
    I_chain chain(db_, r_, false);
    I_slot s;
    bool prev_hole = false;
    I_slot prev;
    for (int64_t n = 0;; ++n) {
      int step = chain.next(&s);
      if (step == 0) break;
      if (step < 0) {
        if (s.kind == I_slot_kind::bad_length)
          report(ICHK_SLOT, s.offset, -1, nullptr,
                 "slot at offset %d: its length word %d runs past the end of the file (%s)",
                 s.offset, s.len, I_counted(size_, "byte").c_str());
        else
          report(ICHK_SLOT, s.offset, -1, nullptr, "slot at offset %d: cannot be read", s.offset);
        I_stretch gap = chain.resync();
        damaged_.push_back(gap);
        if (gap.offset + gap.length >= size_)
          report(ICHK_SLOT, gap.offset, -1, nullptr,
                 "bytes %d to %d (%s, the end of the file) do not form slots", gap.offset,
                 gap.offset + gap.length, I_counted(gap.length, "byte").c_str());
        else
          report(ICHK_SLOT, gap.offset, -1, nullptr,
                 "bytes %d to %d (%s) do not form slots; the chain goes on at offset %d",
                 gap.offset, gap.offset + gap.length, I_counted(gap.length, "byte").c_str(),
                 gap.offset + gap.length);
        prev_hole = false;
        continue;
      }
      if (s.kind == I_slot_kind::hole) {
        holes_.push_back({s.offset, -int32_t{s.len}});
        if (prev_hole && -int32_t{prev.len} - s.len + 2 <= kMaxBody)
          unmerged_.push_back({prev.offset, s.offset});
      } else if (s.kind == I_slot_kind::record) {
        records_.push_back(s.offset);
      } else {
        bad_records_.push_back(s.offset);
        report(ICHK_FIELDS, s.offset, -1, nullptr,
               "record slot at offset %d (%s): its fields do not parse", s.offset,
               I_counted(s.len, "byte").c_str());
      }
      prev_hole = s.kind == I_slot_kind::hole;
      prev = s;
      if ((n & 4095) == 0) progress("Checking data file", chain.position(), size_);
    }
    progress("Checking data file", size_, size_);
  }

  // The tree and the prefixes of the index file; false when the keys cannot be walked.
  bool check_index_file() {
    if (db_->index_name.empty()) {
      char x[kNameBufSize];
      const char *name = I_mkindex_filename(db_->data_name.c_str(), x, kNameBufSize);
      if (!index_failure_.empty())
        report(ICHK_INDEX_FILE, -1, -1, nullptr, "%s", index_failure_.c_str());
      else if (name && I_file_exists(name))
        report(ICHK_INDEX_FILE, -1, -1, nullptr, "index file %s exists but could not be opened",
               name);
      else
        report(ICHK_INDEX_FILE, -1, -1, nullptr,
               "the database has no index file: no keys, no free-space lists");
      return false;
    }
    if (cbstat(db_->def_tree, &st_) != 1) {
      report(ICHK_INDEX_FILE, -1, -1, nullptr, "index file %s cannot be read: %s",
             db_->index_name.c_str(), cbstrerror(cberrcode));
      return false;
    }
    std::vector<std::string> msgs;
    auto collect = [](const char *m, void *ctx) {
      static_cast<std::vector<std::string> *>(ctx)->emplace_back(m);
    };
    I_db_object = db_;
    int n = cbcheck(db_->def_tree, collect, &msgs);
    for (const std::string &m : msgs) {
      int32_t blk = -1;
      if (m.rfind("block ", 0) == 0) blk = static_cast<int32_t>(std::strtol(m.c_str() + 6, 0, 10));
      report(ICHK_TREE, -1, blk, nullptr, "%s", m.c_str());
    }
    if (n < 0) {
      report(ICHK_INDEX_FILE, -1, -1, nullptr, "index file %s: the tree cannot be walked: %s",
             db_->index_name.c_str(), cbstrerror(cberrcode));
      return false;
    }
    // A block whose entries point outside it cannot be read key by key.
    if (st_.damaged_blocks > 0) {
      report(ICHK_TREE, -1, -1, nullptr,
             "index file %s: %d damaged blocks; the keys were not walked (rebuild the index "
             "file)",
             db_->index_name.c_str(), st_.damaged_blocks);
      return false;
    }
    return check_prefixes();
  }

  // Counts the entries under every prefix in one walk of the whole file.
  bool check_prefixes() {
    cbtree *t = cbopen_shared(db_->index_name.c_str(), I_compare, db_->shared, db_->read_only);
    if (t == nullptr) {
      report(ICHK_INDEX_FILE, -1, -1, nullptr, "index file %s: no handle: %s",
             db_->index_name.c_str(), cbstrerror(cberrcode));
      return false;
    }
    int64_t count[256] = {};
    int32_t item = 0;
    int r;
    int64_t steps = 0;
    bool ok = true;
    while ((r = cbnext(t, &item)) == 1) {
      char c = 0;
      if (++steps > st_.entries + 1 || cbkey(t, &c, 1) != 1) {
        ok = false;
        break;
      }
      ++count[static_cast<unsigned char>(c)];
    }
    if (r != I_AFTER) ok = false;
    cbclose(t);
    if (!ok) {
      report(ICHK_TREE, -1, -1, nullptr, "a walk of all entries %s after %s",
             steps > st_.entries + 1 ? "does not end" : "stops",
             I_counted(steps, "entry", "entries").c_str());
      return false;
    }
    for (int p = 1; p < I_pfx_offset; ++p) {
      if (count[p] == 0) continue;
      bool known = false;
      for (index_obj *ix = db_->indexes; ix != nullptr; ix = ix->next) known |= ix->number == p;
      if (!known)
        report(ICHK_DEFINITION, -1, -1, nullptr,
               "%s under prefix %d, which no index definition has",
               I_counted(count[p], "key").c_str(), p);
    }
    return true;
  }

  // What a key's item that is not a record slot points at.
  std::string target_text(int32_t off) const {
    auto hole = std::lower_bound(holes_.begin(), holes_.end(), std::make_pair(off, INT32_MIN));
    if (hole != holes_.end() && hole->first == off) return "a hole";
    if (sorted_has(bad_records_, off)) return "a record whose fields do not parse";
    if (off < db_->data_start || off >= size_) return "outside the slots of the data file";
    for (const I_stretch &d : damaged_)
      if (off >= d.offset && off < d.offset + d.length) return "inside a damaged stretch";
    return "not the start of a slot";
  }

  // The key the record at off gives in ix, or "" when it cannot be built.
  std::string record_key(index_obj *ix, int32_t off, std::vector<char> *body) {
    I_slot s = I_read_slot(db_, r_, off, body);
    if (s.kind != I_slot_kind::record) return "";
    std::vector<const void *> fields(db_->nfields + 1);
    I_mark_fields(db_, body->data(), s.len, fields.data());
    std::vector<char> key(I_db_key.size);
    int n = I_mkkey(ix, fields.data(), key.data(), static_cast<int>(key.size()));
    return n > 0 ? std::string(key.data(), n) : "";
  }

  static int cmp(const std::string &a, const std::string &b) {
    return I_compare(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
  }

  void check_index(index_obj *ix) {
    std::string ph = "Checking index " + ix->name;
    phase(ph.c_str());
    const char *name = ix->name.c_str();
    std::vector<uint16_t> seen(records_.size(), 0);
    std::vector<char> body;
    std::string prev_key;
    int32_t prev_item = 0;
    int64_t keys = 0;
    I_key_walk walk(db_, static_cast<unsigned char>(ix->number), st_.entries + 1);
    int r;
    while ((r = walk.next()) == 1) {
      ++keys;
      const std::string &key = walk.key();
      int32_t off = walk.item();
      auto at = std::lower_bound(records_.begin(), records_.end(), off);
      if (at == records_.end() || *at != off) {
        report(ICHK_KEY_TARGET, off, -1, name, "index %s: key %s points at offset %d, %s", name,
               key_text(key).c_str(), off, target_text(off).c_str());
        continue;
      }
      std::string want = record_key(ix, off, &body);
      if (want.empty() || cmp(key, want) != 0) {
        report(ICHK_KEY_WRONG, off, -1, name,
               "index %s: key %s points at the record at offset %d, whose key is %s", name,
               key_text(key).c_str(), off, key_text(want).c_str());
        continue;
      }
      if (ix->unique && !prev_key.empty() && cmp(prev_key, key) == 0)
        report(ICHK_UNIQUE, off, -1, name,
               "unique index %s: the records at offsets %d and %d share the key %s", name,
               prev_item, off, key_text(key).c_str());
      prev_key = key;
      prev_item = off;
      int32_t item = off;
      cbtree *search = walk.search_tree();
      I_db_object = db_;
      if (search == nullptr ||
          cbfinditem(search, key.data(), static_cast<int>(key.size()), &item) != I_FOUND)
        report(ICHK_KEY_UNFOUND, off, -1, name,
               "index %s: the key %s of the record at offset %d is in the index, but a search "
               "does not find it",
               name, key_text(key).c_str(), off);
      uint16_t &n = seen[at - records_.begin()];
      if (n < UINT16_MAX) ++n;
      if ((keys & 1023) == 0) progress(ph.c_str(), keys, static_cast<int64_t>(records_.size()));
    }
    if (r < 0) {
      report(ICHK_TREE, -1, -1, name, "index %s: the walk of its keys %s after %lld keys", name,
             walk.looping() ? "does not end" : "stops", static_cast<long long>(keys));
      return;
    }
    for (size_t i = 0; i < records_.size(); ++i) {
      if (seen[i] == 1) continue;
      if (seen[i] == 0)
        report(ICHK_KEY_MISSING, records_[i], -1, name,
               "index %s: the record at offset %d (key %s) is missing from it", name, records_[i],
               key_text(record_key(ix, records_[i], &body)).c_str());
      else
        report(ICHK_KEY_DUP, records_[i], -1, name,
               "index %s: the record at offset %d is in it %d times", name, records_[i], seen[i]);
    }
    progress(ph.c_str(), keys, static_cast<int64_t>(records_.size()));
  }

  // Entries of one free-space list: offset -> the lengths its entries give. false when the walk
  // failed.
  bool space_entries(unsigned char prefix, std::map<int32_t, std::vector<int32_t>> *out) {
    const bool by_offset = prefix == I_pfx_offset;
    const size_t want_len = by_offset ? 5 : 3;
    I_key_walk walk(db_, prefix, st_.entries + 1);
    int r;
    while ((r = walk.next()) == 1) {
      const std::string &k = walk.key();
      if (k.size() != want_len) {
        report(ICHK_SPACE_BAD, -1, -1, nullptr, "a %s entry of %zu bytes (it should have %zu)",
               by_offset ? "free-space offset" : "free-space size", k.size(), want_len);
        continue;
      }
      if (by_offset) {
        int32_t off = 0;
        I_get_offset(k.data(), &off);
        (*out)[off].push_back(walk.item());
      } else {
        int16_t len = 0;
        I_get_size(k.data(), &len);
        (*out)[walk.item()].push_back(len);
      }
    }
    if (r < 0)
      report(ICHK_TREE, -1, -1, nullptr, "the walk of the free-space %s entries %s",
             by_offset ? "offset" : "size", walk.looping() ? "does not end" : "stops");
    return r == 0;
  }

  void match_list(const std::map<int32_t, std::vector<int32_t>> &entries, const char *list) {
    std::map<int32_t, int32_t> holes(holes_.begin(), holes_.end());
    for (const auto &[off, len] : holes_) {
      auto e = entries.find(off);
      if (e == entries.end()) {
        report(ICHK_HOLE_UNLISTED, off, -1, nullptr,
               "the hole at offset %d (%d bytes) has no %s entry", off, len, list);
        continue;
      }
      if (e->second.size() > 1)
        report(ICHK_SPACE_DUP, off, -1, nullptr, "the hole at offset %d has %zu %s entries", off,
               e->second.size(), list);
      for (int32_t l : e->second)
        if (l != len)
          report(ICHK_SPACE_STRAY, off, -1, nullptr,
                 "a %s entry gives the hole at offset %d %d bytes; it has %d", list, off, l, len);
    }
    for (const auto &[off, lens] : entries) {
      if (holes.count(off)) continue;
      for (size_t i = 0; i < lens.size(); ++i)
        report(ICHK_SPACE_STRAY, off, -1, nullptr, "a %s entry names offset %d, which is %s", list,
               off, sorted_has(records_, off) ? "a record" : target_text(off).c_str());
    }
  }

  void check_free_space() {
    phase("Checking free-space lists");
    std::map<int32_t, std::vector<int32_t>> by_offset, by_size;
    bool ok = space_entries(I_pfx_offset, &by_offset);
    ok = space_entries(I_pfx_size, &by_size) && ok;
    if (ok) {
      match_list(by_offset, "offset");
      match_list(by_size, "size");
    }
    for (const auto &[a, b] : unmerged_)
      report(ICHK_UNMERGED, a, -1, nullptr,
             "the holes at offsets %d and %d are adjacent and were not merged", a, b);
  }
};

}  // namespace

extern "C" int icheck_db(db_obj *db, const isam_check_hooks *hooks) {
  I_mclear();
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) return I_mfail(IE_BAD_DB, "not an open database");
  I_db_object = db;
  I_db_read_lock lock(db);
  if (lock.take() != 1) return -1;
  return Checker(db, hooks).run();
}

extern "C" int icheck_index_file(db_obj *db, void (*report)(const char *message, void *ctx),
                                 void *ctx) {
  I_mclear();
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) return I_mfail(IE_BAD_DB, "not an open database");
  if (db->def_tree == nullptr)
    return I_mfail(IE_INDEX_OPEN, "%s: the database was opened without its index file",
                   db->data_name.c_str());
  I_db_object = db;
  I_db_read_lock lock(db);
  if (lock.take() != 1) return -1;
  I_db_object = db;
  int n = cbcheck(db->def_tree, report, ctx);
  if (n < 0)
    return I_mfail(IE_INDEX_FILE, "%s: the tree cannot be walked: %s", db->index_name.c_str(),
                   cbstrerror(cberrcode));
  return n;
}

extern "C" int iis_index_file(const char *path) {
  if (path == nullptr) return I_fail(IE_ARGUMENT);
  // The definitions are read through a handle that orders keys as the layer does, so that the
  // cursor finds its way among them; they sort before every other entry.
  cbjournal_use(path, nullptr);
  cbtree *t = cbopen_shared(path, I_compare, 1, 1);
  if (t == nullptr) return -1;
  static const char kPhysical[] = "\0Physical Index";  // with its closing NUL: 16 bytes
  char key[300];
  int32_t item = 0, len = 0;
  int found = 0;
  for (int n = 0; n <= kMaxIndexNumber + 1 && cbnext(t, &item) == 1; ++n) {
    if (cbkeylen(t, &len) != 1 || len < 1 || cbkey(t, key, sizeof key) != 1 || key[0] != '\0')
      break;
    if (len == 16 && std::memcmp(key, kPhysical, 16) == 0) {
      found = 1;
      break;
    }
  }
  cbclose(t);
  return found;
}

extern "C" const char *icheck_name(int code) {
  switch (code) {
    case ICHK_HEADER:
      return "data file header";
    case ICHK_SLOT:
      return "slot chain";
    case ICHK_FIELDS:
      return "record fields";
    case ICHK_INDEX_FILE:
      return "index file";
    case ICHK_TREE:
      return "tree structure";
    case ICHK_DEFINITION:
      return "index definitions";
    case ICHK_KEY_TARGET:
      return "key target";
    case ICHK_KEY_WRONG:
      return "wrong key";
    case ICHK_KEY_MISSING:
      return "missing key";
    case ICHK_KEY_DUP:
      return "duplicate key";
    case ICHK_UNIQUE:
      return "unique key";
    case ICHK_KEY_UNFOUND:
      return "key not found";
    case ICHK_HOLE_UNLISTED:
      return "unlisted hole";
    case ICHK_SPACE_STRAY:
      return "stray free-space entry";
    case ICHK_SPACE_DUP:
      return "duplicate free-space entry";
    case ICHK_UNMERGED:
      return "unmerged holes";
    case ICHK_SPACE_BAD:
      return "malformed free-space entry";
    default:
      return "problem";
  }
}

namespace {

// What is wrong with a data file's header, into *found: 1, or -1 when the file cannot be read.
// The file is opened shared (a read lock on its first byte while it is read), or, not `shared`,
// for this process alone as an exclusive open takes it (the whole file, no read lock).
int header_problems(const std::string &data_name, std::vector<std::string> *found,
                    bool shared = true) {
  int fd = _cb_openfile(data_name.c_str(), 0, shared ? 1 : 0);
  if (fd < 0)
    return I_mfail(IE_DATA_OPEN, "%s: cannot be opened: %s", data_name.c_str(),
                   I_os_reason().c_str());
  auto say = [&](const std::string &text) { found->push_back(text); };
  int32_t size = 0;
  int16_t desc_len = 0, count = 0;
  if (_cb_filesize(fd, &size) != 1 || _cb_read(fd, 0, 2, &desc_len) != 1 ||
      _cb_read(fd, 2, 2, &count) != 1) {
    say("data file header: the file is too short for a header (" + I_counted(size, "byte") + ")");
  } else if (desc_len < 0 || count < 0) {
    say("data file header: descriptor block length " + std::to_string(desc_len) +
        " and field count " + std::to_string(count) + " cannot both be right");
  } else if (4 + desc_len > size) {
    say("data file header: a descriptor block of " + I_counted(desc_len, "byte") +
        " does not fit the file (" + I_counted(size, "byte") + ")");
  } else {
    std::vector<char> block(desc_len);
    int found = 0;
    if (desc_len > 0 && _cb_read(fd, 4, desc_len, block.data()) != 1) {
      say("data file header: the descriptor block cannot be read");
    } else {
      for (char c : block) found += c == '\0';
      if (desc_len > 0 && block.back() != '\0')
        say("data file header: the descriptor block does not end with a NUL");
      if (found != count)
        say("data file header: field count " + std::to_string(count) +
            ", but the descriptor block holds " + I_counted(found, "descriptor"));
    }
  }
  _cb_closefile(fd);
  return 1;
}

// Why a database did not open, in words that say what the file is when it is not what it
// should be (iopen_reason): from the codes the failed open left. A header is read as the open
// read it, `shared` or for this process alone.
std::string open_failure(const std::string &data_name, const std::string &index_name, int code,
                         int os_error, int cb_error, bool shared) {
  struct stat st {};
  const bool exists = ::stat(data_name.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode) && (code == IE_DATA_OPEN || code == IE_DATA_FILE))
    return data_name + ": is a directory, not an ISAM data file";
  switch (code) {
    case IE_DATA_OPEN:
      if (os_error == ENOENT) return data_name + ": does not exist";
      if (I_lock_conflict(data_name))
        return data_name + ": another process has the database open for itself alone";
      return data_name + ": cannot be opened: " + I_os_reason();
    case IE_DATA_FILE: {
      if (exists && st.st_size == 0) return data_name + ": is empty, not an ISAM data file";
      std::vector<std::string> header;
      if (header_problems(data_name, &header, shared) == 1 && !header.empty())
        return data_name + ": not an ISAM data file, or its header is damaged: " +
               header.front().substr(header.front().find(": ") + 2);
      return data_name + ": its header cannot be read: " + I_os_reason();
    }
    case IE_INDEX_OPEN:
    case IE_INDEX_FILE:
      if (cb_error == CBE_OPEN && os_error == ENOENT) return index_name + ": does not exist";
      return index_name + ": cannot be opened: " + cbstrerror(cb_error);
    case IE_LOCK:
      return data_name + ": its header is locked by another process";
    case IE_ROLLBACK:
      return I_journal_name(data_name.c_str()) +
             ": a change cut short by a crash waits to be rolled back, which needs the database "
             "open for writing";
    default:
      return data_name + ": cannot be opened: " + istrerror(code);
  }
}

}  // namespace

const char *I_open_reason(const char *name, bool shared) {
  const int code = isam_errno, os_error = _cbt_doserrno, cb_error = cberrcode;
  I_mclear();
  std::string data_name, index_name;
  if (!I_file_names(name, &data_name, &index_name)) return imaint_message();
  std::string text = open_failure(data_name, index_name, code, os_error, cb_error, shared);
  I_mfail(code, "%s", text.c_str());
  cberrcode = cb_error;
  return imaint_message();
}

extern "C" const char *iopen_reason(const char *name) {
  return I_open_reason(name, true);
}

extern "C" int icheck_unopened(const char *name, const isam_check_hooks *hooks) {
  const int code = isam_errno, cb_error = cberrcode;
  // After iopen_db_exclusive (a check without locks) the files are opened as it opens them, for
  // this process alone; after iopen_db_shared, shared and read-only beside other processes.
  const int shared = I_take_exclusive_failure(name) ? 0 : 1;
  I_mclear();
  isam_check_hooks h = hooks ? *hooks : isam_check_hooks{};
  std::string data_name, index_name;
  if (!I_file_names(name, &data_name, &index_name)) return -1;
  const std::string why = istrerror(code);
  // A directory opens for reading, so its "header" would be checked as a short file's.
  struct stat st {};
  const bool directory = ::stat(data_name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (directory || code == IE_DATA_OPEN || code == IE_LOCK || code == IE_OPEN ||
      code == IE_NO_MEMORY || code == IE_NAME_LONG || code == IE_ROLLBACK) {
    isam_errno = code;
    I_open_reason(name, shared != 0);
    return -1;
  }
  std::vector<std::string> header;
  if (header_problems(data_name, &header, shared != 0) != 1) return -1;
  if (!header.empty()) {
    if (h.phase) h.phase("Checking data file", h.ctx);
    for (const std::string &text : header) {
      isam_problem p{ICHK_HEADER, -1, -1, nullptr, text.c_str()};
      if (h.problem) h.problem(&p, h.ctx);
    }
    return static_cast<int>(header.size());
  }
  // The header is sound: the index file is what failed. Its own reason, from an open of it alone.
  std::string failure = "index file " + index_name + " cannot be opened: " + why;
  cbjournal_use(index_name.c_str(), nullptr);
  cbtree *probe = cbopen_shared(index_name.c_str(), I_compare, shared, 1);
  if (probe == nullptr) {
    failure += " (" + std::string(cbstrerror(cberrcode)) + ")";
  } else {
    // The file opens: what failed was reading its definitions.
    if (cb_error != 0) failure += " (" + std::string(cbstrerror(cb_error)) + ")";
    cbclose(probe);
  }
  db_obj *db = I_new_db_obj();
  if (db == nullptr) return I_mfail(IE_NO_MEMORY, "out of memory");
  if (I_dfopen(db, data_name.c_str(), shared, 1) != 1) {
    int c = isam_errno;
    I_dfclose(db);
    return I_mfail(c, "%s: cannot be opened: %s", data_name.c_str(), istrerror(c));
  }
  int found = Checker(db, &h, failure).run();
  I_dfclose(db);
  return found;
}
