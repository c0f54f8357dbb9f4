// SPDX-License-Identifier: MIT
// Dump: a database as JSON Lines. The first line is the schema (schema.cpp); then one JSON array
// per record, its field values in field order:
//   S, C   a JSON string (bytes that are not UTF-8 as \udc80..\udcff, see json.h)
//   I U L  an integer
//   F D    the shortest decimal that reads back to the same bits ("-0" for negative zero),
//          "inf" or "-inf", or "bits:" and the value's bits in hexadecimal for a NaN (its sign
//          and payload kept)
//   B      base64 of the field's declared width of bytes
// and last a closing line {"records":N}, so that a dump cut short is told from a whole one.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "isam/maint/json.h"
#include "isam/maint/maint.h"

namespace {

template <class F, class Bits>
void put_float(const char *p, std::string *out) {
  F v;
  std::memcpy(&v, p, sizeof v);
  if (std::isnan(v)) {
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    char buf[32];
    std::snprintf(buf, sizeof buf, "\"bits:%0*llx\"", static_cast<int>(2 * sizeof bits),
                  static_cast<unsigned long long>(bits));
    *out += buf;
  } else if (std::isinf(v)) {
    *out += v < 0 ? "\"-inf\"" : "\"inf\"";
  } else {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, res.ptr);
  }
}

template <class T>
void put_int(const char *p, std::string *out) {
  T v;
  std::memcpy(&v, p, sizeof v);
  *out += std::to_string(v);
}

}  // namespace

void I_record_json(db_obj *db, const void *const *fields, std::string *out) {
  out->push_back('[');
  for (int i = 0; i < db->nfields; ++i) {
    if (i) out->push_back(',');
    const char *p = static_cast<const char *>(fields[i]);
    switch (db->field_type[i]) {
      case FT_STRING:
      case FT_CSTRING:
        ijson::put_string(out, p);
        break;
      case FT_INT:
        put_int<int16_t>(p, out);
        break;
      case FT_UINT:
        put_int<uint16_t>(p, out);
        break;
      case FT_LONG:
        put_int<int32_t>(p, out);
        break;
      case FT_FLOAT:
        put_float<float, uint32_t>(p, out);
        break;
      case FT_DOUBLE:
        put_float<double, uint64_t>(p, out);
        break;
      default: {
        int w = I_field_width(db, i, p, 0);
        out->push_back('"');
        ijson::put_base64(out, reinterpret_cast<const unsigned char *>(p), w);
        out->push_back('"');
      }
    }
  }
  out->push_back(']');
}

int I_write_dump(db_obj *db, const I_schema &schema, I_data_reader *r,
                 const std::vector<int32_t> &offsets, const I_sink &put, int64_t *written,
                 isam_progress_fn progress, void *ctx) {
  *written = 0;
  std::string line = I_schema_line(schema);
  line += '\n';
  std::vector<char> body;
  std::vector<const void *> fields(db->nfields + 1);
  const int64_t total = static_cast<int64_t>(offsets.size());
  for (int32_t off : offsets) {
    I_slot s = I_read_slot(db, r, off, &body);
    if (s.kind != I_slot_kind::record)
      return I_mfail(IE_DATA_FILE, "%s: offset %d is not a record that parses",
                     db->data_name.c_str(), off);
    I_mark_fields(db, body.data(), s.len, fields.data());
    I_record_json(db, fields.data(), &line);
    line += '\n';
    // Lines go out in batches of about 64 KiB.
    if (line.size() >= (1 << 16)) {
      if (!put(line)) return -1;
      line.clear();
    }
    ++*written;
    if (progress && (*written & 1023) == 0) progress("Dumping records", *written, total, ctx);
  }
  line += "{\"records\":" + std::to_string(*written) + "}\n";
  if (!put(line)) return -1;
  if (progress) progress("Dumping records", *written, total, ctx);
  return 1;
}

namespace {

// Offsets of the records in data-file order; a damaged chain fails.
int chain_offsets(db_obj *db, I_data_reader *r, std::vector<int32_t> *out) {
  I_chain chain(db, r, true);
  I_slot s;
  int step;
  while ((step = chain.next(&s)) == 1)
    if (s.kind == I_slot_kind::record) out->push_back(s.offset);
  if (step < 0)
    return I_mfail(IME_DAMAGED, "%s: the slot chain is damaged at offset %d", db->data_name.c_str(),
                   s.offset);
  return 1;
}

// Offsets of the records in the order of a keyed index.
int index_offsets(db_obj *db, index_obj *ix, std::vector<int32_t> *out) {
  cbstats st;
  if (cbstat(db->def_tree, &st) != 1)
    return I_mfail(IE_INDEX_FILE, "%s: cannot be read: %s", db->index_name.c_str(),
                   cbstrerror(cberrcode));
  if (st.damaged_blocks > 0)
    return I_mfail(IE_INDEX_FILE, "%s: %s", db->index_name.c_str(),
                   I_counted(st.damaged_blocks, "damaged block").c_str());
  I_key_walk walk(db, static_cast<unsigned char>(ix->number), st.entries + 1);
  int r;
  while ((r = walk.next()) == 1) out->push_back(walk.item());
  if (r < 0)
    return I_mfail(IE_INDEX_FILE, "%s: index \"%s\" cannot be walked: %s", db->index_name.c_str(),
                   ix->name.c_str(),
                   walk.looping() ? "its entries do not end" : cbstrerror(cberrcode));
  return 1;
}

}  // namespace

extern "C" int64_t idump_db(db_obj *db, index_obj *order, FILE *out, isam_progress_fn progress,
                            void *ctx) {
  I_mclear();
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) return I_mfail(IE_BAD_DB, "not an open database");
  if (order != nullptr && !I_valid_index(db, order))
    return I_mfail(IE_BAD_INDEX, "not an index of the database");
  if (out == nullptr) return I_mfail(IE_ARGUMENT, "no output given");
  I_db_object = db;
  I_db_read_lock lock(db);
  if (lock.take() != 1) return -1;
  int32_t size = 0;
  if (_cb_filesize(db->data_fd, &size) != 1)
    return I_mfail(IE_DATA_FILE, "%s: its size cannot be read", db->data_name.c_str());
  I_data_reader reader(db->data_fd, size);
  std::vector<int32_t> offsets;
  int r = (order == nullptr || order->number == 0) ? chain_offsets(db, &reader, &offsets)
                                                   : index_offsets(db, order, &offsets);
  if (r != 1) return -1;
  int64_t written = 0;
  auto put = [out](const std::string &text) {
    if (std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0)
      return true;
    I_mfail(IME_OUTPUT, "writing the dump failed: %s", std::strerror(errno));
    return false;
  };
  if (I_write_dump(db, I_schema_of(db), &reader, offsets, put, &written, progress, ctx) != 1)
    return -1;
  return written;
}
