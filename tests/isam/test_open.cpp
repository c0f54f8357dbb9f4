// SPDX-License-Identifier: MIT
// Creating, opening, closing a database, file naming and the lookup of open databases.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "isam_fixture.h"
#include "support/faultio.h"

using isamtest::IndexSpec;
using isamtest::IsamDb;
using isamtest::Rec;
using testsupport::TempDir;

namespace {
bool exists(const std::string &p) {
  return access(p.c_str(), F_OK) == 0;
}
// Gives at most n bytes from the start of the file: a shorter file yields a shorter string, and a
// failed open or read yields an empty one, so callers see a failure only through the size.
std::string filetest_bytes(const std::string &path, size_t n) {
  std::string out(n, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : pread(fd, out.data(), n, 0);
  if (fd >= 0) close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}
// Overwrites bytes in place; without O_CREAT or O_TRUNC the file must already exist and the rest
// of it is kept. A failed ASSERT here returns from this helper only, and the calling test goes on.
void put_bytes(const std::string &path, off_t at, const std::string &bytes) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  close(fd);
}
}  // namespace

// The extension starts at the last dot of the last path component, so the dot in "a.b/c" is left
// alone, and a name's leading dot, as in ".profile", does not count as one. A trailing dot is an
// empty extension: "dir/x.y." keeps "x.y".
TEST(Naming, DerivedFileNames) {
  const struct {
    const char *name, *data, *index;
  } cases[] = {
      {"matchmkr.dat", "matchmkr.db", "matchmkr.idx"}, {"users", "users.db", "users.idx"},
      {"a.tar.gz", "a.tar.db", "a.tar.idx"},           {"a.b/c", "a.b/c.db", "a.b/c.idx"},
      {".profile", ".profile.db", ".profile.idx"},     {"dir/x.y.", "dir/x.y.db", "dir/x.y.idx"}};
  for (const auto &c : cases) {
    char out[kNameBufSize];
    ASSERT_NE(I_mkdata_filename(c.name, out, sizeof out), nullptr);
    EXPECT_STREQ(out, c.data);
    ASSERT_NE(I_mkindex_filename(c.name, out, sizeof out), nullptr);
    EXPECT_STREQ(out, c.index);
  }
  char out[kNameBufSize];
  // The limit applies to the derived name, not the given one. Here 251 + 4 = 255 characters come
  // out as 254 for the data file and 255 for the index file.
  std::string n255 = std::string(251, 'n') + ".dat";
  EXPECT_NE(I_mkdata_filename(n255.c_str(), out, sizeof out), nullptr);
  EXPECT_NE(I_mkindex_filename(n255.c_str(), out, sizeof out), nullptr);
  // With no extension to replace, 259 characters would grow to 262 and 263, and both calls refuse.
  // The 256 characters below grow to 259 with ".db" and still fit.
  std::string n259(259, 'n');
  EXPECT_EQ(I_mkindex_filename(n259.c_str(), out, sizeof out), nullptr);
  EXPECT_EQ(I_mkdata_filename(n259.c_str(), out, sizeof out), nullptr);
  EXPECT_EQ(I_mkdata_filename(std::string(256, 'n').c_str(), out, sizeof out), out);
}

TEST(Open, NewDatabaseHoldsOnlyThePhysicalIndex) {
  IsamDb t({"handle,S", "record,B5116"}, {});
  ASSERT_NE(t.db(), nullptr);
  EXPECT_EQ(t.db()->nindexes, 1);
  index_obj *phys = t.physical();
  ASSERT_NE(phys, nullptr);
  EXPECT_EQ(phys->number, 0);
  EXPECT_EQ(phys->status, I_BEFORE);
  // With no records, one step takes the index from before the first record straight to after the
  // last.
  EXPECT_EQ(ifindnext(t.db(), phys), I_AFTER);
  std::vector<isamtest::TreeEntry> e = isamtest::tree_entries(t.db());
  ASSERT_EQ(e.size(), 1u);
  // The length is given because the key begins with a NUL, at which a plain literal would end: 1 +
  // 14 + 1 = 16 bytes.
  EXPECT_EQ(e[0].key, std::string("\0Physical Index\0", 16));
  EXPECT_EQ(e[0].item, 0);
  EXPECT_EQ(t.db()->lock_state, LK_LIB_READ | LK_LIB_WRITE);
}

