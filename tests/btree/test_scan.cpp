// SPDX-License-Identifier: MIT
// Salvage reads: every intact entry of every leaf and interior block, in file order, without
// the tree; a block whose count is damaged gives its real entries and nothing that is not a
// suffix of its last key; released blocks give nothing; blocks past last_blk are read too.
#include <fcntl.h>
#include <unistd.h>

#include "tree_builder.h"

using namespace treebuild;

namespace {

struct Seen {
  int32_t blk;
  bool leaf;
  std::string key;
  int32_t item;
};

std::vector<Seen> scan(cbtree *t) {
  std::vector<Seen> out;
  auto fn = [](int32_t blk, int leaf, const char *key, int len, int32_t item, void *ctx) {
    static_cast<std::vector<Seen> *>(ctx)->push_back({blk, leaf != 0, std::string(key, len), item});
  };
  EXPECT_EQ(cbscan(t, fn, &out), 1);
  return out;
}

class Scan : public TreeFile {};

TEST_F(Scan, HandsOutTheEntriesOfEveryLeafAndInteriorBlockInFileOrder) {
  Levels lv = build(t_, inner({leaf(run("A", 3, 4)), leaf(run("B", 2, 4))}));
  ASSERT_EQ(cbflush(t_), 1);
  std::vector<Seen> seen = scan(t_);
  ASSERT_EQ(seen.size(), 6u);
  // Block 1 is the root: its one entry repeats the second leaf's low pair.
  EXPECT_EQ(seen[0].blk, lv[0][0]);
  EXPECT_FALSE(seen[0].leaf);
  EXPECT_EQ(seen[0].key, "B000");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[1 + i].blk, lv[1][0]);
    EXPECT_TRUE(seen[1 + i].leaf);
    EXPECT_EQ(seen[1 + i].key, run("A", 3, 4)[i].key);
    EXPECT_EQ(seen[1 + i].item, i + 1);
  }
  EXPECT_EQ(seen[5].key, "B001");
  EXPECT_EQ(cbscan(nullptr, nullptr, nullptr), -1);
}

TEST_F(Scan, ADamagedCountGivesTheRealEntriesAndAReleasedBlockNothing) {
  Levels lv = build(t_, inner({leaf(run("A", 3, 6)), leaf(run("B", 3, 6)), leaf(run("C", 2, 6))}));
  {
    PinnedBlock b(t_, lv[1][0]);
    ASSERT_TRUE(b.ok());
    N_set_key_cnt(b.data(), 32000);
    b.put(1);
  }
  {
    // The third leaf released by hand: zeroed, low_path 0.
    PinnedBlock b(t_->ctl->bfile, lv[1][2]);
    ASSERT_TRUE(b.ok());
    std::fill(b.data(), b.data() + 4096, '\0');
    b.put(1);
  }
  ASSERT_EQ(cbflush(t_), 1);
  std::vector<Seen> first;
  for (const Seen &s : scan(t_))
    if (s.blk == lv[1][0]) first.push_back(s);
  ASSERT_GE(first.size(), 3u);
  std::vector<Pair> want = run("A", 3, 6);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(first[i].key, want[i].key);
  for (size_t i = 3; i < first.size(); ++i) {
    const std::string &last = want.back().key;
    EXPECT_EQ(last.compare(last.size() - first[i].key.size(), std::string::npos, first[i].key), 0)
        << "entry " << i << " is garbage: " << first[i].key;
  }
  for (const Seen &s : scan(t_)) EXPECT_NE(s.blk, lv[1][2]);
}

TEST_F(Scan, ABlockPastTheHeadersLastBlockIsReadToo) {
  Levels lv = build(t_, leaf(run("A", 2, 4)));
  ASSERT_EQ(cbflush(t_), 1);
  std::vector<char> copy = block(t_, lv[0][0]);
  int fd = ::open(path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const off_t at = static_cast<off_t>(H_last_blk(t_->ctl) + 1) * 4096;
  ASSERT_EQ(pwrite(fd, copy.data(), copy.size(), at), static_cast<ssize_t>(copy.size()));
  ::close(fd);
  int in_copy = 0;
  for (const Seen &s : scan(t_)) in_copy += s.blk == H_last_blk(t_->ctl) + 1;
  EXPECT_EQ(in_copy, 2);
}

}  // namespace
