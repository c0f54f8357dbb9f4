// SPDX-License-Identifier: MIT
// The moves that read the record they reach (ifindrec, iheadrec, itailrec, inextrec, iprevrec)
// against the two calls they stand for. One database is made twice over, byte for byte; random
// moves run on both, the new call on one and the move followed by igetrec on the other, while a
// second process changes both databases alike between the moves (adds, deletions, renames,
// records that grow and shrink), sometimes under the caller's whole-database read lock. Every
// result, code, record byte, field mark and cursor position must be the same, and every record
// read must be the model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "isam_fixture.h"

namespace {

using isamtest::IsamDb;
using isamtest::Rec;
using testsupport::Child;

constexpr const char *kIndex = "handle_index,U";
const std::vector<std::string> kFields = {"handle,S", "note,S", "n,L"};
constexpr int kBuf = 256;

struct Entry {
  std::string handle;  // as stored, in its letter case
  std::string note;
  int32_t n = 0;
};

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

enum Kind { kFind, kHead, kTail, kNext, kPrev };
const char *const kKindNames[] = {"find", "head", "tail", "next", "prev"};

// The new call.
int one_call(Kind k, db_obj *db, index_obj *ix, const void *const *key, char **p, char *b, int n) {
  switch (k) {
    case kFind:
      return ifindrec(db, ix, key, p, b, n);
    case kHead:
      return iheadrec(db, ix, p, b, n);
    case kTail:
      return itailrec(db, ix, p, b, n);
    case kNext:
      return inextrec(db, ix, p, b, n);
    case kPrev:
      return iprevrec(db, ix, p, b, n);
  }
  return 0;
}

// The two calls it stands for: the move, and igetrec when the move reached the record sought.
int two_calls(Kind k, db_obj *db, index_obj *ix, const void *const *key, char **p, char *b, int n) {
  int r = 0;
  int reached = 1;
  switch (k) {
    case kFind:
      r = ifindkey(db, ix, key);
      reached = I_FOUND;
      break;
    case kHead:
      r = ifindhead(db, ix);
      break;
    case kTail:
      r = ifindtail(db, ix);
      break;
    case kNext:
      r = ifindnext(db, ix);
      break;
    case kPrev:
      r = ifindprev(db, ix);
      break;
  }
  return r == reached ? igetrec(db, ix, p, b, n) : r;
}

// What one call left behind: its result and code, the buffer, the field marks (as offsets into
// the buffer, -1 for none), the status and the B-tree cursor (its key and item, or its result).
struct Outcome {
  int result = 0, code = 0, status = 0;
  std::vector<char> buf;
  std::vector<long> marks;
  int cursor = 0;
  int32_t item = 0;
  std::string key;
  bool operator==(const Outcome &o) const {
    return result == o.result && code == o.code && status == o.status && buf == o.buf &&
           marks == o.marks && cursor == o.cursor && item == o.item && key == o.key;
  }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  os << "{result " << o.result << ", code " << o.code << ", status " << o.status << ", cursor "
     << o.cursor << " item " << o.item << " key '" << o.key << "', marks";
  for (long m : o.marks) os << ' ' << m;
  return os << "}";
}

Outcome run_one(bool fused, Kind k, db_obj *db, index_obj *ix, const std::string &key, int size) {
  Outcome o;
  o.buf.assign(kBuf, '#');
  char *ptrs[4] = {o.buf.data(), o.buf.data(), o.buf.data(), o.buf.data()};
  const void *values[] = {key.c_str(), nullptr};
  o.result = (fused ? one_call : two_calls)(k, db, ix, values, ptrs, o.buf.data(), size);
  o.code = isam_errno;
  for (char *p : ptrs) o.marks.push_back(p == nullptr ? -1 : static_cast<long>(p - o.buf.data()));
  o.status = ix->status;
  o.cursor = cbcurr(ix->tree, &o.item);
  int32_t len = 0;
  if (o.cursor == 1 && cbkeylen(ix->tree, &len) == 1) {
    o.key.resize(static_cast<size_t>(len));
    cbkey(ix->tree, o.key.data(), len);
  }
  return o;
}

// The same database twice, A read with the new calls and B with the two calls, opened shared.
class MoveRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(a_.db(), nullptr);
    ASSERT_NE(b_.db(), nullptr);
    for (int i = 0; i < 40; ++i) add_entry();
    for (IsamDb *d : {&a_, &b_}) {
      for (const auto &[k, e] : model_) ASSERT_EQ(iaddrec(d->db(), nullptr, values(e)), 1);
      ASSERT_NE(d->reopen(1), nullptr);
    }
    ix_a_ = a_.index(kIndex);
    ix_b_ = b_.index(kIndex);
    ASSERT_NE(ix_a_, nullptr);
    ASSERT_NE(ix_b_, nullptr);
    cblock_timeout(5, 10, 50);  // nothing here waits for a lock; a mistake fails at once
    ilock_timeout(5, 10, 50);
  }

  std::string fresh_handle() {
    for (;;) {
      std::string h(1 + rng_() % 9, 'a');
      for (char &c : h) c = static_cast<char>((rng_() % 2 ? 'A' : 'a') + rng_() % 6);
      if (model_.count(lower(h)) == 0) return h;
    }
  }
  Entry make_entry(const std::string &h) {
    return {h, std::string(rng_() % 60, static_cast<char>('p' + rng_() % 8)),
            static_cast<int32_t>(rng_() % 100000)};
  }
  // Adds an entry to the model (the caller adds it to the files).
  Entry add_entry() {
    Entry e = make_entry(fresh_handle());
    model_[lower(e.handle)] = e;
    return e;
  }
  const void *const *values(const Entry &e) {
    rec_ = Rec().str(e.handle).str(e.note).num(e.n);
    return rec_.values();
  }
  const Entry &some_entry() {
    auto it = model_.begin();
    std::advance(it, static_cast<long>(rng_() % model_.size()));
    return it->second;
  }

  // A second process makes the same change to both databases: an add, a deletion, a rename or
  // a new note (which may move the record to another slot).
  void change_elsewhere() {
    int what = model_.size() < 10 ? 0 : static_cast<int>(rng_() % 4);
    Entry old, now;
    if (what == 0) {
      now = add_entry();
    } else {
      old = some_entry();
      model_.erase(lower(old.handle));
      if (what != 1) {
        now = what == 2 ? make_entry(fresh_handle()) : make_entry(old.handle);
        model_[lower(now.handle)] = now;
      }
    }
    std::vector<std::string> names = {a_.name(), b_.name()};
    Child child([&] {
      isamtest::child_layer();
      ilock_timeout(5, 10, 50);
      cblock_timeout(5, 10, 50);
      int failed = 0;
      for (const std::string &name : names) {
        db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
        if (db == nullptr) return 1;
        index_obj *ix = ihandle(db, kIndex);
        const void *key[] = {old.handle.c_str(), nullptr};
        int r = 0;
        if (what == 0) {
          r = iaddrec(db, nullptr, values(now));
        } else if (ifindkey(db, ix, key) == I_FOUND) {
          r = what == 1 ? idelrec(db, ix) : imodrec(db, ix, values(now));
        }
        failed |= r != 1;
        iclose_db(db);
      }
      return failed;
    });
    ASSERT_EQ(child.wait(), 0) << "the change in the other process failed";
  }

  // A search key: a stored handle in another letter case, or one that no entry has (sorting
  // before all, after all, or between two).
  std::string search_key() {
    int pick = static_cast<int>(rng_() % 6);
    if (pick == 0) return "!";
    if (pick == 1) return "zzz";
    if (pick == 2) return fresh_handle();
    std::string h = some_entry().handle;
    for (char &c : h) c = static_cast<char>(rng_() % 2 ? std::toupper(c) : std::tolower(c));
    return h;
  }

  // The record a successful read delivered is the model's entry of that handle.
  void expect_model_record(const Outcome &o) {
    std::string handle(o.buf.data() + o.marks[0]);
    auto it = model_.find(lower(handle));
    ASSERT_NE(it, model_.end()) << "read an entry the model does not hold: " << handle;
    EXPECT_EQ(handle, it->second.handle);
    EXPECT_EQ(std::string(o.buf.data() + o.marks[1]), it->second.note);
    int32_t n = 0;
    std::memcpy(&n, o.buf.data() + o.marks[2], 4);
    EXPECT_EQ(n, it->second.n);
  }

  IsamDb a_{kFields, {{kIndex, {"handle,S"}}}, 512};
  IsamDb b_{kFields, {{kIndex, {"handle,S"}}}, 512};
  index_obj *ix_a_ = nullptr;
  index_obj *ix_b_ = nullptr;
  std::map<std::string, Entry> model_;  // by lower-case handle
  std::mt19937 rng_{20240917};
  Rec rec_;
};

