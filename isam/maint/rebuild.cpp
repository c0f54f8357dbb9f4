// SPDX-License-Identifier: MIT
// Rebuild: a new index file made from the data file, and what it shares with compaction (the
// database opened for exclusive use, its definitions, the walk along its chain, the rejects).
//
// Order of the work, so that a failure at any step leaves the database as it was:
//   1. the data file opened with its whole file locked (no other process can open the
//      database from here on); the index file locked and given back once, to prove that no
//      process has it open; the definitions read from it (or from the schema file; under
//      salvage from the intact entries of its blocks or from its backups);
//   2. the slot chain walked (under salvage: damaged length words mended, salvage.cpp, and
//      damaged stretches skipped) and the new index file made under a temporary name:
//      definitions, every record's keys (a record a unique index refuses is set aside), the
//      free-space entries of the holes the data file will have;
//   3. the records set aside written to the rejects file; under salvage a copy of the data
//      file kept; then the data file's length words mended: records keep the lengths salvage
//      found, set-aside slots and skipped stretches become holes, adjacent holes one;
//   4. the old index file copied to NAME.idx.bak (NAME.idx.bak.N when that exists) and the new
//      one renamed to NAME.idx, replacing it in one step.
#include <algorithm>
#include <cstring>

#include "btree/cbjournal.h"
#include "isam/maint/json.h"
#include "isam/maint/maint.h"

namespace {

constexpr int kMaxExtent = kMaxBody + 2;  // the largest slot: a length word and 32767 bytes

void report(const isam_rebuild_opts &o, int kind, int32_t off, int32_t len,
            const std::string &text) {
  if (o.report) o.report(kind, off, len, text.c_str(), o.ctx);
}

// The first line of a file, read through the file-access table. 1 or -1.
int first_line(const char *path, std::string *line) {
  int fd = _cb_openfile(path, 0, 0);
  if (fd < 0)
    return I_mfail(IME_NO_SCHEMA, "%s: cannot be opened: %s", path, I_os_reason().c_str());
  int32_t size = 0;
  _cb_filesize(fd, &size);
  line->clear();
  char buf[4096];
  int r = 1;
  for (int32_t at = 0; at < size && line->find('\n') == std::string::npos; at += sizeof buf) {
    int n = static_cast<int>(std::min<int32_t>(sizeof buf, size - at));
    if (_cb_read(fd, at, n, buf) != 1) {
      r = I_mfail(IME_NO_SCHEMA, "%s: cannot be read: %s", path, I_os_reason().c_str());
      break;
    }
    line->append(buf, n);
    if (line->size() > (1u << 20)) break;
  }
  _cb_closefile(fd);
  size_t nl = line->find('\n');
  if (nl != std::string::npos) line->resize(nl);
  return r;
}

int schema_from_file(I_source *src, const char *path) {
  std::string line, why;
  I_schema s;
  if (first_line(path, &line) != 1) return -1;
  if (I_parse_schema(line, &s, &why) != 1)
    return I_mfail(IME_NO_SCHEMA, "%s: not a dump's schema line: %s", path, why.c_str());
  if (s.fields != src->schema.fields)
    return I_mfail(IME_NO_SCHEMA, "%s: the schema's fields differ from those of %s", path,
                   src->data_name.c_str());
  for (size_t i = 0; i < s.indexes.size(); ++i) s.indexes[i].number = static_cast<int>(i) + 1;
  src->schema.indexes = s.indexes;
  src->schema.block_size = s.block_size;
  return 1;
}

// A free stretch [offset, offset + length) of the data file as holes: pieces of at most the
// largest slot, none smaller than the smallest hole (length >= 3).
std::vector<I_slot> as_holes(int32_t offset, int32_t length) {
  std::vector<I_slot> out;
  while (length > 0) {
    int32_t piece = std::min(length, kMaxExtent);
    if (length - piece > 0 && length - piece < kMinHoleExtent) piece -= kMinHoleExtent;
    I_slot h;
    h.offset = offset;
    h.len = static_cast<int16_t>(-(piece - 2));
    h.kind = I_slot_kind::hole;
    out.push_back(h);
    offset += piece;
    length -= piece;
  }
  return out;
}

}  // namespace

