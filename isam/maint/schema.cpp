// SPDX-License-Identifier: MIT
// The schema of a database, as a dump's first line gives it:
//   {"isamtool_dump":1,"fields":["handle,S","record,B5116"],
//    "indexes":[{"name":"handle_index,U","keys":["handle,S"]}],"index_block_size":4096}
// fields are the field descriptors in field order, indexes the keyed indexes in the order of
// their numbers with their key-field specs, index_block_size the index file's block size (left
// out for a database without an index file). Also: reading the definitions out of an index file
// that does not open as part of its database, and making a new database from a schema.
#include <algorithm>
#include <charconv>
#include <memory>

#include "btree/cbjournal.h"
#include "isam/maint/json.h"
#include "isam/maint/maint.h"

namespace {

// I_schema_line writes this number and I_parse_schema accepts no other, so raising it makes every
// dump written before unreadable here.
constexpr int kDumpVersion = 1;
// Taken by I_create_from_schema when the schema gives no block size, as in a dump of a database
// without an index file.
constexpr int kDefaultBlockSize = 4096;

// Appends to *out without clearing it, and may leave part of the list there when it returns false.
// Empty strings and strings holding a NUL are refused because the texts are later passed on as C
// strings, which a NUL would cut short. An empty array passes: a caller that needs an entry tests
// for it.
bool string_list(const ijson::Value *v, std::vector<std::string> *out) {
  if (v == nullptr || !v->is(ijson::Value::Kind::array)) return false;
  for (const ijson::Value &e : v->items) {
    if (!e.is(ijson::Value::Kind::string) || e.text.empty() ||
        e.text.find('\0') != std::string::npos)
      return false;
    out->push_back(e.text);
  }
  return true;
}

// The whole text must convert: "4096" passes, while "4096.0" stops at the point, so p != e, and a
// number too large for a long sets ec.
bool int_of(const ijson::Value *v, long *out) {
  if (v == nullptr || !v->is(ijson::Value::Kind::number)) return false;
  const char *b = v->text.data();
  const char *e = b + v->text.size();
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

// The definition entry `key` (0x00, name, NUL, specs each with its NUL) as a definition.
bool split_definition(const std::string &key, I_index_def *d) {
  // Starts after the prefix byte, which I_definition_of has tested. With the name "ab" and one
  // spec "c,S" the key has 8 bytes: the first NUL is at 3, the spec runs from 4 to the NUL at 7,
  // and at becomes 8, which ends the loop.
  size_t at = 1;
  size_t nul = key.find('\0', at);
  if (nul == std::string::npos || nul == at) return false;
  d->name = key.substr(at, nul - at);
  for (at = nul + 1; at < key.size(); at = nul + 1) {
    nul = key.find('\0', at);
    // A last spec without its NUL means the entry was cut off. An entry that ends right after its
    // name is still split, with no specs.
    if (nul == std::string::npos) return false;
    d->specs.push_back(key.substr(at, nul - at));
  }
  return true;
}

}  // namespace

I_schema I_schema_of(db_obj *db) {
  I_schema s;
  for (int i = 0; i < db->nfields; ++i) s.fields.emplace_back(db->field_names[i]);
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    // Number 0 is the physical index, which is no keyed index and so has no place in a schema.
    if (ix->number == 0) continue;
    I_index_def d;
    d.name = ix->name;
    d.number = ix->number;
    char **specs = igetdesc(db, ix);
    for (char **p = specs; p != nullptr && *p != nullptr; ++p) d.specs.emplace_back(*p);
    s.indexes.push_back(std::move(d));
  }
  // The dump line holds no index numbers, only the order of the indexes, so this sort is what
  // carries their order into the dump.
  std::sort(s.indexes.begin(), s.indexes.end(),
            [](const I_index_def &a, const I_index_def &b) { return a.number < b.number; });
  cbstats st;
  if (db->def_tree != nullptr && cbstat(db->def_tree, &st) == 1) s.block_size = st.blk_size;
  return s;
}

std::string I_schema_line(const I_schema &s) {
  std::string out = "{\"isamtool_dump\":" + std::to_string(kDumpVersion) + ",\"fields\":[";
  for (size_t i = 0; i < s.fields.size(); ++i) {
    if (i) out += ',';
    ijson::put_string(&out, s.fields[i]);
  }
  out += "],\"indexes\":[";
  for (size_t i = 0; i < s.indexes.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    ijson::put_string(&out, s.indexes[i].name);
    out += ",\"keys\":[";
    for (size_t k = 0; k < s.indexes[i].specs.size(); ++k) {
      if (k) out += ',';
      ijson::put_string(&out, s.indexes[i].specs[k]);
    }
    out += "]}";
  }
  out += ']';
  if (s.block_size > 0) out += ",\"index_block_size\":" + std::to_string(s.block_size);
  out += '}';
  return out;
}

