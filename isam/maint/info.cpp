// SPDX-License-Identifier: MIT
// Statistics of a database: its slot chain (records, holes) and how the blocks of its index
// file are used, read under the whole-database read lock of a shared database.
#include "isam/maint/maint.h"

namespace {

// Whole percent, rounded down, of the bytes in `blocks` blocks that are in use. The products are
// 64-bit, so large files do not overflow them, and no blocks gives 0 instead of a division by
// zero. With 3 blocks of 1024 bytes and 2000 bytes used, 200000 / 3072 gives 65.
int pct(int64_t used, int64_t blocks, int bs) {
  return blocks > 0 ? static_cast<int>(used * 100 / (blocks * bs)) : 0;
}

// Adds to the counters in st, so they must be zero on entry. A hole carries its length negated:
// slots of 40, -24 and -60 give one record of 40 bytes and two holes of 84 bytes, the largest 60.
// The walk ends alike at the chain's end and at an error; the caller asks the reader whether a
// read failed.
void chain_stats(db_obj *db, I_data_reader *r, isam_stats *st) {
  I_chain chain(db, r, false);
  I_slot s;
  int step;
  while ((step = chain.next(&s)) == 1) {
    if (s.kind == I_slot_kind::hole) {
      ++st->holes;
      st->hole_bytes += -s.len;
      if (-s.len > st->largest_hole) st->largest_hole = -s.len;
    } else {
      ++st->records;
      st->record_bytes += s.len;
    }
  }
  st->chain_end = static_cast<int32_t>(chain.position());
}

}  // namespace

extern "C" int istat_db(db_obj *db, isam_stats *st) {
  I_mclear();
  isam_errno = IE_NONE;
  if (st == nullptr) return I_mfail(IE_ARGUMENT, "no statistics record given");
  *st = isam_stats{};
  if (!I_valid_db(db)) return I_mfail(IE_BAD_DB, "not an open database");
  I_db_object = db;
  // Taken before the file size is read, so that size, slot chain and index blocks describe one
  // state of the database.
  I_db_read_lock lock(db);
  if (lock.take() != 1) return -1;
  st->nfields = db->nfields;
  st->nindexes = db->nindexes;
  st->data_start = db->data_start;
  if (_cb_filesize(db->data_fd, &st->data_size) != 1)
    return I_mfail(IE_DATA_FILE, "%s: its size cannot be read", db->data_name.c_str());
  I_data_reader reader(db->data_fd, st->data_size);
  // A file shorter than its data start has no chain to walk; the chain counters then stay 0.
  if (db->data_start <= st->data_size) chain_stats(db, &reader, st);
  if (reader.failed())
    return I_mfail(IE_DATA_FILE, "%s: cannot be read: %s", db->data_name.c_str(),
                   I_os_reason().c_str());
  st->has_index_file = db->def_tree != nullptr;
  // No index file is a success: the index figures keep the zeros set above.
  if (!st->has_index_file) return 1;
  cbstats b;
  if (cbstat(db->def_tree, &b) != 1)
    return I_mfail(IE_INDEX_FILE, "%s: cannot be read: %s", db->index_name.c_str(),
                   cbstrerror(cberrcode));
  st->index_blk_size = b.blk_size;
  st->index_levels = b.levels;
  st->index_blocks = b.last_blk;
  st->index_leaf_blocks = b.leaf_blocks;
  st->index_inner_blocks = b.interior_blocks;
  st->index_free_blocks = b.free_blocks;
  // Damaged blocks are only counted here, while istat_index refuses to walk an index when there
  // are some.
  st->index_bad_blocks = b.damaged_blocks;
  st->leaf_fill_pct = pct(b.leaf_bytes_used, b.leaf_blocks, b.blk_size);
  st->inner_fill_pct = pct(b.interior_bytes_used, b.interior_blocks, b.blk_size);
  st->index_entries = b.entries;
  return 1;
}

extern "C" int istat_index(db_obj *db, index_obj *index, isam_index_stats *st) {
  I_mclear();
  isam_errno = IE_NONE;
  if (st == nullptr) return I_mfail(IE_ARGUMENT, "no statistics record given");
  *st = isam_index_stats{};
  if (!I_valid_db(db)) return I_mfail(IE_BAD_DB, "not an open database");
  if (!I_valid_index(db, index)) return I_mfail(IE_BAD_INDEX, "not an index of the database");
  st->number = index->number;
  st->unique = index->unique;
  // Index 0 has no keys to walk, so it is answered without the lock and with a key count of 0.
  if (index->number == 0) return 1;
  I_db_object = db;
  I_db_read_lock lock(db);
  if (lock.take() != 1) return -1;
  cbstats b;
  if (cbstat(db->def_tree, &b) != 1)
    return I_mfail(IE_INDEX_FILE, "%s: cannot be read: %s", db->index_name.c_str(),
                   cbstrerror(cberrcode));
  if (b.damaged_blocks > 0)
    return I_mfail(IE_INDEX_FILE, "%s: %s", db->index_name.c_str(),
                   I_counted(b.damaged_blocks, "damaged block").c_str());
  // One index cannot hold more keys than the whole tree has entries, so this limit ends a walk
  // that goes round in a circle.
  I_key_walk walk(db, static_cast<unsigned char>(index->number), b.entries + 1);
  int r;
  while ((r = walk.next()) == 1) ++st->keys;
  if (r < 0)
    return I_mfail(IE_INDEX_FILE, "%s: index \"%s\" cannot be walked", db->index_name.c_str(),
                   index->name.c_str());
  return 1;
}

// Returns the field's type, or -1 for a bad database or field number. The width stays 0 for both
// string types, whose length depends on the value.
extern "C" int ifield_type(db_obj *db, int field, int *width) {
  if (width != nullptr) *width = 0;
  if (!I_valid_db(db) || field < 0 || field >= db->nfields) return -1;
  int type = db->field_type[field];
  if (width != nullptr && type != FT_STRING && type != FT_CSTRING)
    *width = I_field_width(db, field, nullptr, 0);
  return type;
}