I_source::~I_source() {
  int code = isam_errno;  // the caller's failure, not that of the clean-up
  if (db != nullptr) {
    I_ifclose(db);
    I_dfclose(db);
  }
  isam_errno = code;
}

int I_open_source(const char *name, const isam_rebuild_opts &o, I_source *src) {
  if (cbbufsize() == 0 && isaminit(16, 32768) != 1)
    return I_mfail(isam_errno, "the record manager cannot be started: %s", I_reason().c_str());
  if (!I_file_names(name, &src->data_name, &src->index_name)) return -1;
  if (idbhandle(name) != nullptr)
    return I_mfail(IE_OPEN, "%s: the database is open in this process", src->data_name.c_str());
  if (I_db_key.buf.empty()) {
    I_db_key.buf.assign(cbbufsize(), '\0');
    I_db_key.size = cbbufsize();
  }
  src->db = I_new_db_obj();
  if (src->db == nullptr) return I_mfail(IE_NO_MEMORY, "out of memory");
  if (I_dfopen(src->db, src->data_name.c_str(), 0, 0) != 1) {
    if (isam_errno == IE_DATA_OPEN && I_lock_conflict(src->data_name))
      return I_mfail(IME_IN_USE, "%s: another process has the database open",
                     src->data_name.c_str());
    // Said as every failed open says it: what the file is when it is not a data file.
    iopen_reason(name);
    return -1;
  }
  // A change a crash cut short is rolled back first, then the journal made void: the files it
  // would put back are about to be made anew.
  bool rolled_back = false;
  if (I_recover_files(I_journal_name(name), src->index_name, src->db->data_fd, &rolled_back) != 1)
    return -1;
  if (rolled_back)
    report(o, IRB_ROLLED_BACK, -1, -1,
           "a change cut short by a crash was rolled back from " + I_journal_name(name));
  I_void_journal(name);
  if (I_probe_index(src->index_name, &src->index_exists) != 1) return -1;
  if (_cb_filesize(src->db->data_fd, &src->size) != 1)
    return I_mfail(IE_DATA_FILE, "%s: its size cannot be read", src->data_name.c_str());
  // Under salvage the old index file's blocks tell where slots start, and may hold the
  // definitions when its tree does not give them. A file that cannot be scanned tells nothing.
  if (o.salvage && src->index_exists && I_read_old_index(src->db, src->index_name, &src->old) != 1)
    src->old = I_old_index{};
  std::string unreadable;
  if (src->index_exists) {
    if (I_read_definitions(src->db, src->index_name, &src->schema) == 1) {
      report(o, IRB_DEFINITIONS, -1, -1, "index definitions from " + src->index_name);
      return 1;
    }
    unreadable = imaint_message();
  } else {
    unreadable = src->index_name + ": no such file";
  }
  for (int i = 0; i < src->db->nfields; ++i)
    src->schema.fields.emplace_back(src->db->field_names[i]);
  if (o.schema_file != nullptr) {
    if (schema_from_file(src, o.schema_file) != 1) return -1;
    report(o, IRB_DEFINITIONS, -1, -1,
           unreadable + "; index definitions from " + std::string(o.schema_file));
    return 1;
  }
  if (!o.salvage) return I_mfail(IME_NO_SCHEMA, "%s, and no schema was given", unreadable.c_str());
  std::vector<std::string> notes;
  int found = I_find_definitions(src->db, src->index_name, src->old, &src->schema, &notes);
  std::string none = found == 1 ? "" : imaint_message();
  for (size_t i = 0; i < notes.size(); ++i)
    report(o, IRB_DEFINITIONS, -1, -1, i == 0 ? unreadable + "; " + notes[i] : notes[i]);
  if (found != 1) return I_mfail(IME_NO_SCHEMA, "%s; %s", unreadable.c_str(), none.c_str());
  return 1;
}

