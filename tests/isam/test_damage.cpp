// SPDX-License-Identifier: MIT
// Damaged databases: one field of the data file or of the index file changed in a sound
// database, then every reader and every change run on it. Whatever a reader delivers as a
// success must be the record as it was stored; a failure must carry a code; nothing crashes or
// hangs; and a change refused on the damage leaves readable everything that was readable
// before it.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "isam_fixture.h"

using isamtest::Rec;

namespace {

using testsupport::read_file;
using testsupport::write_file;

// The sound database: records h00..h09 (fields handle,S / n,L / body,B24, every slot 2 + 32
// bytes), indexed by handle (unique) and by n; h03 and h07 deleted, leaving two holes of 32
// bytes that touch no other hole.
constexpr int kRecords = 10;
constexpr int kBodyWidth = 24;
constexpr int kDataStart = 4 + 22;  // "handle,S" "n,L" "body,B24" with their NULs
constexpr int kSlot = 2 + 32;
const char *const kFields[] = {"handle,S", "n,L", "body,B24", nullptr};
const char *const kByHandle = "handle_index,U";
const char *const kByN = "by_n";
const std::set<std::string> kDeleted = {"h03", "h07"};
constexpr int kIndexBlock = 128;  // small blocks: the index file is a tree of several levels
constexpr int kStepLimit = 1000;  // more steps than any walk over these files can take
constexpr unsigned kCaseSeconds = 60;

std::string handle_of(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "h%02d", i);
  return b;
}

// What a record of a given handle holds: n from its number, the body from its handle. Records
// renamed by a change keep the values they had.
struct Stored {
  std::string handle;
  int32_t n;
  std::string body;
};

Stored stored_for(const std::string &handle, int i) {
  std::string body(kBodyWidth, '.');
  std::memcpy(body.data(), handle.data(), handle.size());
  return {handle, i % 3, body};
}

int32_t slot_of(int i) {
  return kDataStart + kSlot * i;
}

Rec values_of(const Stored &s) {
  Rec r;
  r.str(s.handle).num<int32_t>(s.n).raw(s.body);
  return r;
}

// Both files of the sound database, made once.
struct SoundImage {
  std::string data, index;
};

const SoundImage &sound_image() {
  static const SoundImage image = [] {
    testsupport::TempDir dir;
    std::string name = dir.file("db");
    db_obj *db = icreate_db(name.c_str(), kIndexBlock, kFields);
    const char *by_handle[] = {"handle,S", nullptr};
    const char *by_n[] = {"n,L", nullptr};
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(imkindex(db, kByHandle, by_handle), 1);
    EXPECT_EQ(imkindex(db, kByN, by_n), 1);
    for (int i = 0; i < kRecords; ++i) {
      Rec r = values_of(stored_for(handle_of(i), i));
      EXPECT_EQ(iaddrec(db, nullptr, r.values()), 1);
    }
    index_obj *ix = ihandle(db, kByHandle);
    for (const std::string &h : kDeleted) {
      const void *key[] = {h.c_str(), nullptr};
      EXPECT_EQ(ifindkey(db, ix, key), I_FOUND);
      EXPECT_EQ(idelrec(db, ix), 1);
    }
    EXPECT_TRUE(isamtest::sound(db));
    EXPECT_EQ(iclose_db(db), 1);
    return SoundImage{read_file(name + ".db"), read_file(name + ".idx")};
  }();
  return image;
}

// ---------------------------------------------------------------------------------------------
// Edits: one field changed in a copy of the sound files.

class Copy {
 public:
  Copy() : name_(dir_.file("db")) {
    write_file(data_file(), sound_image().data);
    write_file(index_file(), sound_image().index);
  }
  const std::string &name() const { return name_; }
  std::string data_file() const { return name_ + ".db"; }
  std::string index_file() const { return name_ + ".idx"; }
  const testsupport::TempDir &dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::string name_;
};

void put_word(const Copy &c, int32_t offset, int16_t value) {
  std::string d = read_file(c.data_file());
  std::memcpy(d.data() + offset, &value, 2);
  write_file(c.data_file(), d);
}

void put_byte(const Copy &c, int32_t offset, char value) {
  std::string d = read_file(c.data_file());
  d[offset] = value;
  write_file(c.data_file(), d);
}

void cut_data(const Copy &c, int bytes) {
  std::string d = read_file(c.data_file());
  d.resize(d.size() - bytes);
  write_file(c.data_file(), d);
}

