// SPDX-License-Identifier: MIT
// This project's side of the side-by-side benchmark: matchmaker entries through the ISAM layer
// (fields "handle,S" and "record,B5116", the unique index "handle_index,U", index blocks of 4096
// bytes), small pairs straight on a B-tree file; one pool of 16 buffers of 4096 bytes per
// process, as the clean-up utility uses. A shared store is opened shared, so every operation
// takes its locks and checks the file for other processes' changes. The variants for the
// journal's figures set, as each store is made or opened, whether journals are made at all and
// the durability level; the workloads of one process use one store at a time.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bbsmatch/version.h"
#include "bench/calltrace.h"
#include "bench/sidebyside.h"
#include "blockio/fileio.h"
#include "blockio/journal.h"
#include "btree/cbtree.h"
#include "isam/isam.h"

namespace sidebyside {
namespace {

constexpr int kBlkSize = 4096;
constexpr int kPoolBuffers = 16;
const char *const kIndexName = "handle_index,U";

[[noreturn]] void isam_fail(const char *what) {
  die("bbsmatch", std::string(what) + " failed, isam_errno " + std::to_string(isam_errno) +
                      ", cberrcode " + std::to_string(cbget_errcode()));
}

class OursMatch : public MatchStore {
 public:
  OursMatch(const std::string &path, bool shared, bool create) : rec_(kBodyLen + 256) {
    if (create) {
      std::string raw = "record,B" + std::to_string(kBodyLen);
      const char *fields[] = {"handle,S", raw.c_str(), nullptr};
      const char *specs[] = {"handle,S", nullptr};
      db_ = icreate_db(path.c_str(), kBlkSize, fields);
      if (db_ == nullptr) isam_fail("icreate_db");
      if (imkindex(db_, kIndexName, specs) != 1) isam_fail("imkindex");
      if (iclose_db(db_) != 1) isam_fail("iclose_db");
    }
    db_ = iopen_db_shared(path.c_str(), shared ? 1 : 0, 0);
    if (db_ == nullptr) isam_fail("iopen_db_shared");
    ix_ = ihandle(db_, kIndexName);
    if (ix_ == nullptr) isam_fail("ihandle");
  }
  ~OursMatch() override {
    if (iclose_db(db_) != 1) isam_fail("iclose_db");
  }

  void insert(const std::string &handle, const char *body) override {
    const void *values[] = {handle.c_str(), body};
    if (iaddrec(db_, nullptr, values) != 1) isam_fail("iaddrec");
  }
  void find(const std::string &handle, char *body_out) override {
    const void *key[] = {handle.c_str(), nullptr};
    took(ifindrec(db_, ix_, key, ptrs_, rec_.data(), size()), "ifindrec", body_out);
  }
  long scan(char *body_out) override {
    long n = 0;
    int r = iheadrec(db_, ix_, ptrs_, rec_.data(), size());
    for (; r == 1; r = inextrec(db_, ix_, ptrs_, rec_.data(), size()), ++n) took(r, "", body_out);
    if (r != I_AFTER) isam_fail("inextrec");
    return n;
  }
  // Under the caller's whole-database read lock, as a program that reads many records does.
  long scan_locked(char *body_out) override {
    if (ilock_all(db_, 1) != 1) isam_fail("ilock_all");
    long n = scan(body_out);
    if (iunlock_all(db_, 1) != 1) isam_fail("iunlock_all");
    return n;
  }
  std::vector<std::string> walk_delete(char *body_out) override {
    std::vector<std::string> gone;
    int r = iheadrec(db_, ix_, ptrs_, rec_.data(), size());
    while (r == 1) {
      took(r, "", body_out);
      gone.emplace_back(ptrs_[0]);
      if (idelrec(db_, ix_) != 1) isam_fail("idelrec");
      // The cursor now stands on the entry that followed the deleted one: the next one walked,
      // which stays. One step on is the next to go.
      r = igetrec(db_, ix_, ptrs_, rec_.data(), size());
      if (r != 1) break;
      took(r, "", body_out);
      r = inextrec(db_, ix_, ptrs_, rec_.data(), size());
    }
    if (r != I_AFTER) isam_fail("the walk");
    return gone;
  }

 private:
  int size() const { return static_cast<int>(rec_.size()); }
  // A record read into rec_ (result r of the call `what`): its body is copied out like a peer's
  // value.
  void took(int r, const char *what, char *body_out) {
    if (r != 1) isam_fail(what);
    std::memcpy(body_out, ptrs_[1], kBodyLen);
  }

