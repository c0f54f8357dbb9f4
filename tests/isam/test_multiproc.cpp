// SPDX-License-Identifier: MIT
// Several processes sharing one database: concurrent adds, changes, deletions and walks lose
// nothing acknowledged and leave a sound database; record locks and whole-database locks keep
// other processes out; a change acts only on the record its cursor was placed on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "isam_fixture.h"
#include "support/faultio.h"

namespace {

using testsupport::Child;
using testsupport::Gate;

// Records {name, num, pad}; the pad is derived from name and num, so that any reader can tell
// a whole record from a torn one.
std::string pad_for(const std::string &name, int32_t num) {
  size_t len = static_cast<size_t>((num * 37 + static_cast<int>(name.size()) * 11) % 700);
  return std::string(len, static_cast<char>('a' + (num + name[name.size() - 1]) % 26));
}

int find(db_obj *db, const char *name) {
  const void *v[] = {name, nullptr};
  return ifindkey(db, ihandle(db, "byname,U"), v);
}

// The record under ix's cursor is whole (or held elsewhere for now).
bool whole_record(db_obj *db, index_obj *ix) {
  std::vector<char> buf(1024);
  char *ptrs[4];
  int g = igetrec(db, ix, ptrs, buf.data(), static_cast<int>(buf.size()));
  if (g != 1) return g == -1 && isam_errno == IE_LOCK;
  int32_t num = 0;
  memcpy(&num, ptrs[1], 4);
  return pad_for(ptrs[0], num) == ptrs[2];
}

// Every record in name order; false when one is torn or unreadable.
bool read_all(db_obj *db, std::map<std::string, int32_t> *out) {
  index_obj *ix = ihandle(db, "byname,U");
  std::vector<char> buf(1024);
  char *ptrs[4];
  for (int r = ifindhead(db, ix); r == 1; r = ifindnext(db, ix)) {
    int g = igetrec(db, ix, ptrs, buf.data(), static_cast<int>(buf.size()));
    if (g == I_AFTER) break;
    if (g != 1) return isam_errno == IE_LOCK;  // a record held too long: try again later
    int32_t num = 0;
    memcpy(&num, ptrs[1], 4);
    if (pad_for(ptrs[0], num) != ptrs[2]) return false;
    (*out)[ptrs[0]] = num;
  }
  return true;
}

// Opens a gate when it goes out of scope, so that a child waiting on it is never left behind
// by a failed assertion.
class OpenOnExit {
 public:
  explicit OpenOnExit(Gate &g) : g_(g) {}
  ~OpenOnExit() {
    if (!opened_) g_.open();
  }
  void open() {
    opened_ = true;
    g_.open();
  }

 private:
  Gate &g_;
  bool opened_ = false;
};

class Shared : public ::testing::Test {
 protected:
  void SetUp() override {
    db_obj *db = d_.db();
    ASSERT_NE(db, nullptr);
    for (const char *n : {"ann", "bob", "carl"}) {
      int32_t num = 1;
      std::string pad = pad_for(n, num);
      const void *v[] = {n, &num, pad.c_str()};
      ASSERT_EQ(iaddrec(db, nullptr, v), 1);
    }
    ASSERT_EQ(d_.close(), 1);
  }
  void TearDown() override {
    ilock_timeout(25, 50, 10000);
    cblock_timeout(25, 50, 10000);
  }

  db_obj *open() { return iopen_db_shared(d_.name().c_str(), 1, 0); }

