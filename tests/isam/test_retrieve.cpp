// SPDX-License-Identifier: MIT
// Reading records: whole-record and per-field forms, slot lengths, damaged slots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isam_fixture.h"

using isamtest::IsamDb;
using isamtest::Rec;

namespace {

// One record "abcdefghij" / 7 / "xy" under the physical index, positioned.
class OneRecord : public ::testing::Test {
 protected:
  OneRecord() : t_({"name,S", "n,I", "tag,S"}, {{"by_name", {"name,S"}}}) {
    Rec r;
    r.str("abcdefghij").num<int16_t>(7).str("xy");
    iaddrec(t_.db(), nullptr, r.values());
    t_.reopen();  // indexes of a database just opened stand before their first record
    phys_ = t_.physical();
    ifindhead(t_.db(), phys_);
  }
  int32_t offset() const { return t_.db()->phys_offset; }
  IsamDb t_;
  index_obj *phys_ = nullptr;
  static constexpr int kLen = 11 + 2 + 3;
};

}  // namespace

TEST_F(OneRecord, WholeRecordBufferSizes) {
  db_obj *db = t_.db();
  char buf[32];
  char *fp[4];
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(igetrec(db, phys_, fp, buf, kLen), 1);
  EXPECT_STREQ(fp[0], "abcdefghij");
  EXPECT_EQ(fp[1], buf + 11);
  EXPECT_STREQ(fp[2], "xy");
  EXPECT_EQ(fp[3], nullptr);
  EXPECT_EQ(buf[kLen], 'Z');

  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(igetrec(db, phys_, fp, buf, kLen - 1), -1);
  EXPECT_EQ(isam_errno, IE_REC_BUF);
  EXPECT_EQ(buf[kLen - 2], '\0');
  EXPECT_STREQ(fp[0], "abcdefghij");
  EXPECT_EQ(fp[1], buf + 11);
  EXPECT_EQ(fp[2], nullptr);

  int16_t len = 0;
  EXPECT_EQ(igetreclen(db, phys_, &len), 1);
  EXPECT_EQ(len, kLen);
  index_obj *fresh = t_.index("by_name");
  EXPECT_EQ(igetrec(db, fresh, fp, buf, sizeof buf), I_BEFORE);
  EXPECT_EQ(igetreclen(db, fresh, &len), I_BEFORE);
}

TEST_F(OneRecord, FieldByFieldCopies) {
  db_obj *db = t_.db();
  char name[16], tag[4];
  int16_t n = 0;
  void *values[] = {name, &n, tag};
  EXPECT_EQ(igetrec2(db, phys_, values, nullptr), 1);
  EXPECT_STREQ(name, "abcdefghij");
  EXPECT_EQ(n, 7);
  EXPECT_STREQ(tag, "xy");

  int sizes[] = {10, 2, 4};  // one byte short for the name
  std::strcpy(tag, "--");
  n = 0;
  EXPECT_EQ(igetrec2(db, phys_, values, sizes), -1);
  EXPECT_EQ(isam_errno, IE_FIELD_BUF);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(tag, "--");
  EXPECT_EQ(igetrec2(db, phys_, nullptr, sizes), -1);
  EXPECT_EQ(isam_errno, IE_ARGUMENT);

  void *grown[] = {std::malloc(4), &n, std::malloc(4)};
  int gsizes[] = {4, 2, 4};
  EXPECT_EQ(igetrec3(db, phys_, grown, gsizes), 1);
  EXPECT_EQ(gsizes[0], 11);
  EXPECT_STREQ(static_cast<char *>(grown[0]), "abcdefghij");
  EXPECT_EQ(gsizes[2], 4);
  EXPECT_EQ(igetrec3(db, phys_, grown, nullptr), -1);
  EXPECT_EQ(isam_errno, IE_ARGUMENT);
  int small[] = {11, 1, 4};
  EXPECT_EQ(igetrec3(db, phys_, grown, small), -1);
  EXPECT_EQ(isam_errno, IE_FIELD_BUF);
  std::free(grown[0]);
  std::free(grown[2]);
}

