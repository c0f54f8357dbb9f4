// SPDX-License-Identifier: MIT
// What an old index file still tells salvage when its tree cannot be trusted: every block's
// intact entries (cbscan), told apart by their first byte:
//   0x00        definition entry: 0x00, index name, NUL, key-field specs each with its NUL;
//               item = the index number
//   1 .. 253    index key; item = the data-file offset of its record's slot
//   0xfe        offset entry: 0xfe and the hole's offset, 4 bytes, most significant first;
//               item = the hole's body length
//   0xff        size entry: 0xff and the body length, 2 bytes; item = the hole's offset
// and, when the definitions cannot be read where they belong, the search for them among those
// entries and in the backups beside the index file.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "isam/maint/maint.h"

namespace {

struct Collect {
  I_old_index *out;
};

void collect(int32_t blk, int leaf, const char *key, int len, int32_t item, void *ctx) {
  I_old_index *o = static_cast<Collect *>(ctx)->out;
  if (len < 1) return;
  unsigned char prefix = static_cast<unsigned char>(key[0]);
  if (prefix == I_pfx_index) {
    o->definitions.push_back({std::string(key, len), item, blk, leaf != 0});
  } else if (prefix == I_pfx_offset) {
    if (len != 5) return;
    int32_t off = 0;
    I_get_offset(key, &off);
    o->starts.push_back(off);
    o->holes.emplace_back(off, item);
  } else if (prefix == I_pfx_size) {
    if (len == 3) o->starts.push_back(item);
  } else {
    o->record_starts.push_back(item);
    if (leaf) {
      o->numbers.push_back(prefix);
      o->leaf_keys.emplace_back(item, std::string(key, len));
    }
  }
}

template <typename T>
void sort_unique(std::vector<T> *v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

bool sorted_has(const std::vector<int32_t> &v, int64_t x) {
  return x >= INT32_MIN && x <= INT32_MAX &&
         std::binary_search(v.begin(), v.end(), static_cast<int32_t>(x));
}

// The definitions of the intact entries `defs`: those of leaves, and for an index number whose
// keys a leaf holds but whose definition no leaf gives, one an interior block repeats (interior
// entries are copies of pairs that are, or were, the first of a child). false with the reason
// in *why when two disagree (two names for one number, or one name, compared as definitions
// are, ignoring case, for two indexes), or when not one definition, the physical one included,
// survives.
bool definitions_of(db_obj *db, const std::vector<I_old_index::Definition> &defs,
                    const std::vector<int> &numbers, std::vector<I_index_def> *out,
                    std::string *why, std::vector<int32_t> *blocks = nullptr) {
  out->clear();
  bool physical = false;
  for (bool leaves : {true, false}) {
    for (const I_old_index::Definition &e : defs) {
      if (e.leaf != leaves) continue;
      I_index_def d;
      std::string bad;
      int got = I_definition_of(db, e.key, e.item, &d, &bad);
      if (got == 0 && blocks) blocks->push_back(e.blk);
      physical |= got == 0;
      if (got != 1) continue;
      auto same_number = std::find_if(out->begin(), out->end(),
                                      [&](const I_index_def &x) { return x.number == d.number; });
      if (!leaves && (same_number != out->end() ||
                      !std::binary_search(numbers.begin(), numbers.end(), d.number)))
        continue;
      auto same_name = std::find_if(out->begin(), out->end(), [&](const I_index_def &x) {
        return strcasecmp(x.name.c_str(), d.name.c_str()) == 0;
      });
      if (blocks) blocks->push_back(e.blk);
      if (same_number != out->end() && same_name == same_number && same_name->specs == d.specs)
        continue;  // the same definition again (a copy an interrupted change left)
      if (same_number != out->end() || same_name != out->end()) {
        *why = "two different definitions of index \"" + d.name + "\" survive";
        return false;
      }
      out->push_back(std::move(d));
    }
  }
  if (out->empty() && !physical) {
    *why = "no definition survives";
    return false;
  }
  std::sort(out->begin(), out->end(),
            [](const I_index_def &a, const I_index_def &b) { return a.number < b.number; });
  return true;
}

// Why definitions do not serve the index file whose keys `old` read: "" when they name every
// index that has keys there.
std::string missing(const std::vector<I_index_def> &defs, const I_old_index &old,
                    const std::string &index_name) {
  for (int n : old.numbers) {
    bool named =
        std::any_of(defs.begin(), defs.end(), [&](const I_index_def &d) { return d.number == n; });
    if (!named)
      return "it has no definition for index number " + std::to_string(n) + ", whose keys " +
             index_name + " holds";
  }
  return "";
}

// The backups beside the index file, newest first: its numbered successors by falling number,
// then index_name.bak. A number may be missing (a backup removed by hand): the search goes on
// past a few gaps.
std::vector<std::string> backups(const std::string &index_name) {
  constexpr int kGaps = 16;
  const std::string base = index_name + ".bak";
  std::vector<std::string> out;
  for (int n = 1, gap = 0; gap < kGaps; ++n) {
    std::string name = base + "." + std::to_string(n);
    if (I_file_exists(name)) {
      out.push_back(name);
      gap = 0;
    } else {
      ++gap;
    }
  }
  std::reverse(out.begin(), out.end());
  if (I_file_exists(base)) out.push_back(base);
  return out;
}

}  // namespace

bool I_old_index::names_start(int64_t off) const {
  return sorted_has(starts, off);
}

bool I_old_index::names_record(int64_t off) const {
  return sorted_has(record_starts, off);
}

int I_read_old_index(db_obj *db, const std::string &path, I_old_index *out) {
  *out = I_old_index{};
  I_db_object = db;
  cbtree *tree = cbopen_shared(path.c_str(), I_compare, 0, 1);
  if (tree == nullptr)
    return I_mfail(IE_INDEX_OPEN, "%s: cannot be opened: %s", path.c_str(), cbstrerror(cberrcode));
  cbstats st;
  cbstat(tree, &st);  // the block size is filled in even when a block cannot be read
  out->block_size = st.blk_size;
  Collect c{out};
  int r = cbscan(tree, collect, &c);
  std::string why = cbstrerror(cberrcode);
  cbclose(tree);
  if (r != 1) {
    *out = I_old_index{};
    return I_mfail(IE_INDEX_FILE, "%s: cannot be read: %s", path.c_str(), why.c_str());
  }
  sort_unique(&out->numbers);
  sort_unique(&out->record_starts);
  out->starts.insert(out->starts.end(), out->record_starts.begin(), out->record_starts.end());
  sort_unique(&out->starts);
  sort_unique(&out->leaf_keys);
  sort_unique(&out->holes);
  out->scanned = true;
  return 1;
}

int I_find_definitions(db_obj *db, const std::string &index_name, const I_old_index &old,
                       I_schema *s, std::vector<std::string> *notes) {
  std::string why;
  std::vector<I_index_def> defs;
  std::vector<int32_t> blocks;  // where the definitions taken lie
  if (old.scanned) {
    if (!definitions_of(db, old.definitions, old.numbers, &defs, &why, &blocks) ||
        !(why = missing(defs, old, index_name)).empty()) {
      notes->push_back("the entries of " + index_name + "'s blocks passed over: " + why);
    } else {
      sort_unique(&blocks);
      std::string list;
      for (int32_t b : blocks) list += (list.empty() ? "" : ", ") + std::to_string(b);
      notes->push_back("index definitions from the intact entries of " + index_name +
                       "'s blocks (block" + (blocks.size() == 1 ? " " : "s ") + list + ")");
      s->indexes = defs;
      s->block_size = old.block_size;
      return 1;
    }
  }
  for (const std::string &bak : backups(index_name)) {
    I_schema from;
    if (I_read_definitions(db, bak, &from) != 1) {
      I_old_index scan;
      if (I_read_old_index(db, bak, &scan) != 1) {
        notes->push_back(bak + " passed over: " + imaint_message());
        continue;
      }
      if (!definitions_of(db, scan.definitions, scan.numbers, &from.indexes, &why)) {
        notes->push_back(bak + " passed over: " + why);
        continue;
      }
      from.block_size = scan.block_size;
    }
    if (!(why = missing(from.indexes, old, index_name)).empty()) {
      notes->push_back(bak + " passed over: " + why);
      continue;
    }
    notes->push_back("index definitions from " + bak);
    s->indexes = from.indexes;
    s->block_size = from.block_size;
    return 1;
  }
  return I_mfail(IME_NO_SCHEMA, "none survive in %s%s", index_name.c_str(),
                 backups(index_name).empty() ? " and there is no backup beside it"
                                             : " or in the backups beside it");
}