  isamtest::IsamDb d_{{"name,S", "num,L", "pad,S"},
                      {{"byname,U", {"name,S"}}, {"bynum", {"num,L"}}}};
};

// One worker: adds, changes and deletes records of its own while reading everyone's, and writes
// the records it ended up with (those whose changes were acknowledged) to its file.
int worker(const std::string &name, const std::string &out, int id) {
  isamtest::child_layer();
  ilock_timeout(400, 5, 0);
  cblock_timeout(400, 5, 0);
  db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
  if (db == nullptr) return 10;
  index_obj *byname = ihandle(db, "byname,U");
  index_obj *phys = ihandle(db, iphysical);
  std::mt19937 rng(static_cast<unsigned>(id) * 7919u);
  std::map<std::string, int32_t> mine;
  for (int step = 0; step < 80; ++step) {
    int op = static_cast<int>(rng() % 10);
    std::string n = "p" + std::to_string(id) + "_" + std::to_string(rng() % 25);
    const void *key[] = {n.c_str(), nullptr};
    bool have = mine.count(n) != 0;
    int32_t num = static_cast<int32_t>(rng() % 1000);
    std::string pad = pad_for(n, num);
    const void *v[] = {n.c_str(), &num, pad.c_str()};
    int r = 0;
    if (op < 4 && !have) {
      // (Adding through the physical index would park its cursor, and so its lock, on the
      // new record, holding off everyone else's readers.)
      r = iaddrec(db, rng() % 2 ? byname : nullptr, v);
      if (r == 1) mine[n] = num;
    } else if (op < 6 && have) {
      if (int f = ifindkey(db, byname, key); f != I_FOUND) {
        if (f == -1 && cberrcode == CBE_LOCK) continue;  // index file held too long: later
        return 11;
      }
      r = imodrec(db, byname, v);
      if (r == 1) mine[n] = num;
    } else if (op < 8 && have) {
      if (int f = ifindkey(db, byname, key); f != I_FOUND) {
        if (f == -1 && cberrcode == CBE_LOCK) continue;
        return 12;
      }
      r = idelrec(db, byname);
      if (r == 1) mine.erase(n);
    } else {
      std::map<std::string, int32_t> seen;
      if (!read_all(db, &seen)) return 13;
      // A whole physical walk, which holds each record while it stands on it.
      int p = ifindhead(db, phys);
      for (; p == 1; p = ifindnext(db, phys)) {
        if (!whole_record(db, phys)) return 16;
      }
      if (p != I_AFTER && isam_errno != IE_LOCK) return 17;
      continue;
    }
    if (r != 1 && isam_errno != IE_LOCK) return 20 + isam_errno % 50;
  }
  if (iclose_db(db) != 1) return 14;
  std::ofstream f(out);
  for (const auto &[k, num] : mine) f << k << ' ' << num << '\n';
  return f.good() ? 0 : 15;
}

TEST_F(Shared, ConcurrentChangesLoseNothingAcknowledged) {
  constexpr int kWorkers = 4;
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < kWorkers; ++i) {
    std::string out = d_.dir().file("worker" + std::to_string(i));
    std::string name = d_.name();
    kids.push_back(std::make_unique<Child>([name, out, i] { return worker(name, out, i); }));
  }
  for (auto &k : kids) EXPECT_EQ(k->wait(), 0);
  std::map<std::string, int32_t> want = {{"ann", 1}, {"bob", 1}, {"carl", 1}};
  for (int i = 0; i < kWorkers; ++i) {
    std::ifstream f(d_.dir().file("worker" + std::to_string(i)));
    std::string n;
    int32_t num;
    while (f >> n >> num) want[n] = num;
  }
  db_obj *db = d_.reopen();
  ASSERT_NE(db, nullptr);
  std::map<std::string, int32_t> got;
  ASSERT_TRUE(read_all(db, &got));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(isamtest::sound(db));
}

TEST_F(Shared, ARecordLockedElsewhereCannotBeLockedChangedOrDeleted) {
  Gate locked, release;
  Child holder([&] {
    isamtest::child_layer();
    db_obj *db = open();
    int id = 0;
    bool ok = db != nullptr && find(db, "bob") == I_FOUND &&
              ilock_rec(db, ihandle(db, "byname,U"), &id) == 1;
    locked.open();
    if (!ok) return 1;
    release.wait();
    return iclose_db(db) == 1 ? 0 : 2;
  });
  OpenOnExit release_guard(release);
  locked.wait();
  ilock_timeout(3, 1, 0);
  db_obj *db = open();
  ASSERT_NE(db, nullptr);
  index_obj *byname = ihandle(db, "byname,U");
  ASSERT_EQ(find(db, "bob"), I_FOUND);
  int id = 0;
  EXPECT_EQ(ilock_rec(db, byname, &id), I_LOCKED_OUT);
  EXPECT_EQ(idelrec(db, byname), -1);
  EXPECT_EQ(isam_errno, IE_LOCK);
  int32_t num = 9;
  std::string pad = pad_for("bob", num);
  const void *v[] = {"bob", &num, pad.c_str()};
  EXPECT_EQ(imodrec(db, byname, v), -1);
  EXPECT_EQ(isam_errno, IE_LOCK);
  release_guard.open();
  EXPECT_EQ(holder.wait(), 0);
  std::map<std::string, int32_t> got;
  ASSERT_TRUE(read_all(db, &got));
  EXPECT_EQ(got["bob"], 1);  // untouched
  ASSERT_EQ(find(db, "bob"), I_FOUND);
  EXPECT_EQ(imodrec(db, byname, v), 1) << isam_errno;
  iclose_db(db);
}