TEST_F(MoveRead, EachCallGivesWhatItsTwoCallsGiveWhileAnotherProcessChangesTheDatabase) {
  const Kind kinds[] = {kFind, kFind, kHead, kTail, kNext, kNext, kNext, kPrev, kPrev};
  const int sizes[] = {kBuf, kBuf, kBuf, 12, 1};  // 12 and 1: most records do not fit (34)
  bool locked = false;
  int reads = 0;
  for (int step = 0; step < 500; ++step) {
    if (rng_() % 6 == 0) {
      if (locked) {
        ASSERT_EQ(iunlock_all(a_.db(), 1), 1);
        ASSERT_EQ(iunlock_all(b_.db(), 1), 1);
        locked = false;
      }
      change_elsewhere();
      if (HasFatalFailure()) return;
      if (rng_() % 3 == 0) {  // a stretch of moves under the caller's read lock
        ASSERT_EQ(ilock_all(a_.db(), 1), 1);
        ASSERT_EQ(ilock_all(b_.db(), 1), 1);
        locked = true;
      }
    }
    Kind k = kinds[rng_() % std::size(kinds)];
    int size = sizes[rng_() % std::size(sizes)];
    std::string key = k == kFind ? search_key() : std::string();
    SCOPED_TRACE(std::string("step ") + std::to_string(step) + ": " + kKindNames[k] + " '" + key +
                 "' into " + std::to_string(size) + " bytes" + (locked ? ", under ilock_all" : ""));
    Outcome fused = run_one(true, k, a_.db(), ix_a_, key, size);
    Outcome pair = run_one(false, k, b_.db(), ix_b_, key, size);
    ASSERT_EQ(fused, pair);
    if (fused.result == 1) {
      ++reads;
      expect_model_record(fused);
    }
  }
  if (locked) {
    iunlock_all(a_.db(), 1);
    iunlock_all(b_.db(), 1);
  }
  EXPECT_GT(reads, 100);
  EXPECT_TRUE(isamtest::sound(a_.db()));
}

