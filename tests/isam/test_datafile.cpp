// SPDX-License-Identifier: MIT
// Data-file header: what creation writes, what opening reads back, damaged headers, and the
// header lock of a shared open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam_fixture.h"

using isamtest::IsamDb;
using isamtest::Rec;
using testsupport::Child;
using testsupport::Gate;
using testsupport::TempDir;

namespace {

off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Writes a data file with the given header fields and block, and an index file next to it.
void write_raw(const std::string &name, int16_t desc_len, int16_t count, const std::string &block) {
  FILE *f = std::fopen((name + ".db").c_str(), "wb");
  std::fwrite(&desc_len, 2, 1, f);
  std::fwrite(&count, 2, 1, f);
  std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
}

}  // namespace

TEST(DataFile, HeaderFieldsFromDescriptors) {
  const struct {
    std::vector<std::string> fields;
    int desc_len, data_start, min_reclen;
    std::vector<int> types;
    std::vector<int> widths;  // bin_width; empty when none
  } cases[] = {
      {{"handle,S", "record,B5116"}, 22, 26, 32, {0, 7}, {1, 5116}},
      {{"name,S", "age,I"}, 13, 17, 5, {0, 2}, {}},
      {{"plain"}, 6, 10, 3, {0}, {}},
      {{"x,Q"}, 4, 8, 2, {0}, {}},
      {{"a,c", "b,i", "c,u", "d,l", "e,f", "f,d"}, 24, 28, 23, {1, 2, 3, 4, 5, 6}, {}},
      {{"n,S", "w,B:0", "v,B", "z,B99999"}, 23, 27, 32, {0, 7, 7, 7}, {1, 1, 1, 32767}},
      {{"p,B:3", "q,B12"}, 12, 16, 17, {7, 7}, {3, 12}},
  };
  for (const auto &c : cases) {
    IsamDb t(c.fields, {});
    ASSERT_NE(t.db(), nullptr);
    db_obj *db = t.db();
    EXPECT_EQ(db->nfields, static_cast<int>(c.fields.size()));
    EXPECT_EQ(db->data_start, c.data_start) << c.fields[0];
    EXPECT_EQ(db->min_reclen, c.min_reclen) << c.fields[0];
    EXPECT_EQ(std::vector<int>(db->field_type.begin(), db->field_type.end()), c.types);
    EXPECT_EQ(std::vector<int>(db->bin_width.begin(), db->bin_width.end()), c.widths);
    EXPECT_EQ(file_size(t.data_file()), 4 + c.desc_len) << c.fields[0];
    for (size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(db->field_names[i], c.fields[i]);
    EXPECT_EQ(db->field_names[c.fields.size()], nullptr);
  }
}

TEST(DataFile, RecordSlotLayout) {
  IsamDb t({"name,S", "n,I"}, {});
  ASSERT_NE(t.db(), nullptr);
  Rec r;
  r.str("abc").num<int16_t>(7);
  ASSERT_EQ(iaddrec(t.db(), nullptr, r.values()), 1);
  ASSERT_EQ(t.close(), 1);
  FILE *f = std::fopen(t.data_file().c_str(), "rb");
  unsigned char bytes[64];
  size_t n = std::fread(bytes, 1, sizeof bytes, f);
  std::fclose(f);
  ASSERT_EQ(n, 15u + 8u);
  const unsigned char want[] = {6, 0, 'a', 'b', 'c', 0, 7, 0};
  EXPECT_EQ(std::vector<unsigned char>(bytes + 15, bytes + 23),
            std::vector<unsigned char>(want, want + 8));
}

TEST(DataFile, DamagedHeaderFailsTheOpen) {
  const struct {
    const char *what;
    int16_t desc_len, count;
    std::string block;
  } cases[] = {
      {"count beyond the descriptors", 6, 2, std::string("a,S\0b,", 6)},
      {"block without a final NUL", 5, 1, std::string("a,S\0b", 5)},
      {"negative length", -4, 1, std::string("a,S\0", 4)},
      {"negative count", 4, -1, std::string("a,S\0", 4)},
      {"block past the end of the file", 40, 1, std::string("a,S\0", 4)},
      // The block is written exactly as long as its descriptors: bytes left over mean a wrong
      // length or count, and data_start would not be the first slot.
      {"bytes after the last descriptor", 8, 1, std::string("a,S\0b,S\0", 8)},
      {"length into the first slot", 7, 1, std::string("a,S\0\x03\0x\0", 8)},
  };
  if (cbbufsize() == 0) isaminit(16, 4096);
  for (const auto &c : cases) {
    TempDir dir;
    std::string name = dir.file("bad");
    write_raw(name, c.desc_len, c.count, c.block);
    EXPECT_EQ(iopen_db(name.c_str()), nullptr) << c.what;
    EXPECT_EQ(isam_errno, IE_DATA_FILE) << c.what;
    EXPECT_EQ(I_db_objs, nullptr) << c.what;
  }
}

namespace {
int fail_reads_after = -1;
int counting_read(int fd, int32_t offset, int len, void *buf) {
  if (fail_reads_after == 0) return -1;
  if (fail_reads_after > 0) --fail_reads_after;
  return cb_read(fd, offset, len, buf);
}
}  // namespace

TEST(DataFile, ReadFailureDuringOpenLeavesNothingBehind) {
  IsamDb t({"name,S", "n,I"}, {});
  ASSERT_EQ(t.close(), 1);
  for (int after : {0, 1, 2}) {
    fail_reads_after = after;
    _cb_read = counting_read;
    db_obj *db = iopen_db(t.name().c_str());
    _cb_read = cb_read;
    EXPECT_EQ(db, nullptr) << after;
    EXPECT_EQ(isam_errno, IE_DATA_FILE) << after;
    EXPECT_EQ(I_db_objs, nullptr) << after;
  }
  EXPECT_NE(t.reopen(), nullptr);
}

// Another process in the middle of its own shared open holds a read lock on byte 0 and on the
// header bytes: a shared open here must not be refused for it.
TEST(DataFile, SharedOpensDoNotRefuseEachOther) {
  IsamDb t({"name,S"}, {});
  ASSERT_EQ(t.close(), 1);
  ilock_timeout(1, 1, 1);
  Gate held, done;
  Child child([&] {
    int fd = cb_openfile(t.data_file().c_str(), 0, 1);
    if (fd < 0 || cb_lock_area(fd, 0, 4, 1, 1, 1) != 1) return 1;
    held.open();
    done.wait();
    return 0;
  });
  held.wait();
  db_obj *db = iopen_db_shared(t.name().c_str(), 1, 0);
  EXPECT_NE(db, nullptr) << "isam_errno " << isam_errno;
  if (db != nullptr) {
    EXPECT_EQ(iclose_db(db), 1);
  }
  done.open();
  EXPECT_EQ(child.wait(), 0);
  ilock_timeout(25, 50, 10000);
}

// A writer holding the header bytes (an exclusive lock on byte 2) makes the header read wait
// and, past the retries, fail with code 26.
TEST(DataFile, HeaderLockRefusedFailsTheOpen) {
  IsamDb t({"name,S"}, {});
  ASSERT_EQ(t.close(), 1);
  ilock_timeout(2, 1, 2);
  Gate held, done;
  Child child([&] {
    int fd = cb_openfile(t.data_file().c_str(), 2, 1);
    if (fd < 0 || cb_lock_area(fd, 2, 1, 1, 1, 1) != 1) return 1;
    held.open();
    done.wait();
    return 0;
  });
  held.wait();
  EXPECT_EQ(iopen_db_shared(t.name().c_str(), 1, 0), nullptr);
  EXPECT_EQ(isam_errno, IE_LOCK);
  EXPECT_EQ(I_db_objs, nullptr);
  done.open();
  EXPECT_EQ(child.wait(), 0);
  ilock_timeout(25, 50, 10000);
}

namespace {
// While a shared open reads the header, another process probes which bytes of the data file
// it can lock for writing; the probe's verdicts, one per byte 0..4 (1 = refused).
std::string probed_file;
std::vector<int> refused_bytes;
int probing_read(int fd, int32_t offset, int len, void *buf) {
  if (offset == 0 && len == 2 && refused_bytes.empty() && !probed_file.empty()) {
    for (int32_t byte = 0; byte <= 4; ++byte) {
      Child probe([&] {
        int pfd = ::open(probed_file.c_str(), O_RDWR);  // a peer without an open-time lock
        return pfd >= 0 && cb_lock_area(pfd, byte, 1, 1, 1, 1) == 1 ? 0 : 1;
      });
      refused_bytes.push_back(probe.wait());
    }
  }
  return cb_read(fd, offset, len, buf);
}
}  // namespace

// The header is read under a lock on bytes 0 to 3 that other processes see, whether the
// database is opened for writing or read-only.
TEST(DataFile, HeaderBytesAreLockedWhileTheHeaderIsRead) {
  IsamDb t({"name,S"}, {});
  ASSERT_EQ(t.close(), 1);
  for (int read_only : {0, 1}) {
    probed_file = t.data_file();
    refused_bytes.clear();
    _cb_read = probing_read;
    db_obj *db = iopen_db_shared(t.name().c_str(), 1, read_only);
    _cb_read = cb_read;
    probed_file.clear();
    ASSERT_NE(db, nullptr) << read_only;
    EXPECT_EQ(refused_bytes, (std::vector<int>{1, 1, 1, 1, 0})) << read_only;
    EXPECT_EQ(iclose_db(db), 1);
  }
}