// Changes the first entry of the index file for which `pick` is true into (key', item') as
// `change` makes them, through the B-tree interface (the tree itself stays sound).
void edit_entry(const Copy &c, const std::function<bool(const std::string &, int32_t)> &pick,
                const std::function<void(std::string *, int32_t *)> &change) {
  db_obj *db = iopen_db(c.name().c_str());
  ASSERT_NE(db, nullptr);
  I_db_object = db;
  bool done = false;
  for (const isamtest::TreeEntry &e : isamtest::tree_entries(db)) {
    if (!pick(e.key, e.item)) continue;
    std::string key = e.key;
    int32_t item = e.item;
    change(&key, &item);
    // Deleted and inserted again: a change into an equal key would keep the stored bytes.
    I_db_object = db;
    ASSERT_EQ(cbdelete(db->def_tree, e.key.data(), static_cast<int>(e.key.size()), e.item), 1);
    ASSERT_EQ(cbinsert(db->def_tree, key.data(), static_cast<int>(key.size()), item, 1), 1);
    done = true;
    break;
  }
  EXPECT_TRUE(done) << "no entry to edit";
  ASSERT_EQ(iclose_db(db), 1);
}

bool is_definition(const std::string &key, const char *name) {
  return key[0] == '\0' && strcasecmp(key.c_str() + 1, name) == 0;
}

// The index key of record i in the index of that number (1 handle_index, 2 by_n).
std::string index_key(int number, int i) {
  Stored s = stored_for(handle_of(i), i);
  std::string key(1, static_cast<char>(number));
  if (number == 1) {
    key += s.handle;
    key += '\0';
  } else {
    key.append(reinterpret_cast<const char *>(&s.n), 4);
  }
  return key;
}

void set_item_of_key(const Copy &c, int number, int i, int32_t item) {
  std::string want = index_key(number, i);
  edit_entry(
      c, [&](const std::string &k, int32_t it) { return k == want && it == slot_of(i); },
      [&](std::string *, int32_t *it) { *it = item; });
}

void set_definition(const Copy &c, const char *name,
                    const std::function<void(std::string *, int32_t *)> &f) {
  edit_entry(
      c, [&](const std::string &k, int32_t) { return is_definition(k, name); }, f);
}

using isamtest::offset_key;
using isamtest::size_key;