TEST_F(Shared, AWholeDatabaseWriteLockHoldsOffOtherProcesses) {
  Gate go, locked, release;
  Child holder([&] {
    isamtest::child_layer();
    go.wait();
    db_obj *db = open();
    bool ok = db != nullptr && ilock_all(db, 2) == 1;
    locked.open();
    if (!ok) return 1;
    release.wait();
    if (iunlock_all(db, 2) != 1) return 2;
    return iclose_db(db) == 1 ? 0 : 3;
  });
  OpenOnExit go_guard(go), release_guard(release);
  db_obj *db = open();  // before the lock: opening reads the index file
  ASSERT_NE(db, nullptr);
  go_guard.open();
  locked.wait();
  cblock_timeout(3, 1, 0);
  int32_t num = 2;
  std::string pad = pad_for("dora", num);
  const void *v[] = {"dora", &num, pad.c_str()};
  EXPECT_EQ(iaddrec(db, nullptr, v), -1);
  EXPECT_EQ(isam_errno, IE_LOCK);
  EXPECT_EQ(ilock_all(db, 1), I_LOCKED_OUT);
  release_guard.open();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(iaddrec(db, nullptr, v), 1) << isam_errno;
  EXPECT_EQ(find(db, "dora"), I_FOUND);
  iclose_db(db);
}

// While another process has the database open (shared, or shared read-only), an unshared open
// is refused with the lock code and leaves nothing open, instead of taking the data file whole
// and going on without its indexes; the other process's work goes on meanwhile. A shared open
// is refused beside an unshared one. Once the other process has closed, the unshared open works.
TEST_F(Shared, AnUnsharedOpenIsRefusedWhileAnotherProcessHasTheDatabaseOpen) {
  for (int read_only : {0, 1}) {
    SCOPED_TRACE(read_only ? "beside a read-only user" : "beside a user");
    Gate opened, tried, added;
    Child user([&] {
      isamtest::child_layer();
      db_obj *db = iopen_db_shared(d_.name().c_str(), 1, read_only);
      opened.open();
      if (db == nullptr || ihandle(db, "byname,U") == nullptr) return 1;
      if (!tried.wait_for(10000)) return 2;
      int32_t num = 4;
      std::string pad = pad_for("eve", num);
      const void *v[] = {"eve", &num, pad.c_str()};
      int r =
          read_only ? (find(db, "bob") == I_FOUND ? 0 : 3) : (iaddrec(db, nullptr, v) == 1 ? 0 : 4);
      added.open();
      return iclose_db(db) == 1 ? r : 5;
    });
    OpenOnExit tried_guard(tried);
    ASSERT_TRUE(opened.wait_for(10000));
    EXPECT_EQ(iopen_db(d_.name().c_str()), nullptr);
    EXPECT_EQ(isam_errno, IE_LOCK);
    EXPECT_EQ(I_db_objs, nullptr);
    db_obj *beside = open();  // a shared open beside it is fine
    ASSERT_NE(beside, nullptr);
    EXPECT_NE(ihandle(beside, "byname,U"), nullptr);
    EXPECT_EQ(iclose_db(beside), 1);
    tried_guard.open();
    ASSERT_TRUE(added.wait_for(10000));
    EXPECT_EQ(user.wait(), 0);
    db_obj *db = iopen_db(d_.name().c_str());
    ASSERT_NE(db, nullptr) << isam_errno;
    EXPECT_EQ(find(db, "eve"), read_only ? I_NEXT_KEY : I_FOUND);
    EXPECT_TRUE(isamtest::sound(db));
    // The other way round: a shared open beside this unshared one fails, and so does a second
    // unshared one.
    Child other([&] {
      isamtest::child_layer();
      cblock_timeout(2, 1, 0);  // the data file's shared open lock is retried by these
      db_obj *o = iopen_db_shared(d_.name().c_str(), 1, 0);
      if (o != nullptr) return 1;
      return iopen_db(d_.name().c_str()) == nullptr ? 0 : 2;
    });
    EXPECT_EQ(other.wait(), 0);
    if (!read_only) {
      ASSERT_EQ(find(db, "eve"), I_FOUND);
      ASSERT_EQ(idelrec(db, ihandle(db, "byname,U")), 1);
    }
    EXPECT_EQ(iclose_db(db), 1);
  }
}

