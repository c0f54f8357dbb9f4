// SPDX-License-Identifier: MIT
// Fuzz target: an ISAM database (data file and index file images), opened, walked through every
// index, read by every retrieval, and records deleted through a keyed or the physical index.
//
// Input layout:
//    0  uint8   flags        bit 0: open shared; bit 1: delete through the physical index
//    1  uint32  data_len     little-endian; the data file is the next data_len bytes (cut to
//                            what the input holds), the index file the rest
// Oracles, beyond "no crash, no hang":
//  - every call that fails returns -1 with a code in isam_errno;
//  - a record read as a success has every field inside the slot and is read alike by igetrec,
//    igetrec2 and igetreclen;
//  - walks end;
//  - a deletion that fails leaves what the handle walk reads exactly as it was; one that succeeds
//    takes away the record it deleted and nothing else (a walk that stopped at damage may read
//    more after it, when the deletion took away the pair it stopped at, but only records that
//    some walk read before);
//  - what was written back opens and reads again as it was read before the close.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "isam/isam_int.h"

namespace {

constexpr int kBufs = 8;  // few buffers: the walks evict and re-read blocks
constexpr unsigned kBufSize = 4096;
constexpr int kMaxSteps = 20000;
constexpr int kMaxDeletes = 12;
constexpr size_t kHeaderLen = 5;

// An oracle failed: says which, with the layer's last code, and stops.
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "isam_errno %d, cberrcode %d\n", isam_errno, cberrcode);
  fuzz::fail(what);
}

void expect_code(int r) {
  if (r == -1 && isam_errno == IE_NONE) fail("a call failed without a code");
}

// What a walk of one index read: for each record read whole, its key position and bytes, in
// walk order; and how the walk ended.
struct Walk {
  std::vector<std::string> records;
  int end = 0;
  bool operator==(const Walk &o) const { return records == o.records && end == o.end; }
};

// Reads the record under ix by igetrec, igetrec2 and igetreclen; they must agree. Returns the
// slot body's fields joined, or an empty optional-like flag through *ok.
std::string read_record(db_obj *db, index_obj *ix, bool *ok) {
  *ok = false;
  int16_t len = 0;
  int rl = igetreclen(db, ix, &len);
  expect_code(rl);
  std::vector<char> rec(rl == 1 && len > 0 ? static_cast<size_t>(len) : 1);
  std::vector<char *> fp(static_cast<size_t>(db->nfields) + 1, nullptr);
  int r = igetrec(db, ix, fp.data(), rec.data(), static_cast<int>(rec.size()));
  expect_code(r);
  if ((r == 1) != (rl == 1)) fail("igetrec and igetreclen disagree");
  if (r != 1) return {};
  if (fp[db->nfields] != nullptr) fail("field list not ended");
  std::string joined;
  std::vector<std::vector<char>> bufs(static_cast<size_t>(db->nfields));
  // One more entry than fields, so that a database of no fields still passes lists.
  std::vector<void *> values(static_cast<size_t>(db->nfields) + 1);
  std::vector<int> sizes(static_cast<size_t>(db->nfields) + 1);
  for (int i = 0; i < db->nfields; ++i) {
    const char *p = fp[i];
    if (p == nullptr || p < rec.data() || p > rec.data() + rec.size())
      fail("a field of a record read whole lies outside its slot");
    const char *end = i + 1 < db->nfields ? fp[i + 1] : rec.data() + rec.size();
    if (end < p) fail("fields out of order");
    // The field's stored width: up to the next field (the last one may be followed by leftover
    // bytes, so its width is measured as the layer measures it).
    int w = I_field_width(db, i, p, static_cast<int>(rec.data() + rec.size() - p));
    if (w < 0 || p + w > rec.data() + rec.size()) fail("a field runs past its slot");
    joined.append(p, static_cast<size_t>(w));
    bufs[i].assign(static_cast<size_t>(w) + 1, '\0');
    values[i] = bufs[i].data();
    sizes[i] = w + 1;
  }
  int r2 = igetrec2(db, ix, values.data(), sizes.data());
  expect_code(r2);
  if (r2 != 1) fail("igetrec2 refuses what igetrec read");
  std::string again;
  for (int i = 0; i < db->nfields; ++i) {
    int w = I_field_width(db, i, bufs[i].data(), sizes[i]);
    again.append(bufs[i].data(), static_cast<size_t>(w));
  }
  if (again != joined) fail("igetrec2 reads other values than igetrec");
  *ok = true;
  return joined;
}

