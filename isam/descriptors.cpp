// SPDX-License-Identifier: MIT
// Field and index descriptors: definition entries built from an index name and its key-field
// specs and parsed back into an index's key description, and the queries that hand
// descriptors and names to callers.
//
// Key-field spec: FIELD, FIELD:LEN or FIELD:START,LEN, FIELD being a whole field descriptor
// (compared ignoring case); the key part {start, length} shortens string fields, length 0
// meaning the whole field. An index name counts as unique once per ",U" (or ",u") in it.
#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "isam/isam_int.h"

// Definition entries are built by I_mkdesc as a prefix byte, the index name and its specs, each
// text ended by a NUL, and I_pull_desc reverses that into the key fields and key parts of an
// index_obj. The public getters check their handles first, then read those parsed fields.
// igetindexnames and igetdesc return lists held in file-wide buffers, so a later call can
// overwrite or free what an earlier one returned; a null db releases the buffer. Failures are
// reported through isam_errno.
char **I_nm_list = nullptr;
int I_nm_count = 0;
char **I_desc_list = nullptr;
int I_desc_size = 0;

namespace {

// The exported raw pointers alias these vectors, so code that resizes or swaps one must refresh
// its pointer and size too.
std::vector<char *> nm_store;   // backs I_nm_list
std::vector<char *> desc_ptrs;  // backs I_desc_list: the pointers ...
std::vector<char> desc_chars;   // ... and the texts they point at

// Decimal digits from p, saturating; p is left on the first non-digit.
int32_t read_digits(const char *&p) {
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    // Clamping inside the loop keeps the next multiplication within 64 bits, however long the
    // digit run: 99999999999 gives 2147483647.
    if (n > INT32_MAX) n = INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

bool check_db(db_obj *db) {
  // Clearing the code first means a getter that succeeds leaves no stale error behind.
  isam_errno = IE_NONE;
  if (!I_valid_db(db)) {
    isam_errno = IE_BAD_DB;
    return false;
  }
  return true;
}

bool check_index(db_obj *db, index_obj *ix) {
  if (!check_db(db)) return false;
  if (!I_valid_index(db, ix)) {
    isam_errno = IE_BAD_INDEX;
    return false;
  }
  return true;
}

bool check_pos(db_obj *db, index_obj *ix, int pos) {
  if (!check_index(db, ix)) return false;
  // Positions count from 0, so an index of 3 key fields accepts 0 to 2.
  if (pos < 0 || pos >= ix->nkeyfields) {
    isam_errno = IE_KEY_POS;
    return false;
  }
  return true;
}

// Parses one spec into its field number and key part; 1, or -1 with code 12.
int parse_spec(db_obj *db, const char *spec, int *field, key_part *part, bool *has_colon) {
  // The copy can be cut at the colon while the digits are still read from the untouched spec.
  std::string text(spec);
  *part = {0, 0};
  size_t colon = text.find(':');
  *has_colon = colon != std::string::npos;
  if (*has_colon) {
    const char *p = spec + colon + 1;
    int32_t first = read_digits(p);
    // A lone number is a length, not a start: NAME:5 gives {0, 5}, and NAME:2,5 gives {2, 5}.
    if (*p == ',') {
      ++p;
      *part = {first, read_digits(p)};
    } else {
      *part = {0, first};
    }
    if (part->length != 0) text.resize(colon);
  }
  *field = I_mat_namelist(text.c_str(), db->field_names.data(), db->nfields);
  if (*field < 0) return I_fail(IE_INDEX_OPEN);
  return 1;
}

}  // namespace

// Counts terminators, so text after the last NUL adds nothing. I_pull_desc relies on this: each
// spec it counts has its NUL inside the entry, which bounds the strlen calls.
int I_count_fields(const char *text, int len) {
  int n = 0;
  for (int i = 0; i < len; ++i) n += text[i] == '\0';
  return n;
}

// The result is the position in the list, which serves as the field number; the first match wins
// and null slots are skipped.
int I_mat_namelist(const char *name, char *const *list, int count) {
  for (int i = 0; i < count; ++i)
    if (list[i] != nullptr && strcasecmp(name, list[i]) == 0) return i;
  return -1;
}

// Unlike I_mat_namelist, this list ends at a null pointer, and the result is the list's own
// spelling rather than the caller's.
const char *match_namelist(const char *name, const char *const *list) {
  if (list == nullptr) return nullptr;
  for (; *list != nullptr; ++list)
    if (strcasecmp(name, *list) == 0) return *list;
  return nullptr;
}

// Appends text and its NUL at *used, which advances only on success; a failed call may still have
// written part of the text.
int I_col_str(char *buf, int size, int *used, const char *text) {
  int n = *used;
  for (; *text != '\0'; ++text) {
    if (n >= size) return I_fail(IE_KEY_SIZE);
    buf[n++] = *text;
  }
  if (n >= size) return I_fail(IE_KEY_SIZE);
  buf[n++] = '\0';
  *used = n;
  return 1;
}

// Returns the entry's length with prefix and NULs: name AB with spec X:5 takes 1 + 3 + 4 = 8
// bytes. Null specs give a name-only entry, which I_rmdef uses as a search key.
int I_mkdesc(const char *name, const char *const *specs, char *buf, int size) {
  if (size < 1) return I_fail(IE_KEY_SIZE);
  buf[0] = static_cast<char>(I_pfx_index);
  int used = 1;
  if (I_col_str(buf, size, &used, name) != 1) return -1;
  for (const char *const *s = specs; s != nullptr && *s != nullptr; ++s)
    if (I_col_str(buf, size, &used, *s) != 1) return -1;
  return used;
}

int I_pull_desc(db_obj *db, const char *entry, int entry_len, index_obj *ix) {
  try {
    int pos = 1;
    for (; pos < entry_len && entry[pos] != '\0'; ++pos) {
      bool u = entry[pos] == ',' && pos + 1 < entry_len &&
               (entry[pos + 1] == 'U' || entry[pos + 1] == 'u');
      // Stops at the type's maximum, since wrapping to 0 would make a unique index look
      // non-unique.
      if (u && ix->unique < UINT8_MAX) ++ix->unique;
    }
    ++pos;  // past the name's NUL
    // Number 0 is the physical index: its key description is all fields in order, and any specs in
    // the entry are ignored.
    if (ix->number == 0) {
      ix->nkeyfields = db->nfields;
      ix->keyfield.resize(db->nfields);
      for (int i = 0; i < db->nfields; ++i) ix->keyfield[i] = i;
      ix->keypart.clear();
      return 1;
    }
    // A name without its NUL leaves pos beyond the entry, so the remainder is taken as 0 and no
    // spec is read.
    int rest = pos < entry_len ? entry_len - pos : 0;
    ix->nkeyfields = I_count_fields(entry + pos, rest);
    ix->keyfield.assign(ix->nkeyfields, 0);
    for (int j = 0; j < ix->nkeyfields; ++j) {
      const char *spec = entry + pos;
      int field = 0;
      key_part part;
      bool has_colon = false;
      if (parse_spec(db, spec, &field, &part, &has_colon) != 1) return -1;
      // Key parts are allocated at the first colon, and an empty vector means whole fields
      // throughout. Specs A and B:3 end as {0, 0} and {0, 3}, the fill covering the earlier A.
      if (has_colon && ix->keypart.empty()) ix->keypart.assign(ix->nkeyfields, key_part{0, 0});
      if (!ix->keypart.empty()) ix->keypart[j] = part;
      ix->keyfield[j] = field;
      pos += static_cast<int>(std::strlen(spec)) + 1;
    }
    return 1;
  } catch (const std::bad_alloc &) {
    ix->keyfield.clear();
    return I_fail(IE_NO_MEMORY);
  }
}

char **igetfldnames(db_obj *db) {
  if (!check_db(db)) return nullptr;
  return db->field_names.data();
}

const char *igetfilename(db_obj *db) {
  if (!check_db(db)) return nullptr;
  return db->data_name.c_str();
}

char **igetindexnames(db_obj *db) {
  isam_errno = IE_NONE;
  // Null asks for the list to be freed, so it must be handled before check_db would report it as a
  // bad handle.
  if (db == nullptr) {
    std::vector<char *>().swap(nm_store);
    I_nm_list = nullptr;
    I_nm_count = 0;
    return nullptr;
  }
  if (!check_db(db)) return nullptr;
  try {
    if (I_nm_count < db->nindexes + 1) {
      // The globals are reset before the resize, so a failed allocation leaves an empty list
      // rather than a dangling pointer.
      std::vector<char *>().swap(nm_store);
      I_nm_list = nullptr;
      I_nm_count = 0;
      nm_store.resize(db->nindexes + 1);
      I_nm_list = nm_store.data();
      I_nm_count = db->nindexes + 1;
    }
  } catch (const std::bad_alloc &) {
    isam_errno = IE_NO_MEMORY;
    return nullptr;
  }
  int n = 0;
  // The count bounds the walk to the slots allocated, leaving one for the closing null. Entries
  // point into the index objects' own names and are not copies.
  for (index_obj *ix = db->indexes; ix != nullptr && n < db->nindexes; ix = ix->next)
    I_nm_list[n++] = ix->name.data();
  I_nm_list[n] = nullptr;
  return I_nm_list;
}

const char *iindexname(db_obj *db, index_obj *ix) {
  if (!check_index(db, ix)) return nullptr;
  return ix->name.c_str();
}

char **igetdesc(db_obj *db, index_obj *ix) {
  isam_errno = IE_NONE;
  if (db == nullptr) {
    std::vector<char *>().swap(desc_ptrs);
    std::vector<char>().swap(desc_chars);
    I_desc_list = nullptr;
    I_desc_size = 0;
    return nullptr;
  }
  if (!check_index(db, ix)) return nullptr;
  std::vector<std::string> texts;
  try {
    for (int j = 0; j < ix->nkeyfields; ++j) {
      std::string t = db->field_names[ix->keyfield[j]];
      // Writes the form parse_spec reads: {2, 5} gives NAME:2,5 and {0, 5} gives NAME:5.
      if (!ix->keypart.empty() && ix->keypart[j].length > 0) {
        t += ':';
        if (ix->keypart[j].start > 0) t += std::to_string(ix->keypart[j].start) + ',';
        t += std::to_string(ix->keypart[j].length);
      }
      texts.push_back(std::move(t));
    }
    // One list: nkeyfields + 1 pointers (their real size) and the texts with their NULs.
    size_t chars = 0;
    for (const std::string &t : texts) chars += t.size() + 1;
    int need = static_cast<int>((texts.size() + 1) * sizeof(char *) + chars);
    // The total alone is not enough: one long text may have needed as many bytes as several short
    // ones, yet left too few pointer slots.
    if (need > I_desc_size || desc_ptrs.size() < texts.size() + 1 || desc_chars.size() < chars) {
      desc_ptrs.assign(texts.size() + 1, nullptr);
      desc_chars.assign(chars, '\0');
      I_desc_size = need;
    }
    char *p = desc_chars.data();
    for (size_t j = 0; j < texts.size(); ++j) {
      std::memcpy(p, texts[j].c_str(), texts[j].size() + 1);
      desc_ptrs[j] = p;
      p += texts[j].size() + 1;
    }
    desc_ptrs[texts.size()] = nullptr;
    I_desc_list = desc_ptrs.data();
    return I_desc_list;
  } catch (const std::bad_alloc &) {
    // Size 0 forces the next call to allocate both vectors again.
    I_desc_size = 0;
    isam_errno = IE_NO_MEMORY;
    return nullptr;
  }
}

int igetdesc_count(db_obj *db, index_obj *ix) {
  if (!check_index(db, ix)) return -1;
  return ix->nkeyfields;
}

int igetdesc_fldnbr(db_obj *db, index_obj *ix, int pos) {
  if (!check_pos(db, ix, pos)) return -1;
  return ix->keyfield[pos];
}

int igetdesc_fldstart(db_obj *db, index_obj *ix, int pos) {
  if (!check_pos(db, ix, pos)) return -1;
  return ix->keypart.empty() ? 0 : ix->keypart[pos].start;
}

int igetdesc_fldlen(db_obj *db, index_obj *ix, int pos) {
  if (!check_pos(db, ix, pos)) return -1;
  return ix->keypart.empty() ? 0 : ix->keypart[pos].length;
}

// Digits come out lowest first and are reversed into dest, so 305 is collected as 5, 0, 3.
// Negative values are written as 0, and dest needs up to 11 bytes with a 32-bit int.
void ItoS(int value, char *dest) {
  char digits[12];
  int n = 0;
  unsigned int v = value < 0 ? 0u : static_cast<unsigned int>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) dest[i] = digits[n - 1 - i];
  dest[n] = '\0';
}