// A shared open while another process holds the whole-database write lock waits for a read slot
// within the B-tree's lock settings: it fails with the lock code when the lock stays, and opens
// with all its indexes when the lock goes meanwhile. It never comes back without its indexes.
TEST_F(Shared, ASharedOpenBesideAWholeDatabaseWriteLockWaitsThenFailsOrGetsItsIndexes) {
  Gate locked, release, released;
  Child holder([&] {
    isamtest::child_layer();
    db_obj *db = open();
    bool ok = db != nullptr && ilock_all(db, 2) == 1;
    locked.open();
    if (!ok) return 1;
    if (!release.wait_for(10000)) return 2;
    int r = iunlock_all(db, 2) == 1 ? 0 : 3;
    released.open();
    return iclose_db(db) == 1 ? r : 4;
  });
  OpenOnExit release_guard(release);
  ASSERT_TRUE(locked.wait_for(10000));
  cblock_timeout(3, 1, 0);
  {
    testsupport::FaultIO io;  // counts the waits instead of sleeping through them
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(isam_errno, IE_LOCK);
    EXPECT_EQ(io.delays, (std::vector<int>{1, 1, 1}));  // one per pass over the read slots
  }
  EXPECT_EQ(I_db_objs, nullptr);
  {
    testsupport::FaultIO io;
    bool freed = false;
    io.on_delay = [&](int) {
      if (freed) return;
      freed = true;
      release_guard.open();
      EXPECT_TRUE(released.wait_for(10000));
    };
    db_obj *db = open();
    ASSERT_NE(db, nullptr) << isam_errno;
    EXPECT_TRUE(freed);
    EXPECT_EQ(isam_errno, IE_NONE);
    EXPECT_NE(ihandle(db, "byname,U"), nullptr);
    EXPECT_NE(ihandle(db, "bynum"), nullptr);
    EXPECT_EQ(iclose_db(db), 1);
  }
  EXPECT_EQ(holder.wait(), 0);
}

// Adding through the physical index moves its cursor, and the cursor's record lock, to the new
// record: another process can then lock the record the cursor left, but not the new one.
TEST_F(Shared, AnAddThroughThePhysicalIndexMovesItsCursorsLock) {
  Gate added, checked;
  Child other([&] {
    isamtest::child_layer();
    added.wait();
    ilock_timeout(2, 1, 0);
    db_obj *db = open();
    if (db == nullptr) return 1;
    index_obj *byname = ihandle(db, "byname,U");
    int id = 0;
    int r = find(db, "ann") != I_FOUND || ilock_rec(db, byname, &id) != 1               ? 2
            : find(db, "dora") != I_FOUND || ilock_rec(db, byname, &id) != I_LOCKED_OUT ? 3
                                                                                        : 0;
    iclose_db(db);
    checked.open();
    return r;
  });
  OpenOnExit added_guard(added);
  db_obj *db = open();
  ASSERT_NE(db, nullptr);
  index_obj *phys = ihandle(db, iphysical);
  ASSERT_EQ(ifindhead(db, phys), 1);  // on ann, locked for the cursor
  int32_t num = 3;
  std::string pad = pad_for("dora", num);
  const void *v[] = {"dora", &num, pad.c_str()};
  ASSERT_EQ(iaddrec(db, phys, v), 1);
  added_guard.open();
  checked.wait();
  EXPECT_EQ(other.wait(), 0);
  iclose_db(db);
}

