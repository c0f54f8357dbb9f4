// SPDX-License-Identifier: MIT
// Per-file dirty lists of the buffer pool: after every operation of a random sequence on two
// files, each file's list holds exactly its dirty buffers in recency order, and a flush writes
// exactly those blocks, in that order, whatever the size of the pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "blockio/bufpool.h"
#include "blockio/fileio.h"
#include "support/testsupport.h"

namespace {

constexpr int kBlk = 64;
constexpr int kBlocks = 40;

void make_file(const std::string &path) {
  std::string bytes(static_cast<size_t>(kBlk) * kBlocks, 'x');
  bytes[0] = static_cast<char>(kBlk);
  bytes[1] = 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The blocks the recency chain holds dirty for f, lru first: what the dirty list must be.
std::vector<int32_t> dirty_by_chain(const blk_pool *pool, const bfile *f) {
  std::vector<int32_t> out;
  for (const blk_buf *b = pool->lru; b != nullptr; b = b->newer)
    if (b->fd == f->fd && b->dirty) out.push_back(b->blk_no);
  return out;
}

// The file's dirty list, checked link by link; "broken" on a bad link.
std::string dirty_list(const bfile *f, std::vector<int32_t> *out) {
  const blk_buf *older = nullptr;
  for (const blk_buf *b = f->dirty_lru; b != nullptr; b = b->dirty_newer) {
    if (b->dirty_older != older || b->owner != f || !b->dirty || b->fd != f->fd) return "broken";
    if (out->size() > 1000) return "loops";
    out->push_back(b->blk_no);
    older = b;
  }
  return f->dirty_mru == older ? "" : "mru end wrong";
}

std::vector<int32_t> g_written;  // blocks written through the table, in order
cb_writeblk_fn g_write_prev = nullptr;
int counting_writeblk(int fd, int32_t blk, int size, const void *data) {
  g_written.push_back(blk);
  return g_write_prev(fd, blk, size, data);
}

class DirtyLists : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    cb_set_default_io();
    for (int i = 0; i < 2; ++i) {
      paths_[i] = dir_.file("f" + std::to_string(i));
      make_file(paths_[i]);
    }
    pool_ = mk_pool(kBlk, GetParam());
    ASSERT_NE(pool_, nullptr);
    for (int i = 0; i < 2; ++i) {
      f_[i] = open_blks(paths_[i].c_str(), pool_, 0, 0);
      ASSERT_NE(f_[i], nullptr);
    }
    g_write_prev = _cb_writeblk;
    _cb_writeblk = counting_writeblk;
  }
  void TearDown() override {
    _cb_writeblk = g_write_prev;
    for (bfile *f : f_)
      if (f != nullptr) close_blks(f);
    if (pool_ != nullptr) {
      EXPECT_EQ(free_pool(pool_), 1);
    }
  }
  testsupport::TempDir dir_;
  std::string paths_[2];
  blk_pool *pool_ = nullptr;
  bfile *f_[2] = {};
};

TEST_P(DirtyLists, EveryListHoldsItsFilesDirtyBuffersInRecencyOrderAndAFlushWritesJustThem) {
  std::mt19937 rng(GetParam());
  std::vector<char *> pinned[2];
  for (int step = 0; step < 4000; ++step) {
    int i = static_cast<int>(rng() % 2);
    bfile *f = f_[i];
    int32_t blk = static_cast<int32_t>(1 + rng() % (kBlocks - 1));
    int what = static_cast<int>(rng() % 100);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(what));
    if (what < 35) {  // read and hand back changed, later or at once
      char *p = get_blk(f, blk);
      if (p != nullptr) put_blk(f, p, what < 5 ? 1 : 0);
    } else if (what < 60) {  // read and give back unchanged
      char *p = get_blk(f, blk);
      if (p != nullptr) rlse_blk(f, p);
    } else if (what < 70) {  // hold a block for a while
      char *p = get_blk(f, blk);
      if (p != nullptr) pinned[i].push_back(p);
    } else if (what < 80 && !pinned[i].empty()) {
      put_blk(f, pinned[i].back(), 0);
      pinned[i].pop_back();
    } else if (what < 90) {
      std::vector<int32_t> want = dirty_by_chain(pool_, f);
      g_written.clear();
      EXPECT_EQ(flush_blks(f), 1);
      EXPECT_EQ(g_written, want);
      EXPECT_EQ(B_need_to_flush(f), 0);
    } else if (what < 93) {
      for (char *p : pinned[i]) rlse_blk(f, p);
      pinned[i].clear();
      purge_blks(f);
    } else if (what < 96) {
      purge_blk(f, blk);
    }
    for (int j = 0; j < 2; ++j) {
      std::vector<int32_t> list;
      ASSERT_EQ(dirty_list(f_[j], &list), "");
      ASSERT_EQ(list, dirty_by_chain(pool_, f_[j]));
      ASSERT_EQ(B_need_to_flush(f_[j]), list.empty() ? 0 : 1);
    }
  }
  for (int i = 0; i < 2; ++i)
    for (char *p : pinned[i]) rlse_blk(f_[i], p);
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, DirtyLists, ::testing::Values(6, 16, 512),
                         [](const auto &info) { return std::to_string(info.param) + "Buffers"; });

}  // namespace