Walk walk(db_obj *db, index_obj *ix, bool forward) {
  Walk w;
  int r = forward ? ifindhead(db, ix) : ifindtail(db, ix);
  for (int step = 0; r == 1; ++step) {
    if (step == kMaxSteps) fail("a walk does not end");
    bool ok = false;
    std::string rec = read_record(db, ix, &ok);
    if (ok) w.records.push_back(std::move(rec));
    r = forward ? ifindnext(db, ix) : ifindprev(db, ix);
  }
  expect_code(r);
  w.end = r == -1 ? -100 - isam_errno : r;
  return w;
}

// The keyed index whose walk the deletions are checked against: the first one opened.
index_obj *first_keyed(db_obj *db) {
  index_obj *found = nullptr;
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next)
    if (ix->number != 0) found = ix;
  return found;
}

void walk_all(db_obj *db) {
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    walk(db, ix, true);
    if (ix->number != 0) walk(db, ix, false);
  }
}

// Puts ix on its pos-th record (from 0) by walking from the first: 1, or the walk's result.
int position(db_obj *db, index_obj *ix, int pos) {
  int r = ifindhead(db, ix);
  for (int i = 0; r == 1 && i < pos; ++i) r = ifindnext(db, ix);
  return r;
}

// Every record some walk reads: `now` (the walk of `check`) and, when that walk stopped at damage,
// the backward walk of `check` and the physical walk too, which may reach records beyond the
// damage. Counted per record as the largest count of any one walk.
std::multiset<std::string> known_records(db_obj *db, index_obj *check, const Walk &now) {
  std::multiset<std::string> known(now.records.begin(), now.records.end());
  if (now.end == I_AFTER) return known;
  std::vector<Walk> more{walk(db, check, false)};
  if (index_obj *phys = ihandle(db, iphysical)) more.push_back(walk(db, phys, true));
  for (const Walk &w : more) {
    std::multiset<std::string> in(w.records.begin(), w.records.end());
    for (auto it = in.begin(); it != in.end(); it = in.upper_bound(*it))
      for (size_t c = known.count(*it); c < in.count(*it); ++c) known.insert(*it);
  }
  return known;
}

// Deletes every other record of `through`; after each attempt the walk of `check` must read as
// before the deletion, less the deleted record when it succeeded. (The check walks move the
// cursors, so `through` is placed on its record again by counting.)
void deletes(db_obj *db, index_obj *through, index_obj *check) {
  Walk now = walk(db, check, true);
  int pos = 0;
  for (int n = 0; n < kMaxDeletes; ++n) {
    std::multiset<std::string> known = known_records(db, check, now);
    if (position(db, through, pos) != 1) break;
    bool ok = false;
    std::string rec = read_record(db, through, &ok);
    int d = idelrec(db, through);
    expect_code(d);
    Walk after = walk(db, check, true);
    if (d != 1 && !(after == now)) fail("a failed deletion changed what a walk reads");
    if (d == 1) {
      // A record that cannot be read whole is never deleted.
      if (!ok) fail("a record that cannot be read was deleted");
      std::multiset<std::string> left(now.records.begin(), now.records.end());
      auto it = left.find(rec);
      if (it != left.end()) left.erase(it);
      it = known.find(rec);
      if (it != known.end()) known.erase(it);
      std::multiset<std::string> seen(after.records.begin(), after.records.end());
      for (const std::string &s : seen)
        if (known.count(s) < seen.count(s)) fail("a deletion changed or added a record");
      // The walk may stop at the same damage as before; it never loses a record it read.
      for (const std::string &s : left)
        if (seen.count(s) < left.count(s)) fail("a deletion took away another record");
    }
    now = std::move(after);
    pos += d == 1 ? 1 : 2;  // the next record moved into place after a deletion: skip it
  }
}

void close_all() {
  while (I_db_objs != nullptr) iclose_db(I_db_objs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeaderLen) return 0;
  const std::string name = fuzz::scratch_dir() + "/isam.dat";
  const std::string data_file = fuzz::scratch_dir() + "/isam.db";
  const std::string index_file = fuzz::scratch_dir() + "/isam.idx";
  const int flags = data[0];
  uint32_t data_len = 0;
  std::memcpy(&data_len, data + 1, 4);
  const size_t rest = size - kHeaderLen;
  if (data_len > rest) data_len = static_cast<uint32_t>(rest);
  fuzz::write_file(data_file, data + kHeaderLen, data_len);
  fuzz::write_file(index_file, data + kHeaderLen + data_len, rest - data_len);
  // The B-tree library is started directly (isaminit would register its exit function again
  // for every input); the layer needs nothing else set.
  if (cbinit(kBufs, kBufSize) != 1) fail("cbinit");
  ilock_timeout(1, 0, 0);  // no other process: never wait for a lock
  cblock_timeout(1, 0, 0);
  const int shared = flags & 1;
  db_obj *db = iopen_db_shared(name.c_str(), shared, 0);
  if (db == nullptr) {
    if (isam_errno == IE_NONE) fail("an open failed without a code");
  } else {
    walk_all(db);
    index_obj *check = first_keyed(db);
    index_obj *phys = ihandle(db, iphysical);
    index_obj *through = (flags & 2) || check == nullptr ? phys : check;
    if (through != nullptr && check != nullptr) deletes(db, through, check);
    Walk before = check != nullptr ? walk(db, check, true) : Walk{};
    int closed = iclose_db(db);
    expect_code(closed);
    // What was written back opens and reads as it read before the close.
    db = iopen_db_shared(name.c_str(), shared, 0);
    if (db == nullptr) {
      if (isam_errno == IE_NONE) fail("an open failed without a code");
    } else if (check != nullptr && closed == 1) {
      index_obj *again = first_keyed(db);
      if (again == nullptr) fail("an index went away at the close");
      if (!(walk(db, again, true) == before)) fail("the reopened database reads otherwise");
    }
  }
  close_all();
  isamexit();
  return 0;
}