// Slots that cannot hold what they claim fail with code 7 and deliver nothing.
TEST_F(OneRecord, DamagedSlotsAreNotData) {
  db_obj *db = t_.db();
  const struct {
    const char *what;
    int16_t len;
  } cases[] = {{"negative length word", -kLen}, {"body past the end", kLen + 40}};
  for (const auto &c : cases) {
    ASSERT_EQ(I_putlen(db->data_fd, offset(), c.len), 1);
    char buf[128];
    char *fp[4] = {buf, buf, buf, buf};
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(igetrec(db, phys_, fp, buf, sizeof buf), -1) << c.what;
    EXPECT_EQ(isam_errno, IE_DATA_FILE) << c.what;
    EXPECT_EQ(buf[0], 'Z') << c.what;
    char name[16];
    int16_t n;
    char tag[4];
    void *values[] = {name, &n, tag};
    EXPECT_EQ(igetrec2(db, phys_, values, nullptr), -1) << c.what;
    EXPECT_EQ(isam_errno, IE_DATA_FILE) << c.what;
    EXPECT_EQ(I_fetchrec(db, offset()), nullptr) << c.what;
    int16_t len = 1;
    EXPECT_EQ(igetreclen(db, phys_, &len), -1) << c.what;
    EXPECT_EQ(len, 0) << c.what;
  }
  // A body shorter than its fields (the last text has no NUL inside the slot), and one shorter
  // than the least widths of the fields: every reader refuses it, the internal fetches too.
  for (int16_t len : {int16_t{kLen - 1}, int16_t{1}}) {
    ASSERT_EQ(I_putlen(db->data_fd, offset(), len), 1);
    char name[16], tag[4];
    int16_t n;
    void *values[] = {name, &n, tag};
    EXPECT_EQ(igetrec2(db, phys_, values, nullptr), -1) << len;
    EXPECT_EQ(isam_errno, IE_DATA_FILE) << len;
    char buf[128];
    char *fp[4] = {buf, buf, buf, buf};
    EXPECT_EQ(igetrec(db, phys_, fp, buf, sizeof buf), -1) << len;
    EXPECT_EQ(isam_errno, IE_DATA_FILE) << len;
    EXPECT_EQ(fp[0], nullptr) << len;
    int16_t got = 1;
    EXPECT_EQ(igetreclen(db, phys_, &got), -1) << len;
    EXPECT_EQ(got, 0) << len;
    isam_errno = 0;
    EXPECT_EQ(I_fetchrec(db, offset()), nullptr) << len;
    EXPECT_EQ(isam_errno, IE_DATA_FILE) << len;
    fetched_rec rec;
    rec.rec_fields.resize(db->nfields + 1);
    EXPECT_EQ(I_get_rec(db, offset(), &rec), -1) << len;
  }
  ASSERT_EQ(I_putlen(db->data_fd, offset(), kLen), 1);
}

TEST_F(OneRecord, FetchIntoACallersRecordGrowsItsBuffer) {
  fetched_rec rec;
  rec.rec_buf.resize(4);
  rec.rec_len = 4;
  rec.rec_fields.resize(t_.db()->nfields + 1);
  ASSERT_EQ(I_get_rec(t_.db(), offset(), &rec), 1);
  EXPECT_EQ(rec.rec_len, kLen);
  EXPECT_STREQ(static_cast<const char *>(rec.rec_fields[2]), "xy");
  EXPECT_EQ(rec.rec_fields[3], nullptr);
}

