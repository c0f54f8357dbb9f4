// SPDX-License-Identifier: MIT
// Shared mappings: made only where the file system keeps them coherent and the default
// file-access functions are installed; a guarded read sees another process's write at once,
// survives the file being cut short under it (reading nothing of it), and leaves every other
// SIGBUS to the handler or default action that was there before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "blockio/fileio.h"
#include "blockio/shmap.h"
#include "support/faultio.h"
#include "support/testsupport.h"

namespace {

using testsupport::Child;
using testsupport::TempDir;

constexpr size_t kLen = 36;

// A file of `bytes` opened read-only, mapped for kLen bytes; unmapped and closed afterwards.
class Mapped {
 public:
  Mapped(const std::string &path, const std::string &bytes) {
    testsupport::write_file(path, bytes);
    fd_ = ::open(path.c_str(), O_RDONLY);
    mapped_ = fd_ >= 0 && cb_map(fd_, kLen, false, &map_);
  }
  ~Mapped() {
    cb_unmap(&map_);
    if (fd_ >= 0) ::close(fd_);
  }
  Mapped(const Mapped &) = delete;
  Mapped &operator=(const Mapped &) = delete;
  bool mapped() const { return mapped_; }
  int fd() const { return fd_; }
  cb_mapping *map() { return &map_; }
  std::string read() {
    std::string s(kLen, '\0');
    return cb_map_read(&map_, 0, kLen, s.data()) ? s : "(not read)";
  }

 private:
  int fd_ = -1;
  cb_mapping map_;
  bool mapped_ = false;
};

// The test directory's file system keeps mappings coherent, or the mapping tests below prove
// nothing here: they are skipped, saying so.
bool coherent_here(const TempDir &dir) {
  testsupport::write_file(dir.file("probe"), "x");
  int fd = ::open(dir.file("probe").c_str(), O_RDONLY);
  bool ok = fd >= 0 && cb_map_coherent(fd);
  if (fd >= 0) ::close(fd);
  return ok;
}

class SharedMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    cb_set_default_io();
    if (!coherent_here(dir_)) GTEST_SKIP() << dir_.path() << " is not on a file system listed";
  }
  TempDir dir_;
};

TEST(MapCoherence, OnlyFileSystemsWhosePagesTheMappingSharesAreTaken) {
  struct Case {
    const char *path;
    bool coherent;
  };
  // tmpfs (Linux's /dev/shm) is one; procfs, whose files are made at each read, is not.
  for (const Case &c : {Case{"/dev/shm", true}, Case{"/proc/self/status", false}}) {
    SCOPED_TRACE(c.path);
    int fd = ::open(c.path, O_RDONLY);
    if (fd < 0) GTEST_SKIP() << c.path << " cannot be opened here";
    EXPECT_EQ(cb_map_coherent(fd), c.coherent);
    ::close(fd);
  }
}

TEST_F(SharedMapping, IsRefusedWhileTheTableIsReplacedAndReadNoMoreOnceItIs) {
  Mapped m(dir_.file("f"), std::string(kLen, 'a'));
  ASSERT_TRUE(m.mapped());
  cb_mapping other;
  {
    testsupport::FaultIO io;
    EXPECT_FALSE(cb_map(m.fd(), kLen, false, &other));
    EXPECT_EQ(other.addr, nullptr);
    EXPECT_EQ(m.read(), "(not read)");  // the caller reads through the table instead
  }
  EXPECT_EQ(m.read(), std::string(kLen, 'a'));
}

TEST_F(SharedMapping, AReadSeesWhatAnotherProcessWroteMeanwhile) {
  Mapped m(dir_.file("f"), std::string(kLen, 'a'));
  ASSERT_TRUE(m.mapped());
  ASSERT_EQ(m.read(), std::string(kLen, 'a'));
  const std::string path = dir_.file("f");
  Child writer([&] {
    int fd = ::open(path.c_str(), O_RDWR);
    return fd >= 0 && pwrite(fd, "changed", 7, 4) == 7 ? 0 : 1;
  });
  ASSERT_EQ(writer.wait(), 0);
  EXPECT_EQ(m.read(), "aaaachanged" + std::string(kLen - 11, 'a'));
}

// An older program's create empties the file before it asks for its lock; a reader's next read
// must neither die of the page that is no longer there nor take what it finds for the header.
TEST_F(SharedMapping, AFileCutToNothingUnderTheMappingIsNotReadAndTheTableReportsIt) {
  Mapped m(dir_.file("f"), std::string(kLen, 'a'));
  ASSERT_TRUE(m.mapped());
  ASSERT_EQ(m.read(), std::string(kLen, 'a'));
  ASSERT_EQ(truncate(dir_.file("f").c_str(), 0), 0);
  EXPECT_EQ(m.read(), "(not read)");
  EXPECT_EQ(m.map()->addr, nullptr);  // dropped: from now on the table is asked
  char buf[kLen];
  EXPECT_EQ(_cb_read(m.fd(), 0, kLen, buf), -1);
  EXPECT_EQ(_cbt_doserrno, 30);
}

// After the guard's handler is in place (a guarded read was made), a SIGBUS elsewhere goes where
// it went before: the program's own handler, or what the process did without the guard (the
// default action ends it; a sanitizer's handler reports and ends it).
TEST_F(SharedMapping, EverySIGBUSOutsideAGuardedReadGoesWhereItWentBefore) {
  const std::string empty = dir_.file("empty");
  testsupport::write_file(empty, "");
  auto touch_past_end = [&] {
    int fd = ::open(empty.c_str(), O_RDONLY);
    void *p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 3;
    return static_cast<int>(*static_cast<volatile char *>(p));  // SIGBUS
  };
  const std::string path = dir_.file("f");
  Child unguarded(touch_past_end);
  const int without_guard = unguarded.wait();
  EXPECT_GE(without_guard, 128);
  Child guarded([&] {
    Mapped m(path, std::string(kLen, 'a'));
    if (m.read() != std::string(kLen, 'a')) return 2;
    return touch_past_end();
  });
  EXPECT_EQ(guarded.wait(), without_guard);

  Child own_handler([&] {
    struct sigaction sa {};
    sa.sa_handler = [](int) { _exit(7); };
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, nullptr) != 0) return 1;
    Mapped m(path, std::string(kLen, 'a'));
    if (m.read() != std::string(kLen, 'a')) return 2;
    return touch_past_end();
  });
  EXPECT_EQ(own_handler.wait(), 7);
}

}  // namespace
