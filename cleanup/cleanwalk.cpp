// SPDX-License-Identifier: MIT
// The clean-up walk. One pass over the handle index; per entry an in-memory account lookup.
//
// Deciding. "Live" may come from the account index as built: keeping an entry is always safe.
// "Gone" leads to a deletion, so those entries wait in a batch; before the batch is acted on,
// the account file is checked, under its flock, to be provably the one the index was read from,
// and read again when it may have changed (then every entry of the batch is asked again). So a
// BBS that changes users.dat all the time costs one re-read per batch, never one per entry, and
// no entry is deleted on an answer older than the account file's latest change.
//
// Position. The walk goes on from the key of the entry last walked (its handle field, as the
// handle index holds it), never from the text in its body, so that it only ever moves forward:
// every run ends, in time proportional to the entries walked, whatever the bodies hold. An entry
// is deleted by its body's handle only when that handle names this very entry under the index's
// compare (the same text but for ASCII letter case, as for every "S" key field); otherwise the
// deletion would find nothing or another entry, so the walk stops at it (or keeps it, when asked
// to) instead. That is decided when the entry is judged, so a dry run decides exactly as the
// real run does.
//
// Locking. Entries are read under the whole-database read lock (ilock_all type 1), which spares
// each step its own index-file lock, header read and release. It is held for at most kStretch,
// then left free for kGap, so that a BBS node's write lock request (non-waiting, retried at its
// own pace) finds it free a quarter of the time rather than almost never; it is never held while
// the account file is read or waited for, nor across deletions, which take the write lock one by
// one, with the same pauses between stretches of them. The pause is for other processes only:
// at the end of each stretch the walk asks whether any other process has the database open (a
// lock test that takes no lock) and goes straight on when none has. One that opens it meanwhile
// is seen at the end of the stretch under way.
//
// Reading. Of each entry the walk needs only its key and the handle its body begins with, so it
// reads only the start of the record (getnext_match_db_handle), under the same record lock as a
// whole read.
#include "cleanup/cleanwalk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "btree/cbtree.h"
#include "cleanup/account.h"
#include "cleanup/matchdb.h"
#include "isam/isam.h"
#include "tools/cli.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kStretch = milliseconds(3);  // longest hold of the read lock
constexpr auto kGap = milliseconds(1);      // free time left to writers after each hold
constexpr size_t kBatchDead = 1024;         // entries that look dead, confirmed at once
constexpr int kBatchSpan = 8192;            // entries walked before a batch is acted on anyway
constexpr auto kProgressAfter = milliseconds(1000);
constexpr auto kProgressEvery = milliseconds(200);
constexpr int kReadLock = 1;
constexpr long long kWholeShare = 100'000'000;  // 100% in millionths of a percent
// A slot of the smallest entry: length word, a one-character handle and its NUL, the body. An
// estimate of the entry count from the data file's size uses it.
constexpr long kMinSlot = 2 + 2 + MATCH_BODY_SIZE;

struct IndexFree {
  void operator()(account_index *ix) const { account_index_free(ix); }
};
using AccountIndex = std::unique_ptr<account_index, IndexFree>;

// The whole-database read lock over short stretches of the walk. When it cannot be had, the
// walk goes on without it: every step then takes its own locks, as any reader does.
class ReadStretch {
 public:
  explicit ReadStretch(db_obj *db) : db_(db) {}
  ~ReadStretch() { end(); }
  ReadStretch(const ReadStretch &) = delete;
  ReadStretch &operator=(const ReadStretch &) = delete;

  void begin() {
    if (held_ || db_ == nullptr) return;
    held_ = ilock_all(db_, kReadLock) == 1;
    since_ = Clock::now();
  }
  // Releases the lock; false (isam_errno set) when the release failed.
  bool end() {
    if (!held_) return true;
    held_ = false;
    return iunlock_all(db_, kReadLock) == 1;
  }
  // Between two entries: takes the lock when it is not held (again); after a stretch, first lets
  // writers in for a moment.
  bool pace() {
    if (!held_) {
      begin();
      return true;
    }
    if (Clock::now() - since_ < kStretch) return true;
    if (!end()) return false;
    pause(db_);
    begin();
    return true;
  }
  // The free moment between two stretches, left only when another process may want it (a
  // failed test counts as one that does).
  static void pause(db_obj *db) {
    if (iopen_elsewhere(db) != 0) itime_delay(int(kGap.count()));
  }

 private:
  db_obj *db_;
  bool held_ = false;
  Clock::time_point since_;
};

