// SPDX-License-Identifier: MIT
// LMDB's side of the side-by-side benchmark: MDB_NOSYNC (for the full-durability figures, a sync
// at every commit instead), one write transaction per change, one read transaction per lookup
// (reset and renewed, as LMDB recommends for short readers).
// Matchmaker entries are keyed by the handle under a compare function that ignores ASCII letter
// case; small pairs use LMDB's own byte order. An unshared store is opened with MDB_NOLOCK.
#include "bench/sidebyside.h"

#ifdef BBS_HAVE_LMDB

#include <lmdb.h>

#include <cctype>
#include <cstring>

namespace sidebyside {
namespace {

constexpr size_t kMapSize = size_t{16} << 30;  // address space only; the file grows as used

// Sign of the result orders the keys, as LMDB expects: "Bob" and "BOB" give 0 and so are one key,
// while "Bob" against "bobby" matches for three bytes and then gives -1 because the shorter key
// sorts first. The bytes are read as unsigned char because std::tolower is undefined for negative
// values other than EOF.
int caseblind(const MDB_val *a, const MDB_val *b) {
  const unsigned char *p = static_cast<const unsigned char *>(a->mv_data);
  const unsigned char *q = static_cast<const unsigned char *>(b->mv_data);
  size_t n = a->mv_size < b->mv_size ? a->mv_size : b->mv_size;
  for (size_t i = 0; i < n; ++i) {
    int c = std::tolower(p[i]) - std::tolower(q[i]);
    if (c != 0) return c;
  }
  return a->mv_size < b->mv_size ? -1 : (a->mv_size > b->mv_size ? 1 : 0);
}

// Every code but MDB_SUCCESS ends the process, including MDB_NOTFOUND and MDB_KEYEXIST; this is
// how find() dies on a missing key and insert() on a duplicate. Cursor loops test the code
// themselves, since running off the end is normal there.
void check(int rc, const char *what) {
  if (rc != MDB_SUCCESS) die("LMDB", std::string(what) + ": " + mdb_strerror(rc));
}

// Borrows the bytes without copying, so they must outlive the LMDB call that reads them. The cast
// is needed because MDB_val holds a non-const pointer even for input.
MDB_val val(const void *p, size_t n) {
  return MDB_val{n, const_cast<void *>(p)};
}

// An environment of one file with one database; `cmp` null keeps LMDB's byte order.
class Env {
 public:
  Env(const std::string &file, bool shared, bool sync, MDB_cmp_func *cmp) : cmp_(cmp) {
    check(mdb_env_create(&env_), "mdb_env_create");
    // The map size has to be set before the environment is opened; a put that needs more space
    // than this fails.
    check(mdb_env_set_mapsize(env_, kMapSize), "mdb_env_set_mapsize");
    unsigned flags = MDB_NOSUBDIR | (sync ? 0 : MDB_NOSYNC) | (shared ? 0 : MDB_NOLOCK);
    check(mdb_env_open(env_, file.c_str(), flags, 0644), "mdb_env_open");
    MDB_txn *txn = begin();
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
    // The compare function must be in place before any key is read or written, and must be the
    // same on every opening of the file, or lookups would search in an order the tree was not
    // built in.
    if (cmp_ != nullptr) check(mdb_set_compare(txn, dbi_, cmp_), "mdb_set_compare");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
    // Begun once and reset at once: the handle stays allocated for read() to renew, but holds no
    // snapshot between reads.
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_), "mdb_txn_begin");
    mdb_txn_reset(reader_);
  }
  // The reset reader still exists and must be freed before its environment closes.
  ~Env() {
    mdb_txn_abort(reader_);
    mdb_env_close(env_);
  }
  Env(const Env &) = delete;
  Env &operator=(const Env &) = delete;

  MDB_txn *begin() {
    MDB_txn *txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    return txn;
  }
  void commit(MDB_txn *txn) { check(mdb_txn_commit(txn), "mdb_txn_commit"); }
  // There is a single reader, so reads can't nest: each read() needs its done_reading() before the
  // next. Values fetched in between point into the map and are good only until then.
  MDB_txn *read() {
    check(mdb_txn_renew(reader_), "mdb_txn_renew");
    return reader_;
  }
  void done_reading() { mdb_txn_reset(reader_); }
  MDB_dbi dbi() const { return dbi_; }

 private:
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn *reader_ = nullptr;
  MDB_cmp_func *cmp_;
};

