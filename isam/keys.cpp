// SPDX-License-Identifier: MIT
// Index-file entries: building index keys from field values, the compare function that
// orders every entry of the one B-tree, and the free-space keys.
//
// Every key starts with a prefix byte, compared unsigned:
//   0x00        definition entry: 0x00, index name, NUL, then each key-field spec and its NUL;
//               item = index number; ordered by name ignoring case
//   1 .. 253    index key of the index with that number: the number, then each key field
//               encoded by type (text and NUL, possibly cut by a key part; 2, 4 or 8 bytes of
//               a number as held in memory; a raw field's declared width); item = slot offset
//   0xfe        offset entry of a hole: 0xfe, offset as 4 bytes most significant first;
//               item = the hole's body length
//   0xff        size entry of a hole: 0xff, body length as 2 bytes most significant first;
//               item = the hole's offset
// Equal keys are ordered by item (signed 32-bit) inside the B-tree.
#include <bit>
#include <cstdint>
#include <cstring>

#include "isam/isam_int.h"

unsigned char I_pfx_index = 0x00;
unsigned char I_pfx_offset = 0xfe;
unsigned char I_pfx_size = 0xff;

namespace {

// Compare memo: the index of I_db_last last resolved by number, and how its keys compare when
// they are one text field (the common index, which I_compare then orders at once).
enum class MemoText { kNone, kFolded, kExact };
int memo_index_nbr = -1;
index_obj *memo_index = nullptr;
MemoText memo_text = MemoText::kNone;

int sign(int v) {
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Byte order of the remaining bytes, then length: the order of keys no index explains.
int raw_order(const char *a, int alen, const char *b, int blen) {
  int n = alen < blen ? alen : blen;
  int c = n > 0 ? std::memcmp(a, b, n) : 0;
  if (c != 0) return sign(c);
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

// ASCII letter case folded away: the only folding the ignore-case compare does.
constexpr unsigned char fold_byte(unsigned c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}
struct fold_table {
  unsigned char to[256];
  constexpr fold_table() : to() {
    for (unsigned c = 0; c < 256; ++c) to[c] = fold_byte(c);
  }
};
constexpr fold_table kFold;

// The high bit of each byte of v that is 0, exact up to and including the lowest such byte
// (a borrow starts only at a 0 byte, so the bytes below it are never marked).
constexpr uint64_t nul_marks(uint64_t v) {
  return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
}

// The eight bytes of v with each ASCII capital made small (kFold, eight at a time): a byte gets
// 0x20 when it lies in 'A' .. 'Z'. The sums stay inside their bytes (a byte below 0x80 plus at
// most 0x3f), so each byte's high bit tells about that byte alone.
constexpr uint64_t fold_word(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t low = v & ~kHigh;
  const uint64_t from_a = low + kOnes * (0x80 - 'A');      // high bit: at least 'A'
  const uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);  // high bit: above 'Z'
  const uint64_t capital = from_a & ~past_z & ~v & kHigh;
  return v | (capital >> 2);
}
static_assert(fold_word(0x5b5a41403a61417aull) == 0x5b7a61403a61617aull);

// On a little-endian host: the order of two texts at eight of their bytes, x from the first
// and y from the second (both folded for a compare that ignores letter case), `nul` the marks of
// x's NULs, when the words differ or x holds a NUL: the first byte that differs decides, unless
// both texts end at the same NUL before it.
[[gnu::always_inline]] inline int word_order(uint64_t x, uint64_t y, uint64_t nul) {
  const uint64_t diff = x ^ y;
  const int d = diff != 0 ? std::countr_zero(diff) >> 3 : 8;  // first byte that differs
  const int z = nul != 0 ? std::countr_zero(nul) >> 3 : 8;    // first NUL of x
  if (z < d) return 0;                                        // both texts end at the same NUL
  const unsigned ca = static_cast<unsigned>(x >> (8 * d)) & 0xff;
  const unsigned cb = static_cast<unsigned>(y >> (8 * d)) & 0xff;
  return ca < cb ? -1 : 1;
}

// Text compare that treats the end of either key as its NUL, so that a damaged key is never
// read beyond. `Fold` ignores letter case. Eight bytes are taken at a time: on a little-endian
// host they are folded at once and the first byte that differs and the first NUL are found in
// them at once; elsewhere a run that agrees as it stands and holds no NUL is passed whole.
template <bool Fold>
[[gnu::always_inline]] inline int text_order(const char *a, int alen, const char *b, int blen) {
  const int n = alen < blen ? alen : blen;
  int i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    const uint64_t nul = nul_marks(x);
    if constexpr (std::endian::native != std::endian::little) {
      if (((x ^ y) | nul) != 0) break;  // the bytes are looked at one by one below
      i += 8;
    } else {
      if constexpr (Fold) {
        // Eight bytes that agree as they stand and hold no NUL agree folded: no fold needed.
        if (x == y && nul == 0) {
          i += 8;
          continue;
        }
        x = fold_word(x);  // NUL stays NUL, so the marks of the NULs stand
        y = fold_word(y);
      }
      if (((x ^ y) | nul) == 0) {
        i += 8;
        continue;
      }
      return word_order(x, y, nul);
    }
  }
  for (; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) {
      if constexpr (Fold) {
        ca = kFold.to[ca];
        cb = kFold.to[cb];
        if (ca == cb) continue;  // neither is a NUL: only NUL folds to NUL
      }
      return ca < cb ? -1 : 1;
    }
    if (ca == 0) return 0;
  }
  // The shorter key ends here, as if with its NUL; the longer one's text goes on unless its
  // next byte is its NUL.
  if (i < alen) return a[i] == 0 ? 0 : 1;
  if (i < blen) return b[i] == 0 ? 0 : -1;
  return 0;
}

