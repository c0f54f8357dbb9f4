// SPDX-License-Identifier: MIT
// Index keys, the compare function that orders the whole index file, and free-space keys.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "isam_fixture.h"

using isamtest::IndexSpec;
using isamtest::IsamDb;
using isamtest::Rec;

namespace {

// Builds index keys from record values and checks both their bytes and the order the library's
// compare function gives them. Record keys go from a field list through I_mkkey into a string that
// starts with the index number, and pairs of them go to I_compare, which must answer exactly -1, 0
// or 1. That function takes no database argument, so the tests that compare by field type first
// point the global I_db_object at the open database. Free-space keys skip the record step and come
// from their own two builders. Expected orders come from small tables or, for random keys, from a
// plain reference computation.
std::string key_of(index_obj *ix, Rec &r) {
  char buf[256];
  int n = I_mkkey(ix, r.values(), buf, sizeof buf);
  return n < 0 ? std::string("<fail>") : std::string(buf, n);
}

// Lengths travel with the bytes because keys contain NULs, and some tests cut a key short on
// purpose.
int cmp(const std::string &a, const std::string &b) {
  return I_compare(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
}

}  // namespace

TEST(Keys, StringKeysWithAndWithoutKeyParts) {
  IsamDb t({"handle,S"}, {{"handle_index,U", {"handle,S"}},
                          {"p03", {"handle,S:3"}},
                          {"p410", {"handle,S:4,10"}},
                          {"p62", {"handle,S:6,2"}}});
  ASSERT_NE(t.db(), nullptr);
  Rec bob;
  bob.str("Bob");
  // Five bytes: index number 1, the three letters with their case kept, and the closing NUL. Case
  // is ignored when keys are compared, not when they are built.
  EXPECT_EQ(key_of(t.index("handle_index,U"), bob), std::string("\x01\x42\x6f\x62\x00", 5));
  Rec robert;
  robert.str("Robert");
  const struct {
    const char *index;
    std::string tail;
  } cases[] = {{"p03", std::string("Rob\0", 4)},
               {"p410", std::string("rt\0", 3)},
               {"p62", std::string("\0", 1)}};
  // One number after the colon is a length, two are a zero-based start and a length. From
  // "Robert", 3 gives "Rob"; 4,10 gives "rt", cut at the end of the text; 6,2 starts at the end
  // and leaves just the NUL.
  for (const auto &c : cases) {
    index_obj *ix = t.index(c.index);
    ASSERT_NE(ix, nullptr) << c.index;
    EXPECT_EQ(key_of(ix, robert), std::string(1, static_cast<char>(ix->number)) + c.tail)
        << c.index;
  }
}

TEST(Keys, CompareOrdersByFieldType) {
  IsamDb t({"s,S", "c,C", "i,I", "u,U", "raw,B2", "name,S"},
           {{"by_s", {"s,S"}},
            {"by_c", {"c,C"}},
            {"by_i", {"i,I"}},
            {"by_u", {"u,U"}},
            {"by_raw_name", {"raw,B2", "name,S"}}});
  ASSERT_NE(t.db(), nullptr);
  I_db_object = t.db();
  auto rec = [](const char *s, const char *c, int16_t i, const char *raw, const char *name) {
    Rec r;
    // The same number fills both the signed and the unsigned field, so -1 against 1 is less under
    // by_i but greater under by_u, where it reads as 65535.
    r.str(s).str(c).num<int16_t>(i).num<int16_t>(i).raw(raw).str(name);
    return r;
  };
  Rec a = rec("bob", "BOB", -1, "ab", "x");
  Rec b = rec("BOB", "bob", 1, "ab", "y");
  const struct {
    const char *index;
    int want;  // compare(a, b)
  } cases[] = {{"by_s", 0}, {"by_c", -1}, {"by_i", -1}, {"by_u", 1}, {"by_raw_name", -1}};
  for (const auto &c : cases) {
    index_obj *ix = t.index(c.index);
    ASSERT_NE(ix, nullptr);
    std::string ka = key_of(ix, a), kb = key_of(ix, b);
    EXPECT_EQ(cmp(ka, kb), c.want) << c.index;
    EXPECT_EQ(cmp(kb, ka), -c.want) << c.index;
  }
}

// F and D keys order as numbers, not as bytes: a negative value before a positive one, -0.0
// equal to 0.0, and a NaN equal to anything (neither less nor greater), both ways round.
TEST(Keys, FloatAndDoubleKeysOrderAsNumbers) {
  IsamDb t({"f,F", "d,D"}, {{"by_f", {"f,F"}}, {"by_d", {"d,D"}}});
  ASSERT_NE(t.db(), nullptr);
  I_db_object = t.db();
  const double nan = std::nan("");
  const struct {
    double a, b;
    int want;  // compare(a, b)
  } cases[] = {{-1.5, 2.5, -1}, {2.5, -1.5, 1},         {-2.0, -1.0, -1},    {1e-30, 1e30, -1},
               {-0.0, 0.0, 0},  {0.0, -0.0, 0},         {nan, 1.0, 0},       {-1.0, nan, 0},
               {nan, nan, 0},   {-HUGE_VAL, -1e30, -1}, {1e30, HUGE_VAL, -1}};
  for (const auto &c : cases) {
    Rec a, b;
    // The value goes into both fields, so each row tests the two widths. -0.0 and 0.0 differ in
    // their sign bit, which a byte comparison would report as unequal.
    a.num<float>(static_cast<float>(c.a)).num<double>(c.a);
    b.num<float>(static_cast<float>(c.b)).num<double>(c.b);
    for (const char *ix : {"by_f", "by_d"}) {
      std::string ka = key_of(t.index(ix), a), kb = key_of(t.index(ix), b);
      EXPECT_EQ(cmp(ka, kb), c.want) << ix << " " << c.a << " vs " << c.b;
      EXPECT_EQ(cmp(kb, ka), -c.want) << ix << " " << c.b << " vs " << c.a;
    }
  }
}

TEST(Keys, PartialKeysAndIndexBoundaries) {
  IsamDb t({"a,S", "b,S"}, {{"one", {"a,S"}}, {"two", {"a,S", "b,S"}}});
  ASSERT_NE(t.db(), nullptr);
  I_db_object = t.db();
  index_obj *two = t.index("two");
  Rec full, partial;
  full.str("m").str("a");
  partial.str("m");
  std::string kf = key_of(two, full);
  // The full key is number, "m", NUL, "a", NUL. Its first three bytes form a key on the first
  // field alone, which must sort before the longer key it begins.
  std::string kp(kf.data(), 3);  // number, "m", NUL
  EXPECT_EQ(cmp(kp, kf), -1);
  EXPECT_EQ(cmp(kf, kp), 1);
  // An index number by itself sorts before the keys of its index and after those of a
  // lower-numbered one, even "zzz", so it marks where the index begins.
  std::string lone(1, static_cast<char>(two->number));
  Rec other;
  other.str("zzz");
  std::string k1 = key_of(t.index("one"), other);
  EXPECT_EQ(cmp(lone, kf), -1);
  EXPECT_EQ(cmp(k1, lone), -1);
  // Definitions compare by name ignoring case.
  EXPECT_EQ(cmp(std::string("\0Abc\0", 5), std::string("\0aBC\0x\0", 7)), 0);
}

TEST(Keys, UnknownPrefixOrdersConsistently) {
  IsamDb t({"a,S"}, {});
  ASSERT_NE(t.db(), nullptr);
  I_db_object = t.db();
  // No index has number 7 here, so no field types apply. The literals are split because a hex
  // escape would otherwise take in the letters a and b that follow it.
  const std::string keys[] = {std::string("\x07", 1), std::string("\x07\x00", 2),
                              std::string("\x07"
                                          "ab",
                                          3),
                              std::string("\x07"
                                          "b",
                                          2),
                              std::string("\x07"
                                          "abc",
                                          4)};
  for (const std::string &x : keys)
    for (const std::string &y : keys) {
      EXPECT_EQ(cmp(x, y), -cmp(y, x));
      // Only identical bytes may compare equal: the lone prefix and the prefix with a NUL after it
      // must stay distinct.
      EXPECT_EQ(cmp(x, y) == 0, x == y);
    }
}

TEST(Keys, FreeSpaceKeysAreBigEndian) {
  char size_key[3], offset_key[5];
  I_mk_size_key(300, size_key);
  I_mk_offset_key(700, offset_key);
  // 300 is 0x012c and 700 is 0x02bc, high byte first behind a prefix of 0xff for sizes and 0xfe
  // for offsets.
  EXPECT_EQ(std::string(size_key, 3), std::string("\xff\x01\x2c", 3));
  EXPECT_EQ(std::string(offset_key, 5), std::string("\xfe\x00\x00\x02\xbc", 5));
  int16_t size = 0;
  int32_t offset = 0;
  I_get_size(size_key, &size);
  I_get_offset(offset_key, &offset);
  EXPECT_EQ(size, 300);
  EXPECT_EQ(offset, 700);
  // Byte order is numeric order.
  char a[5], b[5];
  // 255 ends in 00 ff and 256 in 01 00. With the low byte first, the same comparison would put 256
  // before 255.
  I_mk_offset_key(255, a);
  I_mk_offset_key(256, b);
  EXPECT_EQ(I_compare(a, 5, b, 5), -1);
}

TEST(Keys, KeyTooLongForTheBufferIsRefused) {
  IsamDb t({"a,S"}, {{"ix", {"a,S"}}});
  ASSERT_NE(t.db(), nullptr);
  Rec r;
  r.str("abcdef");
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  isam_errno = 0;
  // The key needs 8 bytes: number, six letters, NUL. The array really has 8 but the call is told
  // 5, so an overrun would land inside it and show up in the check of the Z bytes.
  EXPECT_EQ(I_mkkey(t.index("ix"), r.values(), buf, 5), -1);
  EXPECT_EQ(isam_errno, IE_KEY_SIZE);
  EXPECT_EQ(std::string(buf + 1, 7), std::string(7, 'Z'));
}

namespace {

// Text order as a byte at a time: a key's end reads as its NUL; `fold` ignores ASCII case.
int reference_text(const std::string &a, const std::string &b, bool fold) {
  for (size_t i = 0;; ++i) {
    unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    if (fold && ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (fold && cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

}  // namespace

// Text keys of every shape the file may hold (long runs that agree, case that differs, bytes
// above 127, NULs early, keys that end without their NUL, as a damaged block may hold them)
// order as the byte-at-a-time rule says, for ignore-case and exact fields and the definitions.
TEST(Keys, TextKeysOrderAsTheByteRuleSays) {
  IsamDb t({"s,S", "c,C"}, {{"by_s", {"s,S"}}, {"by_c", {"c,C"}}});
  ASSERT_NE(t.db(), nullptr);
  I_db_object = t.db();
  // '@', '[', '`' and '{' sit just outside the letter ranges, and the two high bytes differ by
  // 0x20 as letter cases do, yet none of them may be folded.
  const char alphabet[] = {'a', 'A', 'b', 'B',  'z',    'Z',    '@',
                           '[', '`', '{', '\0', '\xe4', '\xc4', '~'};
  std::mt19937 rng(11);
  auto text = [&](const std::string &base) {
    // Keeps a random-length start of the base, possibly none or all of it, then adds up to 19
    // random bytes. Two texts made from one base therefore often agree for a long run.
    std::string s = base.substr(0, rng() % (base.size() + 1));
    for (int n = static_cast<int>(rng() % 20); n > 0; --n) s += alphabet[rng() % sizeof alphabet];
    return s;
  };
  const struct {
    char prefix;
    bool fold;
  } kinds[] = {{static_cast<char>(t.index("by_s")->number), true},
               {static_cast<char>(t.index("by_c")->number), false},
               {'\0', true}};
  for (int round = 0; round < 20000; ++round) {
    std::string x = text("aBcDeFgHiJkLmNoPqRsTuVwXyZ");
    std::string y = rng() % 2 ? text(x) : x;
    // Flipping 0x20 swaps the case of a letter, but also turns '@' into '`' and NUL into a space,
    // which must still compare as different.
    if (rng() % 3 == 0)
      for (char &ch : y)
        if (rng() % 4 == 0) ch = static_cast<char>(ch ^ 0x20);
    for (const auto &k : kinds) {
      std::string kx = k.prefix + x, ky = k.prefix + y;
      int want = reference_text(x, y, k.fold);
      ASSERT_EQ(cmp(kx, ky), want) << "'" << x << "' vs '" << y << "' fold " << k.fold;
      ASSERT_EQ(cmp(ky, kx), -want) << "'" << y << "' vs '" << x << "' fold " << k.fold;
    }
  }
}

// Free-space keys order as unsigned big-endian numbers, byte for byte as memcmp orders them.
TEST(Keys, FreeSpaceKeysOrderAsUnsignedNumbers) {
  std::mt19937 rng(5);
  for (int round = 0; round < 5000; ++round) {
    // Half the pairs differ in a single random bit, so each byte of the offset, sign bit included,
    // gets to decide the order; the rest are equal.
    int32_t o1 = static_cast<int32_t>(rng()), o2 = rng() % 2 ? o1 ^ (1 << (rng() % 32)) : o1;
    char a[5], b[5];
    I_mk_offset_key(o1, a);
    I_mk_offset_key(o2, b);
    int want = static_cast<uint32_t>(o1) < static_cast<uint32_t>(o2) ? -1 : (o1 == o2 ? 0 : 1);
    ASSERT_EQ(I_compare(a, 5, b, 5), want) << o1 << " vs " << o2;
    int16_t s1 = static_cast<int16_t>(rng()), s2 = static_cast<int16_t>(rng());
    I_mk_size_key(s1, a);
    I_mk_size_key(s2, b);
    // A negative size counts as a large unsigned one: -1 is 65535 and sorts after 1.
    want = static_cast<uint16_t>(s1) < static_cast<uint16_t>(s2) ? -1 : (s1 == s2 ? 0 : 1);
    ASSERT_EQ(I_compare(a, 3, b, 3), want) << s1 << " vs " << s2;
  }
}