// A shorter record that took the whole of a freed slot: its length is the slot's, leftover
// bytes included, and a buffer of only the record's own length is too small for igetrec.
TEST_F(OneRecord, ARecordInAReusedLargerSlotHasTheSlotsLength) {
  db_obj *db = t_.db();
  ASSERT_EQ(idelrec(db, phys_), 1);
  Rec r;
  r.str("abcdef").num<int16_t>(8).str("xy");  // 12 bytes; 12 + min_reclen 6 > 16: whole slot
  ASSERT_EQ(iaddrec(db, phys_, r.values()), 1);
  int16_t len = 0;
  EXPECT_EQ(igetreclen(db, phys_, &len), 1);
  EXPECT_EQ(len, kLen);
  char buf[32];
  char *fp[4];
  EXPECT_EQ(igetrec(db, phys_, fp, buf, 12), -1);
  EXPECT_EQ(isam_errno, IE_REC_BUF);
  EXPECT_EQ(igetrec(db, phys_, fp, buf, len), 1);
  EXPECT_STREQ(fp[0], "abcdef");
  EXPECT_STREQ(fp[2], "xy");
  EXPECT_EQ(fp[3], nullptr);
}

// A deletion reads of its record only what the keys need (I_fetchkeys): the key fields, and
// every text field up to its NUL, the fields after them checked by their widths. Whatever the
// shape of the record (key fields inside the first read or past it) and whatever its slot's
// length word claims, it gives I_fetchrec's verdict, code, length and key values.
TEST(FetchKeys, GivesTheVerdictAndKeyValuesOfTheWholeFetch) {
  IsamDb t({"pad,S", "n,I", "name,S", "raw,B300"}, {{"by_name", {"name,S"}}, {"by_n", {"n,I"}}});
  ASSERT_NE(t.db(), nullptr);
  db_obj *db = t.db();
  const struct { size_t pad, name; } shapes[] = {{0, 3}, {10, 20}, {240, 30}, {300, 5}, {40, 400}};
  for (const auto &shape : shapes) {
    Rec r;
    r.str(std::string(shape.pad, 'p'))
        .num<int16_t>(static_cast<int16_t>(shape.pad))
        .str(std::string(shape.name, 'k'))
        .raw(std::string(300, 'r'));
    ASSERT_EQ(iaddrec(db, t.physical(), r.values()), 1);
    const int32_t at = db->phys_offset;
    const int16_t whole = static_cast<int16_t>(shape.pad + 1 + 2 + shape.name + 1 + 300);
    const int pad_and_n = static_cast<int>(shape.pad) + 3;
    for (int l : {whole + 0, whole - 1, whole - 300, whole - 301, pad_and_n, 3, whole + 20000}) {
      const int16_t len = static_cast<int16_t>(l);
      ASSERT_EQ(I_putlen(db->data_fd, at, len), 1);
      isam_errno = 0;
      fetched_rec *full = I_fetchrec(db, at);
      const int full_code = isam_errno;
      // Both fetches fill Irec: what the first gave is copied out before the second.
      std::vector<std::string> want;
      const int16_t want_len = full ? full->rec_len : int16_t{-1};
      if (full)
        want = {static_cast<const char *>(full->rec_fields[0]),
                std::string(static_cast<const char *>(full->rec_fields[1]), 2),
                static_cast<const char *>(full->rec_fields[2])};
      isam_errno = 0;
      fetched_rec *keys = I_fetchkeys(db, at);
      std::string where = std::to_string(shape.pad) + "/" + std::to_string(shape.name) +
                          " length word " + std::to_string(len);
      ASSERT_EQ(keys != nullptr, full != nullptr) << where;
      EXPECT_EQ(isam_errno, full_code) << where;
      if (keys == nullptr) continue;
      EXPECT_EQ(keys->rec_len, want_len) << where;
      EXPECT_EQ(static_cast<const char *>(keys->rec_fields[0]), want[0]) << where;
      EXPECT_EQ(std::string(static_cast<const char *>(keys->rec_fields[1]), 2), want[1]) << where;
      EXPECT_EQ(static_cast<const char *>(keys->rec_fields[2]), want[2]) << where;
      EXPECT_EQ(keys->rec_fields[4], nullptr) << where;
    }
    ASSERT_EQ(I_putlen(db->data_fd, at, whole), 1);
    I_rlserec(&Irec);
  }
}

