// SPDX-License-Identifier: MIT
// Randomised test of the whole ISAM layer against an in-memory model: random adds, changes,
// deletions, searches and walks through every index and the physical index, with the
// whole-database checks after each run. Shared runs may have a second process that adds, changes
// and deletes records between this process's operations, and between placing a cursor and using
// it, so that stale blocks are dropped, cursors find their place again (warning 31) and changes
// through a cursor whose record went away are refused. Fixed seeds; ISAM_MODEL_SEEDS=N runs N
// seeds more.
#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db_check.h"
#include "isam_fixture.h"

namespace {

struct Rec {
  std::string name, city;
  int32_t num = 0;
  std::string pad;
  bool operator==(const Rec &o) const {
    return name == o.name && city == o.city && num == o.num && pad == o.pad;
  }
};

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The part of a city that the bycity index keys on: 3 characters from the second.
std::string city_part(const std::string &city) {
  return city.size() <= 1 ? std::string() : city.substr(1, 3);
}

const char *const kCities[] = {"Oslo", "Rome", "Lima", "Bern", "Paris", "Ur", "", "Kyoto", "Q"};

// A record as one line of words: name, city ("~" for none), number, pad length, pad letter.
std::string encode_rec(const Rec &r) {
  std::ostringstream o;
  o << r.name << ' ' << (r.city.empty() ? "~" : r.city) << ' ' << r.num << ' ' << r.pad.size()
    << ' ' << (r.pad.empty() ? 'a' : r.pad[0]);
  return o.str();
}

Rec decode_rec(std::istringstream &in) {
  Rec r;
  size_t padlen = 0;
  char fill = 'a';
  in >> r.name >> r.city >> r.num >> padlen >> fill;
  if (r.city == "~") r.city.clear();
  r.pad.assign(padlen, fill);
  return r;
}

// A second process with the database open shared, making the changes it is sent, one line
// each: "A rec" adds, "D name" deletes and "M name rec" changes the record named name (found
// through byname); it answers "result isam_errno cberrcode". Every wait on it is bounded.
class Peer {
 public:
  explicit Peer(const std::string &name) {
    if (pipe(to_) != 0 || pipe(from_) != 0) std::abort();
    child_ = std::make_unique<testsupport::Child>([this, name] { return serve(name); });
    close(to_[0]);
    close(from_[1]);
  }
  ~Peer() { finish(); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // Sends one command; false when the peer does not answer within 20 s.
  bool ask(const std::string &cmd, int *result, int *err, int *cb_err) {
    std::string line = cmd + "\n";
    if (write(to_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    std::string reply;
    if (!read_line(from_[0], &reply, 20000)) return false;
    std::istringstream in(reply);
    return static_cast<bool>(in >> *result >> *err >> *cb_err);
  }
  // Ends the peer; its exit status (0: it closed the database cleanly).
  int finish() {
    if (child_ == nullptr) return status_;
    close(to_[1]);
    status_ = child_->wait();
    close(from_[0]);
    child_.reset();
    return status_;
  }

 private:
  static bool read_line(int fd, std::string *out, int timeout_ms) {
    out->clear();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return false;
      char c;
      if (read(fd, &c, 1) != 1) return false;
      if (c == '\n') return true;
      *out += c;
    }
  }

  int serve(const std::string &name) {
    close(to_[1]);
    close(from_[0]);
    alarm(120);
    isamtest::fresh_child_layer();
    db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
    if (db == nullptr) return 1;
    index_obj *byname = ihandle(db, "byname,U");
    std::string cmd;
    while (read_line(to_[0], &cmd, 60000)) {
      std::istringstream in(cmd);
      char op = 0;
      in >> op;
      int r = 0;
      isam_errno = 0;
      cberrcode = 0;
      if (op == 'A' || op == 'M') {
        std::string old;
        if (op == 'M') in >> old;
        Rec rec = decode_rec(in);
        const void *v[] = {rec.name.c_str(), rec.city.c_str(), &rec.num, rec.pad.c_str()};
        const void *key[] = {old.c_str(), nullptr};
        r = op == 'A'                              ? iaddrec(db, nullptr, v)
            : ifindkey(db, byname, key) != I_FOUND ? 0
                                                   : imodrec(db, byname, v);
      } else if (op == 'D') {
        std::string old;
        in >> old;
        const void *key[] = {old.c_str(), nullptr};
        r = ifindkey(db, byname, key) != I_FOUND ? 0 : idelrec(db, byname);
      }
      std::string reply = std::to_string(r) + ' ' + std::to_string(isam_errno) + ' ' +
                          std::to_string(cberrcode) + "\n";
      if (write(from_[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        return 2;
    }
    return iclose_db(db) == 1 ? 0 : 3;
  }

  int to_[2], from_[2];
  std::unique_ptr<testsupport::Child> child_;
  int status_ = -1;
};

class ModelRun {
 public:
  // big: records of up to 12000 bytes, so that freed neighbours often pass the 32767-byte
  // limit of one hole.
  ModelRun(unsigned seed, bool shared, bool big = false, bool peer = false)
      : rng_(seed), shared_(shared), big_(big), with_peer_(peer) {}

  void run(int steps) {
    d_ = std::make_unique<isamtest::IsamDb>(
        std::vector<std::string>{"name,S", "city,C", "num,L", "pad,S"},
        std::vector<isamtest::IndexSpec>{
            {"byname,U", {"name,S"}}, {"bycity", {"city,C:1,3"}}, {"bynum", {"num,L"}}},
        512);
    db_ = d_->db();
    ASSERT_NE(db_, nullptr) << isam_errno;
    if (shared_) {
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
    handles();
    if (with_peer_) peer_ = std::make_unique<Peer>(d_->name());
    for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) {
      step();
      if (i % 60 == 59) check();
    }
    check();
    if (peer_ != nullptr) {
      EXPECT_EQ(peer_->finish(), 0);
      // Every kind of meeting with the other process's changes came up.
      EXPECT_GT(foreign_, 0);
      EXPECT_GT(cursor_moved_, 0);
      EXPECT_GT(refused_gone_, 0);
    }
    ASSERT_EQ(d_->close(), 1);
  }

  int foreign_ = 0;       // changes made by the other process
  int cursor_moved_ = 0;  // steps from a record the other process deleted under the cursor
  int refused_gone_ = 0;  // changes refused because that record had gone

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  void handles() {
    byname_ = ihandle(db_, "byname,U");
    bycity_ = ihandle(db_, "bycity");
    bynum_ = ihandle(db_, "bynum");
    phys_ = ihandle(db_, iphysical);
    ASSERT_TRUE(byname_ && bycity_ && bynum_ && phys_);
  }

  void reopen() {
    db_ = d_->reopen(shared_ ? 1 : 0, 0);
    ASSERT_NE(db_, nullptr) << isam_errno;
    handles();
  }

  void check() {
    ASSERT_TRUE(isamtest::sound(db_));
    std::vector<Rec> all = walk(phys_, false);
    ASSERT_EQ(all.size(), model_.size());
  }

  Rec random_rec() {
    Rec r;
    r.name = "n" + std::to_string(pick(150));
    if (pick(3) == 0) r.name[0] = 'N';
    r.city = kCities[pick(9)];
    r.num = pick(41) - 20;
    int padlen = big_ ? pick(12000) : pick(10) == 0 ? pick(3000) : pick(120);
    r.pad.assign(static_cast<size_t>(padlen), static_cast<char>('a' + pick(26)));
    return r;
  }

  static std::vector<const void *> values(const Rec &r) {
    return {r.name.c_str(), r.city.c_str(), &r.num, r.pad.c_str()};
  }

  // The record under ix's cursor, read by one of the three retrievals chosen at random; its
  // slot is at least as long as its fields (igetreclen).
  bool read(index_obj *ix, Rec *out) {
    int how = pick(3);
    if (how == 0) {
      int16_t slot = 0;
      std::vector<char *> ptrs(5);
      if (igetreclen(db_, ix, &slot) != 1) return false;
      int r = igetrec(db_, ix, ptrs.data(), buf_.data(), static_cast<int>(buf_.size()));
      if (r != 1) return false;
      out->name = ptrs[0];
      out->city = ptrs[1];
      memcpy(&out->num, ptrs[2], 4);
      out->pad = ptrs[3];
      EXPECT_GE(slot, static_cast<int>(out->name.size() + out->city.size() + out->pad.size() + 7));
      return true;
    }
    // igetrec2 into buffers of known sizes; igetrec3 into text buffers too small, which it
    // replaces by large enough ones.
    int text_size = how == 1 ? 16384 : 2;
    std::vector<void *> v = {malloc(text_size), malloc(text_size), &out->num, malloc(text_size)};
    std::vector<int> sizes = {text_size, text_size, 4, text_size};
    int r = how == 1 ? igetrec2(db_, ix, v.data(), sizes.data())
                     : igetrec3(db_, ix, v.data(), sizes.data());
    if (r == 1) {
      out->name = static_cast<char *>(v[0]);
      out->city = static_cast<char *>(v[1]);
      out->pad = static_cast<char *>(v[3]);
    }
    for (int i : {0, 1, 3}) free(v[i]);
    return r == 1;
  }

  // Every record in ix's order, forwards or (keyed indexes only) backwards.
  std::vector<Rec> walk(index_obj *ix, bool backwards) {
    std::vector<Rec> out;
    int r = backwards ? ifindtail(db_, ix) : ifindhead(db_, ix);
    while (r == 1) {
      Rec rec;
      EXPECT_TRUE(read(ix, &rec)) << isam_errno;
      out.push_back(rec);
      r = backwards ? ifindprev(db_, ix) : ifindnext(db_, ix);
    }
    EXPECT_EQ(r, backwards ? I_BEFORE : I_AFTER) << isam_errno;
    if (backwards) std::reverse(out.begin(), out.end());
    return out;
  }

  void check_walk(index_obj *ix, bool backwards) {
    std::vector<Rec> got = walk(ix, backwards);
    ASSERT_EQ(got.size(), model_.size());
    std::map<std::string, Rec> seen;
    for (size_t i = 0; i < got.size(); ++i) {
      seen[lower(got[i].name)] = got[i];
      if (i == 0) continue;
      if (ix == byname_) {
        ASSERT_LT(strcasecmp(got[i - 1].name.c_str(), got[i].name.c_str()), 0);
      }
      if (ix == bycity_) {
        ASSERT_LE(city_part(got[i - 1].city), city_part(got[i].city));
      }
      if (ix == bynum_) {
        ASSERT_LE(got[i - 1].num, got[i].num);
      }
    }
    ASSERT_TRUE(seen == model_);
  }

  index_obj *any_index() {
    index_obj *all[] = {byname_, bycity_, bynum_, phys_};
    return all[pick(4)];
  }

  // Places ix on a random record; false when there is none. *k_out: its place in ix's order.
  bool position(index_obj *ix, Rec *rec, int *k_out = nullptr) {
    if (model_.empty()) return false;
    int k = pick(static_cast<int>(model_.size()));
    if (k_out != nullptr) *k_out = k;
    int r = ifindhead(db_, ix);
    for (int i = 0; i < k && r == 1; ++i) r = ifindnext(db_, ix);
    EXPECT_EQ(r, 1) << isam_errno;
    return r == 1 && read(ix, rec);
  }

  void add() {
    Rec r = random_rec();
    index_obj *ix = pick(2) ? any_index() : nullptr;
    std::vector<const void *> v = values(r);
    int res = iaddrec(db_, ix, v.data());
    if (model_.count(lower(r.name))) {
      ASSERT_EQ(res, -1);
      ASSERT_EQ(isam_errno, IE_INDEX_FILE);
      ASSERT_EQ(cberrcode, CBE_DUP_KEY);
      return;
    }
    ASSERT_EQ(res, 1) << isam_errno;
    model_[lower(r.name)] = r;
    if (ix != nullptr) {
      Rec got;
      ASSERT_TRUE(read(ix, &got)) << isam_errno;
      ASSERT_TRUE(got == r);
    }
  }

  // The key of r that ix orders by (bycity and bynum), as a text that sorts the same way.
  static std::string key_of(index_obj *ix, const Rec &r, index_obj *bycity) {
    if (ix == bycity) return city_part(r.city);
    char b[12];
    snprintf(b, sizeof b, "%011lld", static_cast<long long>(r.num) + 100000);
    return b;
  }

  // A search through bycity or bynum: an equal key gives 2 and a record with that key, else 3
  // and the record with the next greater key, or -3 and, one step back, the largest key.
  void find_other(index_obj *ix) {
    Rec probe;
    probe.city = kCities[pick(9)];
    probe.num = pick(45) - 22;
    const void *v[] = {ix == bycity_ ? static_cast<const void *>(probe.city.c_str()) : &probe.num,
                       nullptr};
    std::string want = key_of(ix, probe, bycity_);
    std::set<std::string> keys;
    for (const auto &m : model_) keys.insert(key_of(ix, m.second, bycity_));
    auto next = keys.lower_bound(want);  // the least key not below want
    int r = ifindkey(db_, ix, v);
    Rec got;
    if (next != keys.end()) {
      ASSERT_EQ(r, *next == want ? I_FOUND : I_NEXT_KEY);
      ASSERT_TRUE(read(ix, &got)) << isam_errno;
      ASSERT_EQ(key_of(ix, got, bycity_), *next);
      return;
    }
    ASSERT_EQ(r, I_NEXT_KEY);
    ASSERT_EQ(ix->status, I_AFTER);
    if (model_.empty()) return;
    ASSERT_EQ(ifindprev(db_, ix), 1);
    ASSERT_TRUE(read(ix, &got)) << isam_errno;
    ASSERT_EQ(key_of(ix, got, bycity_), *keys.rbegin());
  }

  void find() {
    int which = pick(8);
    if (which == 0) {
      const void *v[] = {"n1", nullptr};
      ASSERT_EQ(ifindkey(db_, phys_, v), -1);
      ASSERT_EQ(isam_errno, IE_PHYSICAL);
      return;
    }
    if (which < 4) return find_other(which < 2 ? bycity_ : bynum_);
    std::string name = "n" + std::to_string(pick(150));
    if (pick(2)) name[0] = 'N';
    const void *v[] = {name.c_str(), nullptr};
    int r = ifindkey(db_, byname_, v);
    auto it = model_.lower_bound(lower(name));
    Rec got;
    if (it != model_.end() && it->first == lower(name)) {
      ASSERT_EQ(r, I_FOUND);
      ASSERT_TRUE(read(byname_, &got));
      ASSERT_TRUE(got == it->second);
      return;
    }
    ASSERT_EQ(r, I_NEXT_KEY);
    if (it == model_.end()) {
      ASSERT_EQ(byname_->status, I_AFTER);
      // From after the end, one step back is the last record.
      if (!model_.empty()) {
        ASSERT_EQ(ifindprev(db_, byname_), 1);
        ASSERT_TRUE(read(byname_, &got));
        ASSERT_TRUE(got == model_.rbegin()->second);
      }
      return;
    }
    ASSERT_TRUE(read(byname_, &got));
    ASSERT_TRUE(got == it->second);
  }

  // Deleting through any index leaves it on the record that followed in its order (the next
  // live slot for the physical index), or after the last record.
  void remove() {
    index_obj *ix = any_index();
    std::vector<Rec> order = walk(ix, false);
    Rec victim;
    int k = 0;
    if (!position(ix, &victim, &k)) return;
    ASSERT_TRUE(victim == order[static_cast<size_t>(k)]);
    ASSERT_EQ(idelrec(db_, ix), 1) << isam_errno;
    model_.erase(lower(victim.name));
    if (static_cast<size_t>(k) + 1 == order.size()) {
      ASSERT_EQ(ix->status, I_AFTER);
      return;
    }
    Rec got;
    ASSERT_EQ(ix->status, 1);
    ASSERT_TRUE(read(ix, &got)) << isam_errno;
    ASSERT_TRUE(got == order[static_cast<size_t>(k) + 1]);
  }

  void change() {
    index_obj *ix = any_index();
    Rec old;
    if (!position(ix, &old)) return;
    Rec r = random_rec();
    if (pick(2)) r.name = old.name;
    std::vector<const void *> v = values(r);
    int res = imodrec(db_, ix, v.data());
    bool clash = lower(r.name) != lower(old.name) && model_.count(lower(r.name));
    if (clash) {
      ASSERT_EQ(res, -1);
      ASSERT_EQ(isam_errno, IE_INDEX_FILE);
      ASSERT_EQ(cberrcode, CBE_DUP_KEY);
      // The record keeps its old values under its old keys.
      const void *key[] = {old.name.c_str(), nullptr};
      ASSERT_EQ(ifindkey(db_, byname_, key), I_FOUND);
      Rec got;
      ASSERT_TRUE(read(byname_, &got));
      ASSERT_TRUE(got == old);
      return;
    }
    ASSERT_EQ(res, 1) << isam_errno;
    model_.erase(lower(old.name));
    model_[lower(r.name)] = r;
    // The changed record is found under its new name with its new values.
    const void *key[] = {r.name.c_str(), nullptr};
    ASSERT_EQ(ifindkey(db_, byname_, key), I_FOUND);
    Rec got;
    ASSERT_TRUE(read(byname_, &got)) << isam_errno;
    ASSERT_TRUE(got == r);
  }

  // The physical cursor holds its record's slot lock, which would hold the other process off
  // that record: it walks on to the end first.
  void let_go_physical() {
    int r = phys_->status == 1 ? 1 : I_AFTER;
    while (r == 1) r = ifindnext(db_, phys_);
  }

  // The other process makes one random change, which must do what the model says: an add of a
  // new name, a deletion, a change to values whose name no other record has, succeed; an add or
  // change to a name held by another record is refused as a duplicate. `avoid` (lower case) is a
  // record it must leave alone; `only`, when set, the one it must delete.
  void foreign(const std::string &avoid = "", const std::string &only = "") {
    let_go_physical();
    std::vector<std::string> names;
    for (const auto &m : model_)
      if (m.first != avoid) names.push_back(m.first);
    int kind = !only.empty() ? 1 : names.empty() ? 0 : pick(3);
    std::string victim = !only.empty()   ? only
                         : names.empty() ? ""
                                         : names[pick(static_cast<int>(names.size()))];
    Rec r = random_rec();
    std::string cmd;
    int want = 1;
    if (kind == 0) {
      cmd = "A " + encode_rec(r);
      if (model_.count(lower(r.name))) want = -1;
    } else if (kind == 1) {
      cmd = "D " + model_[victim].name;
    } else {
      if (lower(r.name) == avoid) r.name += "x";
      cmd = "M " + model_[victim].name + " " + encode_rec(r);
      if (lower(r.name) != victim && model_.count(lower(r.name))) want = -1;
    }
    int res = 0, err = 0, cb_err = 0;
    ASSERT_TRUE(peer_->ask(cmd, &res, &err, &cb_err)) << "the other process did not answer";
    ASSERT_EQ(res, want) << cmd << ": isam_errno " << err;
    ++foreign_;
    if (want == -1) {
      ASSERT_EQ(err, IE_INDEX_FILE) << cmd;
      ASSERT_EQ(cb_err, CBE_DUP_KEY) << cmd;
      return;
    }
    if (kind == 1 || kind == 2) model_.erase(victim);
    if (kind == 0 || kind == 2) model_[lower(r.name)] = r;
  }

  // The smallest name after `name` in the model, or none.
  const Rec *successor(const std::string &name) {
    auto it = model_.upper_bound(name);
    return it == model_.end() ? nullptr : &it->second;
  }

  // byname is placed on a record, the other process changes the database, then this process
  // uses the cursor: a step goes on from where the record was (to the next record, with
  // warning 31 when the record itself went away), a deletion or change through the cursor acts
  // on that record, or is refused with code 4 when it went away.
  void interleaved() {
    if (model_.empty()) return;
    auto it = model_.begin();
    std::advance(it, pick(static_cast<int>(model_.size())));
    std::string x = it->first;
    Rec placed = it->second;
    const void *key[] = {placed.name.c_str(), nullptr};
    ASSERT_EQ(ifindkey(db_, byname_, key), I_FOUND);
    bool gone = pick(3) == 0;
    ASSERT_NO_FATAL_FAILURE(foreign(gone ? "" : x, gone ? x : ""));
    int act = pick(4);
    if (act < 2) {
      cberrcode = 0;
      int r = ifindnext(db_, byname_);
      const Rec *next = successor(x);
      if (gone) ++cursor_moved_;
      if (next == nullptr) {
        ASSERT_EQ(r, I_AFTER) << isam_errno;
        return;
      }
      ASSERT_EQ(r, 1) << isam_errno;
      if (gone) {
        EXPECT_EQ(cberrcode, CBE_KEY_GONE);
      }
      Rec got;
      ASSERT_TRUE(read(byname_, &got)) << isam_errno;
      ASSERT_TRUE(got == *next) << got.name << " instead of " << next->name;
      return;
    }
    Rec r = random_rec();
    std::vector<const void *> v = values(r);
    int res = act == 2 ? idelrec(db_, byname_) : imodrec(db_, byname_, v.data());
    if (gone) {
      ++refused_gone_;
      ASSERT_EQ(res, -1);
      ASSERT_EQ(isam_errno, IE_NO_CURRENT);
      return;
    }
    if (act == 3 && lower(r.name) != x && model_.count(lower(r.name))) {
      ASSERT_EQ(res, -1);
      ASSERT_EQ(cberrcode, CBE_DUP_KEY);
      return;
    }
    ASSERT_EQ(res, 1) << isam_errno;
    model_.erase(x);
    if (act == 3) model_[lower(r.name)] = r;
  }

  void step() {
    if (peer_ != nullptr) {
      int p = pick(100);
      if (p < 20) return foreign();
      if (p < 35) return interleaved();
    }
    int op = pick(100);
    if (op < 30) {
      add();
    } else if (op < 45) {
      find();
    } else if (op < 63) {
      remove();
    } else if (op < 85) {
      change();
    } else if (op < 98) {
      index_obj *ix = any_index();
      check_walk(ix, ix != phys_ && pick(2));
    } else {
      reopen();
    }
  }

  std::unique_ptr<isamtest::IsamDb> d_;
  std::mt19937 rng_;
  bool shared_;
  bool big_;
  bool with_peer_;
  std::unique_ptr<Peer> peer_;
  db_obj *db_ = nullptr;
  index_obj *byname_ = nullptr, *bycity_ = nullptr, *bynum_ = nullptr, *phys_ = nullptr;
  std::map<std::string, Rec> model_;  // by lower-case name
  std::vector<char> buf_ = std::vector<char>(16384);
};

unsigned extra_seeds() {
  const char *e = std::getenv("ISAM_MODEL_SEEDS");
  return e ? static_cast<unsigned>(std::strtoul(e, nullptr, 10)) : 0;
}

TEST(IsamModel, RandomOperationsAgreeWithTheModelUnshared) {
  for (unsigned seed = 1; seed <= 4 + extra_seeds(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun(seed, false).run(350);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(IsamModel, RandomOperationsAgreeWithTheModelShared) {
  for (unsigned seed = 101; seed <= 103 + extra_seeds(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun(seed, true).run(350);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(IsamModel, RandomOperationsAgreeWithTheModelBesideAnotherProcess) {
  for (unsigned seed = 301; seed <= 303 + extra_seeds(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun(seed, true, false, true).run(400);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(IsamModel, LargeRecordsAgreeWithTheModel) {
  for (unsigned seed = 201; seed <= 202 + extra_seeds(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun(seed, false, true).run(300);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