  db_obj *db_ = nullptr;
  index_obj *ix_ = nullptr;
  std::vector<char> rec_;
  char *ptrs_[3] = {};
};

int bytes_cmp(const char *k1, int l1, const char *k2, int l2) {
  int r = std::memcmp(k1, k2, static_cast<size_t>(l1 < l2 ? l1 : l2));
  if (r != 0) return r < 0 ? -1 : 1;
  return l1 < l2 ? -1 : (l1 > l2 ? 1 : 0);
}

[[noreturn]] void cb_fail(const char *what) {
  die("bbsmatch", std::string(what) + " failed, cberrcode " + std::to_string(cbget_errcode()) +
                      ", cbconcode " + std::to_string(cbget_concode()));
}

class OursSmall : public SmallStore {
 public:
  OursSmall(const std::string &path, bool shared) : path_(path + ".cbt"), shared_(shared) {
    tree_ = cbscreate(path_.c_str(), bytes_cmp, kBlkSize, shared ? 1 : 0);
    if (tree_ == nullptr) cb_fail("cbscreate");
  }
  ~OursSmall() override {
    if (cbclose(tree_) != 1) cb_fail("cbclose");
  }
  void insert(const std::string &key, int32_t item) override {
    if (cbinsert(tree_, key.data(), kSmallKeyLen, item, 0) != 1) cb_fail("cbinsert");
  }
  int32_t find(const std::string &key) override {
    int32_t item = 0;
    if (cbfind(tree_, key.data(), kSmallKeyLen, &item) != 2) cb_fail("cbfind");
    return item;
  }
  long scan() override { return walk(false); }
  long scan_locked() override { return walk(true); }
  void remove(const std::string &key, int32_t item) override {
    if (cbdelete(tree_, key.data(), kSmallKeyLen, item) != 1) cb_fail("cbdelete");
  }

 private:
  // Every pair in key order, through a new handle (which stands before the first pair), under
  // the caller's read lock when `locked`.
  long walk(bool locked) {
    cbtree *walk = cbopen_shared(path_.c_str(), bytes_cmp, shared_ ? 1 : 0, 0);
    if (walk == nullptr) cb_fail("cbopen_shared");
    if (locked && cblock(walk, 1) != 1) cb_fail("cblock");
    long n = 0;
    int32_t item = 0;
    int r;
    while ((r = cbnext(walk, &item)) == 1) ++n;
    if (r != -3) cb_fail("cbnext");
    if (locked && cbunlock(walk, 1) != 1) cb_fail("cbunlock");
    if (cbclose(walk) != 1) cb_fail("cbclose");
    return n;
  }