// igetrecpart reads the first bytes of the record and gives igetrec's verdict on it: its key
// fields and text fields are read whole wherever they lie, the rest measured by their widths.
// Whatever the record's shape and whatever its slot's length word claims, the result and the
// code are igetrec's (given room for any slot), the bytes are the first of igetrec's, the length
// is the slot's, and exactly the fields that lie wholly inside the bytes delivered are marked.
TEST(PartRead, GivesTheVerdictAndFirstBytesOfTheWholeRead) {
  IsamDb t({"pad,S", "n,I", "name,S", "raw,B300"}, {{"by_name", {"name,S"}}});
  ASSERT_NE(t.db(), nullptr);
  db_obj *db = t.db();
  index_obj *ix = t.index("by_name");
  const struct { size_t pad, name; } shapes[] = {{0, 3}, {10, 20}, {240, 30}, {40, 400}};
  for (const auto &shape : shapes) {
    const std::string name(shape.name, 'k');
    Rec r;
    r.str(std::string(shape.pad, 'p'))
        .num<int16_t>(static_cast<int16_t>(shape.pad))
        .str(name)
        .raw(std::string(300, 'r'));
    ASSERT_EQ(iaddrec(db, t.physical(), r.values()), 1);
    const int32_t at = db->phys_offset;
    const int16_t whole = static_cast<int16_t>(shape.pad + 1 + 2 + shape.name + 1 + 300);
    ASSERT_EQ(ifindkey(db, ix, Rec().str(name).values()), I_FOUND);
    for (int l : {whole + 0, whole + 7, whole - 1, whole - 300, 3, whole + 20000}) {
      const int16_t len = static_cast<int16_t>(l);
      ASSERT_EQ(I_putlen(db->data_fd, at, len), 1);
      std::vector<char> full(40000, 'Z');
      char *fp[5];
      int want = igetrec(db, ix, fp, full.data(), static_cast<int>(full.size()));
      int want_code = isam_errno;
      for (int size : {1, 8, 64, 300, static_cast<int>(whole) + 40}) {
        std::string where = std::to_string(shape.pad) + "/" + std::to_string(shape.name) +
                            " length word " + std::to_string(len) + ", " + std::to_string(size) +
                            " bytes";
        std::vector<char> part(static_cast<size_t>(size) + 1, 'Y');
        char *pp[5] = {part.data(), part.data(), part.data(), part.data(), part.data()};
        int16_t got_len = -1;
        EXPECT_EQ(igetrecpart(db, ix, pp, part.data(), size, &got_len), want) << where;
        EXPECT_EQ(isam_errno, want_code) << where;
        if (want != 1) {
          EXPECT_EQ(pp[0], nullptr) << where;
          continue;
        }
        const int give = size < len ? size : len;
        EXPECT_EQ(got_len, len) << where;
        EXPECT_EQ(std::string(part.data(), give), std::string(full.data(), give)) << where;
        EXPECT_EQ(part[give], 'Y') << where;
        for (int i = 0; i < 4; ++i) {
          long start = fp[i] - full.data();
          long end = i < 3 ? fp[i + 1] - full.data() : start + 300;
          char *mark = end <= give ? part.data() + start : nullptr;
          EXPECT_EQ(pp[i], mark) << where << ", field " << i;
        }
        EXPECT_EQ(pp[4], nullptr) << where;
      }
    }
    ASSERT_EQ(I_putlen(db->data_fd, at, whole), 1);
    // The stored name no longer gives the key that names the record: damage, for every size.
    const int32_t name_at = at + 2 + static_cast<int32_t>(shape.pad) + 1 + 2;
    ASSERT_EQ(_cb_write(db->data_fd, name_at, 1, "m"), 1);
    for (int size : {1, 64, static_cast<int>(whole)}) {
      std::vector<char> buf(static_cast<size_t>(size));
      char *pp[5];
      EXPECT_EQ(igetrecpart(db, ix, pp, buf.data(), size, nullptr), -1) << size;
      EXPECT_EQ(isam_errno, IE_DATA_FILE) << size;
    }
    ASSERT_EQ(_cb_write(db->data_fd, name_at, 1, "k"), 1);
  }
}