// Length of a text inside a key, its NUL included (up to the key's end when it has none).
int text_step(const char *a, int alen) {
  const void *nul = alen > 0 ? std::memchr(a, '\0', alen) : nullptr;
  return nul ? static_cast<int>(static_cast<const char *>(nul) - a) + 1 : alen;
}

// Unsigned big-endian numbers of N bytes (the free-space keys), compared as memcmp would.
template <int N>
int be_order(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  uint32_t u = (uint32_t{x[0]} << 8) | x[1];
  uint32_t v = (uint32_t{y[0]} << 8) | y[1];
  if constexpr (N == 4) {
    u = (u << 16) | (uint32_t{x[2]} << 8) | x[3];
    v = (v << 16) | (uint32_t{y[2]} << 8) | y[3];
  }
  static_assert(N == 2 || N == 4);
  return u < v ? -1 : (u > v ? 1 : 0);
}

// A free-space key of N bytes after its prefix; a shorter one (damage) by bytes, then length.
template <int N>
int space_order(const char *key1, int len1, const char *key2, int len2) {
  if (len1 < N + 1 || len2 < N + 1) return raw_order(key1 + 1, len1 - 1, key2 + 1, len2 - 1);
  return be_order<N>(key1 + 1, key2 + 1);
}

template <class T>
int num_order(const char *a, const char *b) {
  T x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  if (x < y) return -1;
  if (y < x) return 1;
  return 0;  // equal, or floats of which neither is less (a NaN among them)
}

// Width in a key of key field pos, a field of fixed width.
int fixed_width(index_obj *ix, int pos) {
  return I_field_width(ix->db, ix->keyfield[pos], nullptr, 0);
}

index_obj *resolve_index(int number) {
  db_obj *db = I_db_object;
  if (db == nullptr) return nullptr;
  if (db == I_db_last && number == memo_index_nbr) return memo_index;
  index_obj *found = nullptr;
  for (index_obj *ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == number) {
      found = ix;
      break;
    }
  }
  I_db_last = db;
  memo_index_nbr = number;
  memo_index = found;
  memo_text = MemoText::kNone;
  if (found != nullptr && found->nkeyfields == 1) {
    int type = db->field_type[found->keyfield[0]];
    if (type == FT_STRING) memo_text = MemoText::kFolded;
    if (type == FT_CSTRING) memo_text = MemoText::kExact;
  }
  return found;
}