  std::string path_;
  bool shared_;
  cbtree *tree_ = nullptr;
};

// --calls: every file-access entry the workloads reach is wrapped, through the replaceable
// table, by one that counts the calls and adds up their wall-clock time. Installed after
// isaminit, which stores the defaults into the table; the wrappers call what was there before.
enum CallKind {
  kRead,
  kReadBlk,
  kWrite,
  kWriteBlk,
  kLock,
  kUnlock,
  kSize,
  kCommit,
  kTruncate,
  kKinds
};
const char *const kKindNames[kKinds] = {"read",   "read block", "write",  "write block", "lock",
                                        "unlock", "size",       "commit", "truncate"};
long g_calls[kKinds];
double g_ns[kKinds];

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

cb_read_fn saved_read;
cb_readblk_fn saved_readblk;
cb_write_fn saved_write;
cb_writeblk_fn saved_writeblk;
cb_lock_area_fn saved_lock;
cb_unlock_area_fn saved_unlock;
cb_filesize_fn saved_size;
cb_commitblk_fn saved_commit;
cb_truncate_fn saved_truncate;

// Puts a timing function into one table entry; Saved keeps the function that was there.
template <CallKind K, auto *Saved, typename... A>
void wrap(int (*&entry)(A...)) {
  *Saved = entry;
  entry = [](A... a) {
    double t0 = now_ns();
    int r = (*Saved)(a...);
    g_ns[K] += now_ns() - t0;
    ++g_calls[K];
    return r;
  };
}

void time_calls() {
  wrap<kRead, &saved_read>(_cb_read);
  wrap<kReadBlk, &saved_readblk>(_cb_readblk);
  wrap<kWrite, &saved_write>(_cb_write);
  wrap<kWriteBlk, &saved_writeblk>(_cb_writeblk);
  wrap<kLock, &saved_lock>(_cb_lock_area);
  wrap<kUnlock, &saved_unlock>(_cb_unlock_area);
  wrap<kSize, &saved_size>(_cb_filesize);
  wrap<kCommit, &saved_commit>(_cb_commitblk);
  wrap<kTruncate, &saved_truncate>(_cb_truncate);
}

std::vector<CallTime> take_calls() {
  std::vector<CallTime> out;
  for (int k = 0; k < kKinds; ++k) {
    out.push_back({kKindNames[k], g_calls[k], g_ns[k]});
    g_calls[k] = 0;
    g_ns[k] = 0;
  }
  return out;
}

// --floors: while tracing, every system call the engine makes on its files is noted (its kind,
// descriptor, place and length, and a lock's type) and passed on, below the file-access table
// (bench/calltrace.h), so that the default entries stay installed and the engine runs as it does
// anywhere (reading a shared file's header from its mapping, which is no call). The peers' calls
// come from their own shared libraries, which the wrapping does not reach. A read of one whole
// block at a block boundary is a block read of the pool: no record read of these stores has that
// size. replay_calls makes the noted calls again, as the same system calls on the same
// descriptors in the same order: the least the phase could have cost with the calls it made.
// Writes put back the bytes the file holds at that moment (read before the timing of each chunk
// of calls), so the store is left as it was; syncs and truncations are not made again.
std::vector<calltrace::Call> g_trace;
bool g_tracing = false;

void note(const calltrace::Call &c, const void *) {
  if (g_tracing) g_trace.push_back(c);
}

void trace_calls(bool on) {
  g_trace.clear();
  g_tracing = on;
  calltrace::set_sink(note);
}

// The noted calls made again, block reads left out when asked; their time in microseconds.
double replay(bool skip_block_reads) {
  using calltrace::Kind;
  constexpr size_t kChunk = 256;
  std::vector<char> scratch, keep;
  for (const calltrace::Call &t : g_trace)
    if (static_cast<size_t>(t.len) > scratch.size()) scratch.resize(static_cast<size_t>(t.len));
  double ns = 0;
  for (size_t from = 0; from < g_trace.size(); from += kChunk) {
    const size_t to = std::min(g_trace.size(), from + kChunk);
    keep.clear();
    for (size_t i = from; i < to; ++i) {
      const calltrace::Call &t = g_trace[i];
      if (t.kind != Kind::kWrite) continue;
      size_t at = keep.size();
      keep.resize(at + static_cast<size_t>(t.len));
      if (pread(t.fd, keep.data() + at, static_cast<size_t>(t.len), t.at) != t.len)
        die("bbsmatch", "the floor's replay cannot read what a write put in the file");
    }
    const char *next_write = keep.data();
    double t0 = now_ns();
    for (size_t i = from; i < to; ++i) {
      const calltrace::Call &t = g_trace[i];
      if ((t.kind == Kind::kReadBlk && skip_block_reads) || t.kind == Kind::kSync ||
          t.kind == Kind::kTruncate)
        continue;
      if (!calltrace::redo(t, t.fd, scratch.data(), next_write))
        die("bbsmatch", "a replayed call failed");
      if (t.kind == Kind::kWrite) next_write += t.len;
    }
    ns += now_ns() - t0;
  }
  return ns / 1000;
}

Floor replay_calls() {
  g_tracing = false;
  Floor f;
  f.all_us = replay(false);
  f.no_block_us = replay(true);
  g_trace.clear();
  g_tracing = true;
  return f;
}

// What a store of an engine variant is made and opened with.
enum class Variant {
  kJournal,    // as the library comes: a journal, the default durability level
  kNoJournal,  // no journal, as before there was one
  kFull,       // a journal, the full durability level
};

template <Variant V>
void set_up() {
  jnl_disabled = V == Variant::kNoJournal;
  cb_set_durability(V == Variant::kFull ? CB_DURABLE_POWER : CB_DURABLE_PROCESS);
}

template <Variant V>
void fill(Engine *e) {
  *e = Engine{};
  e->name = V == Variant::kJournal     ? "bbsmatch"
            : V == Variant::kNoJournal ? "no journal"
                                       : "bbs full";
  e->create_match = [](const std::string &path, bool shared) -> std::unique_ptr<MatchStore> {
    set_up<V>();
    return std::make_unique<OursMatch>(path, shared, true);
  };
  e->open_match = [](const std::string &path, bool shared) -> std::unique_ptr<MatchStore> {
    set_up<V>();
    return std::make_unique<OursMatch>(path, shared, false);
  };
  e->create_small = [](const std::string &path, bool shared) -> std::unique_ptr<SmallStore> {
    set_up<V>();
    return std::make_unique<OursSmall>(path, shared);
  };
  e->start = [] {
    if (cbbufsize() == 0 && isaminit(kPoolBuffers, kBlkSize) != 1) isam_fail("isaminit");
  };
  e->version = [] { return std::string(BBSMATCH_VERSION); };
}

}  // namespace

bool ours_engine(Engine *e) {
  fill<Variant::kJournal>(e);
  e->time_calls = time_calls;
  e->take_calls = take_calls;
  e->trace_calls = trace_calls;
  e->replay_calls = replay_calls;
  return true;
}

bool ours_nojournal_engine(Engine *e) {
  fill<Variant::kNoJournal>(e);
  return true;
}

bool ours_full_engine(Engine *e) {
  fill<Variant::kFull>(e);
  return true;
}

}  // namespace sidebyside