int I_scan_source(I_source *src, const isam_rebuild_opts &o, I_data_reader *r) {
  I_chain chain(src->db, r, true);
  I_salvage salvage(src->db, r, src->old, src->schema);
  // A slot that salvage decided on: reported, and when its length word is mended the chain
  // goes on where the slot now ends, and every later read of the slot sees the new word.
  auto decided = [&](const I_salvaged &d) {
    report(o, d.mended ? IRB_MENDED : IRB_SUSPECT, d.slot.offset, d.slot.len, d.text);
    if (!d.mended) return;
    src->mended.push_back(d.slot);
    r->set_len_word(d.slot.offset, d.slot.len);
    chain.resume_at(d.slot.end());
  };
  I_slot s;
  I_salvaged d;
  for (int64_t n = 0;; ++n) {
    int step = chain.next(&s);
    if (step == 0) break;
    if (step > 0) {
      if (o.salvage && salvage.check(s, &d)) {
        decided(d);
        s = d.slot;
      }
      src->slots.push_back(s);
    } else if (o.salvage && !r->failed() && salvage.keep_damaged(s, &d)) {
      decided(d);
      src->slots.push_back(d.slot);
    } else {
      const char *what = s.kind == I_slot_kind::bad_fields ? "its fields do not parse"
                         : s.kind == I_slot_kind::bad_length
                             ? "its length word runs past the end of the file"
                             : "it cannot be read";
      if (r->failed())
        return I_mfail(IE_DATA_FILE, "%s: cannot be read: %s", src->data_name.c_str(),
                       I_os_reason().c_str());
      if (!o.salvage)
        return I_mfail(IME_DAMAGED, "%s: the slot at offset %d is damaged (%s)",
                       src->data_name.c_str(), s.offset, what);
      I_stretch gap = chain.resync();
      src->skipped.push_back(gap);
      char text[200];
      std::snprintf(text, sizeof text, "skipped %s at offset %d (the slot there: %s)",
                    I_counted(gap.length, "byte").c_str(), gap.offset, what);
      report(o, IRB_SKIPPED, gap.offset, gap.length, text);
    }
    if (o.progress && (n & 4095) == 0)
      o.progress("Reading data file", chain.position(), src->size, o.ctx);
  }
  if (o.progress) o.progress("Reading data file", src->size, src->size, o.ctx);
  return 1;
}

void I_reject(I_source *src, const isam_rebuild_opts &o, const I_slot &s, const std::string &why) {
  src->rejected.push_back(s.offset);
  report(o, IRB_REJECTED, s.offset, s.len,
         "record at offset " + std::to_string(s.offset) + " set aside: " + why);
}

std::string I_unique_clash(index_obj *ix, const void *const *fields) {
  std::vector<char> key(I_db_key.size);
  int n = I_mkkey(ix, fields, key.data(), static_cast<int>(key.size()));
  if (n < 0) return "its key for index \"" + ix->name + "\" is too long";
  if (!ix->unique) return "";
  int32_t item = 0;
  I_db_object = ix->db;
  if (cbfind(ix->tree, key.data(), n, &item) != I_FOUND) return "";
  std::string shown(key.data() + 1, static_cast<size_t>(n - 1));
  while (!shown.empty() && shown.back() == '\0') shown.pop_back();
  return "unique index \"" + ix->name + "\" holds its key \"" + shown + "\" already";
}

int I_write_rejects(I_source *src, I_data_reader *r, std::string *file) {
  if (src->rejected.empty()) return 1;
  char base[kNameBufSize];
  std::snprintf(base, sizeof base, "%s", src->data_name.c_str());
  chg_extent(base, ".rejects");
  *file = I_fresh_name(base);
  int fd = _cb_create(file->c_str());
  if (fd < 0)
    return I_mfail(IME_OUTPUT, "%s: cannot be created: %s", file->c_str(), I_os_reason().c_str());
  int32_t at = 0;
  auto put = [&](const std::string &text) {
    if (_cb_write(fd, at, static_cast<int>(text.size()), text.data()) != 1) {
      I_mfail(IME_OUTPUT, "%s: cannot be written: %s", file->c_str(), I_os_reason().c_str());
      return false;
    }
    at += static_cast<int32_t>(text.size());
    return true;
  };
  int64_t written = 0;
  // The rejects dump describes the database the records came from, indexes included.
  int ok = I_write_dump(src->db, src->schema, r, src->rejected, put, &written, nullptr, nullptr);
  if (_cb_closefile(fd) == -1 && ok == 1)
    ok = I_mfail(IME_OUTPUT, "%s: cannot be written: %s", file->c_str(), I_os_reason().c_str());
  if (ok != 1) _cb_remove(file->c_str());
  return ok;
}