// Compares two index keys of `ix` field by field, from byte 1 on.
int index_order(index_obj *ix, const char *k1, int len1, const char *k2, int len2) {
  const db_obj *db = ix->db;
  int p1 = 1, p2 = 1;
  for (int j = 0; j < ix->nkeyfields; ++j) {
    int type = db->field_type[ix->keyfield[j]];
    const char *a = k1 + p1;
    const char *b = k2 + p2;
    int rem1 = len1 - p1, rem2 = len2 - p2;
    int c = 0, step = 0;
    const bool last = j == ix->nkeyfields - 1;
    if (type == FT_STRING || type == FT_CSTRING) {
      c = type == FT_STRING ? text_order<true>(a, rem1, b, rem2)
                            : text_order<false>(a, rem1, b, rem2);
      if (c != 0 || last) return c;
      step = text_step(a, rem1);
    } else {
      step = fixed_width(ix, j);
      if (rem1 < step || rem2 < step) return raw_order(a, rem1, b, rem2);
      switch (type) {
        case FT_INT:
          c = num_order<int16_t>(a, b);
          break;
        case FT_UINT:
          c = num_order<uint16_t>(a, b);
          break;
        case FT_LONG:
          c = num_order<int32_t>(a, b);
          break;
        case FT_FLOAT:
          c = num_order<float>(a, b);
          break;
        case FT_DOUBLE:
          c = num_order<double>(a, b);
          break;
        case FT_BINARY:
          c = sign(std::memcmp(a, b, step));
          break;
        default:
          break;
      }
    }
    if (c != 0) return c;
    if (last) return 0;
    p1 += step;
    p2 += step;
    bool end1 = p1 >= len1, end2 = p2 >= len2;
    if (end1) return end2 ? 0 : -1;
    if (end2) return 1;
  }
  return raw_order(k1 + 1, len1 - 1, k2 + 1, len2 - 1);
}

// Two definition entries: by index name, ignoring case. Out of line, as keyed_order.
[[gnu::noinline]] int definition_order(const char *key1, int len1, const char *key2, int len2) {
  return text_order<true>(key1 + 1, len1 - 1, key2 + 1, len2 - 1);
}

// Two keys of index `number`. Kept out of line: the B-tree calls the compare for every key it
// passes, and most of those calls (free-space and definition keys, a prefix that differs) need
// none of this.
[[gnu::noinline]] int keyed_order(int number, const char *key1, int len1, const char *key2,
                                  int len2) {
  index_obj *ix = resolve_index(number);
  // An index this process does not know: plain byte order, then length, so that the tree
  // stays consistently ordered.
  if (ix == nullptr || ix->nkeyfields == 0)
    return raw_order(key1 + 1, len1 - 1, key2 + 1, len2 - 1);
  // The common index of one whole text field: the text is the whole key after its prefix.
  if (ix->nkeyfields == 1) {
    int type = ix->db->field_type[ix->keyfield[0]];
    if (type == FT_STRING) return text_order<true>(key1 + 1, len1 - 1, key2 + 1, len2 - 1);
    if (type == FT_CSTRING) return text_order<false>(key1 + 1, len1 - 1, key2 + 1, len2 - 1);
  }
  return index_order(ix, key1, len1, key2, len2);
}

// The whole compare, for every pair of keys (I_compare's quick look decides only some).
[[gnu::noinline]] int compare_keys(const char *key1, int len1, const char *key2, int len2) {
  if (len1 < 1 || len2 < 1) return len1 < len2 ? -1 : (len1 > len2 ? 1 : 0);
  unsigned char pfx1 = static_cast<unsigned char>(key1[0]);
  unsigned char pfx2 = static_cast<unsigned char>(key2[0]);
  if (pfx1 != pfx2) return pfx1 < pfx2 ? -1 : 1;
  if (len1 == 1 || len2 == 1) return len1 == len2 ? 0 : (len1 == 1 ? -1 : 1);
  // The keys of the index the memo holds, one text field: ordered here, as keyed_order would
  // after resolving the index again. Every other key goes the long way.
  if (pfx1 == memo_index_nbr && I_db_object == I_db_last && memo_text != MemoText::kNone) {
    return memo_text == MemoText::kFolded
               ? text_order<true>(key1 + 1, len1 - 1, key2 + 1, len2 - 1)
               : text_order<false>(key1 + 1, len1 - 1, key2 + 1, len2 - 1);
  }
  if (pfx1 == I_pfx_offset) return space_order<4>(key1, len1, key2, len2);
  if (pfx1 == I_pfx_size) return space_order<2>(key1, len1, key2, len2);
  if (pfx1 == I_pfx_index) return definition_order(key1, len1, key2, len2);
  return keyed_order(pfx1, key1, len1, key2, len2);
}

}  // namespace