// The progress line on standard error: shown once the run has taken a second, redrawn a few
// times a second, and cleared at the end and before anything is printed on standard output.
class Progress {
 public:
  Progress(bool enabled, long about) : enabled_(enabled), about_(about) {}
  ~Progress() { clear(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void update(int walked, int deleted) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    if (now - start_ < kProgressAfter || (shown_ > 0 && now - drawn_ < kProgressEvery)) return;
    drawn_ = now;
    long about = walked > about_ ? walked : about_;
    int n = fprintf(stderr, "\rmatchclean: %d of about %ld entries walked, %d deleted", walked,
                    about, deleted);
    if (n > 1) shown_ = n - 1;  // the width of the line, without its leading carriage return
    fflush(stderr);
  }
  void clear() {
    if (shown_ <= 0) return;
    fprintf(stderr, "\r%*s\r", shown_, "");
    fflush(stderr);
    shown_ = 0;
  }

 private:
  bool enabled_;
  long about_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_;
  int shown_ = 0;
};

// Entries in the database now, counted by walking the handle index's keys alone (no record is
// read), under short stretches of the read lock. -1 when the walk fails.
long count_entries(db_obj *db) {
  index_obj *ix = ihandle(db, "handle_index,U");
  if (ix == nullptr) return -1;
  ReadStretch lock(db);
  lock.begin();
  long n = 0;
  int r = ifindhead(db, ix);
  for (; r == 1; r = ifindnext(db, ix)) {
    ++n;
    if (!lock.pace()) return -1;
  }
  return r == I_AFTER ? n : -1;
}

// About how many entries the data file holds (for the progress line only).
long estimate_entries(db_obj *db) {
  const char *name = igetfilename(db);
  struct stat st;
  if (name == nullptr || stat(name, &st) != 0) return 0;
  return long(st.st_size / kMinSlot);
}

// Text as a message may show it: printable ASCII as it stands, any other byte and the backslash
// as \xNN, and no more than a handle holds, "..." marking the cut.
std::string shown(const std::string &text) {
  constexpr size_t kMost = MATCH_HANDLE_SIZE - 1;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMost; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > kMost) out += "...";
  return out;
}

// Whether handle names the entry of that key in the handle index: the same text but for ASCII
// letter case, which is all the index's compare of an "S" field folds (whatever the locale).
bool names_entry(const char *handle, const std::string &key) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  size_t i = 0;
  for (; i < key.size() && handle[i] != '\0'; ++i)
    if (fold(static_cast<unsigned char>(handle[i])) != fold(static_cast<unsigned char>(key[i])))
      return false;
  return i == key.size() && handle[i] == '\0';
}

// An entry whose account looks gone, as it was judged.
struct Judged {
  std::string handle;  // the text its body begins with: looked up, deleted by, printed
  std::string key;     // its key in the handle index
  int ordinal;         // its place in the walk: the processed count up to and including it
  bool mismatch;       // handle does not name this entry under the index's compare
};

class Walker {
 public:
  Walker(clean_walk *w, db_obj *db)
      : w_(w), db_(db), lock_(db), progress_(w->progress != 0, estimate_entries(db)) {}

  void run();

 private:
  bool judge(const char *handle);
  bool settle();
  bool confirm();
  bool mismatched(const Judged &e);
  int resume(char *p);
  bool fail(int error) {
    w_->stop = CLEAN_FAILED;
    w_->error = error;
    return false;
  }
  // The walk ends at e: the counts are those up to and including it.
  bool stop_at(const Judged &e, clean_stop why) {
    w_->stop = why;
    w_->processed = e.ordinal;
    return false;
  }
  bool account_file_lost() {
    w_->stop = CLEAN_ACCOUNT_FILE;
    return false;
  }
  // A build or rebuild that the run can rest on: the file read whole, at least one record and
  // no partial one.
  bool build() {
    return account_index_build(index_.get()) == 1 && account_index_records(index_.get()) > 0 &&
           account_index_partial(index_.get()) == 0;
  }

  clean_walk *w_;
  db_obj *db_;
  ReadStretch lock_;
  Progress progress_;
  AccountIndex index_;
  std::vector<Judged> dead_;  // entries that look dead, in walk order
  int span_ = 0;              // entries walked since the batch began
  std::string last_;          // key of the entry last read: where the walk goes on
  bool moved_ = false;        // the cursor left last_ (a deletion was tried)
};

// Looks up the handle that the body of the entry last read (key last_) begins with; false when
// the walk must stop. An entry that would stop the walk is acted on at once, with the batch
// before it, so that nothing after it is walked.
bool Walker::judge(const char *handle) {
  if (index_ == nullptr) {
    // The first lookup reads the account file; the database lock is never held meanwhile.
    if (!lock_.end()) return fail(iget_errno());
    index_.reset(account_index_new());
    if (index_ == nullptr || !build()) return account_file_lost();
  }
  ++span_;
  if (account_index_find(index_.get(), handle) != USER_NOT_FOUND) return true;
  bool mismatch = !names_entry(handle, last_);
  dead_.push_back({handle, last_, w_->processed, mismatch});
  return !mismatch || w_->skip_mismatched != 0 || settle();
}

// Makes sure the account index rests on the account file as it is now: one check, and one
// re-read when the file may have changed, after which the batch is asked again.
bool Walker::confirm() {
  int current = account_index_current(index_.get());
  if (current == USER_FILE_UNREADABLE) return account_file_lost();
  if (current == 1) return true;
  if (!build()) return account_file_lost();
  std::vector<Judged> still;
  for (Judged &e : dead_)
    if (account_index_find(index_.get(), e.handle.c_str()) == USER_NOT_FOUND)
      still.push_back(std::move(e));
  dead_.swap(still);
  return true;
}