class LmdbMatch : public MatchStore {
 public:
  LmdbMatch(const std::string &path, bool shared, bool sync)
      : env_(path + ".mdb", shared, sync, caseblind) {}
  void insert(const std::string &handle, const char *body) override {
    MDB_txn *txn = env_.begin();
    MDB_val k = val(handle.data(), handle.size()), v = val(body, kBodyLen);
    check(mdb_put(txn, env_.dbi(), &k, &v, MDB_NOOVERWRITE), "mdb_put");
    env_.commit(txn);
  }
  void find(const std::string &handle, char *body_out) override {
    MDB_txn *txn = env_.read();
    MDB_val k = val(handle.data(), handle.size()), v;
    check(mdb_get(txn, env_.dbi(), &k, &v), "mdb_get");
    // The copy comes before done_reading() because v points into LMDB's own pages.
    copy(v, body_out);
    env_.done_reading();
  }
  long scan(char *body_out) override {
    MDB_txn *txn = env_.read();
    MDB_cursor *c = nullptr;
    check(mdb_cursor_open(txn, env_.dbi(), &c), "mdb_cursor_open");
    MDB_val k, v;
    long n = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT), ++n)
      copy(v, body_out);
    mdb_cursor_close(c);
    env_.done_reading();
    return n;
  }
  // One write transaction per deletion: it reads the entry, deletes it, and steps over the next
  // one to the entry to delete after it.
  std::vector<std::string> walk_delete(char *body_out) override {
    std::vector<std::string> gone;
    MDB_val k, v;
    MDB_txn *txn = env_.read();
    MDB_cursor *c = nullptr;
    check(mdb_cursor_open(txn, env_.dbi(), &c), "mdb_cursor_open");
    bool have = mdb_cursor_get(c, &k, &v, MDB_FIRST) == MDB_SUCCESS;
    std::string cur = have ? key_of(k) : std::string();
    mdb_cursor_close(c);
    // The read ends before the first deletion, so no old snapshot keeps LMDB from reusing the
    // pages that the deletions free.
    env_.done_reading();
    while (have) {
      txn = env_.begin();
      check(mdb_cursor_open(txn, env_.dbi(), &c), "mdb_cursor_open");
      k = val(cur.data(), cur.size());
      // MDB_SET_KEY finds the entry again in this new transaction and also fetches its body.
      check(mdb_cursor_get(c, &k, &v, MDB_SET_KEY), "mdb_cursor_get");
      copy(v, body_out);
      gone.push_back(cur);
      // With entries a b c d e, deleting a makes the first MDB_NEXT below yield b and the second
      // c, so a, c and e go. When either step finds nothing, the walk ends, but this deletion is
      // still committed.
      check(mdb_cursor_del(c, 0), "mdb_cursor_del");
      // After a deletion MDB_NEXT yields the entry that followed the deleted one (kept).
      have = mdb_cursor_get(c, &k, &v, MDB_NEXT) == MDB_SUCCESS &&
             mdb_cursor_get(c, &k, &v, MDB_NEXT) == MDB_SUCCESS;
      // The key must be copied out now, as k points into pages that are not valid after the
      // commit.
      if (have) cur = key_of(k);
      mdb_cursor_close(c);
      env_.commit(txn);
    }
    return gone;
  }

 private:
  // The size check keeps the memcpy within both the stored value and the caller's buffer of
  // kBodyLen bytes.
  static void copy(const MDB_val &v, char *out) {
    if (v.mv_size != kBodyLen) die("LMDB", "body of wrong size");
    std::memcpy(out, v.mv_data, kBodyLen);
  }
  static std::string key_of(const MDB_val &k) {
    return std::string(static_cast<const char *>(k.mv_data), k.mv_size);
  }
  Env env_;
};

class LmdbSmall : public SmallStore {
 public:
  LmdbSmall(const std::string &path, bool shared, bool sync)
      : env_(path + ".small.mdb", shared, sync, nullptr) {}
  void insert(const std::string &key, int32_t item) override {
    MDB_txn *txn = env_.begin();
    // Exactly kSmallKeyLen bytes are read whatever key.size() says, so the caller must pass at
    // least that many.
    MDB_val k = val(key.data(), kSmallKeyLen), v = val(&item, sizeof item);
    check(mdb_put(txn, env_.dbi(), &k, &v, MDB_NOOVERWRITE), "mdb_put");
    env_.commit(txn);
  }
  int32_t find(const std::string &key) override {
    MDB_txn *txn = env_.read();
    MDB_val k = val(key.data(), kSmallKeyLen), v;
    check(mdb_get(txn, env_.dbi(), &k, &v), "mdb_get");
    int32_t item;
    // Copied bytewise because LMDB does not promise that a value is aligned for int32_t.
    std::memcpy(&item, v.mv_data, sizeof item);
    env_.done_reading();
    return item;
  }
  long scan() override {
    MDB_txn *txn = env_.read();
    MDB_cursor *c = nullptr;
    check(mdb_cursor_open(txn, env_.dbi(), &c), "mdb_cursor_open");
    MDB_val k, v;
    long n = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
      ++n;
    mdb_cursor_close(c);
    env_.done_reading();
    return n;
  }
  // The key alone identifies the pair, so the item is ignored; a missing key ends the process.
  void remove(const std::string &key, int32_t) override {
    MDB_txn *txn = env_.begin();
    MDB_val k = val(key.data(), kSmallKeyLen);
    check(mdb_del(txn, env_.dbi(), &k, nullptr), "mdb_del");
    env_.commit(txn);
  }

 private:
  Env env_;
};

// Sync is a template parameter so that the lambdas capture nothing and can convert to the plain
// function pointers of Engine.
template <bool Sync>
void fill(Engine *e) {
  e->name = Sync ? "LMDB sync" : "LMDB";
  e->create_match = [](const std::string &path, bool shared) -> std::unique_ptr<MatchStore> {
    return std::make_unique<LmdbMatch>(path, shared, Sync);
  };
  e->open_match = e->create_match;  // an environment file is created on first open
  e->create_small = [](const std::string &path, bool shared) -> std::unique_ptr<SmallStore> {
    return std::make_unique<LmdbSmall>(path, shared, Sync);
  };
  e->start = nullptr;
  e->version = [] {
    int major = 0, minor = 0, patch = 0;
    mdb_version(&major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  };
}

}  // namespace

bool lmdb_engine(Engine *e) {
  fill<false>(e);
  return true;
}

bool lmdb_sync_engine(Engine *e) {
  fill<true>(e);
  return true;
}

}  // namespace sidebyside

#else

bool sidebyside::lmdb_engine(Engine *) {
  return false;
}

bool sidebyside::lmdb_sync_engine(Engine *) {
  return false;
}

#endif