void I_forget_memo(void) {
  I_db_last = nullptr;
  memo_index_nbr = -1;
  memo_index = nullptr;
}

int I_compare(const char *key1, int len1, const char *key2, int len2) {
  // The B-tree's innermost call: two keys of the memo's text index whose first eight text bytes
  // decide are ordered here, as text_order would order them, before compare_keys is set up.
  if constexpr (std::endian::native == std::endian::little) {
    if (len1 > 8 && len2 > 8 && memo_text != MemoText::kNone) {
      const unsigned pfx = static_cast<unsigned char>(key1[0]);
      if (pfx == static_cast<unsigned char>(key2[0]) && static_cast<int>(pfx) == memo_index_nbr &&
          I_db_object == I_db_last) {
        uint64_t x, y;
        std::memcpy(&x, key1 + 1, 8);
        std::memcpy(&y, key2 + 1, 8);
        const uint64_t nul = nul_marks(x);
        if (memo_text == MemoText::kFolded) {
          x = fold_word(x);  // NUL stays NUL, so the marks of the NULs stand
          y = fold_word(y);
        }
        if (((x ^ y) | nul) != 0) return word_order(x, y, nul);
      }
    }
  }
  return compare_keys(key1, len1, key2, len2);
}

int I_nextfield(index_obj *index, int pos, int type, const void *value, char *dest, int room) {
  const char *v = static_cast<const char *>(value);
  int n = 0;
  int from = 0;
  if (type == FT_STRING || type == FT_CSTRING) {
    int len = static_cast<int>(std::strlen(v));
    n = len + 1;
    if (!index->keypart.empty() && index->keypart[pos].length > 0) {
      const key_part &kp = index->keypart[pos];
      if (len <= kp.start) {
        n = 1;
        from = len;
      } else {
        from = kp.start;
        int rest = len - kp.start;
        n = (kp.length < rest ? kp.length : rest) + 1;
      }
    }
  } else {
    n = fixed_width(index, pos);
  }
  if (n > room) {
    isam_errno = IE_KEY_SIZE;
    return 0;
  }
  if (type == FT_STRING || type == FT_CSTRING) {
    std::memcpy(dest, v + from, n - 1);
    dest[n - 1] = '\0';
  } else {
    std::memcpy(dest, v, n);
  }
  return n;
}

int I_mkkey(index_obj *index, const void *const *values, char *buf, int size) {
  if (size < 1) {
    isam_errno = IE_KEY_SIZE;
    return -1;
  }
  buf[0] = static_cast<char>(index->number & 0xff);
  int len = 1;
  const db_obj *db = index->db;
  for (int j = 0; j < index->nkeyfields; ++j) {
    int f = index->keyfield[j];
    const void *v = values[f];
    if (v == nullptr) break;
    int n = I_nextfield(index, j, db->field_type[f], v, buf + len, size - len);
    if (n == 0) return -1;
    len += n;
  }
  return len;
}

void I_mk_size_key(int16_t size, char *buf) {
  uint16_t v = static_cast<uint16_t>(size);
  buf[0] = static_cast<char>(I_pfx_size);
  buf[1] = static_cast<char>(v >> 8);
  buf[2] = static_cast<char>(v & 0xff);
}

void I_mk_offset_key(int32_t offset, char *buf) {
  uint32_t v = static_cast<uint32_t>(offset);
  buf[0] = static_cast<char>(I_pfx_offset);
  for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<char>(v >> (24 - 8 * i));
}

void I_get_size(const char *key, int16_t *size_out) {
  const unsigned char *k = reinterpret_cast<const unsigned char *>(key);
  *size_out = static_cast<int16_t>(static_cast<uint16_t>((k[1] << 8) | k[2]));
}

void I_get_offset(const char *key, int32_t *offset_out) {
  const unsigned char *k = reinterpret_cast<const unsigned char *>(key);
  uint32_t v = 0;
  for (int i = 1; i <= 4; ++i) v = (v << 8) | k[i];
  *offset_out = static_cast<int32_t>(v);
}