// A gone entry that its body's handle does not name: kept, and the walk stops at it unless
// asked to go on. Said on standard error, with what the sysop can do.
bool Walker::mismatched(const Judged &e) {
  std::string what = "the matchmaker entry '" + shown(e.key) + "': its body holds the handle '" +
                     shown(e.handle) + "' (no live account), not its own";
  if (w_->skip_mismatched) {
    cli::error("kept " + what);
    return true;
  }
  cli::error("stopped at " + what +
             ", so it cannot be deleted by that handle; nothing after it was examined. Repair or "
             "delete that entry, or run with --skip-mismatched to keep such entries and go on");
  return stop_at(e, CLEAN_MISMATCH);
}

// Acts on the batch: confirms it, then deletes (or reports) its entries in handle order.
bool Walker::settle() {
  span_ = 0;
  if (dead_.empty()) return true;
  if (!lock_.end()) return fail(iget_errno());
  progress_.clear();  // the lines below may go to the same terminal
  bool go_on = confirm();
  Clock::time_point stretch = Clock::now();
  for (size_t i = 0; go_on && i < dead_.size(); ++i) {
    const Judged &e = dead_[i];
    const char *h = e.handle.c_str();
    // Each deletion takes the write lock on its own; after a stretch of them, a moment free.
    if (!w_->dry_run && Clock::now() - stretch >= kStretch) {
      ReadStretch::pause(db_);
      stretch = Clock::now();
    }
    if (e.mismatch) {
      go_on = mismatched(e);
    } else if (w_->limit >= 0 && w_->discarded >= w_->limit) {
      snprintf(w_->limit_handle, sizeof w_->limit_handle, "%s", h);
      go_on = stop_at(e, CLEAN_LIMIT);
    } else if (w_->dry_run) {
      printf("Matchmaker entry for %s would be deleted : not in account file.\n", h);
      ++w_->discarded;
    } else {
      moved_ = true;
      int r = delete_match_db(nullptr, h);
      if (r == 1) {
        printf("Matchmaker entry for %s deleted : not in account file.\n", h);
        fflush(stdout);  // a run killed midway leaves a whole line for every deletion made
        ++w_->discarded;
      } else if (r != I_NEXT_KEY) {  // 3: a BBS node deleted it meanwhile
        w_->error = iget_errno();
        go_on = stop_at(e, CLEAN_FAILED);
      }
    }
  }
  dead_.clear();
  return go_on;
}

// The entry after last_ in handle order, read into the entry buffer: where the walk goes on
// after a batch moved the cursor. last_ is a key the walk has passed, so the walk only moves on.
int Walker::resume(char *p) {
  moved_ = false;
  int r = find_match_db(nullptr, last_.c_str());  // 1: found and read, 3: absent
  if (r == 1) return getnext_match_db_handle(p);
  if (r == I_NEXT_KEY) return search_match_db(p, last_.c_str());
  return r;
}

void Walker::run() {
  w_->limit = w_->max_delete;
  if (w_->max_delete_share >= 0) {
    long total = count_entries(db_);
    if (total < 0) {
      fail(iget_errno());
      return;
    }
    long by_share = long(total * w_->max_delete_share / kWholeShare);
    if (w_->limit < 0 || by_share < w_->limit) w_->limit = by_share;
  }
  std::vector<char> p(MATCH_BODY_SIZE + 1, '\0');  // the extra NUL ends any handle text
  lock_.begin();
  int r = getlow_match_db_handle(p.data());
  while (r == 1) {
    ++w_->processed;
    const char *key = key_match_db();
    if (key == nullptr) {  // an entry read always has its key
      fail(IE_NO_CURRENT);
      return;
    }
    last_ = key;
    if (!judge(p.data())) return;
    if ((dead_.size() >= kBatchDead || span_ >= kBatchSpan) && !settle()) return;
    if (!lock_.pace()) {
      fail(iget_errno());
      return;
    }
    progress_.update(w_->processed, w_->discarded);
    r = moved_ ? resume(p.data()) : getnext_match_db_handle(p.data());
  }
  bool failed = r != I_AFTER;
  int error = failed ? iget_errno() : 0;
  // The entries judged before a step failed are still acted on, unless the database is damaged.
  if (failed && clean_walk_damage(error)) {
    fail(error);
    return;
  }
  if (settle() && !lock_.end()) fail(iget_errno());
  if (failed && w_->stop == CLEAN_END) fail(error);
}

}  // namespace

extern "C" int clean_walk_damage(int error) {
  return error == IE_DATA_FILE || error == IE_INDEX_FILE || error == IE_KEY_POS;
}

extern "C" void clean_walk_pool(void) {
  int have = cbbufcnt();
  if (have > 0 && have < CLEAN_WALK_BUFFERS) cbaddbufs(CLEAN_WALK_BUFFERS - have);
}

extern "C" void clean_walk_run(clean_walk *walk) {
  walk->processed = walk->discarded = 0;
  walk->stop = CLEAN_END;
  walk->error = 0;
  walk->limit = -1;
  walk->limit_handle[0] = '\0';
  Walker(walk, idbhandle(walk->dataname)).run();
}