// Returns 1 with *s filled. On failure *why holds the reason and *s may be partly filled, so it is
// of use only after a 1. Keys of the line that are not asked for here are ignored.
int I_parse_schema(const std::string &line, I_schema *s, std::string *why) {
  *s = I_schema{};
  ijson::Value v;
  long version = 0;
  if (!ijson::parse(line, &v, why)) return I_mfail(IME_BAD_DUMP, "%s", why->c_str());
  if (!v.is(ijson::Value::Kind::object) || !int_of(v.get("isamtool_dump"), &version)) {
    *why = "the first line is not a schema line ({\"isamtool_dump\":1, ...})";
    return I_mfail(IME_BAD_DUMP, "%s", why->c_str());
  }
  if (version != kDumpVersion) {
    *why = "dump version " + std::to_string(version) + " is not one this program reads";
    return I_mfail(IME_BAD_DUMP, "%s", why->c_str());
  }
  if (!string_list(v.get("fields"), &s->fields)) {
    *why = "the schema's \"fields\" is not a list of field descriptors";
    return I_mfail(IME_BAD_DUMP, "%s", why->c_str());
  }
  const ijson::Value *ixs = v.get("indexes");
  // A line without "indexes" is accepted as a schema with no keyed indexes; only a value of
  // another kind is an error.
  if (ixs != nullptr && !ixs->is(ijson::Value::Kind::array)) {
    *why = "the schema's \"indexes\" is not a list";
    return I_mfail(IME_BAD_DUMP, "%s", why->c_str());
  }
  for (size_t i = 0; ixs != nullptr && i < ixs->items.size(); ++i) {
    const ijson::Value &e = ixs->items[i];
    I_index_def d;
    const ijson::Value *name = e.get("name");
    if (!e.is(ijson::Value::Kind::object) || name == nullptr ||
        !name->is(ijson::Value::Kind::string) || name->text.empty() ||
        name->text.find('\0') != std::string::npos || !string_list(e.get("keys"), &d.specs) ||
        d.specs.empty()) {
      *why = "index " + std::to_string(i + 1) + " of the schema has no name or no key fields";
      return I_mfail(IME_BAD_DUMP, "%s", why->c_str());
    }
    d.name = name->text;
    s->indexes.push_back(std::move(d));
  }
  long bs = 0;
  if (v.get("index_block_size") != nullptr) {
    // The range is tested on the long, before it is narrowed to int. A written 0 is refused too: a
    // dump without an index file leaves the key out.
    if (!int_of(v.get("index_block_size"), &bs) || bs < 92 || bs > 32767) {
      *why = "the schema's index_block_size is not a block size (92 to 32767)";
      return I_mfail(IME_BAD_DUMP, "%s", why->c_str());
    }
    s->block_size = static_cast<int>(bs);
  }
  return 1;
}

// Returns 1 for a keyed index's definition, 0 for the physical index's, -1 for a damaged entry and
// -2 when memory runs out; *why is set for the negative results. number is the entry's item in the
// index file.
int I_definition_of(db_obj *db, const std::string &key, int32_t number, I_index_def *d,
                    std::string *why) {
  *d = I_index_def{};
  d->number = number;
  if (key.empty() || static_cast<unsigned char>(key[0]) != I_pfx_index ||
      !split_definition(key, d)) {
    *why = "a definition entry is damaged";
    return -1;
  }
  // Number 0 with specs is not the physical index: it goes on to the range test below and is
  // refused there.
  if (number == 0 && d->specs.empty()) return 0;  // the physical index
  std::unique_ptr<index_obj> ix(I_new_index_obj());
  if (!ix) {
    *why = "out of memory";
    return -2;
  }
  // This index object is scratch: it only lets I_pull_desc test the entry against the fields of
  // db, and is freed on return. The caller gets the name and specs that split_definition took out.
  ix->number = number;
  ix->db = db;
  if (number < 1 || number > kMaxIndexNumber || d->specs.empty() ||
      I_pull_desc(db, key.data(), static_cast<int>(key.size()), ix.get()) != 1) {
    *why = "the definition of index \"" + d->name + "\" is damaged";
    return -1;
  }
  return 1;
}

