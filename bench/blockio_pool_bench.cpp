// SPDX-License-Identifier: MIT
// Buffer pool costs: a cached block (one bucket walk), an uncached one (replacement and a read),
// and a changed block forced out by replacement (write-back, then a read).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "blockio/bufpool.h"
#include "blockio/fileio.h"

namespace {

constexpr int kBlk = 4096;
constexpr int kBlocks = 1024;

// A file of kBlocks blocks in a fresh directory, opened in a pool of `bufs` buffers.
class PoolFile {
 public:
  explicit PoolFile(int bufs) {
    const char *base = std::getenv("TMPDIR");
    dir_ = std::string(base && *base ? base : "/tmp") + "/bbsbench.XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) std::abort();
    path_ = dir_ + "/pool.blk";
    std::vector<char> block(kBlk, 'x');
    block[0] = static_cast<char>(kBlk & 0xff);
    block[1] = static_cast<char>(kBlk >> 8);
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (int b = 0; b < kBlocks; ++b) {
      if (::write(fd, block.data(), kBlk) != kBlk) std::abort();
    }
    ::close(fd);
    pool_ = mk_pool(kBlk, bufs);
    file_ = open_blks(path_.c_str(), pool_, 0, 0);
    if (file_ == nullptr) std::abort();
  }
  ~PoolFile() {
    close_blks(file_);
    free_pool(pool_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  bfile *file() { return file_; }

 private:
  std::string dir_, path_;
  blk_pool *pool_;
  bfile *file_;
};

void BM_CachedBlock(benchmark::State &state) {
  PoolFile pf(64);
  for (int32_t b = 1; b <= 32; ++b) rlse_blk(pf.file(), get_blk(pf.file(), b));
  int32_t b = 1;
  for (auto _ : state) {
    char *p = get_blk(pf.file(), b);
    benchmark::DoNotOptimize(p);
    rlse_blk(pf.file(), p);
    b = b % 32 + 1;
  }
}
BENCHMARK(BM_CachedBlock);

void BM_UncachedBlock(benchmark::State &state) {
  PoolFile pf(16);
  int32_t b = 1;
  for (auto _ : state) {
    rlse_blk(pf.file(), get_blk(pf.file(), b));
    b = b % (kBlocks - 1) + 1;
  }
}
BENCHMARK(BM_UncachedBlock);

void BM_DirtyBlockWrittenBackOnReplacement(benchmark::State &state) {
  PoolFile pf(16);
  int32_t b = 1;
  for (auto _ : state) {
    char *p = get_blk(pf.file(), b);
    p[100] ^= 1;
    put_blk(pf.file(), p, 0);
    b = b % (kBlocks - 1) + 1;
  }
  flush_blks(pf.file());
}
BENCHMARK(BM_DirtyBlockWrittenBackOnReplacement);

}  // namespace

BENCHMARK_MAIN();