// The walker's lock requests, watched: the first refusal of the watched slot opens a gate,
// then the request goes on retrying as usual.
int32_t g_watched_slot = 0;
Gate *g_refused = nullptr;
int watching_lock(int fd, int32_t start, int32_t len, int tries, int delay, int timeout) {
  if (start == g_watched_slot && g_refused != nullptr &&
      cb_lock_area(fd, start, len, 1, 0, 0) != 1) {
    g_refused->open();
    g_refused = nullptr;
  }
  return cb_lock_area(fd, start, len, tries, delay, timeout);
}

// A physical walk in another process has read the hole before carl's slot and waits for
// carl's lock while carl is deleted and joins that hole: it then finds free space there and
// goes on to dan, instead of taking the deleted record for a live one.
TEST_F(Shared, AWalkWaitingOnADeletedSlotStepsOverIt) {
  Gate walk, refused, done;
  db_obj *db = d_.reopen();
  ASSERT_NE(db, nullptr);
  int32_t num = 1;
  std::string pad = pad_for("dan", num);
  const void *v[] = {"dan", &num, pad.c_str()};
  ASSERT_EQ(iaddrec(db, nullptr, v), 1);  // slots: ann, bob, carl, dan
  ASSERT_EQ(find(db, "carl"), I_FOUND);
  int32_t carl = 0;
  ASSERT_EQ(cbcurr(ihandle(db, "byname,U")->tree, &carl), 1);
  ASSERT_EQ(find(db, "bob"), I_FOUND);
  ASSERT_EQ(idelrec(db, ihandle(db, "byname,U")), 1);  // bob's slot is a hole
  d_.close();
  Child walker([&] {
    isamtest::child_layer();
    walk.wait();
    ilock_timeout(2000, 1, 0);
    db_obj *w = open();
    index_obj *phys = w ? ihandle(w, iphysical) : nullptr;
    if (phys == nullptr || ifindhead(w, phys) != 1) return 1;  // on ann
    g_watched_slot = carl;
    g_refused = &refused;
    _cb_lock_area = watching_lock;
    int r = ifindnext(w, phys);
    char *ptrs[4];
    std::vector<char> buf(1024);
    bool dan =
        r == 1 && igetrec(w, phys, ptrs, buf.data(), 1024) == 1 && std::string(ptrs[0]) == "dan";
    iclose_db(w);
    done.open();
    return dan ? 0 : 2;
  });
  OpenOnExit walk_guard(walk), refused_guard(refused);
  db = open();
  ASSERT_NE(db, nullptr);
  index_obj *byname = ihandle(db, "byname,U");
  ASSERT_EQ(find(db, "carl"), I_FOUND);
  int id = 0;
  ASSERT_EQ(ilock_rec(db, byname, &id), 1);
  walk_guard.open();
  refused.wait();  // the walker has read bob's hole and waits for carl
  ASSERT_EQ(find(db, "carl"), I_FOUND);
  ASSERT_EQ(idelrec(db, byname), 1);
  ASSERT_EQ(iunlock_rec(db, id), 1);
  done.wait();
  EXPECT_EQ(walker.wait(), 0);
  iclose_db(db);
}

// The cursor stands on bob when another process deletes bob: deleting or changing through
// the cursor then fails with code 4 instead of hitting carl, which followed bob.
TEST_F(Shared, AChangeActsOnlyOnTheRecordItsCursorWasPlacedOn) {
  Gate go[2], done[2];
  std::vector<std::unique_ptr<Child>> deleters;
  for (int i = 0; i < 2; ++i) {  // forked before this process opens the database
    deleters.push_back(std::make_unique<Child>([&, i] {
      isamtest::child_layer();
      go[i].wait();
      db_obj *other = open();
      int r = other == nullptr || find(other, "bob") != I_FOUND ? 1
              : idelrec(other, ihandle(other, "byname,U")) != 1 ? 2
              : iclose_db(other) != 1                           ? 3
                                                                : 0;
      done[i].open();
      return r;
    }));
  }
  OpenOnExit go0(go[0]), go1(go[1]);
  OpenOnExit *go_guard[] = {&go0, &go1};
  db_obj *db = open();
  ASSERT_NE(db, nullptr);
  index_obj *byname = ihandle(db, "byname,U");
  int32_t num = 5;
  std::string pad = pad_for("bob", num);
  const void *v[] = {"bob", &num, pad.c_str()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "idelrec" : "imodrec");
    if (find(db, "bob") != I_FOUND) {
      ASSERT_EQ(iaddrec(db, nullptr, v), 1);
    }
    ASSERT_EQ(find(db, "bob"), I_FOUND);
    go_guard[i]->open();
    done[i].wait();
    EXPECT_EQ(deleters[i]->wait(), 0);
    EXPECT_EQ(i == 0 ? idelrec(db, byname) : imodrec(db, byname, v), -1);
    EXPECT_EQ(isam_errno, IE_NO_CURRENT);
    std::map<std::string, int32_t> got;
    ASSERT_TRUE(read_all(db, &got));
    EXPECT_EQ(got, (std::map<std::string, int32_t>{{"ann", 1}, {"carl", 1}}));
  }
  iclose_db(db);
}

}  // namespace