TEST(Open, RefusalsAndReopening) {
  IsamDb t({"handle,S"}, {{"h", {"handle,S"}}});
  ASSERT_NE(t.db(), nullptr);
  const char *fields[] = {"x,S", nullptr};
  EXPECT_EQ(icreate_db(t.name().c_str(), 1024, fields), nullptr);
  EXPECT_EQ(isam_errno, IE_OPEN);
  EXPECT_EQ(iopen_db(t.name().c_str()), nullptr);
  EXPECT_EQ(isam_errno, IE_OPEN);
  // The same file under another path is the same database.
  std::string other = t.dir().path() + "/./db.dat";
  // The lookup goes by the file and not by the spelling of its path, so the extra "/./" makes no
  // difference.
  EXPECT_EQ(idbhandle(other.c_str()), t.db());
  EXPECT_EQ(idbhandle(t.dir().file("none").c_str()), nullptr);
  db_obj *old = t.db();
  ASSERT_EQ(t.close(), 1);
  EXPECT_EQ(iclose_db(old), -1);
  EXPECT_EQ(isam_errno, IE_BAD_DB);
  ASSERT_NE(t.reopen(), nullptr);
  EXPECT_NE(t.index("h"), nullptr);
  std::string long_name = t.dir().file(std::string(300, 'x'));
  EXPECT_EQ(iopen_db(long_name.c_str()), nullptr);
  EXPECT_EQ(isam_errno, IE_NAME_LONG);
  EXPECT_EQ(iopen_db(t.dir().file("missing").c_str()), nullptr);
  EXPECT_EQ(isam_errno, IE_DATA_OPEN);
}

TEST(Open, BlockSizeLargerThanTheBuffersLeavesNoFiles) {
  // A buffer size of 0 means the layer is not started; the doubled size below would then be 0 and
  // test nothing.
  if (cbbufsize() == 0) isaminit(16, 4096);
  TempDir dir;
  std::string name = dir.file("big");
  const char *fields[] = {"x,S", nullptr};
  EXPECT_EQ(icreate_db(name.c_str(), cbbufsize() * 2, fields), nullptr);
  EXPECT_EQ(isam_errno, IE_BLOCK_SIZE);
  EXPECT_FALSE(exists(name + ".db"));
  EXPECT_FALSE(exists(name + ".idx"));
}

TEST(Open, MissingIndexFileGivesThePhysicalIndexAlone) {
  IsamDb t({"handle,S"}, {{"handle_index,U", {"handle,S"}}});
  Rec r;
  r.str("bob");
  ASSERT_EQ(iaddrec(t.db(), nullptr, r.values()), 1);
  ASSERT_EQ(t.close(), 1);
  ASSERT_EQ(unlink(t.index_file().c_str()), 0);
  db_obj *db = t.reopen();
  ASSERT_NE(db, nullptr);
  // The open succeeds and still leaves a code behind, so a caller learns of the lost index file
  // only by reading isam_errno before its next call.
  EXPECT_EQ(isam_errno, IE_INDEX_OPEN);
  EXPECT_EQ(db->nindexes, 1);
  EXPECT_EQ(ihandle(db, "handle_index,U"), nullptr);
  // The code tells a missing index file apart from a name that an intact database does not know,
  // which gives IE_NO_INDEX.
  EXPECT_EQ(isam_errno, IE_INDEX_OPEN);
  index_obj *phys = t.physical();
  ASSERT_NE(phys, nullptr);
  EXPECT_EQ(ifindhead(db, phys), 1);
  char buf[16];
  char *fp[2];
  EXPECT_EQ(igetrec(db, phys, fp, buf, sizeof buf), 1);
  EXPECT_STREQ(fp[0], "bob");
  EXPECT_EQ(iflush_db(db), 1);
}