// The sound index file's leaves: block number -> the keys in it. Node block layout: int32
// low_path (-1 in a leaf), int32 left, int32 right, int16 key_cnt, int16 key_base, then
// {int16 key_off, int16 key_len, int32 item} per entry of a leaf.
int16_t ld16(const std::string &b, size_t at) {
  int16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

int32_t ld32(const std::string &b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::map<int32_t, std::vector<std::string>> sound_leaves() {
  const std::string &f = sound_image().index;
  const int32_t last = ld32(f, 6);
  std::map<int32_t, std::vector<std::string>> out;
  for (int32_t b = 1; b <= last; ++b) {
    size_t n = static_cast<size_t>(b) * kIndexBlock;
    if (ld32(f, n) != -1) continue;
    for (int e = 0; e < ld16(f, n + 12); ++e) {
      size_t ent = n + 16 + 8 * e;
      out[b].push_back(f.substr(n + ld16(f, ent), ld16(f, ent + 2)));
    }
  }
  return out;
}

// The leaf that holds h05's handle key, and the handles whose keys it holds.
int32_t leaf_of_h05() {
  for (const auto &[b, keys] : sound_leaves())
    for (const std::string &k : keys)
      if (k == index_key(1, 5)) return b;
  ADD_FAILURE() << "no leaf holds h05";
  return 1;
}

std::set<std::string> handles_in(int32_t leaf) {
  std::set<std::string> out;
  std::map<int32_t, std::vector<std::string>> leaves = sound_leaves();
  for (const std::string &k : leaves[leaf])
    if (k[0] == 1) out.insert(k.substr(1, k.size() - 2));
  return out;
}

// The leaf that holds the last free-space entry (a size entry: the largest hole).
int32_t last_leaf() {
  return sound_leaves().rbegin()->first;
}

// One field of the index file's header (block 0) set, with its parity made right again, so
// that only the field is wrong.
void put_header32(const Copy &c, int off, int32_t v) {
  std::string f = read_file(c.index_file());
  auto *h = reinterpret_cast<unsigned char *>(f.data());
  st32(h + off, v);
  st16(h + kHdrParity, B_calc_parity(h, kHdrParity / 2));
  write_file(c.index_file(), f);
}

void put_index16(const Copy &c, int32_t blk, int off, int16_t v) {
  std::string f = read_file(c.index_file());
  std::memcpy(f.data() + static_cast<size_t>(blk) * kIndexBlock + off, &v, 2);
  write_file(c.index_file(), f);
}

void put_index32(const Copy &c, int32_t blk, int off, int32_t v) {
  std::string f = read_file(c.index_file());
  std::memcpy(f.data() + static_cast<size_t>(blk) * kIndexBlock + off, &v, 4);
  write_file(c.index_file(), f);
}

// ---------------------------------------------------------------------------------------------
// The table.

struct Damage {
  const char *name;
  std::function<void(const Copy &)> apply;
  bool open_fails;             // the database must not open (header or definitions damaged)
  std::set<std::string> lost;  // handles whose record no reader may deliver any more
  // The file ends inside its last slot. An append cannot tell (finding the last slot would take
  // a walk of the whole chain): its new slot would complete the cut record with its own bytes,
  // so the changes that append are not run on it.
  bool ends_inside_slot = false;
  // Further handles like `lost`, known only once the sound files exist.
  std::function<std::set<std::string>()> lost_with = [] { return std::set<std::string>{}; };
};

void PrintTo(const Damage &d, std::ostream *os) {
  *os << d.name;
}

const std::vector<Damage> &damages() {
  static const std::vector<Damage> table = {
      // Data file header.
      {"DescLenMax", [](const Copy &c) { put_word(c, 0, 32767); }, true, {}},
      {"DescLenOneMore", [](const Copy &c) { put_word(c, 0, 23); }, true, {}},
      // Ends on the NUL of h00's handle: every descriptor parses, data_start lands mid-slot.
      {"DescLenIntoRecords",
       [](const Copy &c) { put_word(c, 0, static_cast<int16_t>(slot_of(0) + 2 + 3 - 4 + 1)); },
       true,
       {}},
      {"DescLenOneLess", [](const Copy &c) { put_word(c, 0, 21); }, true, {}},
      {"DescLenNegative", [](const Copy &c) { put_word(c, 0, -1); }, true, {}},
      {"FieldCountLess", [](const Copy &c) { put_word(c, 2, 2); }, true, {}},
      {"FieldCountMore", [](const Copy &c) { put_word(c, 2, 4); }, true, {}},
      {"FieldCountMax", [](const Copy &c) { put_word(c, 2, 32767); }, true, {}},
      {"FieldCountNegative", [](const Copy &c) { put_word(c, 2, -1); }, true, {}},
      {"DescriptorNulGone", [](const Copy &c) { put_byte(c, kDataStart - 1, 'x'); }, true, {}},
      // Data file slots: h05's length word, h03's (a hole), h05's handle, the file's end.
      {"RecordLenNegative", [](const Copy &c) { put_word(c, slot_of(5), -32); }, false, {"h05"}},
      {"RecordLenZero", [](const Copy &c) { put_word(c, slot_of(5), 0); }, false, {"h05"}},
      {"RecordLenBelowFields", [](const Copy &c) { put_word(c, slot_of(5), 31); }, false, {"h05"}},
      {"RecordLenPastEnd", [](const Copy &c) { put_word(c, slot_of(5), 32767); }, false, {"h05"}},
      {"RecordLenMin", [](const Copy &c) { put_word(c, slot_of(5), -32768); }, false, {"h05"}},
      {"RecordLenOneMore", [](const Copy &c) { put_word(c, slot_of(5), 33); }, false, {}},
      {"HoleLenPositive", [](const Copy &c) { put_word(c, slot_of(3), 32); }, false, {}},
      {"HoleLenOneMore", [](const Copy &c) { put_word(c, slot_of(3), -33); }, false, {}},
      {"HoleLenOne", [](const Copy &c) { put_word(c, slot_of(3), -1); }, false, {}},
      {"HandleNulGone",
       [](const Copy &c) { put_byte(c, slot_of(5) + 2 + 3, 'x'); },
       false,
       {"h05"}},
      {"DataFileCut", [](const Copy &c) { cut_data(c, 5); }, false, {"h09"}, true},
      // Index file: definitions.
      {"DefinitionNumberMax",
       [](const Copy &c) {
         set_definition(c, kByHandle, [](std::string *, int32_t *n) { *n = INT32_MAX; });
       },
       true,
       {}},
      {"DefinitionNumber254",
       [](const Copy &c) {
         set_definition(c, kByHandle, [](std::string *, int32_t *n) { *n = 254; });
       },
       true,
       {}},
      {"DefinitionNumberNegative",
       [](const Copy &c) {
         set_definition(c, kByHandle, [](std::string *, int32_t *n) { *n = -1; });
       },
       true,
       {}},
      {"DefinitionNumberTwice",
       [](const Copy &c) {
         set_definition(c, kByHandle, [](std::string *, int32_t *n) { *n = 2; });
       },
       true,
       {}},
      {"DefinitionNumberZero",
       [](const Copy &c) {
         set_definition(c, kByHandle, [](std::string *, int32_t *n) { *n = 0; });
       },
       true,
       {}},
      {"PhysicalNumberKeyed",
       [](const Copy &c) {
         set_definition(c, iphysical, [](std::string *, int32_t *n) { *n = 5; });
       },
       true,
       {}},
      {"DefinitionSpecNamesNoField",
       [](const Copy &c) {
         set_definition(c, kByHandle, [](std::string *k, int32_t *) { (*k)[k->size() - 2] = 'X'; });
       },
       true,
       {}},
      // Index file: an index entry's item (the slot offset).
      {"ItemOnHole", [](const Copy &c) { set_item_of_key(c, 1, 5, slot_of(3)); }, false, {"h05"}},
      {"ItemMidSlot",
       [](const Copy &c) { set_item_of_key(c, 1, 5, slot_of(5) + 3); },
       false,
       {"h05"}},
      {"ItemOnOtherRecord",
       [](const Copy &c) { set_item_of_key(c, 1, 5, slot_of(6)); },
       false,
       {"h05"}},
      {"ItemPastEnd",
       [](const Copy &c) { set_item_of_key(c, 1, 5, slot_of(kRecords) + 100); },
       false,
       {"h05"}},
      {"ItemInHeader", [](const Copy &c) { set_item_of_key(c, 1, 5, 4); }, false, {"h05"}},
      {"ItemZero", [](const Copy &c) { set_item_of_key(c, 1, 5, 0); }, false, {"h05"}},
      {"SecondIndexItemOnHole",
       [](const Copy &c) { set_item_of_key(c, 2, 5, slot_of(3)); },
       false,
       {}},
      // Index file: free-space entries (h07 is the largest hole: equal sizes, higher offset).
      {"SizeEntryOnRecord",
       [](const Copy &c) {
         edit_entry(
             c,
             [](const std::string &k, int32_t it) { return k == size_key(32) && it == slot_of(7); },
             [](std::string *, int32_t *it) { *it = slot_of(8); });
       },
       false,
       {}},
      {"SizeEntryLarger",
       [](const Copy &c) {
         edit_entry(
             c,
             [](const std::string &k, int32_t it) { return k == size_key(32) && it == slot_of(7); },
             [](std::string *k, int32_t *) { *k = size_key(500); });
       },
       false,
       {}},
      {"OffsetEntryLonger",
       [](const Copy &c) {
         edit_entry(
             c, [](const std::string &k, int32_t) { return k == offset_key(slot_of(3)); },
             [](std::string *, int32_t *len) { *len = 32 + kSlot; });
       },
       false,
       {}},
      {"OffsetEntryOnRecord",
       [](const Copy &c) {
         edit_entry(
             c, [](const std::string &k, int32_t) { return k == offset_key(slot_of(3)); },
             [](std::string *k, int32_t *) { *k = offset_key(slot_of(4)); });
       },
       false,
       {}},
      // Index file: one field of its header. The open refuses the file.
      {"IndexRootPastLastBlock", [](const Copy &c) { put_header32(c, kHdrRoot, 99); }, true, {}},
      {"IndexLastBlockMax",
       [](const Copy &c) { put_header32(c, kHdrLastBlk, INT32_MAX); },
       true,
       {}},
      // Index file: one field of a B-tree block. The B-tree refuses the block (code 25, 9 for
      // the ISAM layer) wherever a reader meets it; the records whose keys it holds are lost to
      // the handle index.
      {"LeafKeyCountMax",
       [](const Copy &c) { put_index16(c, leaf_of_h05(), 12, 32766); },
       false,
       {},
       false,
       [] { return handles_in(leaf_of_h05()); }},
      {"LeafKeyCountNegative",
       [](const Copy &c) { put_index16(c, leaf_of_h05(), 12, -32768); },
       false,
       {},
       false,
       [] { return handles_in(leaf_of_h05()); }},
      {"LeafKeyBaseOne",
       [](const Copy &c) { put_index16(c, leaf_of_h05(), 14, 1); },
       false,
       {},
       false,
       [] { return handles_in(leaf_of_h05()); }},
      {"LeafKeyOffNegative",
       [](const Copy &c) { put_index16(c, leaf_of_h05(), 16, -4); },
       false,
       {},
       false,
       [] { return handles_in(leaf_of_h05()); }},
      {"LeafKeyLenPastBlock",
       [](const Copy &c) { put_index16(c, leaf_of_h05(), 18, 4000); },
       false,
       {},
       false,
       [] { return handles_in(leaf_of_h05()); }},
      {"LeafRightLinkToItself",
       [](const Copy &c) { put_index32(c, leaf_of_h05(), 8, leaf_of_h05()); },
       false,
       {},
       false,
       [] { return handles_in(leaf_of_h05()); }},
      {"FreeSpaceLeafKeyCount",
       [](const Copy &c) { put_index16(c, last_leaf(), 12, 32766); },
       false,
       {},
       false,
       [] { return handles_in(last_leaf()); }},
  };
  return table;
}

// ---------------------------------------------------------------------------------------------
// Readers.

// What the readers delivered: handle -> values, for every record read as a success through
// its unique key.
using Readable = std::map<std::string, Stored>;

// The record a reader delivered must be the one stored under its handle (h00..h09, or a record
// a change added or renamed here).
class Probe {
 public:
  // A result of -1 must come with a code.
  void failed_with_code(const char *what) {
    EXPECT_NE(isam_errno, IE_NONE) << what << " failed without a code";
  }

  // Reads the record under ix by every retrieval; all agree. Returns true with *out when read.
  bool read_all(index_obj *ix, Stored *out) {
    char buf[128];
    char *fp[4];
    int r1 = igetrec(db_, ix, fp, buf, sizeof buf);
    if (r1 == -1) failed_with_code("igetrec");
    char h[64];
    int32_t n = 0;
    char body[kBodyWidth];
    void *values[] = {h, &n, body};
    int sizes[] = {sizeof h, 4, kBodyWidth};
    int r2 = igetrec2(db_, ix, values, sizes);
    if (r2 == -1) failed_with_code("igetrec2");
    void *grown[] = {std::malloc(1), &n, body};
    int gsizes[] = {1, 4, kBodyWidth};
    int r3 = igetrec3(db_, ix, grown, gsizes);
    if (r3 == -1) failed_with_code("igetrec3");
    int16_t len = 0;
    int r4 = igetreclen(db_, ix, &len);
    if (r4 == -1) failed_with_code("igetreclen");
    EXPECT_EQ(r1 == 1, r2 == 1) << "igetrec and igetrec2 disagree";
    EXPECT_EQ(r1 == 1, r3 == 1) << "igetrec and igetrec3 disagree";
    EXPECT_EQ(r1 == 1, r4 == 1) << "igetrec and igetreclen disagree";
    bool ok = r1 == 1 && r2 == 1 && r3 == 1;
    if (ok) {
      EXPECT_TRUE(fp[0] != nullptr && fp[1] != nullptr && fp[2] != nullptr && fp[3] == nullptr);
      EXPECT_STREQ(fp[0], h);
      EXPECT_STREQ(static_cast<char *>(grown[0]), h);
      out->handle = h;
      out->n = n;
      out->body.assign(body, kBodyWidth);
      EXPECT_GE(len, 32);
      EXPECT_EQ(std::string(fp[2], kBodyWidth), out->body);
    }
    std::free(grown[0]);
    return ok;
  }

  // A delivered record is stored data: its values are those written under its handle.
  void expect_true_record(const Stored &s) {
    auto it = known_.find(s.handle);
    if (it == known_.end()) return;  // not a handle any record was written with
    EXPECT_EQ(s.n, it->second.n) << s.handle;
    EXPECT_EQ(s.body, it->second.body) << s.handle;
  }

  Readable run(db_obj *db) {
    db_ = db;
    Readable found;
    index_obj *by_handle = ihandle(db_, kByHandle);
    index_obj *by_n = ihandle(db_, kByN);
    index_obj *phys = ihandle(db_, iphysical);
    EXPECT_NE(by_handle, nullptr);
    EXPECT_NE(by_n, nullptr);
    EXPECT_NE(phys, nullptr);
    if (by_handle == nullptr || by_n == nullptr || phys == nullptr) return found;
    // Every handle by key.
    for (const auto &[h, s] : known_) {
      const void *key[] = {h.c_str(), nullptr};
      int r = ifindkey(db_, by_handle, key);
      if (r == -1) failed_with_code("ifindkey");
      if (r != I_FOUND) continue;
      Stored got;
      if (read_all(by_handle, &got)) {
        EXPECT_EQ(got.handle, h);
        expect_true_record(got);
        found[h] = got;
      }
    }
    walk(by_handle, true, &found);
    walk(by_handle, false, &found);
    walk(by_n, true, &found);
    walk(phys, true, &found);
    return found;
  }

  // Remembers a record written by a change, so that later reads can be checked against it.
  void know(const Stored &s) { known_[s.handle] = s; }

 private:
  void walk(index_obj *ix, bool forward, Readable *found) {
    int r = forward ? ifindhead(db_, ix) : ifindtail(db_, ix);
    int steps = 0;
    for (; r == 1 && steps < kStepLimit; ++steps) {
      Stored got;
      if (read_all(ix, &got)) {
        expect_true_record(got);
        if (ix->number == 1) {
          EXPECT_EQ(found->count(got.handle), 1u) << got.handle;
        }
      }
      r = forward ? ifindnext(db_, ix) : ifindprev(db_, ix);
    }
    EXPECT_LT(steps, kStepLimit) << "walk of " << ix->name << " does not end";
    if (r == -1)
      failed_with_code("walk");
    else
      EXPECT_EQ(r, forward ? I_AFTER : I_BEFORE) << ix->name;
  }

  db_obj *db_ = nullptr;
  std::map<std::string, Stored> known_ = [] {
    std::map<std::string, Stored> m;
    for (int i = 0; i < kRecords; ++i) m[handle_of(i)] = stored_for(handle_of(i), i);
    return m;
  }();
};

// ---------------------------------------------------------------------------------------------
// Changes, each on a fresh damaged copy.

struct Change {
  std::string name;
  std::string target;  // the handle the change acts on ("" for an add)
  std::string result;  // the handle its record has afterwards ("" for a delete)
  bool appends;        // writes a new slot at the end of the data file
  std::function<int(db_obj *, Probe *)> run;
};

int find(db_obj *db, const std::string &h) {
  const void *key[] = {h.c_str(), nullptr};
  return ifindkey(db, ihandle(db, kByHandle), key);
}

Change delete_of(const std::string &h) {
  return {"delete " + h, h, "", false, [h](db_obj *db, Probe *) {
            if (find(db, h) != I_FOUND) return 0;  // nothing to act on
            return idelrec(db, ihandle(db, kByHandle));
          }};
}

Change rename_of(const std::string &h, const std::string &to, bool appends) {
  return {"rename " + h + " to " + to, h, to, appends, [h, to](db_obj *db, Probe *p) {
            if (find(db, h) != I_FOUND) return 0;
            Stored s = stored_for(h, std::stoi(h.substr(1)));
            s.handle = to;
            p->know(s);
            Rec r = values_of(s);
            return imodrec(db, ihandle(db, kByHandle), r.values());
          }};
}

std::vector<Change> changes() {
  std::vector<Change> out = {{"add h99", "", "h99", false, [](db_obj *db, Probe *p) {
                                Stored s = stored_for("h99", 1);
                                p->know(s);
                                Rec r = values_of(s);
                                return iaddrec(db, nullptr, r.values());
                              }}};
  for (const char *h : {"h00", "h01", "h02", "h04", "h05", "h06", "h08", "h09"})
    out.push_back(delete_of(h));
  // Through the second index: the first record of n 2 (h02), whose handle key may be lost.
  out.push_back({"delete h02 through by_n", "h02", "", false, [](db_obj *db, Probe *) {
                   int32_t n = 2;
                   const void *key[] = {&n, nullptr};
                   index_obj *by_n = ihandle(db, kByN);
                   if (ifindkey(db, by_n, key) != I_FOUND) return 0;
                   return idelrec(db, by_n);
                 }});
  out.push_back(rename_of("h05", "h5", false));      // shorter: rewritten in place
  out.push_back(rename_of("h05", "h05long", true));  // longer: no hole fits, appended
  out.push_back(rename_of("h04", "h04longer", true));
  // From the first leaf into the middle of the next: the key moves between blocks.
  out.push_back(rename_of("h00", "h055", true));
  out.push_back(rename_of("h01", "h077longer", true));
  return out;
}

class DamageTable : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    if (cbbufsize() == 0) isaminit(16, 4096);
    sound_image();
    alarm(kCaseSeconds);  // a reader that never ends fails the case instead of hanging it
  }
  void TearDown() override { alarm(0); }
};

