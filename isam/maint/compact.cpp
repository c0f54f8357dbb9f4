// SPDX-License-Identifier: MIT
// Compaction: the records of a database copied in data-file order into a new database made
// under a temporary name beside it (no holes: every record is appended), its indexes made from
// the same definitions, and the new files renamed into place at the end. The old files are kept
// as NAME.db.bak and NAME.idx.bak (with a number added when those exist). Until the renames the
// old database is untouched; its data file stays locked whole throughout, so no other process
// can open it meanwhile. The index file goes into place first: a process that opens the
// database between the renames is still refused by the old data file.
#include "isam/maint/maint.h"

namespace {

class Compact {
 public:
  Compact(I_source *src, const isam_rebuild_opts &o, I_data_reader *r, isam_rebuild_result *res)
      : src_(src), o_(o), r_(r), res_(res), name_(I_temp_db_name(src->data_name, "compact")) {}
  ~Compact() {
    int code = isam_errno;  // the caller's failure, not that of the clean-up
    if (db_ != nullptr) iclose_db(db_);
    if (!done_) I_remove_db_files(name_.c_str());
    isam_errno = code;
  }

  int run() {
    I_remove_db_files(name_.c_str());
    db_ = I_create_from_schema(name_.c_str(), src_->schema);
    if (db_ == nullptr) return -1;
    if (copy_records() != 1) return -1;
    db_obj *db = db_;
    db_ = nullptr;
    if (iclose_db(db) != 1)
      return I_mfail(isam_errno, "%s: cannot be written: %s", name_.c_str(), I_reason().c_str());
    std::string rejects;
    if (I_write_rejects(src_, r_, &rejects) != 1) return -1;
    std::snprintf(res_->rejects_file, sizeof res_->rejects_file, "%s", rejects.c_str());
    return swap_files();
  }

 private:
  I_source *src_;
  const isam_rebuild_opts &o_;
  I_data_reader *r_;
  isam_rebuild_result *res_;
  std::string name_;
  db_obj *db_ = nullptr;
  bool done_ = false;

  int copy_records() {
    std::vector<char> body;
    std::vector<const void *> fields(src_->db->nfields + 1);
    int64_t n = 0;
    for (const I_slot &s : src_->slots) {
      if (s.kind != I_slot_kind::record) continue;
      I_slot again = I_read_slot(src_->db, r_, s.offset, &body);
      if (again.kind != I_slot_kind::record)
        return I_mfail(IE_DATA_FILE, "%s: cannot be read: %s", src_->data_name.c_str(),
                       I_os_reason().c_str());
      I_mark_fields(src_->db, body.data(), s.len, fields.data());
      // A record a unique index would refuse is set aside before it is added, so that the new
      // data file gets no hole from an undone add.
      std::string clash;
      for (index_obj *ix = db_->indexes; ix != nullptr && clash.empty(); ix = ix->next)
        if (ix->number != 0) clash = I_unique_clash(ix, fields.data());
      if (!clash.empty()) {
        I_reject(src_, o_, s, clash);
        continue;
      }
      if (iaddrec(db_, nullptr, fields.data()) != 1)
        return I_mfail(isam_errno, "%s: the record at offset %d cannot be copied: %s",
                       name_.c_str(), s.offset, I_reason().c_str());
      ++res_->records;
      if (o_.progress && (++n & 1023) == 0)
        o_.progress("Writing data file", n, static_cast<int64_t>(src_->slots.size()), o_.ctx);
    }
    return 1;
  }

  int swap_files() {
    std::string new_data, new_index;
    if (!I_file_names(name_.c_str(), &new_data, &new_index)) return -1;
    // Earlier backups stay: each old file goes to the first free NAME.bak, NAME.bak.1, ...
    std::string index_bak = I_fresh_name(src_->index_name + ".bak");
    std::string data_bak = I_fresh_name(src_->data_name + ".bak");
    std::vector<std::pair<std::string, std::string>> steps;
    if (src_->index_exists) steps.push_back({src_->index_name, index_bak});
    steps.push_back({new_index, src_->index_name});
    steps.push_back({src_->data_name, data_bak});
    steps.push_back({new_data, src_->data_name});
    if (I_rename_all(steps) != 1) return -1;
    done_ = true;
    // The new files came from a database of their own, whose journal stays behind: it goes.
    std::string journal = I_journal_name(name_.c_str());
    if (!journal.empty()) _cb_remove(journal.c_str());
    if (src_->index_exists)
      std::snprintf(res_->index_backup, sizeof res_->index_backup, "%s", index_bak.c_str());
    std::snprintf(res_->data_backup, sizeof res_->data_backup, "%s", data_bak.c_str());
    return 1;
  }
};

}  // namespace

extern "C" int icompact_db(const char *name, const isam_rebuild_opts *opts,
                           isam_rebuild_result *result) {
  return I_rebuild_job(name, opts, result,
                       [](I_source *src, const isam_rebuild_opts &o, I_data_reader *r,
                          isam_rebuild_result *res) { return Compact(src, o, r, res).run(); });
}