namespace {

// The rebuild proper, on an opened and scanned source.
class Rebuild {
 public:
  Rebuild(I_source *src, const isam_rebuild_opts &o, I_data_reader *r, isam_rebuild_result *res)
      : src_(src),
        o_(o),
        r_(r),
        res_(res),
        db_(src->db),
        temp_(I_temp_name(src->index_name, "new")) {}
  ~Rebuild() {
    int code = isam_errno;  // the caller's failure, not that of the clean-up
    I_ifclose(db_);
    if (!done_) _cb_remove(temp_.c_str());
    isam_errno = code;
  }

  int run() {
    if (make_index_file() != 1 || enter_records() != 1 || plan_holes() != 1 || enter_holes() != 1)
      return -1;
    if (I_ifclose(db_) != 1)
      return I_mfail(IE_INDEX_FILE, "%s: cannot be written: %s", temp_.c_str(), I_reason().c_str());
    std::string rejects;
    if (I_write_rejects(src_, r_, &rejects) != 1) return -1;
    std::snprintf(res_->rejects_file, sizeof res_->rejects_file, "%s", rejects.c_str());
    if (mend_data() != 1) return -1;
    if (keep_old_index() != 1) return -1;
    // One rename puts the new file in place of the old: a failure leaves the old one there.
    if (I_rename(temp_, src_->index_name) != 1) return -1;
    done_ = true;
    return 1;
  }

 private:
  I_source *src_;
  const isam_rebuild_opts &o_;
  I_data_reader *r_;
  isam_rebuild_result *res_;
  db_obj *db_;
  std::string temp_;
  bool done_ = false;
  std::vector<I_slot> holes_;     // the holes of the mended data file
  std::vector<I_slot> lengthen_;  // records that take in a free stretch too small for a hole

  // The old index file copied to NAME.idx.bak (or the first of NAME.idx.bak.1, .2, ... that does
  // not exist: an earlier backup is never replaced), so that the new one can replace it in one
  // step. An old file that cannot be read whole is moved there instead (then, should the new one
  // not follow it, moved back). 1 or -1.
  int keep_old_index() {
    if (!src_->index_exists) return 1;
    const std::string bak = I_fresh_name(src_->index_name + ".bak");
    int fd = _cb_openfile(src_->index_name.c_str(), 0, 0);
    int copied = fd >= 0 ? I_copy_file(fd, src_->index_name, bak) : -1;
    if (fd >= 0) _cb_closefile(fd);
    if (copied != 1 && I_rename_all({{src_->index_name, bak}}) != 1) return -1;
    std::snprintf(res_->index_backup, sizeof res_->index_backup, "%s", bak.c_str());
    return 1;
  }