TEST_P(DamageTable, ReadersAndChangesHoldTheirGround) {
  const Damage &d = GetParam();
  std::set<std::string> lost = d.lost;
  for (const std::string &h : d.lost_with()) lost.insert(h);
  Readable before;
  {
    Copy c;
    d.apply(c);
    db_obj *db = iopen_db(c.name().c_str());
    if (d.open_fails) {
      // A damaged header or index file is refused outright: nothing is opened, not even the
      // physical index alone, and the open says why.
      EXPECT_EQ(db, nullptr);
      EXPECT_NE(isam_errno, IE_NONE);
      if (db != nullptr) iclose_db(db);
      return;
    }
    ASSERT_NE(db, nullptr) << "isam_errno " << isam_errno;
    Probe probe;
    before = probe.run(db);
    EXPECT_EQ(iclose_db(db), 1);
  }
  for (const std::string &h : lost) EXPECT_EQ(before.count(h), 0u) << h << " delivered";

  for (const Change &ch : changes()) {
    if (ch.appends && d.ends_inside_slot) continue;
    SCOPED_TRACE(ch.name);
    Copy c;
    d.apply(c);
    db_obj *db = iopen_db(c.name().c_str());
    ASSERT_NE(db, nullptr);
    Probe probe;
    int r = ch.run(db, &probe);
    if (r == -1) probe.failed_with_code(ch.name.c_str());
    iclose_db(db);
    if (lost.count(ch.target) != 0) {
      EXPECT_NE(r, 1) << "a change acted on a lost record";
    }

    db = iopen_db(c.name().c_str());
    ASSERT_NE(db, nullptr) << "isam_errno " << isam_errno;
    Readable after = probe.run(db);
    iclose_db(db);
    for (const auto &[h, s] : before) {
      if (r == 1 && h == ch.target) {
        EXPECT_EQ(after.count(h), 0u) << h << " still there after its change";
        continue;
      }
      EXPECT_EQ(after.count(h), 1u) << h << " was readable before the change, not after";
    }
    if (r == 1 && !ch.result.empty()) {
      EXPECT_EQ(after.count(ch.result), 1u) << ch.result << " not readable after the change";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, DamageTable, ::testing::ValuesIn(damages()),
                         [](const ::testing::TestParamInfo<Damage> &i) {
                           return std::string(i.param.name);
                         });

// Every entry in the leaves of an index file (walks stop at damage; this does not).
std::multiset<std::pair<std::string, int32_t>> leaf_entries(const std::string &index_file) {
  const std::string f = read_file(index_file);
  std::multiset<std::pair<std::string, int32_t>> out;
  for (int32_t b = 1; b <= ld32(f, 6); ++b) {
    size_t n = static_cast<size_t>(b) * kIndexBlock;
    if (ld32(f, n) != -1) continue;
    for (int e = 0; e < ld16(f, n + 12); ++e) {
      size_t ent = n + 16 + 8 * static_cast<size_t>(e);
      out.emplace(f.substr(n + ld16(f, ent), ld16(f, ent + 2)), ld32(f, ent + 4));
    }
  }
  return out;
}

// A deletion that fails half-way, on an index file damaged in two places: the handle key of h01
// raised above every handle of the next leaf (so that no pair may go first into that leaf any
// more), and two free-space entries of the last leaf out of order. Deleting h02 (through by_n)
// removes its handle key, the first of its leaf, then cannot remove its by_n key from the
// damaged leaf; the handle key cannot go back by an insertion either (it would go first into its
// leaf). The deletion is taken back whole, every entry of the index file and the data file as
// they were: by the index file's undo scope on an unshared database or under the caller's write
// lock, by dropping what is unwritten under the layer's own lock.
void damage_for_put_back(const Copy &c) {
  std::map<int32_t, std::vector<std::string>> leaves = sound_leaves();
  int32_t h02_leaf = 0, handles_before = 0;
  for (const auto &[b, keys] : leaves)
    if (keys.front() == index_key(1, 2)) h02_leaf = b;
  for (const auto &[b, keys] : leaves)
    if (b != h02_leaf && keys.back()[0] == 1) handles_before = b;
  ASSERT_NE(h02_leaf, 0);
  ASSERT_NE(handles_before, 0);
  std::string f = read_file(c.index_file());
  // h01's key is the last entry of the leaf before: its digit goes past '9'.
  size_t blk = static_cast<size_t>(handles_before) * kIndexBlock;
  size_t ent = blk + 16 + 8 * static_cast<size_t>(ld16(f, blk + 12) - 1);
  ASSERT_EQ(f.substr(blk + ld16(f, ent), ld16(f, ent + 2)), index_key(1, 1));
  f[blk + ld16(f, ent) + 3] = ':';
  // The last two entries of the last leaf, free-space entries, swap their pairs.
  size_t last = static_cast<size_t>(last_leaf()) * kIndexBlock;
  int cnt = ld16(f, last + 12);
  size_t x = last + 16 + 8 * static_cast<size_t>(cnt - 2), y = x + 8;
  ASSERT_EQ(ld16(f, x + 2), ld16(f, y + 2));
  std::string kx = f.substr(last + ld16(f, x), ld16(f, x + 2));
  std::string ky = f.substr(last + ld16(f, y), ld16(f, y + 2));
  ASSERT_NE(kx + std::to_string(ld32(f, x + 4)), ky + std::to_string(ld32(f, y + 4)));
  ky.copy(f.data() + last + ld16(f, x), ky.size());
  kx.copy(f.data() + last + ld16(f, y), kx.size());
  int32_t item = ld32(f, x + 4);
  std::memcpy(f.data() + x + 4, f.data() + y + 4, 4);
  std::memcpy(f.data() + y + 4, &item, 4);
  write_file(c.index_file(), f);
}

TEST(DamagedIndex, ADeletionRefusedHalfWayIsTakenBackWhole) {
  if (cbbufsize() == 0) isaminit(16, 4096);
  enum Mode { kUnshared, kSharedCallersLock, kSharedOwnLock };
  for (Mode mode : {kUnshared, kSharedCallersLock, kSharedOwnLock}) {
    SCOPED_TRACE(mode == kUnshared            ? "unshared"
                 : mode == kSharedCallersLock ? "shared, under the caller's write lock"
                                              : "shared, under the layer's own lock");
    Copy c;
    damage_for_put_back(c);
    const std::string data_before = read_file(c.data_file());
    const std::multiset<std::pair<std::string, int32_t>> before = leaf_entries(c.index_file());
    db_obj *db = iopen_db_shared(c.name().c_str(), mode == kUnshared ? 0 : 1, 0);
    ASSERT_NE(db, nullptr);
    if (mode == kSharedCallersLock) {
      ASSERT_EQ(ilock_all(db, 2), 1);
    }
    // h02 is the first record of n 2; its handle key can no longer be found by its handle.
    int32_t n = 2;
    const void *key[] = {&n, nullptr};
    index_obj *by_n = ihandle(db, kByN);
    ASSERT_EQ(ifindkey(db, by_n, key), I_FOUND);
    EXPECT_EQ(idelrec(db, by_n), -1);
    EXPECT_EQ(isam_errno, IE_INDEX_FILE);
    EXPECT_EQ(cberrcode, CBE_DAMAGED);
    if (mode == kSharedCallersLock) {
      EXPECT_EQ(iunlock_all(db, 2), 1);
    }
    ASSERT_EQ(iclose_db(db), 1);
    EXPECT_EQ(leaf_entries(c.index_file()), before);
    EXPECT_EQ(read_file(c.data_file()), data_before);
  }
}

constexpr int kFewBuffers = 6;  // the fewest buffers the library keeps

// A shared deletion under the layer's own write lock that a later step refuses, with so few
// buffers that the pool writes blocks the deletion changed (the leaf that lost the record's
// handle key) to the file before the refusal: the deletion is taken back whole, those blocks
// written again as they were. Dropping the blocks not yet written would leave the early ones in
// the file, and the record without its handle key. The database is large enough for the two
// keys and the free-space entries to lie in different parts of a tree of four levels; the last
// leaf's two last free-space entries swap their pairs, so that no hole may be listed there.
TEST(DamagedIndex, ASharedDeletionIsTakenBackWholeAlsoWhenThePoolWroteBlocksEarly) {
  constexpr int kMany = 300;
  std::string name;
  testsupport::TempDir dir;
  {
    isamtest::IsamDb made({"handle,S", "n,L"}, {{kByHandle, {"handle,S"}}, {kByN, {"n,L"}}},
                          kIndexBlock);
    ASSERT_NE(made.db(), nullptr);
    for (int32_t i = 0; i < kMany; ++i) {
      char h[8];
      std::snprintf(h, sizeof h, "h%03d", static_cast<int>(i));
      Rec r;
      r.str(h).num<int32_t>(i);
      ASSERT_EQ(iaddrec(made.db(), nullptr, r.values()), 1);
    }
    // Holes of one size, far apart: each is listed by offset and by size.
    index_obj *ix = made.index(kByHandle);
    for (const char *h : {"h010", "h060", "h110", "h210", "h260"}) {
      const void *key[] = {h, nullptr};
      ASSERT_EQ(ifindkey(made.db(), ix, key), I_FOUND);
      ASSERT_EQ(idelrec(made.db(), ix), 1);
    }
    ASSERT_EQ(made.close(), 1);
    name = dir.file("db");
    write_file(name + ".db", read_file(made.data_file()));
    write_file(name + ".idx", read_file(made.index_file()));
  }
  std::string f = read_file(name + ".idx");
  ASSERT_GE(ld16(f, 22), 4) << "levels";
  size_t last = static_cast<size_t>(ld32(f, 14)) * kIndexBlock;
  int cnt = ld16(f, last + 12);
  ASSERT_GE(cnt, 2);
  size_t x = last + 16 + 8 * static_cast<size_t>(cnt - 2), y = x + 8;
  ASSERT_EQ(f[last + ld16(f, x)], '\xff') << "a size entry";
  ASSERT_EQ(f[last + ld16(f, y)], '\xff') << "a size entry";
  int32_t item = ld32(f, x + 4);
  std::memcpy(f.data() + x + 4, f.data() + y + 4, 4);
  std::memcpy(f.data() + y + 4, &item, 4);
  write_file(name + ".idx", f);

  const std::string data_before = read_file(name + ".db");
  const std::multiset<std::pair<std::string, int32_t>> before = leaf_entries(name + ".idx");
  const int spare = cbbufcnt() - kFewBuffers;
  ASSERT_EQ(cbrmbufs(spare), spare);
  db_obj *db = iopen_db_shared(name.c_str(), 1, 0);
  ASSERT_NE(db, nullptr);
  const void *key[] = {"h150", nullptr};
  index_obj *ix = ihandle(db, kByHandle);
  ASSERT_EQ(ifindkey(db, ix, key), I_FOUND);
  EXPECT_EQ(idelrec(db, ix), -1);
  EXPECT_EQ(isam_errno, IE_INDEX_FILE);
  EXPECT_EQ(cberrcode, CBE_DAMAGED);
  EXPECT_EQ(iclose_db(db), 1);
  EXPECT_EQ(cbaddbufs(spare), spare);
  EXPECT_EQ(leaf_entries(name + ".idx"), before);
  EXPECT_EQ(read_file(name + ".db"), data_before);
}

}  // namespace
