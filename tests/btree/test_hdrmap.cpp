// SPDX-License-Identifier: MIT
// The header a shared file's every operation starts from, read from a shared mapping of the
// file's first bytes: whatever another process does to the file between two of our reads, our
// next operation sees it, and a replaced file-access table sees every header read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "btree/btree_int.h"
#include "filetest.h"
#include "support/faultio.h"

namespace {

using filetest::Library;
using testsupport::Child;
using testsupport::FaultIO;
using testsupport::Op;

constexpr int kBlk = 512;
constexpr int kKeys = 200;  // two levels of 512-byte blocks

std::string key(int i) {
  return filetest::key_of(i, 16);
}

int insert(cbtree *t, int from, int to) {
  for (int i = from; i < to; ++i)
    if (cbinsert(t, key(i).data(), 16, i, 0) != 1) return -1;
  return 1;
}

int remove(cbtree *t, int from, int to) {
  for (int i = from; i < to; ++i)
    if (cbdelete(t, key(i).data(), 16, i) != 1) return -1;
  return 1;
}

// What cbfind says of key i: its item when found, -1 when not, -100 - cberrcode on failure.
int32_t find(cbtree *t, int i) {
  int32_t item = 0;
  int r = cbfind(t, key(i).data(), 16, &item);
  if (r == 2) return item;
  return r == -1 ? -100 - cberrcode : -1;
}

// A change another process makes while this one holds the file open, and what this process's
// next operations must find.
struct Change {
  const char *name;
  std::function<int(cbtree *)> other;  // in the other process, on its own shared handle
  std::function<void(cbtree *)> then;  // here, afterwards
};

class HeaderMap : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    cbtree *t = cbscreate(path().c_str(), nullptr, kBlk, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(insert(t, 0, kKeys), 1);
    ASSERT_EQ(cbclose(t), 1);
    mine_ = cbopen_shared(path().c_str(), nullptr, 1, 0);
    ASSERT_NE(mine_, nullptr);
    ASSERT_EQ(find(mine_, 7), 7);  // the blocks on a path cached, the header mapped
    coherent_ = cb_map_coherent(mine_->ctl->bfile->fd);
    if (coherent_) {
      ASSERT_TRUE(B_hdr_mapped(mine_->ctl));
    }
  }
  void TearDown() override {
    if (mine_ != nullptr) {
      EXPECT_EQ(cbclose(mine_), 1);
    }
    Library::TearDown();
  }
  // Runs `body` in another process on a shared handle of its own.
  int elsewhere(const std::function<int(cbtree *)> &body) {
    const std::string p = path();
    Child other([&] {
      alarm(20);
      filetest::fresh_library();
      cbtree *t = cbopen_shared(p.c_str(), nullptr, 1, 0);
      if (t == nullptr) return 10;
      int r = body(t) == 1 ? 0 : 11;
      return cbclose(t) == 1 ? r : 12;
    });
    return other.wait();
  }

  cbtree *mine_ = nullptr;
  bool coherent_ = false;
};

TEST_F(HeaderMap, EveryChangeOfAnotherProcessIsSeenByTheNextOperation) {
  const Change changes[] = {
      {"insert", [](cbtree *t) { return insert(t, kKeys, kKeys + 1); },
       [](cbtree *t) { EXPECT_EQ(find(t, kKeys), kKeys); }},
      {"delete", [](cbtree *t) { return remove(t, 3, 4); },
       [](cbtree *t) {
         EXPECT_EQ(find(t, 3), -1);
         EXPECT_EQ(find(t, 4), 4);
       }},
      {"rewrite in place",
       [](cbtree *t) { return cbmodify(t, key(9).data(), 16, 9, key(9).data(), 16, 909, 0); },
       [](cbtree *t) { EXPECT_EQ(find(t, 9), 909); }},
      {"a change that moves the root (the tree grows a level)",
       [](cbtree *t) { return insert(t, 1000, 2000); },
       [](cbtree *t) {
         EXPECT_EQ(find(t, 1999), 1999);
         EXPECT_EQ(find(t, 7), 7);
         EXPECT_EQ(H_levels(t->ctl), 3);
       }},
      {"a change that moves the root back (the tree loses the level)",
       [](cbtree *t) { return remove(t, 1000, 2000); },
       [](cbtree *t) {
         EXPECT_EQ(find(t, 1999), -1);
         EXPECT_EQ(find(t, 150), 150);
         EXPECT_EQ(H_levels(t->ctl), 2);
       }},
      {"by a process whose file-access table is replaced",
       [](cbtree *t) {
         FaultIO io;  // passes every call on
         return insert(t, kKeys + 1, kKeys + 2);
       },
       [](cbtree *t) { EXPECT_EQ(find(t, kKeys + 1), kKeys + 1); }},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.name);
    int32_t before = H_change_cnt(mine_->ctl);
    ASSERT_EQ(elsewhere(c.other), 0);
    c.then(mine_);
    EXPECT_NE(H_change_cnt(mine_->ctl), before);  // the header was taken anew
    if (coherent_) {
      EXPECT_TRUE(B_hdr_mapped(mine_->ctl));
    }
  }
}

// An older program's create empties the file before it asks for its lock (and is refused it);
// a copy of the file put back over it grows it again. Meanwhile this process's operations fail
// as a read of a short file fails, and then go on with the file as it is again.
TEST_F(HeaderMap, AFileEmptiedAndWrittenAgainUnderAnOpenHandleIsReadAsItIs) {
  const std::string image = testsupport::read_file(path());
  const std::string p = path();
  Child older([&] {
    int fd = ::open(p.c_str(), O_RDWR | O_TRUNC);
    return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
  });
  ASSERT_EQ(older.wait(), 0);
  EXPECT_EQ(find(mine_, 7), -100 - CBE_READ);
  EXPECT_EQ(cbconcode, CBC_SYNC);
  testsupport::write_file(p, image);
  EXPECT_EQ(find(mine_, 8), 8);
  EXPECT_EQ(find(mine_, kKeys - 1), kKeys - 1);
}

// With a table of the caller's installed, the header is read through it by every operation; the
// mapping serves again once the defaults are back.
TEST_F(HeaderMap, AReplacedTableSeesEveryHeaderRead) {
  {
    FaultIO io;
    ASSERT_EQ(find(mine_, 11), 11);
    ASSERT_EQ(find(mine_, 12), 12);
    EXPECT_EQ(io.count(Op::Read, 0, kHdrSize), 2);
  }
  int32_t before = H_change_cnt(mine_->ctl);
  ASSERT_EQ(elsewhere([](cbtree *t) { return insert(t, kKeys + 5, kKeys + 6); }), 0);
  EXPECT_EQ(find(mine_, kKeys + 5), kKeys + 5);
  EXPECT_NE(H_change_cnt(mine_->ctl), before);
}

}  // namespace