// Seeds: sound databases made by the layer itself, of several schemas, index block sizes and
// shapes (holes from deletions, records that took a larger hole, several indexes).
void fuzz_make_seeds(const std::string &dir) {
  struct Shape {
    std::vector<const char *> fields;
    std::vector<std::pair<const char *, std::vector<const char *>>> indexes;
    int block, records, deletes, flags;
  } shapes[] = {
      {{"handle,S", "record,B40"}, {{"handle_index,U", {"handle,S"}}}, 256, 30, 8, 1},
      {{"handle,S", "record,B40"}, {{"handle_index,U", {"handle,S"}}}, 128, 12, 0, 2},
      {{"name,S", "n,L", "tag,C"},
       {{"byname,U", {"name,S"}}, {"bynum", {"n,L"}}, {"bytag", {"tag,C:1,2"}}},
       128,
       40,
       15,
       0},
      {{"x,F", "y,D", "i,I", "u,U", "raw,B3"},
       {{"byxy", {"x,F", "y,D"}}, {"byraw", {"raw,B3"}}},
       512,
       20,
       5,
       1},
      {{"only,S"}, {}, 256, 5, 1, 2},
  };
  if (cbinit(16, kBufSize) != 1) return;
  int n = 0;
  for (const Shape &s : shapes) {
    std::string name = fuzz::scratch_dir() + "/seed.dat";
    std::vector<const char *> fields = s.fields;
    fields.push_back(nullptr);
    db_obj *db = icreate_db(name.c_str(), s.block, fields.data());
    if (db == nullptr) continue;
    for (auto &[ixname, specs] : s.indexes) {
      std::vector<const char *> sp = specs;
      sp.push_back(nullptr);
      imkindex(db, ixname, sp.data());
    }
    for (int i = 0; i < s.records; ++i) {
      // One value buffer per field, filled from the record number (texts of varying length).
      std::vector<std::string> bufs;
      std::vector<const void *> values;
      for (int f = 0; f < db->nfields; ++f) {
        std::string v;
        switch (db->field_type[f]) {
          case FT_STRING:
          case FT_CSTRING:
            v = "k" + std::to_string(i * 7919 % 97) + std::string(static_cast<size_t>(i % 5), 'x');
            break;
          case FT_BINARY:
            v.assign(static_cast<size_t>(db->bin_width[f]), static_cast<char>('a' + i % 26));
            break;
          default: {
            double d = (i % 2 ? -1.0 : 1.0) * i / 3.0;
            float x = static_cast<float>(d);
            int32_t l = i * 1000 - 5000;
            v.assign(8, '\0');
            if (db->field_type[f] == FT_FLOAT)
              std::memcpy(v.data(), &x, 4);
            else if (db->field_type[f] == FT_DOUBLE)
              std::memcpy(v.data(), &d, 8);
            else
              std::memcpy(v.data(), &l, 4);
          }
        }
        bufs.push_back(std::move(v));
      }
      for (const std::string &b : bufs) values.push_back(b.c_str());
      iaddrec(db, nullptr, values.data());
    }
    index_obj *phys = ihandle(db, iphysical);
    int r = ifindhead(db, phys);
    for (int d = 0; r == 1 && d < s.deletes; ++d) {
      idelrec(db, phys);
      r = phys->status == 1 ? ifindnext(db, phys) : phys->status;
    }
    iclose_db(db);
    std::string image(1, static_cast<char>(s.flags));
    std::string df = fuzz::read_file(fuzz::scratch_dir() + "/seed.db");
    std::string xf = fuzz::read_file(fuzz::scratch_dir() + "/seed.idx");
    uint32_t len = static_cast<uint32_t>(df.size());
    image.append(reinterpret_cast<const char *>(&len), 4);
    image += df;
    image += xf;
    fuzz::write_file(dir + "/seed" + std::to_string(n++), image.data(), image.size());
  }
  isamexit();
}