  int make_index_file() {
    int bs = src_->schema.block_size > 0 ? src_->schema.block_size : 4096;
    if (bs > cbbufsize())
      return I_mfail(IE_BLOCK_SIZE, "%s: block size %d is larger than the buffers (%d)",
                     src_->index_name.c_str(), bs, cbbufsize());
    I_db_object = db_;
    cbjournal_use(temp_.c_str(), nullptr);  // the file becomes the index file by its rename
    cbtree *t = cbcreate(temp_.c_str(), I_compare, bs);
    if (t == nullptr)
      return I_mfail(IE_INDEX_FILE, "%s: cannot be created: %s", temp_.c_str(),
                     cbstrerror(cberrcode));
    int r = I_ins_phys(t);
    std::vector<char> entry(I_db_key.size);
    for (const I_index_def &d : src_->schema.indexes) {
      if (r != 1) break;
      std::vector<const char *> specs;
      for (const std::string &k : d.specs) specs.push_back(k.c_str());
      specs.push_back(nullptr);
      int n = I_mkdesc(d.name.c_str(), specs.data(), entry.data(), static_cast<int>(entry.size()));
      r = n > 0 && cbinsert(t, entry.data(), n, d.number, 0) == 1 ? 1 : -1;
    }
    if (cbclose(t) != 1) r = -1;
    if (r != 1)
      return I_mfail(IE_INDEX_FILE, "%s: the definitions cannot be written: %s", temp_.c_str(),
                     cbstrerror(cberrcode));
    if (I_ifopen(db_, temp_.c_str(), 0, 0) != 1)
      return I_mfail(isam_errno, "%s: cannot be opened: %s", temp_.c_str(), I_reason().c_str());
    return 1;
  }

  // Enters one record into every keyed index; a record that an index refuses leaves none of
  // its keys behind and is set aside. 1, or -1 on a failure of the index file.
  int enter(const I_slot &s, const void *const *fields) {
    std::vector<index_obj *> done;
    for (index_obj *ix = db_->indexes; ix != nullptr; ix = ix->next) {
      if (ix->number == 0) continue;
      std::string clash = I_unique_clash(ix, fields);
      if (clash.empty() && I_up1index(ix, fields, s.offset) == 1) {
        done.push_back(ix);
        continue;
      }
      if (clash.empty())
        return I_mfail(isam_errno, "%s: the keys of the record at offset %d cannot be entered: %s",
                       temp_.c_str(), s.offset, I_reason().c_str());
      for (index_obj *back : done) I_del1index(back, fields, s.offset);
      I_reject(src_, o_, s, clash);
      return 1;
    }
    ++res_->records;
    return 1;
  }

  int enter_records() {
    std::vector<char> body;
    std::vector<const void *> fields(db_->nfields + 1);
    int64_t n = 0;
    for (const I_slot &s : src_->slots) {
      if (s.kind != I_slot_kind::record) continue;
      I_slot again = I_read_slot(db_, r_, s.offset, &body);
      if (again.kind != I_slot_kind::record)
        return I_mfail(IE_DATA_FILE, "%s: cannot be read: %s", src_->data_name.c_str(),
                       I_os_reason().c_str());
      I_mark_fields(db_, body.data(), s.len, fields.data());
      I_db_object = db_;
      if (enter(s, fields.data()) != 1) return -1;
      if (o_.progress && (++n & 1023) == 0)
        o_.progress("Building indexes", n, static_cast<int64_t>(src_->slots.size()), o_.ctx);
    }
    return 1;
  }

  // The holes the data file is to have: holes, set-aside slots and skipped stretches, each run
  // of them that touch one another made one free stretch, cut into holes no longer than a slot.
  // 1, or -1 for a stretch too short for a hole that no record before it can take in.
  int plan_holes() {
    struct Free {
      int32_t offset, length;
    };
    std::vector<Free> free;
    std::vector<int32_t> rejected = src_->rejected;
    std::sort(rejected.begin(), rejected.end());
    for (const I_slot &s : src_->slots)
      if (s.kind == I_slot_kind::hole ||
          std::binary_search(rejected.begin(), rejected.end(), s.offset))
        free.push_back({s.offset, s.extent()});
    for (const I_stretch &g : src_->skipped) free.push_back({g.offset, g.length});
    std::sort(free.begin(), free.end(),
              [](const Free &a, const Free &b) { return a.offset < b.offset; });
    std::vector<Free> runs;
    for (const Free &f : free) {
      if (!runs.empty() && runs.back().offset + runs.back().length == f.offset)
        runs.back().length += f.length;
      else
        runs.push_back(f);
    }
    for (const Free &f : runs) {
      if (f.length >= kMinHoleExtent) {
        for (const I_slot &h : as_holes(f.offset, f.length)) holes_.push_back(h);
        continue;
      }
      // One or two bytes: the record before them takes them as leftover bytes of its body.
      auto before = std::find_if(src_->slots.begin(), src_->slots.end(),
                                 [&](const I_slot &s) { return s.end() == f.offset; });
      if (before != src_->slots.end() && before->kind == I_slot_kind::record &&
          before->len + f.length <= kMaxBody) {
        I_slot grown = *before;
        grown.len = static_cast<int16_t>(grown.len + f.length);
        lengthen_.push_back(grown);
      } else {
        return I_mfail(IME_DAMAGED, "%s: %s at offset %d, too few for a hole",
                       src_->data_name.c_str(), I_counted(f.length, "free byte").c_str(), f.offset);
      }
    }
    return 1;
  }