namespace {

// What ifindrec reads for `name` in this process: "name num" or "-" when it is not there (or
// "error N").
std::string read_one(db_obj *db, const char *name) {
  std::vector<char> buf(1024);
  char *ptrs[4];
  const void *key[] = {name, nullptr};
  int r =
      ifindrec(db, ihandle(db, "byname,U"), key, ptrs, buf.data(), static_cast<int>(buf.size()));
  if (r == 3 || r == I_AFTER) return "-";
  if (r != 1) return "error " + std::to_string(isam_errno);
  int32_t num = 0;
  memcpy(&num, ptrs[1], 4);
  return std::string(ptrs[0]) + " " + std::to_string(num);
}

// A change of another process's, made between two of this process's reads.
struct Elsewhere {
  const char *name;
  int (*change)(db_obj *db);
  const char *reads;  // what read_one then finds for "bob"
};

int add_bob2(db_obj *db) {
  int32_t num = 2;
  std::string pad = pad_for("bob", num);
  const void *v[] = {"bob", &num, pad.c_str()};
  if (find(db, "bob") != I_FOUND || idelrec(db, ihandle(db, "byname,U")) != 1) return -1;
  return iaddrec(db, nullptr, v);
}

int rewrite_bob(db_obj *db, int32_t num) {
  std::string pad = pad_for("bob", 1);  // the same length: the record is rewritten in place
  const void *v[] = {"bob", &num, pad.c_str()};
  return find(db, "bob") == I_FOUND ? imodrec(db, ihandle(db, "byname,U"), v) : -1;
}

}  // namespace

// The reader keeps the database open and its blocks cached between its reads; each change of
// another process (which moves the index file's change counter, or only rewrites the record) is
// in what its next read delivers.
TEST_F(Shared, AReaderSeesEveryChangeAnotherProcessMakesBetweenItsReads) {
  const Elsewhere changes[] = {
      {"rewritten in place", [](db_obj *db) { return rewrite_bob(db, 7); }, "bob 7"},
      {"deleted",
       [](db_obj *db) {
         return find(db, "bob") == I_FOUND ? idelrec(db, ihandle(db, "byname,U")) : -1;
       },
       "-"},
      {"added again",
       [](db_obj *db) {
         int32_t num = 3;
         std::string pad = pad_for("bob", num);
         const void *v[] = {"bob", &num, pad.c_str()};
         return iaddrec(db, nullptr, v);
       },
       "bob 3"},
      {"deleted and added elsewhere in the file", add_bob2, "bob 2"},
      {"by a process whose file-access table is replaced",
       [](db_obj *db) {
         testsupport::FaultIO io;  // passes every call on
         return rewrite_bob(db, 9);
       },
       "bob 9"},
  };
  db_obj *db = open();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(read_one(db, "bob"), "bob 1");
  const std::string name = d_.name();
  for (const Elsewhere &c : changes) {
    SCOPED_TRACE(c.name);
    Child other([&] {
      isamtest::child_layer();
      db_obj *o = iopen_db_shared(name.c_str(), 1, 0);
      if (o == nullptr) return 10;
      int r = c.change(o) == 1 ? 0 : 11;
      return iclose_db(o) == 1 ? r : 12;
    });
    ASSERT_EQ(other.wait(), 0);
    EXPECT_EQ(read_one(db, "bob"), c.reads);
    EXPECT_EQ(read_one(db, "carl"), "carl 1");
  }
  EXPECT_EQ(iclose_db(db), 1);
}
