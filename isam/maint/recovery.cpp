// SPDX-License-Identifier: MIT
// A database's journal (NAME.jnl, blockio/journal.h) for the calls that take its files whole
// rather than opening it: a rebuild or a compaction, which first roll back a change a crash cut
// short and then make the journal void, since the files it would put back are about to be made
// anew; a load, which replaces the files; and the explicit rollback of isamtool recover. Each
// holds the data file locked whole, so no other process uses the database meanwhile.
#include <cerrno>
#include <cstdio>
#include <string>

#include "btree/cbjournal.h"
#include "isam/maint/maint.h"

namespace {

// The index file's first bytes (the journal's guard is its header); empty when the file cannot
// be read (missing, or shorter than a header).
std::string index_head(int fd) {
  std::string head(36, '\0');
  if (fd < 0 || _cb_read(fd, 0, 36, head.data()) != 1) head.clear();
  return head;
}

}  // namespace

std::string I_journal_name(const char *name) {
  char j[kNameBufSize];
  return I_mkjournal_filename(name, j, kNameBufSize) != nullptr ? std::string(j) : std::string();
}

int I_recover_files(const std::string &journal_name, const std::string &index_name, int data_fd,
                    bool *rolled_back) {
  *rolled_back = false;
  JnlOpenError why = JnlOpenError::kNone;
  cb_journal *j = jnl_open(journal_name.c_str(), true, false, false, &why);
  if (j == nullptr) {
    if (why == JnlOpenError::kMissing) return 1;
    // Its open-time lock is refused while another process has the database open.
    if (why == JnlOpenError::kIo && (_cbt_doserrno == EAGAIN || _cbt_doserrno == EACCES))
      return I_mfail(IME_IN_USE, "%s: another process has the database open", journal_name.c_str());
    return I_mfail(
        IE_DATA_OPEN, "%s: the journal cannot be opened: %s", journal_name.c_str(),
        why == JnlOpenError::kNotJournal ? "it is not a journal" : I_os_reason().c_str());
  }
  int r = 1;
  if (jnl_candidate(j)) {
    int fd = _cb_openfile(index_name.c_str(), 2, 0);
    std::string head = index_head(fd);
    int hot = head.empty() ? 0
                           : jnl_hot(j, reinterpret_cast<const unsigned char *>(head.data()),
                                     static_cast<int>(head.size()));
    if (hot < 0) {
      r = I_mfail(IE_DATA_FILE, "%s: the journal cannot be read: %s", journal_name.c_str(),
                  I_os_reason().c_str());
    } else if (hot == 1) {
      int blk_size = static_cast<unsigned char>(head[0]) | static_cast<unsigned char>(head[1]) << 8;
      jnl_attach(j, kJnlBtreeFile, fd, true, blk_size);
      jnl_attach(j, kJnlDataFile, data_fd, true);
      if (jnl_rollback(j) == 1)
        *rolled_back = true;
      else
        r = I_mfail(IE_DATA_FILE, "%s: the change a crash cut short cannot be rolled back: %s",
                    journal_name.c_str(), I_os_reason().c_str());
    }
    if (fd >= 0) _cb_closefile(fd);
  }
  if (jnl_close(j) != 1 && r == 1)
    r = I_mfail(IE_DATA_FILE, "%s: cannot be closed: %s", journal_name.c_str(),
                I_os_reason().c_str());
  return r;
}

void I_void_journal(const char *name) {
  std::string path = I_journal_name(name);
  if (path.empty()) return;
  cb_journal *j = jnl_open(path.c_str(), true, false, false);
  if (j == nullptr) return;
  jnl_reset(j);
  jnl_close(j);
}

extern "C" int ijournal_info(db_obj *db, isam_journal_info *info) {
  I_mclear();
  isam_errno = IE_NONE;
  if (info == nullptr) return I_mfail(IE_ARGUMENT, "no journal record given");
  *info = isam_journal_info{};
  if (!I_valid_db(db)) return I_mfail(IE_BAD_DB, "not an open database");
  std::snprintf(info->path, sizeof info->path, "%s", I_journal_name(db->data_name.c_str()).c_str());
  if (db->def_tree != nullptr) info->rolled_back = cbjournal_rollbacks(db->def_tree);
  if (db->journal == nullptr) return 1;
  info->present = 1;
  jnl_info j;
  if (jnl_inspect(db->journal, nullptr, &j) != 1)
    return I_mfail(IE_DATA_FILE, "%s: the journal cannot be read: %s", info->path,
                   I_os_reason().c_str());
  info->in_progress = j.in_progress && j.valid;
  if (info->in_progress) {
    info->records = j.records;
    info->image_bytes = j.image_bytes;
  }
  return 1;
}

extern "C" int irecover_db(const char *name, int *rolled_back) {
  I_mclear();
  if (rolled_back != nullptr) *rolled_back = 0;
  if (name == nullptr) return I_mfail(IE_ARGUMENT, "no database name given");
  if (cbbufsize() == 0 && isaminit(16, 32768) != 1)
    return I_mfail(isam_errno, "the record manager cannot be started: %s", I_reason().c_str());
  db_obj *db = iopen_db_shared(name, 1, 0);
  if (db == nullptr) return I_mfail(isam_errno, "%s", iopen_reason(name));
  if (db->def_tree == nullptr) {
    iclose_db(db);
    return I_mfail(IE_INDEX_OPEN, "%s: has no index file: there is no journal to roll back", name);
  }
  int n = cbjournal_rollbacks(db->def_tree);
  if (iclose_db(db) != 1)
    return I_mfail(isam_errno, "%s: cannot be closed: %s", name, I_reason().c_str());
  if (rolled_back != nullptr) *rolled_back = n > 0;
  return 1;
}