  int enter_holes() {
    for (const I_slot &h : holes_) {
      int16_t len = static_cast<int16_t>(-h.len);
      if (I_add_size_hole(db_->space_tree, len, h.offset) != 1 ||
          I_add_offset_hole(db_->space_tree, len, h.offset) != 1)
        return I_mfail(IE_INDEX_FILE, "%s: the free-space lists cannot be written: %s",
                       temp_.c_str(), I_reason().c_str());
      ++res_->holes;
    }
    return 1;
  }

  // Writes every length word that the mended records, the new holes and the lengthened records
  // need (in that order: a record both mended and lengthened gets the lengthened word).
  int mend_data() {
    bool changes = !lengthen_.empty() || !src_->rejected.empty() || !src_->skipped.empty() ||
                   !src_->mended.empty();
    for (const I_slot &h : holes_) {
      auto old = std::find_if(src_->slots.begin(), src_->slots.end(),
                              [&](const I_slot &s) { return s.offset == h.offset; });
      changes |= old == src_->slots.end() || old->len != h.len;
    }
    if (!changes) return 1;
    if (!src_->skipped.empty() || !src_->mended.empty()) {
      std::string bak = I_fresh_name(src_->data_name + ".bak");
      if (I_copy_file(db_->data_fd, src_->data_name, bak) != 1) return -1;
      std::snprintf(res_->data_backup, sizeof res_->data_backup, "%s", bak.c_str());
    }
    std::vector<I_slot> words = src_->mended;
    words.insert(words.end(), holes_.begin(), holes_.end());
    words.insert(words.end(), lengthen_.begin(), lengthen_.end());
    for (const I_slot &w : words)
      if (I_putlen(db_->data_fd, w.offset, w.len) != 1)
        return I_mfail(IE_DATA_FILE, "%s: cannot be written: %s", src_->data_name.c_str(),
                       I_os_reason().c_str());
    if (_cb_commitblk(db_->data_fd) == -1)
      return I_mfail(IE_DATA_FILE, "%s: cannot be written: %s", src_->data_name.c_str(),
                     I_os_reason().c_str());
    return 1;
  }
};

}  // namespace

int I_rebuild_job(const char *name, const isam_rebuild_opts *opts, isam_rebuild_result *result,
                  const I_source_work &work) {
  I_mclear();
  isam_errno = IE_NONE;
  isam_rebuild_opts o = opts ? *opts : isam_rebuild_opts{};
  isam_rebuild_result local;
  isam_rebuild_result *res = result ? result : &local;
  *res = isam_rebuild_result{};
  I_source src;
  if (I_open_source(name, o, &src) != 1) return -1;
  I_data_reader reader(src.db->data_fd, src.size);
  if (I_scan_source(&src, o, &reader) != 1) return -1;
  for (const I_stretch &g : src.skipped) {
    ++res->skipped;
    res->skipped_bytes += g.length;
  }
  if (work(&src, o, &reader, res) != 1) return -1;
  res->rejected = static_cast<int32_t>(src.rejected.size());
  res->mended = static_cast<int32_t>(src.mended.size());
  return 1;
}

extern "C" int irebuild_db(const char *name, const isam_rebuild_opts *opts,
                           isam_rebuild_result *result) {
  return I_rebuild_job(name, opts, result,
                       [](I_source *src, const isam_rebuild_opts &o, I_data_reader *r,
                          isam_rebuild_result *res) { return Rebuild(src, o, r, res).run(); });
}