int I_read_definitions(db_obj *db, const std::string &index_name, I_schema *s) {
  *s = I_schema{};
  // I_compare is given key bytes and no database, so the database is set here before the tree is
  // used.
  I_db_object = db;
  cbjournal_use(index_name.c_str(), nullptr);
  // The last two arguments are shared and read-only, as check_prefixes passes them: the file is
  // opened unshared and only for reading.
  cbtree *tree = cbopen_shared(index_name.c_str(), I_compare, 0, 1);
  if (tree == nullptr)
    return I_mfail(IME_NO_SCHEMA, "%s: the index definitions cannot be read: %s",
                   index_name.c_str(), cbstrerror(cberrcode));
  cbstats st;
  cbstat(tree, &st);  // the block size is filled in even when a block cannot be read
  s->block_size = st.blk_size;
  if (st.first_leaf_damaged) {
    cbclose(tree);
    return I_mfail(IME_NO_SCHEMA,
                   "%s: the index definitions cannot be read: their block is "
                   "damaged",
                   index_name.c_str());
  }
  std::vector<char> buf(I_db_key.size > 0 ? I_db_key.size : 32768);
  std::vector<int> numbers;
  int r = 1;
  // The physical definition and at most one definition per index number come first.
  for (int n = 0; n <= kMaxIndexNumber + 1; ++n) {
    // The bound allows kMaxIndexNumber + 2 steps: the physical definition, one for each index
    // number, and the entry after them that ends the loop. It also stops a walk that a damaged
    // tree would keep going.
    int32_t item = 0, len = 0;
    int step = cbnext(tree, &item);
    if (step == I_AFTER) break;
    if (step != 1 || cbkeylen(tree, &len) != 1 || len < 1 || len > static_cast<int>(buf.size()) ||
        cbkey(tree, buf.data(), static_cast<int>(buf.size())) != 1) {
      // Failures from here on leave the loop instead of returning, so that the tree is closed
      // below.
      r = I_mfail(IME_NO_SCHEMA, "%s: the index definitions cannot be read: %s", index_name.c_str(),
                  cbstrerror(cberrcode));
      break;
    }
    std::string key(buf.data(), len);
    // The first entry under another prefix is the normal end, since the definitions sort before
    // everything else.
    if (static_cast<unsigned char>(key[0]) != I_pfx_index) break;
    I_index_def d;
    std::string why;
    int got = I_definition_of(db, key, item, &d, &why);
    if (got == 0) continue;  // the physical index
    if (got < 0) {
      r = I_mfail(got == -2 ? int{IE_NO_MEMORY} : int{IME_NO_SCHEMA}, "%s: %s", index_name.c_str(),
                  why.c_str());
      break;
    }
    // The number is the entry's item, not part of its key, so two entries with different keys can
    // claim the same number.
    if (std::find(numbers.begin(), numbers.end(), item) != numbers.end()) {
      r = I_mfail(IME_NO_SCHEMA, "%s: the definition of index \"%s\" is damaged",
                  index_name.c_str(), d.name.c_str());
      break;
    }
    numbers.push_back(item);
    s->indexes.push_back(std::move(d));
  }
  cbclose(tree);
  if (r != 1) return -1;
  // The definitions name key fields only; the field descriptors come from the data file's side,
  // through db.
  for (int i = 0; i < db->nfields; ++i) s->fields.emplace_back(db->field_names[i]);
  // The walk gave the definitions in key order, where the name comes first, not in the order of
  // their numbers.
  std::sort(s->indexes.begin(), s->indexes.end(),
            [](const I_index_def &a, const I_index_def &b) { return a.number < b.number; });
  return 1;
}

// The results of the removals are ignored, so a file that is already gone does not keep the others
// from being removed. A name that I_file_names does not accept removes nothing.
void I_remove_db_files(const char *name) {
  std::string d, x;
  if (!I_file_names(name, &d, &x)) return;
  _cb_remove(d.c_str());
  _cb_remove(x.c_str());
  std::string j = I_journal_name(name);
  if (!j.empty()) _cb_remove(j.c_str());
}

// Returns the open database, which the caller must close, or null with the reason recorded.
db_obj *I_create_from_schema(const char *name, const I_schema &s) {
  std::vector<const char *> fields;
  // These pointers lead into the strings of s, so s must stay unchanged until icreate_db returns.
  for (const std::string &f : s.fields) fields.push_back(f.c_str());
  fields.push_back(nullptr);
  int bs = s.block_size > 0 ? s.block_size : kDefaultBlockSize;
  db_obj *db = icreate_db(name, bs, fields.data());
  // No files are removed on this failure, unlike below, where they are known to be the ones just
  // created.
  if (db == nullptr) {
    I_mfail(isam_errno, "%s: cannot be created: %s", name, I_reason().c_str());
    return nullptr;
  }
  for (const I_index_def &d : s.indexes) {
    std::vector<const char *> specs;
    for (const std::string &k : d.specs) specs.push_back(k.c_str());
    specs.push_back(nullptr);
    // Only the order of s.indexes counts here: d.number is not passed on.
    if (imkindex(db, d.name.c_str(), specs.data()) != 1) {
      I_mfail(isam_errno, "index \"%s\" cannot be made: %s", d.name.c_str(), I_reason().c_str());
      // Closing and removing can change isam_errno, so the code is kept across them and put back
      // for the caller. The database is closed before its files are removed.
      int code = isam_errno;
      iclose_db(db);
      I_remove_db_files(name);
      isam_errno = code;
      return nullptr;
    }
  }
  return db;
}