// The physical index walks the data file with the same two moves as one call each.
TEST_F(MoveRead, ThePhysicalIndexReadsWithItsMovesAsWithTheTwoCalls) {
  index_obj *pa = a_.physical();
  index_obj *pb = b_.physical();
  std::vector<char> ba(kBuf), bb(kBuf);
  char *fa[4], *fb[4];
  int ra = iheadrec(a_.db(), pa, fa, ba.data(), kBuf);
  int rb = ifindhead(b_.db(), pb) == 1 ? igetrec(b_.db(), pb, fb, bb.data(), kBuf) : -9;
  size_t seen = 0;
  for (; ra == 1; ++seen) {
    ASSERT_EQ(rb, 1);
    EXPECT_EQ(std::string(fa[0]), std::string(fb[0]));
    EXPECT_EQ(a_.db()->phys_offset, b_.db()->phys_offset);
    ra = inextrec(a_.db(), pa, fa, ba.data(), kBuf);
    rb = ifindnext(b_.db(), pb) == 1 ? igetrec(b_.db(), pb, fb, bb.data(), kBuf) : I_AFTER;
  }
  EXPECT_EQ(ra, I_AFTER);
  EXPECT_EQ(rb, I_AFTER);
  EXPECT_EQ(seen, model_.size());
  EXPECT_EQ(itailrec(a_.db(), pa, fa, ba.data(), kBuf), -1);
  EXPECT_EQ(isam_errno, IE_PHYSICAL);
  EXPECT_EQ(iprevrec(a_.db(), pa, fa, ba.data(), kBuf), -1);
  EXPECT_EQ(isam_errno, IE_PHYSICAL);
}

// Arguments that the read would refuse are refused before the cursor moves.
TEST_F(MoveRead, ABadBufferIsRefusedBeforeTheCursorMoves) {
  std::vector<char> buf(kBuf);
  char *ptrs[4];
  ASSERT_EQ(iheadrec(a_.db(), ix_a_, ptrs, buf.data(), kBuf), 1);
  int32_t before = 0, after = 0;
  ASSERT_EQ(cbcurr(ix_a_->tree, &before), 1);
  EXPECT_EQ(inextrec(a_.db(), ix_a_, nullptr, buf.data(), kBuf), -1);
  EXPECT_EQ(isam_errno, IE_ARGUMENT);
  EXPECT_EQ(inextrec(a_.db(), ix_a_, ptrs, nullptr, kBuf), -1);
  EXPECT_EQ(ifindrec(a_.db(), ix_a_, Rec().str("zzz").values(), ptrs, buf.data(), 0), -1);
  EXPECT_EQ(isam_errno, IE_ARGUMENT);
  ASSERT_EQ(cbcurr(ix_a_->tree, &after), 1);
  EXPECT_EQ(after, before);
  EXPECT_EQ(ifindrec(nullptr, ix_a_, Rec().str("a").values(), ptrs, buf.data(), kBuf), -1);
  EXPECT_EQ(isam_errno, IE_BAD_DB);
  EXPECT_EQ(inextrec(a_.db(), ix_b_, ptrs, buf.data(), kBuf), -1);
  EXPECT_EQ(isam_errno, IE_BAD_INDEX);
}

}  // namespace