// An index file that exists but cannot be used fails the open, leaving nothing open: falling
// back to the physical index would add records that no index holds.
TEST(Open, AnIndexFileThatExistsButCannotBeUsedFailsTheOpen) {
  IsamDb t({"handle,S"}, {{"handle_index,U", {"handle,S"}}});
  Rec r;
  r.str("bob");
  ASSERT_EQ(iaddrec(t.db(), nullptr, r.values()), 1);
  ASSERT_EQ(t.close(), 1);
  // Saved while the file is intact: the mend step writes all 36 bytes back from offset 0, which
  // covers the two spoiled at 6 and 7.
  std::string header = filetest_bytes(t.index_file(), 36);
  struct Case {
    const char *what;
    std::function<void()> spoil, mend;
    int code;
  } cases[] = {
      {"its open fails", [] {}, [] {}, IE_INDEX_OPEN},
      {"its header is damaged", [&] { put_bytes(t.index_file(), 6, "\x55\x55"); },
       [&] { put_bytes(t.index_file(), 0, header); }, IE_INDEX_OPEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    {
      testsupport::FaultIO io;
      // The first open of a reopen is let through and the second, that of the index file, fails.
      // The enclosing block ends the injection before the next case.
      if (std::string(c.what) == "its open fails") io.fail(testsupport::Op::Open, 2);
      EXPECT_EQ(t.reopen(), nullptr);
      EXPECT_EQ(isam_errno, c.code);
    }
    // The data file had already been opened when the index file failed, so its object must be gone
    // from the list too.
    EXPECT_EQ(I_db_objs, nullptr);
    c.mend();
  }
  // Index blocks larger than the pool's buffers: code 20.
  isamexit();
  // The pool has to be stopped before it can get another buffer size, since isaminit refuses a
  // layer already started. Going back to 4096 afterwards shows that the failed opens left the
  // files usable.
  isaminit(16, 512);
  EXPECT_EQ(t.reopen(), nullptr);
  EXPECT_EQ(isam_errno, IE_BLOCK_SIZE);
  isamexit();
  isaminit(16, 4096);
  ASSERT_NE(t.reopen(), nullptr);
  EXPECT_NE(t.index("handle_index,U"), nullptr);
}

TEST(Open, ReadOnlyRefusesChanges) {
  IsamDb t({"handle,S"}, {});
  ASSERT_NE(t.reopen(0, 1), nullptr);
  Rec r;
  r.str("bob");
  EXPECT_EQ(iaddrec(t.db(), nullptr, r.values()), -1);
  EXPECT_EQ(isam_errno, IE_READ_ONLY);
  EXPECT_EQ(t.db()->read_only, 1);
}

namespace {
int index_fd = -1;
int index_block_writes = 0;
// Counts writes to the noted index file only and passes each one on, so the blocks still reach the
// disk.
int counting_writeblk(int fd, int32_t blk_no, int blk_size, const void *data) {
  if (fd == index_fd) ++index_block_writes;
  return cb_writeblk(fd, blk_no, blk_size, data);
}
// Notes the descriptor of the latest path containing ".idx"; a failed open stores -1.
int noting_openfile(const char *path, int rw, int shared) {
  int fd = cb_openfile(path, rw, shared);
  if (std::string(path).find(".idx") != std::string::npos) index_fd = fd;
  return fd;
}
}  // namespace

// The free-space lists live in the index file: flushing writes its changed blocks out even when
// the database has no keyed index to flush them through.
TEST(Open, FlushWritesTheIndexFileWithoutKeyedIndexes) {
  IsamDb t({"name,S"}, {});
  // The database is closed first so that the reopen passes through the hook, which is in place for
  // that one call and so notes this index file alone.
  ASSERT_EQ(t.close(), 1);
  _cb_openfile = noting_openfile;
  db_obj *db = t.reopen();
  _cb_openfile = cb_openfile;
  ASSERT_NE(db, nullptr);
  for (const char *s : {"a", "b"}) {
    Rec r;
    r.str(s);
    ASSERT_EQ(iaddrec(db, t.physical(), r.values()), 1);
  }
  ASSERT_EQ(idelrec(db, t.physical()), 1);  // a hole: two new entries in the index file
  // Reset just before the flush, so that blocks written during the insertions and the deletion are
  // not counted.
  index_block_writes = 0;
  _cb_writeblk = counting_writeblk;
  // EXPECT and not ASSERT: a failure must not leave the test before the real write function is put
  // back.
  EXPECT_EQ(iflush_db(db), 1);
  _cb_writeblk = cb_writeblk;
  EXPECT_GT(index_block_writes, 0);
}
